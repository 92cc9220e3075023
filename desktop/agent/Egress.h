#pragma once
// Whether traffic leaves the machine from the address the user expects:
// one HTTPS GET of the trace page, its "ip=" line compared with the
// expected address, between two samples of the helper's status so that a
// tunnel that dropped or reconnected meanwhile does not count as a match.
//
// The request: https only, no proxy, no redirects (a 3xx is the answer),
// connect within 5 s, everything within 15 s, at most 16,384 bytes of body
// (one more and no address is read), a status of 400 or more gives no
// address. An address equals the expected one only in the same family with
// the same bytes (203.0.113.7 is not ::ffff:203.0.113.7). Every failure of
// the exchange shows as "observedIP" null and "not_verified"; a first sample
// that is not connected answers "not_connected" without any request.
// A coroutine; the blocking transfer runs on the agent layer's pool.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/Protocol.h"

namespace kestrow_agent::diagnostics {

inline constexpr std::size_t egress_body_limit = 16384;

// The first "ip=" line of a trace page whose rest is an IPv4 or IPv6
// address, in its usual text form; nothing for a page that is not UTF-8.
std::optional<std::string> trace_address(std::string_view body);

struct EgressCommandSettings {
    // The trace page; a development build may take it from VELKO_TRACE_URL.
    std::string trace_url = "https://one.one.one.one/cdn-cgi/trace";
    std::function<asio::awaitable<nlohmann::json>()> network;
};

EgressCommandSettings default_egress_settings();

asio::awaitable<protocol::Reply> egress(std::string expected, EgressCommandSettings settings);

}  // namespace kestrow_agent::diagnostics
