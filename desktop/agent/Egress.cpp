/*
 * Compares the address a trace page reports with the expected one and answers with a match or a
 * failure. The coroutine samples the network status, hands one HTTPS GET to the blocking pool,
 * samples again and weighs all three results together. The first sample decides whether any
 * request is made; the second guards against a connection that changed during the transfer.
 */
#include "desktop/agent/Egress.h"

#include <cstdlib>

#include "desktop/agent/BlockingPool.h"
#include "desktop/agent/EgressClient.h"
#include "desktop/agent/HelperStatus.h"
#include "desktop/agent/TraceTag.h"
#include "platform/DevelopmentSettings.h"

namespace kestrow_agent::diagnostics {

namespace {

using nlohmann::json;
using protocol::Reply;

constexpr std::string_view scope = "This HTTPS request only. Does not prove other applications or country routing.";

// A sample that is no object, or whose "connected" is missing or not a boolean, counts as not
// connected.
bool connectedTrue(const json& sample) {
    auto found = sample.is_object() ? sample.find("connected") : sample.end();
    return sample.is_object() && found != sample.end() && found->is_boolean() && found->get<bool>();
}

// A missing id becomes JSON null, so a device that appears or vanishes between the samples counts
// as a change.
json deviceOf(const json& sample) {
    if (!sample.is_object() || !sample.contains("deviceID")) return json();
    return sample["deviceID"];
}

std::optional<asio::ip::address> addressOf(std::string_view text) {
    std::error_code error;
    auto address = asio::ip::make_address(std::string(text), error);
    if (error) return std::nullopt;
    return address;
}

bool validUtf8(std::string_view text) { return decode_utf8_lossy(text) == text; }

asio::awaitable<json> sample(const EgressCommandSettings& settings) {
    if (settings.network) co_return co_await settings.network();
    co_return co_await network();
}

}  // namespace

std::optional<std::string> trace_address(std::string_view body) {
    if (!validUtf8(body)) return std::nullopt;
    while (!body.empty()) {
        auto end = body.find('\n');
        std::string_view line = body.substr(0, end);
        // A last line without a newline is still examined; the emptied body then ends the loop.
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 3) != "ip=") continue;
        if (auto address = addressOf(line.substr(3))) return address->to_string();
    }
    return std::nullopt;
}

EgressCommandSettings default_egress_settings() {
    EgressCommandSettings settings;
    if (auto url = platform::developmentSetting(platform::DevelopmentSetting::traceUrl)) settings.trace_url = *url;
    return settings;
}

asio::awaitable<Reply> egress(std::string expected, EgressCommandSettings settings) {
    json initial = co_await sample(settings);
    if (!connectedTrue(initial)) co_return Reply::failure("not_connected", json{{"network", initial}});
    auto wanted = addressOf(expected);

    std::string url = settings.trace_url;
    // Captures its own copy of the URL, because the job may still run after the wait below has
    // given up.
    auto job = std::function<std::optional<std::string>()>([url]() -> std::optional<std::string> {
        auto built = egress_client(std::string("0.0.0.0"), false, std::nullopt,
                                   {std::chrono::seconds(5), std::chrono::seconds(15)});
        auto* client = std::get_if<EgressClient>(&built);
        if (!client) return std::nullopt;
        // One byte past the limit tells a body that is too long.
        auto outcome = client->send(EgressClient::Method::get, url, egress_body_limit + 1);
        auto* response = std::get_if<EgressResponse>(&outcome.result);
        // The sink stops at 16,385 bytes and send still reports success, so the size test is what
        // rejects a long body; exactly 16,384 bytes pass.
        if (!response || response->status >= 400 || response->body.size() > egress_body_limit) return std::nullopt;
        return trace_address(response->body);
    });
    // Named: g++ 12 destroys a temporary inside a co_await twice.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(16);
    std::optional<std::optional<std::string>> observed = co_await run_blocking(std::move(job), deadline);
    // Two kinds of empty merge here: no result by the deadline, and a finished job that found no
    // address.
    std::optional<std::string> seen = observed ? *observed : std::nullopt;

    // Taken even when no address was seen, so that a failure reply also shows both samples.
    json final_sample = co_await sample(settings);
    json result = {{"expectedIP", wanted ? json(wanted->to_string()) : json(expected)},
                   {"final", final_sample},
                   {"initial", initial},
                   {"observedIP", seen ? json(*seen) : json(nullptr)},
                   {"scope", scope}};
    // Both optionals must hold a value first, as two empty ones would compare equal. Comparing
    // parsed addresses makes different spellings of one IPv6 address match.
    bool matched = seen && wanted && addressOf(*seen) == wanted && connectedTrue(final_sample) &&
                   deviceOf(initial) == deviceOf(final_sample);
    if (matched) co_return Reply::success("egress_matched", std::move(result));
    co_return Reply::failure("not_verified", std::move(result));
}

}  // namespace kestrow_agent::diagnostics
