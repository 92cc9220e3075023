/*
 * Runs five network probes at once and gathers their results into one JSON document. Each probe is
 * a coroutine that puts its blocking work on the pool and turns the outcome, or a missed deadline,
 * into a small JSON object. The collecting coroutine spawns them all, then sleeps on a timer that
 * the last completion cancels. Results travel through a shared block that outlives the collector
 * if probes finish late.
 */
#include "desktop/agent/EgressCheck.h"

#include <array>
#include <cstdlib>
#include <memory>

#include <asio/experimental/as_tuple.hpp>

#include "desktop/agent/BlockingPool.h"
#include "desktop/agent/TraceTag.h"
#include "platform/DevelopmentSettings.h"

namespace kestrow_agent::diagnostics {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A start that lies in the future gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t elapsedSince(Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return elapsed < 0 ? 0 : std::uint64_t(elapsed);
}

json timedOut(Clock::time_point start) {
    return {{"elapsedMs", elapsedSince(start)}, {"error", "timeout"}, {"ok", false}};
}

// Host and port of a "host[:port]" setting; a bracketed IPv6 literal keeps its brackets off.
std::pair<std::string, std::string> splitHost(const std::string& host) {
    // "[::1]:8443" gives "::1" and "8443"; "[::1]" alone gives port "443". The length test ensures
    // that the character after the bracket exists before it is read.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close != std::string::npos) {
            std::string port = close + 2 <= host.size() && host[close + 1] == ':' ? host.substr(close + 2) : "443";
            return {host.substr(1, close - 1), port};
        }
    }
    // Only a single colon separates a port: "localhost:8443" is split, while an unbracketed IPv6
    // address has several colons and is returned whole with port "443".
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) return {host.substr(0, colon), host.substr(colon + 1)};
    return {host, "443"};
}

// Uses a private io_context for a synchronous lookup, so it blocks the pool thread it runs on and
// touches nothing of the caller's executor.
Resolution systemResolve(const std::string& host, const std::string& port) {
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    std::error_code error;
    auto results = resolver.resolve(host, port, error);
    Resolution resolution;
    if (error) {
        resolution.failed = true;
        return resolution;
    }
    for (const auto& entry : results) (entry.endpoint().address().is_v4() ? resolution.ipv4 : resolution.ipv6)++;
    return resolution;
}

// Tells a lookup that failed ("dnsFailed") from one that succeeded without addresses ("empty");
// one address of either family is enough for "ok".
json dnsResult(const Resolution& resolution, Clock::time_point start) {
    json result = {{"elapsedMs", elapsedSince(start)},
                   {"ipv4Count", resolution.failed ? 0 : resolution.ipv4},
                   {"ipv6Count", resolution.failed ? 0 : resolution.ipv6}};
    if (resolution.failed) {
        result["ok"] = false;
        result["error"] = "dnsFailed";
    } else if (resolution.ipv4 + resolution.ipv6 == 0) {
        result["ok"] = false;
        result["error"] = "empty";
    } else {
        result["ok"] = true;
    }
    return result;
}

asio::awaitable<json> probeDns(EgressSettings settings, Clock::time_point deadline) {
    auto start = Clock::now();
    // No structured bindings in coroutines: g++ 12 miscompiles them.
    auto hostAndPort = splitHost(settings.trace_host);
    // A resolver given in the settings takes precedence; the system lookup is the fallback.
    auto resolve = settings.resolve ? settings.resolve : systemResolve;
    // Named, never a temporary in the co_await: g++ 12 destroys such temporaries twice.
    std::function<Resolution()> job = [resolve, hostAndPort] { return resolve(hostAndPort.first, hostAndPort.second); };
    auto resolution = co_await run_blocking<Resolution>(std::move(job), deadline);
    if (!resolution) co_return timedOut(start);
    co_return dnsResult(*resolution, start);
}

// The trace page's result from a finished exchange.
json traceResult(const EgressClient::Outcome& outcome, Clock::time_point start) {
    // Starts as a failure and becomes "ok" only after every check has passed.
    json result = {{"elapsedMs", elapsedSince(start)}, {"ok", false}};
    // Recorded before the error check, so a transfer that broke after the status line still shows
    // its status.
    if (outcome.status) result["httpStatus"] = *outcome.status;
    if (const auto* error = std::get_if<RequestError>(&outcome.result)) {
        result["error"] = classify_request_error(*error);
        return result;
    }
    const auto& response = std::get<EgressResponse>(outcome.result);
    // Redirects are not followed, so a 301 arrives here as itself and is an "httpError".
    if (response.status < 200 || response.status > 299) {
        result["error"] = "httpError";
        return result;
    }
    std::string text = decode_utf8_lossy(response.body);
    auto loc = parse_trace_tag(text, "loc=", 4);
    auto colo = parse_trace_tag(text, "colo=", 6);
    // A page without the tags is still a success with null values. A page cut at the body limit
    // also gets this far, and tags beyond the cut are not found.
    result["ok"] = true;
    result["loc"] = loc ? json(*loc) : json(nullptr);
    result["colo"] = colo ? json(*colo) : json(nullptr);
    return result;
}

json payloadResult(const EgressClient::Outcome& outcome, Clock::time_point start) {
    json result = {{"elapsedMs", elapsedSince(start)},
                   {"ok", false},
                   {"requestPadBytes", payload_pad_bytes},
                   {"responseBytes", 0}};
    if (outcome.status) result["httpStatus"] = *outcome.status;
    if (const auto* error = std::get_if<RequestError>(&outcome.result)) {
        result["error"] = classify_request_error(*error);
        return result;
    }
    const auto& response = std::get<EgressResponse>(outcome.result);
    // Set only when an exchange finished; after a transfer error the count stays 0, even if some
    // bytes had arrived.
    result["responseBytes"] = response.body.size();
    // The status is judged before the size, so a short error page is an "httpError" and not
    // "bodyTruncated". With a 2xx status, 2,047 bytes are truncated and 2,048 are enough.
    if (response.status < 200 || response.status > 299)
        result["error"] = "httpError";
    else if (response.body.size() < payload_minimum_bytes)
        result["error"] = "bodyTruncated";
    else
        result["ok"] = true;
    return result;
}

json splitRouteResult(const EgressClient::Outcome& outcome, Clock::time_point start) {
    json result = {{"elapsedMs", elapsedSince(start)}, {"ok", false}};
    if (outcome.status) result["httpStatus"] = *outcome.status;
    if (const auto* error = std::get_if<RequestError>(&outcome.result)) {
        result["error"] = classify_request_error(*error);
        return result;
    }
    long status = std::get<EgressResponse>(outcome.result).status;
    // Wider than the other probes: a redirect is accepted too, since it already shows that the
    // destination answered.
    if (status >= 200 && status <= 399)
        result["ok"] = true;
    else
        result["error"] = "httpError";
    return result;
}

json clientInitFailed(Clock::time_point start, bool payload) {
    json result = {{"elapsedMs", elapsedSince(start)}, {"error", "clientInitFailed"}, {"ok", false}};
    // Keeps the two extra keys that payloadResult also writes, so the payload probe has them in
    // this failure as well.
    if (payload) {
        result["requestPadBytes"] = payload_pad_bytes;
        result["responseBytes"] = 0;
    }
    return result;
}

// Selects the method, the body limit and the function that turns the outcome into JSON.
enum class Kind { trace, payload, splitRoute };

// One HTTPS probe: the client is built, used and dropped on the pool.
asio::awaitable<json> probeHttps(Kind kind, std::string url, std::optional<std::string> local,
                                 std::optional<HostOverride> pin, bool http1Only, Clock::time_point deadline) {
    // Taken before the job is queued, so the elapsed time includes any wait for a pool thread and
    // the building of the client.
    auto start = Clock::now();
    // Everything is captured by value: after the deadline this coroutine can be gone while the job
    // still runs.
    std::function<json()> job = [kind, url, local, pin, http1Only, start]() -> json {
        auto built = egress_client(local, http1Only, pin);
        if (std::holds_alternative<ClientInitFailed>(built)) return clientInitFailed(start, kind == Kind::payload);
        auto& client = std::get<EgressClient>(built);
        switch (kind) {
            case Kind::trace:
                return traceResult(client.send(EgressClient::Method::get, url, trace_body_limit), start);
            case Kind::payload:
                return payloadResult(client.send(EgressClient::Method::get, url, payload_body_limit), start);
            case Kind::splitRoute:
                return splitRouteResult(client.send(EgressClient::Method::head, url, 0), start);
        }
        // Each enumerator returns in the switch; this gives the lambda a result on the remaining
        // path.
        return timedOut(start);
    };
    auto result = co_await run_blocking<json>(std::move(job), deadline);
    if (!result) co_return timedOut(start);
    co_return std::move(*result);
}

// Leaves the built-in value in place when the development setting is absent.
void override(std::string& setting, platform::DevelopmentSetting name) {
    if (auto value = platform::developmentSetting(name)) setting = std::move(*value);
}

}  // namespace

EgressSettings EgressSettings::standard() {
    EgressSettings settings;
    using platform::DevelopmentSetting;
    override(settings.trace_host, DevelopmentSetting::probeTraceHost);
    override(settings.ipv6_trace_host, DevelopmentSetting::probeIpv6TraceHost);
    override(settings.ipv6_trace_address, DevelopmentSetting::probeIpv6TraceAddress);
    override(settings.download_host, DevelopmentSetting::probeDownloadHost);
    override(settings.split_route_host, DevelopmentSetting::probeSplitRouteHost);
    return settings;
}

asio::awaitable<json> probe_trace(std::string url, std::optional<std::string> local_address,
                                  std::optional<HostOverride> host_override, Clock::time_point deadline) {
    co_return co_await probeHttps(Kind::trace, std::move(url), std::move(local_address), std::move(host_override),
                                  false, deadline);
}

asio::awaitable<json> export_egress_check() {
    EgressSettings settings = EgressSettings::standard();
    co_return co_await export_egress_check(std::move(settings));
}

asio::awaitable<json> export_egress_check(EgressSettings settings) {
    auto start = Clock::now();
    // Shared by all probes and measured from the common start, so a probe that starts late gets
    // less time. With the defaults it falls 400 ms before the budget ends, which leaves room for
    // the timeouts to be delivered.
    auto deadline = start + settings.probe_limit;
    auto executor = co_await asio::this_coro::executor;

    // The order must match the probes array below, because the index alone links a result to its
    // name.
    static constexpr std::array<const char*, 5> names = {"dns", "httpsV4", "httpsV6", "mtuPayload", "splitRoute"};
    // Owned jointly by this coroutine and each completion handler, so a probe ending after the
    // budget still writes to live memory. The fields have no lock, so the executor must run the
    // handlers and this coroutine one at a time.
    struct Shared {
        explicit Shared(asio::any_io_executor executor) : timer(executor) {}
        asio::steady_timer timer;
        std::array<json, 5> results;
        std::size_t done = 0;
    };
    auto shared = std::make_shared<Shared>(executor);
    // Serves two purposes: its expiry marks the end of the budget, and its cancellation signals
    // that every probe is done.
    shared->timer.expires_at(start + settings.budget);

    auto v6 = splitHost(settings.ipv6_trace_host);
    // The port comes from the same setting as the URL, since libcurl applies a pinned address only
    // to a matching host and port.
    HostOverride pin{v6.first, settings.ipv6_trace_address, std::uint16_t(std::atoi(v6.second.c_str()))};
    // Goes into the query string, which makes the request itself large although a GET carries no
    // body.
    std::string pad(payload_pad_bytes, 'a');
    // An awaitable does not run until it is spawned, so building the array starts nothing; the
    // loop below does.
    std::array<asio::awaitable<json>, 5> probes = {
        probeDns(settings, deadline),
        probeHttps(Kind::trace, "https://" + settings.trace_host + "/cdn-cgi/trace", "0.0.0.0", std::nullopt, false,
                   deadline),
        probeHttps(Kind::trace, "https://" + settings.ipv6_trace_host + "/cdn-cgi/trace", "::", pin, false, deadline),
        probeHttps(Kind::payload,
                   "https://" + settings.download_host + "/__down?bytes=" + std::to_string(payload_minimum_bytes) +
                       "&pad=" + pad,
                   "0.0.0.0", std::nullopt, true, deadline),
        probeHttps(Kind::splitRoute, "https://" + settings.split_route_host + "/", "0.0.0.0", std::nullopt, false,
                   deadline),
    };
    for (std::size_t i = 0; i < probes.size(); ++i) {
        asio::co_spawn(executor, std::move(probes[i]), [shared, i](std::exception_ptr failure, json result) {
            // An exception from a probe is reported as a timeout with an elapsed time of about 0,
            // so that it still counts as done. Storing by index keeps the results independent of
            // the order in which probes finish.
            shared->results[i] = failure ? timedOut(Clock::now()) : std::move(result);
            if (++shared->done == shared->results.size()) shared->timer.cancel();
        });
    }
    // Cancellation is the normal end of this wait; as_tuple returns it as a value where it would
    // otherwise throw.
    co_await shared->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));

    json document = {{"elapsedMs", elapsedSince(start)}, {"schemaVersion", 1}};
    // The count decides, not the timer's error code. A single missing result discards the other
    // four, and the late probes are left to finish by themselves.
    if (shared->done < shared->results.size()) {
        document["completed"] = false;
        document["error"] = "budgetExceeded";
        document["probes"] = json::object();
        co_return document;
    }
    document["completed"] = true;
    document["probes"] = json::object();
    for (std::size_t i = 0; i < names.size(); ++i) document["probes"][names[i]] = shared->results[i];
    co_return document;
}

}  // namespace kestrow_agent::diagnostics
