#pragma once
// The user-session egress check: five direct probes at once under one
// budget (name resolution, HTTPS over IPv4, HTTPS over IPv6 at a fixed
// address, a request of about 1,350 bytes against path-MTU trouble, and a
// destination that split routing sends outside the tunnel), as one document.
//
// Each probe has 2.8 s from the start and the whole check 3.2 s; a probe
// past its limit is reported as "timeout", a check past its budget as
// {"completed": false, "error": "budgetExceeded", "probes": {}} with every
// result dropped. The blocking parts (resolution, libcurl) run on the
// blocking pool and are abandoned at the limits, never waited for. Results
// hold only codes, counts, sizes, timings, failure classes and the two trace
// tags; no body or error text. Keys ascend. Coroutines on the caller's
// executor; none fails.
//
// The endpoints are settings. A development build takes overrides for
// loopback stand-ins from VELKO_PROBE_TRACE_HOST, VELKO_PROBE_IPV6_TRACE_HOST,
// VELKO_PROBE_IPV6_TRACE_ADDRESS, VELKO_PROBE_DOWNLOAD_HOST and
// VELKO_PROBE_SPLIT_ROUTE_HOST (a host may carry ":port"); a release build
// ignores them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/EgressClient.h"

namespace kestrow_agent::diagnostics {

// What name resolution found.
struct Resolution {
    bool failed = false;
    std::size_t ipv4 = 0;
    std::size_t ipv6 = 0;
};

struct EgressSettings {
    std::string trace_host = "one.one.one.one";
    std::string ipv6_trace_host = "one.one.one.one";
    std::string ipv6_trace_address = "2606:4700:4700::1111";
    std::string download_host = "speed.cloudflare.com";
    std::string split_route_host = "yandex.ru";
    std::chrono::milliseconds probe_limit{2800};
    std::chrono::milliseconds budget{3200};
    // Blocking; runs on the pool. The system's resolver when empty.
    std::function<Resolution(const std::string& host, const std::string& port)> resolve;

    // The built-in endpoints with a development build's overrides.
    static EgressSettings standard();
};

inline constexpr std::size_t trace_body_limit = 8192;
inline constexpr std::size_t payload_body_limit = 4096;
inline constexpr std::size_t payload_pad_bytes = 1350;
inline constexpr std::size_t payload_minimum_bytes = 2048;

asio::awaitable<nlohmann::json> export_egress_check();
asio::awaitable<nlohmann::json> export_egress_check(EgressSettings settings);

// The trace page at `url`, bound to `local_address` ("0.0.0.0" or "::"),
// with an optional pin; "timeout" once `deadline` passes.
asio::awaitable<nlohmann::json> probe_trace(std::string url, std::optional<std::string> local_address,
                                            std::optional<HostOverride> host_override,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace kestrow_agent::diagnostics
