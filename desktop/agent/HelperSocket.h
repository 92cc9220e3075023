#pragma once
// Reaching the privileged helper's control socket from the user's session,
// for the probes and the diagnostics exchange: connect, then check that the
// process at the other end runs as root before a byte is written.
//
// Each connection first waits its turn in the process's line for helper
// connections (Brisko/HelperConnections.h), which the host's blocking
// exchanges share, so that the process never holds more than the helper
// serves it at once.
//
// A coroutine on the caller's executor; cancellation (a caller's deadline)
// ends it with the connect's own error, or takes it out of the line.
// Thread-safe.

#include <filesystem>
#include <functional>
#include <optional>

#include <asio.hpp>

#include "platform/ConnectionQueue.h"
#include "platform/PeerCredentials.h"

namespace kestrow_agent::diagnostics {

// "/var/run/com.velkovpn.desktop/control.sock" as this build reaches it (under
// the sandbox root of a development build).
std::filesystem::path helper_socket_path();

enum class HelperConnectFailure { unavailable, no_credentials, not_root };

struct HelperConnection {
    // This process's place for the connection (Brisko's connection queue),
    // held while the socket is open: declared first, so given back last.
    platform::ConnectionQueue::Place place;
    std::optional<asio::local::stream_protocol::socket> socket;
    std::optional<HelperConnectFailure> failure;
};

// How the peer's credentials are read: platform::peerCredentials, or a
// stand-in in tests.
using PeerReader = std::function<std::optional<platform::PeerCredentials>(int socket)>;

// Connects; no_credentials when the peer's credentials cannot be read,
// not_root when its user is not 0 (nothing has been sent then).
asio::awaitable<HelperConnection> connect_helper(const std::filesystem::path& path,
                                                 PeerReader read_peer = platform::peerCredentials);

}  // namespace kestrow_agent::diagnostics
