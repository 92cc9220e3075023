#pragma once
// What a process needs to drive libMorvik as the app does, shared by the
// end-to-end tests' host, their HostProcess and the local demo's driver:
// loading the library and its C entry, handing it requests and the URLs a
// browser left, that browser's one fetch, an X display of its own and one
// framed exchange with the helper.
//
// The entry is process-wide state: load() once, on the thread that then
// sends. Everything else is safe from any thread. Nothing throws: a failure
// is an empty or false result. A helper reply is at most 1 MiB; every read
// of the helper waits at most 30 s.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Morvik::testing {

// The answer callback of the C entry: the answer document, then the context.
using HostReply = void (*)(const char*, void*);

// Loads the library and finds morvik_request. False when it does not:
// `reason` is then the loader's message, or empty when the library loaded
// but lacks the entry.
bool loadHostLibrary(const char* library, std::string& reason);

// One request document to the loaded entry; `reply` receives its answer.
void sendToHost(const std::string& text, HostReply reply);

// HOME, or a folder that does not exist when it is unset.
std::filesystem::path driverHome();

// Hands every URL the browser left in HOME/callbacks to the library, in the
// order of their names, as {"operation":"receiveURL","url":...}, and
// removes each file.
void deliverCallbacks(HostReply reply);

// One https fetch that does not follow redirects, trusting the CA file
// VELKO_SERVICE_CA_FILE names.
struct BrowserFetch {
    int curl = 0;  // the transfer's result; 0 when it completed
    long status = 0;
    std::string location;  // a redirect's target, else empty
    bool redirected() const { return curl == 0 && status == 302 && !location.empty(); }
};
BrowserFetch fetchWithoutRedirects(const std::string& url);

// Leaves `url` in HOME/callbacks for deliverCallbacks(); whole or not at all.
void leaveCallback(const std::string& url);

// Starts Xvfb on a display of its own: ":N", or empty (and `pid` -1) when
// none started. stopDisplay() ends it.
std::string startDisplay(pid_t& pid);
void stopDisplay(pid_t& pid);

// One length-framed exchange with the helper on `socket`: the reply body,
// none when it refused, closed, went quiet or framed too much.
std::optional<std::string> exchangeWithHelper(const std::string& socket, const std::string& body);

}  // namespace Morvik::testing
