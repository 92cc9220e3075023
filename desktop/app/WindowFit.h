#pragma once
// fit_window's body: sizes the calling window to its page within fixed
// bounds and the screen's room, switches the welcome window between its
// framed and frameless forms, re-centres or keeps it in its work area, and
// reveals a window still waiting for its first fit. Only the window that
// shows the calling view is fitted: a fit still on its way from a page whose
// window was let go leaves a window built again under the same label alone.
//
// Thread safety: runs on the main thread as one step, so the decoration
// compare, the change and its record happen together and no lock is held
// while anything waits (a lock held across a wait for the main thread would
// deadlock against the window-closed handler, which takes the same lock).
// Failure: the error text of the first window operation that failed.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace wrenfield {

std::optional<std::string> fit_window_on_main(std::string_view label, WebKitWebView* view, double height);

}  // namespace wrenfield
