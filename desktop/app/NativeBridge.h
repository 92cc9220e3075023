#pragma once
// The bridge to the host library: one JSON value out through a host entry,
// one JSON value or a stable error code back, awaited without blocking any
// thread. native::request adds the journal record and the network-conflict
// findings; native::app_picker turns the picker's error replies into errors.
//
// Thread safety: any number of calls may be outstanding from any worker; each
// owns its reply context. The host calls native::receive on the main thread
// (or at once on the caller's thread for a request it refuses).
// Failure: "invalid_request" (over 65,536 bytes or not serialisable; the host
// is not called), "invalid_response" (null or non-JSON reply),
// "operationTimedOut" (no reply within the limit; a late reply is discarded
// harmlessly), "serviceUnavailable" (the context was released unanswered).
// Nothing throws and nothing is retried.
// Limits: 600 s per call by default.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/HostEntry.h"

namespace wrenfield::native {

inline constexpr std::size_t request_limit = 65536;
inline constexpr std::chrono::seconds reply_limit{600};

// A JSON value or an error code.
struct Outcome {
    nlohmann::json value;
    std::optional<std::string> error;

    bool ok() const { return !error.has_value(); }
    static Outcome success(nlohmann::json value) { return Outcome{std::move(value), std::nullopt}; }
    static Outcome failure(std::string code) { return Outcome{nullptr, std::move(code)}; }
};

// The callback handed to the host with every call; consumes its context.
void receive(const char* text, void* context);

// Frees a context without answering, as a host that gives up would: the
// waiting call gets "serviceUnavailable".
void release_unanswered(void* context);

asio::awaitable<Outcome> bridge(HostEntry entry, const nlohmann::json& request,
                                std::chrono::steady_clock::duration limit = reply_limit);

// Host actions through morvik_request, journaled, with the conflict rule;
// `limit` shortens the wait for this one call.
asio::awaitable<Outcome> request(nlohmann::json request);
asio::awaitable<Outcome> request(nlohmann::json request, std::chrono::steady_clock::duration limit);

// App-picker requests through morvik_app_picker_request.
asio::awaitable<Outcome> app_picker(const nlohmann::json& request);

// The name an operation is journaled under: `operation` when it is a string,
// else "unknown".
std::string operation_name(const nlohmann::json& request);

// What native::request needs of the rest of the app, set once at start
// (tests set their own). Unset members do nothing.
struct Hooks {
    // One journal record per exchange.
    std::function<void(std::string_view operation, std::chrono::milliseconds elapsed, bool failed)> ipc;
    // Whether the app is set up and a window is visible.
    std::function<bool()> windows_visible;
    // The conflict scan, run on the blocking pool: an array of findings.
    std::function<nlohmann::json()> conflict_scan;
    HostEntry request_entry = nullptr;     // default morvik_request
    HostEntry app_picker_entry = nullptr;  // default morvik_app_picker_request
    std::chrono::steady_clock::duration limit = reply_limit;
};
void set_hooks(Hooks hooks);

}  // namespace wrenfield::native
