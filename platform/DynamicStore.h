#pragma once
// The system configuration dynamic store: a key-value store of the
// machine's live network state ("State:/Network/Global/IPv4", ...), the
// console user, and the entries programs add for as long as they run.
//
// Here the store is a process of its own (standins/dynamic-store) that serves
// a Unix socket at dynamicStoreSocketPath(). A DynamicStore object is one
// named session: one connection. A temporary value lives exactly as long as
// the session that added it, so an entry of a program that crashes goes with
// it. Every request is one frame each way (a 4-byte big-endian length and a
// JSON body of 1 to 65,536 bytes).
//
// The store is trusted only when it runs as root or as this process's own
// user; any other listener is refused before a request leaves. Values are
// JSON (dictionaries, arrays, strings, numbers), the property-list types.
//
// A session may ask to be told of changes to some keys: the store then
// sends it a notification frame ({"changed": KEY}) for each change, before
// it answers the request that made the change, so a reader that looks at
// its notifications after another session's write has been answered sees
// it. Reading them never waits (as SCDynamicStoreCopyNotifiedKeys), so a
// program keeps its copies of the values it watches without asking again.
//
// Thread safety: one session may be used from several threads; requests are
// serialised on it. Failures never throw: they give nothing, false or an
// empty value, and lastError() tells the status. Each request is bounded by
// the session's time-out.
#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

class Deadline;

// Status codes of the store, as the system numbers them.
namespace DynamicStoreStatus {
inline constexpr int ok = 0;
inline constexpr int failed = 1001;
inline constexpr int invalidArgument = 1002;
inline constexpr int accessError = 1003;
inline constexpr int noKey = 1004;
inline constexpr int keyExists = 1005;
inline constexpr int noStoreSession = 2001;
inline constexpr int noStoreServer = 2002;
}  // namespace DynamicStoreStatus

// The key under which the store keeps the console user: a dictionary with
// "Name" (string), "UID" and "GID" (numbers).
inline constexpr std::string_view consoleUserKey = "State:/Users/ConsoleUser";

// "/var/run/dynamic-store.sock" through systemPath().
std::filesystem::path dynamicStoreSocketPath();

struct ConsoleUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

class DynamicStore {
public:
    // Limits that both ends enforce.
    static constexpr std::size_t maximumBody = 65536;
    static constexpr std::size_t maximumKey = 1024;
    static constexpr std::size_t maximumName = 256;
    static constexpr std::size_t maximumWatchedKeys = 64;

    // Opens a session named `name` on the store at `socketPath` (default:
    // dynamicStoreSocketPath()). Null when the store cannot be reached, is
    // not run by root or this user, or refuses the session.
    static std::unique_ptr<DynamicStore> open(std::string_view name, std::filesystem::path socketPath = {},
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Closing the session drops every temporary value it added.
    ~DynamicStore();
    DynamicStore(const DynamicStore&) = delete;
    DynamicStore& operator=(const DynamicStore&) = delete;

    // The value under the key; none with lastError() noKey when absent.
    std::optional<nlohmann::json> copyValue(std::string_view key);
    // Adds a value that lives as long as this session. Refused (keyExists)
    // when the key holds a value already, whoever put it there.
    bool addTemporaryValue(std::string_view key, const nlohmann::json& value);
    // Stores a value that outlives the session, replacing any other.
    bool setValue(std::string_view key, const nlohmann::json& value);
    // Removes the value under the key, whichever session added it.
    bool removeValue(std::string_view key);
    // The console user, when the store knows one.
    std::optional<ConsoleUser> consoleUser();
    // The console user that a value of consoleUserKey names.
    static std::optional<ConsoleUser> consoleUserFrom(const std::optional<nlohmann::json>& value);

    // The keys whose changes the store tells this session of, replacing
    // those it watched before (at most maximumWatchedKeys).
    bool setNotificationKeys(const std::vector<std::string>& keys);
    // The watched keys that changed since the last call, from what the store
    // has sent so far; never waits for more.
    std::vector<std::string> copyNotifiedKeys();
    // False once the session is lost (the store went, or its stream lost
    // its place): its values may have changed unnoticed since.
    bool connected() const;

    // The status of the last request on this session.
    int lastError() const;

private:
    DynamicStore(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    std::optional<nlohmann::json> request(const nlohmann::json& message);
    // One frame's body; false loses the session.
    bool receiveFrame(std::string& body, const Deadline& deadline);
    // Takes a notification frame; false when the body is not one.
    bool noted(const nlohmann::json& frame);
    void lose();

    mutable std::mutex mutex_;
    int fd_;
    std::chrono::milliseconds timeout_;
    int lastError_ = DynamicStoreStatus::ok;
    std::set<std::string> notified_;
};

}  // namespace platform
