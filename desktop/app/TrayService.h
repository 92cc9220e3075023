#pragma once
// The app's tray as set-up makes it: the StatusNotifierItem exported on the
// application's bus connection, TrayState, the click and menu handlers, the
// hooks the window and command code call (update_tray, push_latest_state,
// wake), and the status loop.
//
// Thread safety: set_up and start run once on the main thread; the hooks may
// be called from any thread.
// Failure: set_up answers the text of a failed export (a start-up failure).
#include <gio/gio.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop/app/StatusLoop.h"

namespace wrenfield::tray {

// Exports the item and menu, registers TrayState and wires the hooks.
std::optional<std::string> set_up(GDBusConnection* connection);
// Spawns the status loop; `present_first` shows the app after the first
// state that is not "loading".
void start(bool present_first);

// The test build's record of tray events (registration, menus shown).
void set_event_hook(std::function<void(const nlohmann::json&)> hook);
// The test build's status loop periods, set before start: a long one shows
// which requests a wake-up brought on.
void set_status_periods(status::Periods periods);

}  // namespace wrenfield::tray
