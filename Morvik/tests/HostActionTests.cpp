/*
 * Pins down how one JSON request to the host becomes a typed action. The first test walks the
 * whole operation list and checks that name, number and decoded value agree in both directions.
 * The second feeds texts that must be refused as a whole, and the third reads requests whose
 * optional members are set, missing, null or unknown. The tests share no state, so they can run in
 * any order.
 */
#include "Morvik/HostAction.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Brisko/ModelJson.h"

namespace {

using Morvik::HostAction;
using Op = HostAction::Operation;

// The list's order is part of the contract: the n-th entry must have the numeric value n, starting
// at 0, so an operation inserted in only one of the two places fails here.
TEST(HostAction, EveryOperationRoundTripsByItsRawValue) {
    std::set<std::string> names;
    int index = 0;
    for (Op operation : Morvik::allHostOperations()) {
        auto name = std::string(Morvik::toString(operation));
        // insert reports false for a name already in the set, which catches two operations sharing
        // one spelling.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(static_cast<int>(operation), index++);
        EXPECT_EQ(Morvik::hostOperationFromString(name), operation);
        EXPECT_EQ(HostAction::decode(R"({"operation":")" + name + R"("})").operation, operation);
    }
    // A new operation changes this number on purpose. The three spelled-out names below tie the
    // text to literals, which the round trip alone would not notice changing.
    EXPECT_EQ(names.size(), 33u);
    EXPECT_EQ(Morvik::toString(Op::appAdd), "appAdd");
    EXPECT_EQ(Morvik::toString(Op::update), "update");
    EXPECT_EQ(Morvik::toString(Op::revoke), "revoke");
}

// One bad member refuses the request even when its operation is good: nothing is coerced, so 1 and
// "yes" are not booleans. Names match exactly, so "Status" and "status " with a trailing blank
// both fail. The second deviceID is one digit short of a UUID.
TEST(HostAction, RefusesWholeRequestsThatDoNotDecode) {
    const char* refused[] = {
        "",
        "not json",
        "[]",
        "\"status\"",
        "{}",
        "null",
        R"({"operation":null})",
        R"({"operation":7})",
        R"({"operation":"Status"})",
        R"({"operation":"status "})",
        R"({"operation":"diagnostics"})",
        R"({"operation":"reportDiagnostics"})",
        R"({"operation":"pick"})",
        R"({"operation":"status","uiVisible":"yes"})",
        R"({"operation":"status","uiVisible":1})",
        R"({"operation":"status","automatic":0})",
        R"({"operation":"revoke","deviceID":"123"})",
        R"({"operation":"revoke","deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5"})",
        R"({"operation":"revoke","deviceID":7})",
        R"({"operation":"siteAdd","sites":[1]})",
        R"({"operation":"siteAdd","hosts":"a.example"})",
        R"({"operation":"settings","language":true})",
        R"({"operation":"siteManaged","enabled":"true"})",
    };
    for (const char* text : refused) {
        EXPECT_THROW(HostAction::decode(text), Brisko::DecodingError) << text;
    }
}

TEST(HostAction, ReadsPresentMembersAndIgnoresUnknownKeysAndNulls) {
    auto status = HostAction::decode(R"({"operation":"status"})");
    EXPECT_EQ(status.operation, Op::status);
    EXPECT_FALSE(status.uiVisible);
    EXPECT_FALSE(status.automatic);

    // Keys are compared exactly too: "Operation":"quit" is just another unknown key, so the action
    // stays connect. A null reads like a missing member, except for the operation itself, which is
    // refused when null.
    auto extra = HostAction::decode(
        R"({"operation":"connect","x":[1,{"y":null}],"operationX":5,"Operation":"quit","automatic":null,"uiVisible":null})");
    EXPECT_EQ(extra.operation, Op::connect);
    EXPECT_FALSE(extra.automatic);

    auto settings = HostAction::decode(R"({"operation":"settings","killSwitch":false})");
    // A false that was sent differs from a member left out: killSwitch holds false, while
    // autoConnect holds no value.
    EXPECT_EQ(settings.killSwitch, false);
    EXPECT_FALSE(settings.autoConnect);
    EXPECT_FALSE(settings.language);

    // The UUID is accepted in lower case and printed in upper case, so compare parsed values
    // rather than the text that was sent.
    auto revoke = HostAction::decode(R"({"operation":"revoke","deviceID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})");
    ASSERT_TRUE(revoke.deviceID);
    EXPECT_EQ(revoke.deviceID->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_FALSE(HostAction::decode(R"({"operation":"revoke"})").deviceID);

    auto full = HostAction::decode(R"({"operation":"analyticsInteraction","screen":"home","onboardingStep":"s",
        "analyticsAction":"tap","analyticsPlacement":"menu","analyticsState":"on","analyticsActive":true,
        "uiVisible":true,"automatic":true,"promoCode":"P","language":"ru","protocolMode":"vless","autoConnect":false,
        "launchAtLogin":true,"showTrafficSpeed":true,"countryRouting":false,"siteURL":"https://a.example/",
        "appPath":"/Applications/A.app","enabled":true,"sites":["a.example"],"hosts":[]})");
    EXPECT_EQ(full.screen, "home");
    EXPECT_EQ(full.onboardingStep, "s");
    EXPECT_EQ(full.analyticsAction, "tap");
    EXPECT_EQ(full.analyticsPlacement, "menu");
    EXPECT_EQ(full.analyticsState, "on");
    EXPECT_EQ(full.analyticsActive, true);
    EXPECT_EQ(full.automatic, true);
    EXPECT_EQ(full.promoCode, "P");
    EXPECT_EQ(full.language, "ru");
    EXPECT_EQ(full.protocolMode, "vless");
    EXPECT_EQ(full.autoConnect, false);
    EXPECT_EQ(full.launchAtLogin, true);
    EXPECT_EQ(full.showTrafficSpeed, true);
    EXPECT_EQ(full.countryRouting, false);
    EXPECT_EQ(full.siteURL, "https://a.example/");
    EXPECT_EQ(full.appPath, "/Applications/A.app");
    EXPECT_EQ(full.enabled, true);
    EXPECT_EQ(full.sites, (std::vector<std::string>{"a.example"}));
    // An empty array is kept as a present, empty list and not folded into "absent".
    EXPECT_EQ(full.hosts, std::vector<std::string>{});
}

}  // namespace
