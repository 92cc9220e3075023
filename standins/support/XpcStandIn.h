#pragma once
// What the XPC stand-ins (the setup service, the guard, the guard extension)
// share: the stop that SIGTERM or SIGINT asks for, the switches file that a
// test writes and a stand-in reads afresh for each call, a pause that the
// stop cuts short, and serving one interface until the stop.
//
// Thread safety: stopping() and pause() from any thread, the handler's ones
// included; serve() once, from main. Failure: serve() reports a listener that
// cannot start on standard error and returns the exit status 1; nothing else
// here raises but std::bad_alloc.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Xpc.h"

namespace velko_standins {

// True once a stop signal came.
bool stopping();

// Writes "NAME: MESSAGE" to standard error and returns 1, the exit status.
int fail(std::string_view name, const std::string& message);

// The switches file as an object: a missing, unreadable or non-object file
// reads as no switches, so a test may replace it at any moment.
nlohmann::json readAnswers(const std::string& file);

// Sleeps in short steps so that a stop is never held up for long.
void pause(std::chrono::milliseconds length);

// The team of this executable's signature, or nothing when this machine
// trusts none of it.
std::optional<std::string> ownTeam();

// Ends on SIGTERM or SIGINT, ignores SIGPIPE and goes with its starter (a
// test that crashed); then listens on the socket for the caller, prints
// "ready" and serves until the stop. Returns the exit status.
int serve(std::string_view name, const platform::XpcInterface& interface, const std::filesystem::path& socket,
          platform::XpcPeerRule caller, platform::XpcListener::Handler handler);

}  // namespace velko_standins
