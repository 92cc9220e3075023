#pragma once
// The page's commands: one handler that matches a command name, checks its
// arguments the way the command mechanism does ("invalid arguments: NAME"),
// and runs the body inline on the main thread or as a task on the runtime.
// Every body but dismiss_popover passes the window gate first.
//
// Thread safety: handle() runs on the main thread; the answer may be given
// from any thread, exactly once.
// Failure: a command answers a JSON value or an error code string; an
// unknown name is reported as not handled.
#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/app/NativeBridge.h"

namespace wrenfield::commands {

struct Call {
    std::string label;              // the calling window
    WebKitWebView* view = nullptr;  // the sending web view, referenced for the call
    std::string name;
    nlohmann::json args;
};

using Answer = std::function<void(native::Outcome)>;

// False when the name is none of the commands (the page then gets the
// mechanism's own "unknown command").
bool handle(const Call& call, Answer answer);

// Where host replies go for the tray (update_tray, wired by the tray).
std::function<void(const nlohmann::json&)>& update_tray_slot();
std::function<void(const nlohmann::json&)> update_tray_hook();

// The bridge's own window calls (window.__VELKO__.isFocused and the like).
bool handle_window_call(const Call& call, Answer answer);

}  // namespace wrenfield::commands
