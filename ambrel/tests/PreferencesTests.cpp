/*
 * Checks how vpn_client_recover_preferences rebuilds a preferences object from a stored text and a
 * defaults text. Each test passes both texts through recover and compares the JSON that comes
 * back, either whole or by one member. Unusable stored text falls back to the defaults, while
 * unusable defaults leave nothing to fall back on and give null.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ambrel/vpn_client.h"

namespace {

// Copies the answer before vpn_client_string_free releases it, so callers own what they compare. A
// null answer becomes nullopt, which keeps it apart from an empty string.
std::optional<std::string> recover(const char* stored, const char* defaults) {
    char* answer = vpn_client_recover_preferences(stored, defaults);
    if (answer == nullptr) return std::nullopt;
    std::string copy = answer;
    vpn_client_string_free(answer);
    return copy;
}

const char* const defaults =
    R"({"language":"en","autoConnect":false,"protocolMode":"auto","showTrafficSpeed":false,)"
    R"("countryRouting":true,"routingNotice":true,"filteringEnabled":true,"rulesNotice":false,"setupComplete":false})";

// What defaults becomes with nothing carried over: keys sorted, countryRouting and routingNotice
// turned from true to false, desiredConnected and resumeAfterUpdate added as false,
// filteringEnabled and rulesNotice gone.
const std::string repairedDefaults =
    R"({"autoConnect":false,"countryRouting":false,"desiredConnected":false,"language":"en",)"
    R"("protocolMode":"auto","resumeAfterUpdate":false,"routingNotice":false,"setupComplete":false,)"
    R"("showTrafficSpeed":false})";

TEST(PreferenceRepair, UnusableStoredTextGivesTheRepairedDefaults) {
    for (const char* stored :
         {(const char*)nullptr, "", "{\"autoConnect\":tr", "[true]", "\"text\"", "42", "null", "\xFF",
          "{\"autoConnect\":true,}", "{\"autoConnect\":true} x", "\xEF\xBB\xBF{\"autoConnect\":true}"}) {
        EXPECT_EQ(recover(stored, defaults), repairedDefaults) << (stored ? stored : "NULL");
    }
}

// A value is carried over only with the right type and exact spelling: "RU" and 1 fall back to the
// default. showSessionTime supplies showTrafficSpeed only when that key is absent, so a null
// showTrafficSpeed still gives false.
TEST(PreferenceRepair, CarriesOverOnlyAcceptedValues) {
    struct Case {
        const char* stored;
        const char* expectedMembers;  // the members that differ from repairedDefaults, in order
    } cases[] = {
        {R"({"language":"de"})", R"("language":"en")"},
        {R"({"language":"ru"})", R"("language":"ru")"},
        {R"({"language":"RU"})", R"("language":"en")"},
        {R"({"protocolMode":"WireGuard"})", R"("protocolMode":"auto")"},
        {R"({"protocolMode":"wireguard"})", R"("protocolMode":"wireguard")"},
        {R"({"protocolMode":"vless"})", R"("protocolMode":"vless")"},
        {R"({"autoConnect":"true"})", R"("autoConnect":false)"},
        {R"({"autoConnect":true})", R"("autoConnect":true)"},
        {R"({"autoConnect":1})", R"("autoConnect":false)"},
        {R"({"setupComplete":true})", R"("setupComplete":true)"},
        {R"({"showSessionTime":true})", R"("showTrafficSpeed":true)"},
        {R"({"showSessionTime":true,"showTrafficSpeed":false})", R"("showTrafficSpeed":false)"},
        {R"({"showSessionTime":true,"showTrafficSpeed":null})", R"("showTrafficSpeed":false)"},
        {R"({"showSessionTime":"yes"})", R"("showTrafficSpeed":false)"},
        {R"({"autoConnect":true,"autoConnect":null})", R"("autoConnect":false)"},
        {R"({"autoConnect":null,"autoConnect":true})", R"("autoConnect":true)"},
    };
    for (const auto& c : cases) {
        auto answer = recover(c.stored, defaults);
        // The dereferences below need a value, so a null answer must end the test here.
        ASSERT_TRUE(answer) << c.stored;
        EXPECT_NE(answer->find(c.expectedMembers), std::string::npos) << c.stored << " -> " << *answer;
        EXPECT_EQ(answer->find("showSessionTime"), std::string::npos);
    }
}

// launchAtLogin survives although defaults does not have it, while extra is dropped as unknown.
TEST(PreferenceRepair, ForcesWishesOffAndDropsRetiredAndUnknownKeys) {
    auto answer = recover(R"({"desiredConnected":true,"countryRouting":true,"resumeAfterUpdate":true,)"
                          R"("routingNotice":true,"extra":1,"filteringEnabled":true,"launchAtLogin":true})",
                          defaults);
    EXPECT_EQ(answer, R"({"autoConnect":false,"countryRouting":false,"desiredConnected":false,"language":"en",)"
                      R"("launchAtLogin":true,"protocolMode":"auto","resumeAfterUpdate":false,"routingNotice":false,)"
                      R"("setupComplete":false,"showTrafficSpeed":false})");
}

TEST(PreferenceRepair, KeepsOtherDefaultsAndWritesSortedCompactJson) {
    auto answer = recover("{}", " {\"zeta\" : [1, {\"b\":2,\"a\":\"/\\u00e9\"}], \"Alpha\":null, \"n\":1.5}\r\n");
    EXPECT_EQ(answer,
              "{\"Alpha\":null,\"countryRouting\":false,\"desiredConnected\":false,\"n\":1.5,"
              "\"resumeAfterUpdate\":false,\"routingNotice\":false,\"zeta\":[1,{\"a\":\"/\xC3\xA9\",\"b\":2}]}");
}

TEST(PreferenceRepair, UnusableDefaultsGiveNull) {
    for (const char* bad :
         {(const char*)nullptr, "", "[]", "[{}]", "\"{}\"", "{", "{} {}", "\xFF", "{\"a\":\"\xFF\"}"}) {
        EXPECT_EQ(recover("{}", bad), std::nullopt) << (bad ? bad : "NULL");
    }
}

TEST(PreferenceRepair, NestingDepthLimit) {
    auto nested = [](int depth) {
        // The outer object is the first level, so depth 128 means 127 arrays inside it.
        return "{\"autoConnect\":true,\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_NE(recover(nested(128).c_str(), defaults)->find("\"autoConnect\":true"), std::string::npos);
    EXPECT_EQ(recover(nested(129).c_str(), defaults), repairedDefaults);
    EXPECT_EQ(recover("{}", nested(129).c_str()), std::nullopt);
    // Brackets inside strings do not count.
    std::string quoted = "{\"autoConnect\":true,\"s\":\"" + std::string(200, '[') + "\"}";
    EXPECT_NE(recover(quoted.c_str(), defaults)->find("\"autoConnect\":true"), std::string::npos);
}

}  // namespace
