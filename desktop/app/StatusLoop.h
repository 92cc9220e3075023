#pragma once
// The status loop: asks the host for "status" over and over and hands every
// reply to the tray update; every 2 s while a window is visible or something
// is in progress, every 15 s otherwise, and at once when woken. At start it
// presents the popover once the host has left "loading" (when asked to).
//
// Thread safety: one task; at most one of its requests is outstanding. The
// wake-up may be fired from any thread.
// Failure: a bridge error is dropped and the loop goes on at the period of
// the last reply (2 s before any).
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "desktop/app/NativeBridge.h"
#include "desktop/app/Wake.h"

namespace wrenfield::status {

using namespace std::chrono_literals;

struct Periods {
    std::chrono::steady_clock::duration fast = 2s;
    std::chrono::steady_clock::duration slow = 15s;
};

// The wait after a reply: fast when there is no reply yet, a window is
// visible, or the last reply shows something in progress.
std::chrono::steady_clock::duration period(const std::optional<nlohmann::json>& last, bool any_visible,
                                           const Periods& periods = {});

struct Environment {
    std::function<asio::awaitable<native::Outcome>(nlohmann::json)> request;
    std::function<asio::awaitable<bool>()> any_visible;
    std::function<void(const nlohmann::json&)> update_tray;
    std::function<void()> present;
    Periods periods;
    // Tests end the loop through this; the app's loop never ends.
    std::shared_ptr<std::atomic<bool>> stop;
};

asio::awaitable<void> run(Environment environment, std::shared_ptr<Wake> wake, bool present_first);

}  // namespace wrenfield::status
