#pragma once
// How long the user has left keyboard and mouse alone: the X11 screen-saver
// extension's idle time of the display named by DISPLAY, in whole seconds.
//
// Thread safety: any thread; each call opens and closes its own display
// connection.
// Failures: never raises. Without a display, or a display without the
// extension, the answer is 0: the user counts as present, never as idle.
#include <cstdint>
#include <string>

namespace platform {

// The display named by `display`, or by DISPLAY when empty.
std::uint64_t secondsSinceLastInput(const std::string& display = {});

}  // namespace platform
