/*
 * Drives the host library from outside: requests go through its C entry, and helpers around it
 * fetch a page, pass URLs between processes as files, run an X server and talk to a socket. What
 * leaveCallback() writes to the callbacks folder, deliverCallbacks() later finds there and passes
 * to sendToHost(). The entry pointer is the one piece of state kept between calls, and
 * loadHostLibrary() must have returned true before anything is sent.
 */
#include "Morvik/tests/host/HostDriver.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace Morvik::testing {

namespace {

using Entry = void (*)(const std::uint8_t*, std::intptr_t, HostReply, void*);

Entry entry = nullptr;

// libcurl writes a body to standard output unless given a function; returning less than it was
// handed would abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Reads exactly `length` bytes within 30 s.
bool readAll(int fd, char* data, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        pollfd ready{fd, POLLIN, 0};
        // The 30 s start again for each wait. A timeout, a poll error or a closed peer gives
        // false, while a short read just goes round again.
        if (::poll(&ready, 1, 30'000) <= 0) return false;
        const ssize_t n = ::read(fd, data + got, length - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> exchangeOn(int fd, const std::string& path, const std::string& body) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    const auto size = static_cast<std::uint32_t>(body.size());
    // The length leads, highest byte first: a body of 300 bytes gets 0, 0, 1, 44, since 256 + 44 =
    // 300.
    std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                         static_cast<char>(size)};
    frame += body;
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return std::nullopt;
    unsigned char header[4];
    if (!readAll(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
    // Checked before the allocation below, so the peer's number cannot ask for more than 1 MiB;
    // exactly 1 MiB passes.
    if (length == 0 || length > (1u << 20)) return std::nullopt;
    std::string reply(length, '\0');
    if (!readAll(fd, reply.data(), length)) return std::nullopt;
    return reply;
}

}  // namespace

bool loadHostLibrary(const char* library, std::string& reason) {
    // The handle is never closed, because `entry` will point into the library.
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        reason = error ? error : "";
        return false;
    }
    entry = reinterpret_cast<Entry>(::dlsym(handle, "morvik_request"));
    reason.clear();
    return entry != nullptr;
}

void sendToHost(const std::string& text, HostReply reply) {
    entry(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::intptr_t>(text.size()), reply, nullptr);
}

std::filesystem::path driverHome() {
    const char* value = std::getenv("HOME");
    return value ? value : "/nonexistent";
}

void deliverCallbacks(HostReply reply) {
    std::error_code error;
    std::vector<std::filesystem::path> found;
    for (const auto& file : std::filesystem::directory_iterator(driverHome() / "callbacks", error))
        if (file.path().extension() == ".url") found.push_back(file.path());
    // Directory order is unspecified; leaveCallback() begins each name with the time in seconds,
    // so sorting puts older URLs first.
    std::sort(found.begin(), found.end());
    for (const auto& file : found) {
        std::ifstream in(file);
        std::string url;
        std::getline(in, url);
        // Removed before it is sent, so a later pass does not send it again.
        std::filesystem::remove(file, error);
        sendToHost(nlohmann::json{{"operation", "receiveURL"}, {"url", url}}.dump(), reply);
    }
}

BrowserFetch fetchWithoutRedirects(const std::string& url) {
    BrowserFetch fetch;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        fetch.curl = CURLE_FAILED_INIT;
        return fetch;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    if (const char* ca = std::getenv("VELKO_SERVICE_CA_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    fetch.curl = static_cast<int>(curl_easy_perform(curl));
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetch.status);
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    // The string belongs to the curl handle, so it is copied before the cleanup.
    fetch.location = location ? location : "";
    curl_easy_cleanup(curl);
    return fetch;
}

void leaveCallback(const std::string& url) {
    const auto folder = driverHome() / "callbacks";
    std::filesystem::create_directories(folder);
    const auto name = std::to_string(::time(nullptr)) + "-" + std::to_string(::getpid());
    const auto partial = folder / (name + ".part");
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the rename. deliverCallbacks() skips `.part` names and so does not pick up half a
    // URL.
    std::ofstream(partial) << url << "\n";
    std::filesystem::rename(partial, folder / (name + ".url"));
}

std::string startDisplay(pid_t& pid) {
    pid = -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own descriptors close on exec, but the copy made as descriptor 3 stays open, and
    // that is where -displayfd writes the chosen number.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                          "640x480x24",    "-nolisten",  "tcp", nullptr};
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a server that dies ends the read instead of
    // hanging it. `7` and a newline become `:7`.
    std::string number;
    char c;
    while (spawned == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (spawned != 0) pid = -1;
    return number.empty() ? std::string() : ":" + number;
}

void stopDisplay(pid_t& pid) {
    // kill() with 0 or -1 would reach many processes at once, so an unset pid must stop here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

std::optional<std::string> exchangeWithHelper(const std::string& socket, const std::string& body) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    auto reply = exchangeOn(fd, socket, body);
    ::close(fd);
    return reply;
}

}  // namespace Morvik::testing
