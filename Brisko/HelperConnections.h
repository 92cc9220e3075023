#pragma once
// How many connections one process holds open to the helper at once, and
// the line they wait in: the helper closes a process's connection past its
// share at once, without a byte, so every connection of this process to it
// takes a place first and holds it until closed. The host's blocking
// exchanges (HelperControlSocket::exchange) and the session's probes
// (desktop/agent/HelperSocket.h) wait in the same line, so that together
// they never hold more than the helper serves.
//
// Kept apart from HelperControlSocket.h, so that a tool that only probes
// the helper links none of the signature checks. Thread-safe; the queue
// lives for the process.
#include <chrono>
#include <cstddef>

#include "platform/ConnectionQueue.h"

namespace Brisko::HelperControlSocket {

inline constexpr std::size_t connectionsPerProcess = 4;
// How long an exchange waits for its place before it fails (unavailable):
// longer than a burst of the longest exchanges (site checks, 15 s) takes to
// drain four at a time, short of a host request's own limit.
inline constexpr std::chrono::seconds placeWait{60};

platform::ConnectionQueue& connectionQueue();

}  // namespace Brisko::HelperControlSocket
