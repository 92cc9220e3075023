#pragma once
// Whether traffic really flowed through the tunnel during a short window:
// two samples of the helper's own status an interval apart, compared.
//
// traffic_delta is the comparison alone (pure, thread-safe): "interrupted"
// when the tunnel went down, the session (deviceID) or the counters' source
// changed, a counter is missing or went backwards; otherwise both counters
// must have grown, and for a source other than "interface" or "routing" the
// last handshake must be at most 180 s old by the wall clock given.
// usage() takes the samples through the helper status probe; a first sample
// that is not connected answers "not_connected" at once, without waiting.
#include <chrono>
#include <cstdint>
#include <functional>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/Protocol.h"

namespace kestrow_agent::diagnostics {

// Fresh when `now` is at least the handshake and at most 180 s after it.
bool handshake_fresh(std::uint64_t handshake, std::uint64_t now);

// The verdict on two samples: "traffic_observed" with the differences, or a
// failure "interrupted" or "not_verified"; the state is the result object.
protocol::Reply traffic_delta(const nlohmann::json& initial, const nlohmann::json& final_sample, double elapsed,
                              std::uint64_t now);

struct UsageSettings {
    // The helper status probe; kestrow_agent::diagnostics::network when unset.
    std::function<asio::awaitable<nlohmann::json>()> network;
};

asio::awaitable<protocol::Reply> usage(std::uint64_t seconds, UsageSettings settings = {});

}  // namespace kestrow_agent::diagnostics
