#include "Brisko/RoutingPolicy.h"

#include <gtest/gtest.h>

#include "Brisko/tests/TunnelFixtures.h"

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/ModelJson.h"
#include "Brisko/PlovekError.h"

namespace Brisko {
namespace {

std::vector<std::string> appPaths(std::size_t count) {
    std::vector<std::string> apps;
    for (std::size_t i = 0; i < count; ++i) apps.push_back("/Applications/Tool" + std::to_string(i) + ".app");
    return apps;
}

// What decoding the text gives: "ok", "invalidPolicy", or the decoding
// error's kind and description.
std::string decodeOutcome(const char* text) {
    try {
        RoutingPolicy::fromJson(nlohmann::json::parse(text));
        return "ok";
    } catch (const PlovekException& error) {
        return error.what();
    } catch (const DecodingError& error) {
        return std::string(toString(error.kind())) + ": " + error.description();
    }
}

TEST(RoutingPolicyTests, StrictDecoding) {
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":false})"), "ok");
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"sites":null,"hosts":null,"apps":null})"), "ok");
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"mode":null})"), "dataCorrupted: Unexpected routing policy keys");
    // The key check comes before the missing switch.
    EXPECT_EQ(decodeOutcome(R"({"sites":[],"extra":1})"), "dataCorrupted: Unexpected routing policy keys");
    EXPECT_EQ(decodeOutcome(R"({"CountryRouting":true})"), "dataCorrupted: Unexpected routing policy keys");
    EXPECT_EQ(decodeOutcome(R"({})").rfind("keyNotFound", 0), 0u);
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":null})").rfind("valueNotFound", 0), 0u);
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":"true"})").rfind("typeMismatch", 0), 0u);
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":1})").rfind("typeMismatch", 0), 0u);
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"sites":"example.com"})").rfind("typeMismatch", 0), 0u);
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"apps":[1]})").rfind("typeMismatch", 0), 0u);
    EXPECT_EQ(decodeOutcome(R"([])").rfind("typeMismatch", 0), 0u);

    const auto decoded = RoutingPolicy::fromJson(nlohmann::json::parse(R"({"countryRouting":false})"));
    EXPECT_EQ(decoded, (RoutingPolicy{false, {}, {}, {}}));
}

TEST(RoutingPolicyTests, DecodingValidatesThroughTheSiteAndAppRules) {
    EXPECT_EQ(
        decodeOutcome(
            R"({"countryRouting":true,"sites":["example.com","example.org"],"hosts":["example.com","www.example.org"],"apps":["/Applications/Tool.app"]})"),
        "ok");
    // A host must be a listed site or below one, with the dot.
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"sites":["example.com"],"hosts":["www.example.org"]})"),
              "invalidPolicy");
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"sites":["example.com"],"hosts":["badexample.com"]})"),
              "invalidPolicy");
    // A site has to be its own registrable domain and obey the host rule.
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"sites":["www.example.com"]})"), "invalidPolicy");
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"sites":["Example.com"]})"), "invalidPolicy");
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"sites":["com"]})"), "invalidPolicy");
    // App paths must be in normal form, outside system locations.
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"apps":["/Applications/Tool.app/"]})"), "invalidPolicy");
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":true,"apps":["/System/Applications/Mail.app"]})"), "invalidPolicy");
    // The switch takes part in no rule: the lists are checked while it is off.
    EXPECT_EQ(decodeOutcome(R"({"countryRouting":false,"hosts":["www.example.org"]})"), "invalidPolicy");
}

TEST(RoutingPolicyTests, ListLimitsAndDuplicateApps) {
    EXPECT_NO_THROW((RoutingPolicy{true, {}, {}, appPaths(64)}.validate()));
    EXPECT_THROW((RoutingPolicy{true, {}, {}, appPaths(65)}.validate()), PlovekException);
    EXPECT_THROW((RoutingPolicy{true, {}, {}, {"/Applications/Tool.app", "/Applications/Tool.app"}}.validate()),
                 PlovekException);

    std::vector<std::string> sites;
    for (int i = 0; i < 65; ++i) sites.push_back("site" + std::to_string(i) + ".com");
    const RoutingPolicy tooManySites{true, sites, {}, {}};
    EXPECT_THROW(tooManySites.validate(), PlovekException);
    sites.pop_back();
    EXPECT_NO_THROW((RoutingPolicy{true, sites, {}, {}}.validate()));

    // Neither sorting nor de-duplication is validation's business.
    EXPECT_NO_THROW((RoutingPolicy{true, {"example.org", "example.com", "example.org"}, {}, {}}.validate()));
}

// The i-th of distinct app paths of exactly `bytes` bytes.
std::string longAppPath(std::size_t i, std::size_t bytes) {
    std::string path = "/Applications/" + std::to_string(100 + i) + "/";
    while (path.size() + 4 < bytes) path += path.size() % 200 == 0 ? '/' : 'a';
    return path + ".app";
}

std::vector<std::string> longAppPaths(std::size_t count, std::size_t bytes) {
    std::vector<std::string> apps;
    for (std::size_t i = 0; i < count; ++i) apps.push_back(longAppPath(i, bytes));
    return apps;
}

// The largest policy in every list: 64 sites of 63 bytes, 64 hosts of 250
// bytes below them, 64 apps of the given length.
RoutingPolicy largePolicy(std::size_t appBytes) {
    RoutingPolicy policy{true, {}, {}, longAppPaths(64, appBytes)};
    for (int i = 0; i < 64; ++i) {
        std::string site = std::string(57, 's') + std::to_string(10 + i) + ".com";
        policy.sites.push_back(site);
        policy.hosts.push_back(std::string(61, 'a') + "." + std::string(61, 'b') + "." + std::string(62, 'c') + "." +
                               site);
    }
    return policy;
}

TEST(RoutingPolicyTests, APolicyThatNoCommandCouldCarryIsRefusedWhereItIsMade) {
    // 64 apps of 1,024 bytes pass the app rules, but no frame holds them.
    const RoutingPolicy tooLong{true, {}, {}, longAppPaths(64, 1024)};
    ASSERT_EQ(tooLong.apps.front().size(), 1024u);
    try {
        tooLong.validate();
        FAIL() << "a policy longer than a frame validated";
    } catch (const PlovekException& error) {
        EXPECT_EQ(error.error(), PlovekError::invalidPolicy);
        EXPECT_STREQ(error.what(), "invalidPolicy");
        EXPECT_NE(error.detail().find("too long"), std::string::npos);
    }
    EXPECT_THROW(RoutingPolicy::fromJson(nlohmann::json(tooLong)), PlovekException);

    // The largest policy that does validate still travels in a connect
    // command with the largest profiles, and in a policy command.
    const RoutingPolicy largest = largePolicy(670);
    ASSERT_EQ(largest.hosts.front().size(), 250u);
    ASSERT_NO_THROW(largest.validate());
    EXPECT_LE(largest.toJson().dump().size(), HelperCommand::largestPolicyText());
    EXPECT_THROW(largePolicy(800).validate(), PlovekException);

    // The limit holds to the byte: lengthen the apps in turn until the text
    // reaches it, then once more.
    RoutingPolicy edge = largest;
    const std::size_t limit = HelperCommand::largestPolicyText();
    std::size_t turn = 0;
    auto lengthen = [&] {
        const std::size_t i = turn++ % edge.apps.size();
        edge.apps[i] = longAppPath(i, edge.apps[i].size() + 1);
    };
    while (edge.toJson().dump().size() < limit) lengthen();
    ASSERT_EQ(edge.toJson().dump().size(), limit);
    EXPECT_NO_THROW(edge.validate());
    lengthen();
    EXPECT_THROW(edge.validate(), PlovekException);
    auto request = testing::validRequest();
    request.vless = testing::validVless();
    request.vless->serverName = std::string(253, 'n');
    request.policy = largest;
    HelperCommand connect(HelperCommand::Operation::connect, request);
    connect.traceID = platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_LE(connect.encode().size(), HelperControlSocket::maximumMessage);
    EXPECT_NO_THROW(HelperCommand::decode(connect.encode()));
}

TEST(RoutingPolicyTests, TextThatCannotReachTheCoreIsInvalid) {
    // Not UTF-8: the request cannot even be written, which counts as invalid.
    EXPECT_THROW((RoutingPolicy{true,
                                {"ex\xff"
                                 "ample.com"},
                                {},
                                {}}
                      .validate()),
                 PlovekException);
    // An embedded NUL travels escaped and is refused by the rules themselves.
    EXPECT_THROW((RoutingPolicy{true, {std::string("example.com\0.evil.org", 21)}, {}, {}}.validate()),
                 PlovekException);
    EXPECT_THROW((RoutingPolicy{true, {}, {}, {std::string("/Applications/A.app\0/x", 22)}}.validate()),
                 PlovekException);
}

TEST(RoutingPolicyTests, InitialEncodesAllFourMembersAndRoundTrips) {
    const auto initial = RoutingPolicy::initial();
    EXPECT_EQ(initial, (RoutingPolicy{true, {}, {}, {}}));
    const auto text = initial.toJson().dump();
    EXPECT_EQ(text, R"({"countryRouting":true,"sites":[],"hosts":[],"apps":[]})");
    EXPECT_EQ(RoutingPolicy::fromJson(nlohmann::json::parse(text)), initial);
}

TEST(RoutingPolicyTests, OrderMattersForEquality) {
    const RoutingPolicy a{true, {"example.com", "example.org"}, {}, {}};
    const RoutingPolicy b{true, {"example.org", "example.com"}, {}, {}};
    EXPECT_NE(a, b);
    EXPECT_EQ(RoutingPolicy::fromJson(nlohmann::json(a.toJson())), a);
    EXPECT_NE((RoutingPolicy{false, {}, {}, {}}), RoutingPolicy::initial());
}

}  // namespace
}  // namespace Brisko
