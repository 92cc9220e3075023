#pragma once
// The tray menu's entries: "toggle" connects or disconnects, "update" updates
// or checks for updates (each a host request on the task runtime), "open"
// shows the app, "settings" opens the settings window and "quit" asks the
// loop to exit through the quit flow. The heading "status" and any other id
// do nothing.
//
// Thread safety: on_menu_event runs on the main thread and never waits for
// the host; the action task runs on a worker.
// Failure: a bridge error or a host reply with an error brings the app
// forward (or marks a pending show); nothing is retried.
#include <asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/app/NativeBridge.h"

namespace wrenfield::tray::menu {

struct Environment {
    std::function<bool()> active;
    std::function<bool()> update_available;
    std::function<void(asio::awaitable<void>)> spawn;
    std::function<asio::awaitable<native::Outcome>(nlohmann::json)> request;
    std::function<void(const nlohmann::json&)> update_tray;
    std::function<void()> present_or_defer;
    std::function<void()> open_settings;
    std::function<void()> quit;
};

void on_menu_event(const Environment& environment, std::string_view id);

asio::awaitable<void> action_task(Environment environment, std::string operation);

}  // namespace wrenfield::tray::menu
