/*
 * Judges a tunnel by the growth of two byte counters between samples of the helper's JSON. usage()
 * takes a sample, waits, takes another and hands both to traffic_delta, which holds the whole
 * verdict and touches no clock or socket. The JSON is read through member() and counter(), so a
 * missing or mistyped field ends in a failure reply rather than an exception. Both samples travel
 * in the verdict's state, also on failure.
 */
#include "desktop/agent/Usage.h"

#include <asio/experimental/as_tuple.hpp>

#include "desktop/agent/HelperStatus.h"

namespace kestrow_agent::diagnostics {

namespace {

using nlohmann::json;
using protocol::Reply;

// Returns a reference into `object`, or to a shared null for a missing key or a non-object. Calls
// can therefore be chained, but `object` must outlive the result.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto found = object.find(key);
    return found == object.end() ? none : *found;
}

bool connectedTrue(const json& sample) {
    const json& value = member(sample, "connected");
    return value.is_boolean() && value.get<bool>();
}

// Accepts both integer kinds of the JSON library, since a non-negative value may be stored as
// signed. Negative numbers, fractions and strings give nullopt, which callers treat as missing.
std::optional<std::uint64_t> counter(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::uint64_t(value.get<std::int64_t>());
    return std::nullopt;
}

asio::awaitable<json> sample(const UsageSettings& settings) {
    if (settings.network) co_return co_await settings.network();
    co_return co_await network();
}

}  // namespace

// With now 1000, a handshake at 820 is fresh, 819 is not, and 1001 is not either because it lies
// ahead of the clock.
bool handshake_fresh(std::uint64_t handshake, std::uint64_t now) { return now >= handshake && now - handshake <= 180; }

Reply traffic_delta(const json& initial, const json& final_sample, double elapsed, std::uint64_t now) {
    const json& firstStatistics = member(initial, "statistics");
    const json& lastStatistics = member(final_sample, "statistics");
    const json& source = member(lastStatistics, "source");
    bool routing = source.is_string() && source.get<std::string>() == "routing";
    json result = {
        {"countersIncludeDirect", routing}, {"elapsedSeconds", elapsed}, {"final", final_sample}, {"initial", initial}};
    auto received0 = counter(member(firstStatistics, "receivedBytes"));
    auto sent0 = counter(member(firstStatistics, "sentBytes"));
    auto received1 = counter(member(lastStatistics, "receivedBytes"));
    auto sent1 = counter(member(lastStatistics, "sentBytes"));
    // The presence tests come before the dereferences, and the order tests keep the unsigned
    // subtractions below from wrapping. Two absent device ids compare equal as null.
    if (!connectedTrue(final_sample) || member(initial, "deviceID") != member(final_sample, "deviceID") ||
        member(firstStatistics, "source") != source || !received0 || !sent0 || !received1 || !sent1 ||
        *received1 < *received0 || *sent1 < *sent0)
        return Reply::failure("interrupted", std::move(result));
    std::uint64_t received = *received1 - *received0;
    std::uint64_t sent = *sent1 - *sent0;
    bool observed = received > 0 && sent > 0;
    if (!(source.is_string() && (source.get<std::string>() == "interface" || routing))) {
        auto handshake = counter(member(lastStatistics, "lastHandshakeAt"));
        if (!handshake) return Reply::failure("not_verified", std::move(result));
        observed = observed && handshake_fresh(*handshake, now);
    }
    if (!observed) return Reply::failure("not_verified", std::move(result));
    result["receivedBytes"] = received;
    result["sentBytes"] = sent;
    return Reply::success("traffic_observed", std::move(result));
}

asio::awaitable<Reply> usage(std::uint64_t seconds, UsageSettings settings) {
    json initial = co_await sample(settings);
    if (!connectedTrue(initial)) co_return Reply::failure("not_connected", json{{"network", initial}});
    auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
    // as_tuple returns the wait's error as a value, dropped here, so it does not throw.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    json final_sample = co_await sample(settings);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned time.
    std::uint64_t now = wall.count() < 0 ? 0 : std::uint64_t(wall.count());
    co_return traffic_delta(initial, final_sample, elapsed < 0 ? 0 : elapsed, now);
}

}  // namespace kestrow_agent::diagnostics
