/*
 * Pins the JSON form of a provider's status in both directions: which keys are written and in what
 * order, and what a reader demands, ignores or refuses. Statuses are filled in field by field,
 * written with toJson, turned into text and read back with fromJson, so the round trips pass
 * through real JSON text.
 */
#include "Brisko/ProviderStatus.h"

#include <gtest/gtest.h>

#include "Brisko/tests/TunnelFixtures.h"

#include "Brisko/ModelJson.h"
#include "Brisko/PlovekError.h"

namespace Brisko {
namespace {

// Relies on ordered_json keeping the order of insertion; the plain json type would return the keys
// sorted.
std::vector<std::string> keysOf(const nlohmann::ordered_json& json) {
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    return keys;
}

TEST(ProviderStatusTests, OnlyTheFlagsWhenNothingElseIsPresent) {
    ProviderStatus status;
    status.ready = true;
    status.dnsReady = true;
    status.proxyReady = true;
    // Absent fields are left out altogether and not written as null.
    EXPECT_EQ(status.toJson().dump(), R"({"ready":true,"dnsReady":true,"proxyReady":true})");
    EXPECT_EQ(ProviderStatus::fromJson(nlohmann::json::parse(status.toJson().dump())), status);
}

TEST(ProviderStatusTests, FullStatusPutsHealthAfterPolicyAndRoundTrips) {
    ProviderStatus status;
    status.deviceID = platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    status.ready = true;
    status.dnsReady = true;
    status.proxyReady = true;
    status.healthUnavailable = true;
    // The transport here differs from activeTransport below, so mixing up the two would break the
    // round trip.
    status.statistics = TunnelStatistics(10, 20, "wireguard");
    status.policy = RoutingPolicy{true, {"example.com"}, {"www.example.com"}, {"/Applications/Tool.app"}};
    status.activeTransport = "vless";
    status.connectingStage = "engine";
    const auto json = status.toJson();
    // The order needs its own check, because the round trip parses into a type that sorts its keys
    // and would not notice a change.
    EXPECT_EQ(keysOf(json),
              (std::vector<std::string>{"deviceID", "ready", "dnsReady", "proxyReady", "statistics", "policy",
                                        "healthUnavailable", "activeTransport", "connectingStage"}));
    EXPECT_EQ(ProviderStatus::fromJson(nlohmann::json::parse(json.dump())), status);
}

TEST(ProviderStatusTests, DecodingNeedsTheThreeFlagsAndAValidPolicy) {
    // Each flag is left out in turn, and the last text has 1 for true, which does not count as a
    // boolean.
    for (const char* text : {R"({"dnsReady":true,"proxyReady":true})", R"({"ready":true,"proxyReady":true})",
                             R"({"ready":true,"dnsReady":true})", R"({"ready":1,"dnsReady":true,"proxyReady":true})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ProviderStatus::fromJson(nlohmann::json::parse(text)), DecodingError);
    }
    // The types are right, but a host is listed without any site to cover it, so the policy's own
    // error arrives and not a DecodingError.
    const auto withPolicy = nlohmann::json::parse(
        R"({"ready":false,"dnsReady":false,"proxyReady":false,"policy":{"countryRouting":true,"hosts":["a.example.org"]}})");
    EXPECT_THROW(ProviderStatus::fromJson(withPolicy), PlovekException);

    // A null deviceID reads as absent and an unknown key is skipped, which leaves a status equal
    // to a default one.
    const auto decoded = ProviderStatus::fromJson(nlohmann::json::parse(
        R"({"ready":false,"dnsReady":false,"proxyReady":false,"deviceID":null,"unknown":{"x":1}})"));
    EXPECT_EQ(decoded, ProviderStatus{});
}

}  // namespace
}  // namespace Brisko
