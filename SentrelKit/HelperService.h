#pragma once
// The privileged daemon's body: start-up (the owner's installation, the
// single-instance lock, the control socket), the objects that do the work
// (runtime, supervisor, update controller), the 2 s tick, the helper's
// published facts (after each change of its own and when a peer asks, never
// on a timer: Brisko/HelperFacts.h), the termination
// signals, the control listener, and the clean-up when serving ends. Also the
// "--check" self-probe and the wake rule of the tick.
//
// Threads: run() owns one io_context served by a few threads and one
// blocking pool; it returns only after serving ended and everything it made
// is stopped. The listener serves as soon as the socket is bound and the
// objects are made; the clean-ups of an earlier run (its engine, the DNS
// cache, a stale egress guard) go on beside it, and every command but status
// and the diagnostics reads waits for them, as the tick does. A termination
// signal shuts the supervisor down (the tunnel comes down), flushes the log
// and ends the process with status 0 from the signal's own handler.
//
// Failures: run() throws HelperFailureException (setupRequired, busy,
// serviceUnavailable) for every start-up step that fails, before the log is
// started; other errors of the calls it makes (the own signing team, file
// reads) pass through. A failed start-up leaves the run folder and its
// marker, never the lock held, and no socket file it created. A clean-up
// that throws ends serving, and run() throws its error once everything is
// stopped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "SentrelKit/UpdateController.h"
#include "platform/UniqueFd.h"

namespace SentrelKit {
class HelperSupervisor;
}

namespace SentrelKit::HelperService {

// The daemon. argumentCount counts the program path: the daemon runs only
// with none besides it.
void run(int argumentCount);

// The "--check" probe: as a regular user (501...65535) a status exchange
// with the daemon running as root answers version 1. Never throws.
bool probe();

// The tick's wake rule: the continuous clock ran at least 5 s longer than the
// suspending one since the last tick.
bool detectedSystemWake(std::chrono::nanoseconds continuousDelta, std::chrono::nanoseconds suspendingDelta);

// The daemon's tick: a supervisor step on its strand, then a 2 s pause on the
// boot-time clock, until cancelled. Each tick also starts the update step on
// the update controller's strand unless the previous one still runs; the tick
// never waits for it, as that step reads files that users can write. The
// only thing that wakes an idle daemon.
asio::awaitable<void> tickLoop(std::shared_ptr<HelperSupervisor> supervisor, std::shared_ptr<UpdateController> updates);

// The start-up's owner rules, for the daemon and its tests.
// The install folder's `owner`: at most 12 bytes, surrounding white space
// ignored, a decimal number in 501...65535 (setupRequired otherwise).
std::uint32_t parseOwner(const std::string& text);
// "com.velkovpn.desktop:" + the owner + "\n".
std::string ownerMarker(std::uint32_t owner);

// The control socket at `path`, bound for the owner (owner:0, 0600, backlog
// 8). An unusable address throws its own error; a socket the system cannot
// make is serviceUnavailable; a failed bind, ownership or mode change or
// listen is setupRequired, and leaves no file.
platform::UniqueFd bindSocket(const std::filesystem::path& path, std::uint32_t owner);

}  // namespace SentrelKit::HelperService
