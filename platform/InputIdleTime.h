#pragma once
// How long the user has left keyboard and mouse alone, in whole seconds: the
// X11 screen-saver extension's idle time of the display named by DISPLAY;
// where there is none (Wayland, no display, a server without the
// extension), the idle hint that logind keeps for this process's session
// (org.freedesktop.login1 on the system bus: the session's IdleHint, and
// since when by IdleSinceHintMonotonic, else IdleSinceHint), which the
// desktop's compositor or screen locker sets.
//
// Thread safety: any thread; each call opens and closes its own display
// connection and its own bus connection, and every bus call waits at most
// one second.
// Failures: never raises. With neither source, a session that is not idle,
// or a hint that cannot be read, the answer is 0: the user counts as
// present, never as idle.
#include <cstdint>
#include <string>

namespace platform {

// The display named by `display`, or by DISPLAY when empty.
std::uint64_t secondsSinceLastInput(const std::string& display = {});

}  // namespace platform
