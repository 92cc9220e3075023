#pragma once
// One request and one reply with the privileged helper over a fresh
// connection to its control socket, for the diagnostics export and the
// command-line tool: the request is sent as it is (compact JSON, one frame),
// the reply is one frame of 1 to 131,072 bytes whose "version" must be the
// integer 1.
//
// Errors are words, never text: "unavailable" (no connection, no peer
// credentials, a write or a reply frame that fails), "permissionDenied" (the
// peer is not root; nothing was sent), "invalidMessage" (a reply without an
// integer version 1, or a request that cannot be serialised). No time limit
// of its own: callers bound it and drop the connection at their deadline.
// A coroutine on the caller's executor; calls may run at once.

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/HelperSocket.h"

namespace kestrow_agent::diagnostics {

enum class ExchangeError { unavailable, permissionDenied, invalidMessage };

std::string_view toString(ExchangeError error);
std::optional<ExchangeError> exchangeErrorFromString(std::string_view text);

using ExchangeResult = std::variant<nlohmann::json, ExchangeError>;

asio::awaitable<ExchangeResult> diagnostic_exchange(nlohmann::json request);
asio::awaitable<ExchangeResult> diagnostic_exchange(nlohmann::json request, std::filesystem::path socket,
                                                    PeerReader read_peer = platform::peerCredentials);

}  // namespace kestrow_agent::diagnostics
