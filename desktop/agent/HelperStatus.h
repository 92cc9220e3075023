#pragma once
// The helper status section "network": the privileged helper's own view of
// the tunnel, asked over its control socket and condensed for agents and the
// diagnostics export.
//
// network() never fails: an absent, foreign, silent or garbled helper is
// described inside the section by a failure code ("helper_unavailable",
// "permission_denied", "invalid_response", "incompatible_protocol"). The whole
// exchange is bounded by 4 s on the steady clock. Nothing is written unless
// the peer runs as root. The section holds only the reply's members named
// below, copied or reduced to booleans. Keys ascend, as nlohmann::json keeps
// them. A coroutine on the caller's executor; each call has its own
// connection, so calls may run at once.

#include <chrono>
#include <filesystem>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/HelperSocket.h"
#include "desktop/agent/NetworkSection.h"

namespace kestrow_agent::diagnostics {

struct NetworkProbeSettings {
    std::filesystem::path socket = helper_socket_path();
    std::chrono::milliseconds limit{4000};
};

asio::awaitable<nlohmann::json> network();
asio::awaitable<nlohmann::json> network(NetworkProbeSettings settings);

}  // namespace kestrow_agent::diagnostics
