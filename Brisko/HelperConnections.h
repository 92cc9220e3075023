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

// The split of the share in the app's process.
inline constexpr std::size_t hostLibraryShare = 3;
inline constexpr std::size_t appShare = connectionsPerProcess - hostLibraryShare;
static_assert(hostLibraryShare >= 1 && appShare >= 1);

platform::ConnectionQueue& connectionQueue();

// Keeps this copy of the line to `places` of the share. Only before the
// line's first use: afterwards (or for no place, or more than the share)
// nothing changes and the answer is false.
bool keepToShare(std::size_t places);

}  // namespace Brisko::HelperControlSocket
