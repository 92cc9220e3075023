#pragma once
// The quit flow: every exit request first tells the host to quit (waiting at
// most 5 s), then the app exits with status 0. QuitState makes exactly one
// flow run however many requests arrive, and lets the final request pass.
//
// Thread safety: the state is one atomic byte; on_exit_request runs on the
// main thread, the flow on a worker.
// Failure: a host error, a bridge error or the 5 s time-out each end in the
// same exit with status 0, after a line on standard error.
#include <atomic>
#include <chrono>
#include <cstdint>

typedef struct _GtkApplication GtkApplication;

namespace wrenfield::quit {

enum class QuitState : std::uint8_t { idle = 0, quitting = 1, finished = 2 };

std::atomic<QuitState>& state();
inline constexpr std::chrono::seconds host_limit{5};

// The run-event handler's exit request: true when the exit may pass now.
// Otherwise the exit is held back, and the first request starts the flow.
bool on_exit_request();

// Sets the state final and asks the shell to exit, without a host quit (an
// uninstall or a restart reply).
void exit_without_host_quit();

// The end of the user's session is the system's quit request: the host
// decides it (QuitEvents). The session waits while the host disconnects; a
// refused quit keeps the app and holds the session's end back, an accepted
// one ends the app through the host's terminate request. Without a host
// handler the session ends as before (the exit signal runs the quit flow).
// Call once, before the application registers.
void watch_session_end(GtkApplication* application);

}  // namespace wrenfield::quit
