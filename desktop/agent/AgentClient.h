#pragma once
// The tool's half of the agent socket: finding the endpoint and deciding
// whether it can be trusted before anything is sent, then one request frame
// out and one reply frame in.
//
// Trust before any byte: the folder and the socket are read with lstat (the
// folder must be a real folder of this user with nothing for group or
// others; the socket a socket of this user, its own mode not checked), then
// the connected peer's user must be this one. A trust failure is
// "untrusted_local_endpoint" of the permission-denied kind; other failures
// keep the system's error. Connecting has no time limit: a local connect
// completes or fails at once.
//
// One exchange ends waitSeconds + 8 s after it starts, and is never sent
// twice. Its result is the decoded reply or a local code:
// "transport_timeout" (the deadline passed), "transport_uncertain" (a write
// error, a short or refused frame, an undecodable reply) or
// "incompatible_protocol" (schemaVersion other than 3). Writes never raise
// SIGPIPE. Coroutines on the caller's executor; nothing is shared.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <asio.hpp>

#include "desktop/agent/Protocol.h"

namespace kestrow_agent::transport::platform {

struct ClientConnection {
    std::optional<asio::local::stream_protocol::socket> socket;
    std::error_code error;
};

asio::awaitable<ClientConnection> connect();
asio::awaitable<ClientConnection> connect(std::filesystem::path folder);

}  // namespace kestrow_agent::transport::platform

namespace kestrow_agent::transport {

// The reply, or one of the three local codes.
using ExchangeResult = std::variant<protocol::Reply, std::string>;

asio::awaitable<ExchangeResult> exchange_connected(asio::local::stream_protocol::socket socket,
                                                   protocol::Request request);

}  // namespace kestrow_agent::transport
