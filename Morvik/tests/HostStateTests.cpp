/*
 * Checks what a HostState puts into its JSON, how it derives the system language from the
 * environment, and what its equality compares. The tests fill a state, then read it back through
 * encode() or toJson(). The language variables are read when a HostState is built, so they must be
 * set or cleared before the constructor runs; a later change does not reach an existing state.
 */
#include "Morvik/HostState.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "Brisko/Brand.h"
#include "Brisko/CountryRanges.h"

namespace {

using Morvik::HostState;

// Clears the variables for the whole process and puts nothing back, so a test that depends on the
// language builds its own before the HostState.
struct CleanLanguage {
    CleanLanguage() {
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    }
};

TEST(HostState, TheInitialSnapshotHasExactlyTheseKeysAndValues) {
    CleanLanguage clean;
    HostState state;
    auto json = nlohmann::json::parse(state.encode());
    // Comparing whole sets fails on an extra key as well as on a missing one. systemLanguage is
    // not listed because the cleared environment gives it no value, while language is a separate
    // key that is present with a default.
    std::set<std::string> expected = {
        "revision",
        "phase",
        "language",
        "macosMajorVersion",
        "busy",
        "setupState",
        "setupComplete",
        "helperInstalled",
        "updateRequired",
        "appVersion",
        "remoteUpdateRequired",
        "autoConnect",
        "desiredConnected",
        "launchAtLogin",
        "loginApprovalRequired",
        "countryRouting",
        "sitePreferences",
        "sites",
        "hosts",
        "apps",
        "appliedCountryRouting",
        "countryRanges",
        "routingPending",
        "routingNotice",
        "statisticsAvailable",
        "receivedBytes",
        "sentBytes",
        "protocolMode",
        "activeTransport",
        "connectingStage",
        "showTrafficSpeed",
        "devices",
    };
    std::set<std::string> keys;
    for (const auto& item : json.items()) keys.insert(item.key());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(json["revision"], 0);
    EXPECT_EQ(json["phase"], "loading");
    EXPECT_EQ(json["language"], "en");
    EXPECT_EQ(json["setupState"], "unknown");
    EXPECT_EQ(json["autoConnect"], true);
    EXPECT_EQ(json["countryRouting"], true);
    EXPECT_EQ(json["protocolMode"], "auto");
    // These three keep their key and hold null when unset, unlike optional members such as
    // username, whose key disappears.
    EXPECT_TRUE(json["appliedCountryRouting"].is_null());
    EXPECT_TRUE(json["activeTransport"].is_null());
    EXPECT_TRUE(json["connectingStage"].is_null());
    EXPECT_EQ(json["countryRanges"], std::string(Brisko::CountryRanges::release));
    EXPECT_EQ(json["appVersion"], std::string(Brisko::UpdateTrust::version));
    EXPECT_EQ(json["macosMajorVersion"], 26);
    EXPECT_EQ(json["receivedBytes"], 0);
    EXPECT_EQ(json["sentBytes"], 0);
    EXPECT_EQ(json["sites"], nlohmann::json::array());
    EXPECT_EQ(json["devices"], nlohmann::json::array());
    EXPECT_EQ(json["sitePreferences"],
              nlohmann::json::parse(
                  R"({"disabled":false,"veto":[],"managed":[],"managedHosts":[],"revision":0,"fetchedAt":0})"));
    for (const char* key : {"busy", "setupComplete", "helperInstalled", "updateRequired", "remoteUpdateRequired",
                            "desiredConnected", "launchAtLogin", "loginApprovalRequired", "routingPending",
                            "routingNotice", "statisticsAvailable", "showTrafficSpeed"}) {
        // A missing key would read as null here, which is not equal to false, so it fails too.
        EXPECT_EQ(json[key], false) << key;
    }
}

TEST(HostState, SystemLanguageComesFromTheFirstPreferredLanguageOnly) {
    // A null pointer leaves the variable unset; an empty string sets it to an empty value, which
    // is a case of its own.
    struct Row {
        const char* language;
        const char* lang;
        std::optional<std::string> expected;
    };
    // LANGUAGE goes before LANG, and only its first entry counts: "ru_BY:en" gives ru, while
    // "de_DE:ru_RU" gives nothing although ru comes second. An empty LANGUAGE falls through to
    // LANG, so the last row gives ru. C and POSIX, with or without an encoding, name no language.
    const Row rows[] = {
        {nullptr, "ru_RU.UTF-8", "ru"},         {nullptr, "en_GB.UTF-8", "en"},   {"ru_BY:en", "C", "ru"},
        {"de_DE:ru_RU", nullptr, std::nullopt}, {nullptr, "C", std::nullopt},     {nullptr, "POSIX", std::nullopt},
        {nullptr, "C.UTF-8", std::nullopt},     {nullptr, nullptr, std::nullopt}, {"", "ru", "ru"},
    };
    for (const auto& row : rows) {
        // Must come first in each pass, or the previous row's values would leak into rows that
        // leave a variable unset.
        CleanLanguage clean;
        if (row.language) ::setenv("LANGUAGE", row.language, 1);
        if (row.lang) ::setenv("LANG", row.lang, 1);
        HostState state;
        EXPECT_EQ(state.systemLanguage, row.expected)
            << (row.language ? row.language : "-") << " " << (row.lang ? row.lang : "-");
        auto json = state.toJson();
        EXPECT_EQ(json.contains("systemLanguage"), row.expected.has_value());
    }
}

TEST(HostState, OptionalMembersAreLeftOutAndNestedOnesFollowTheirOwnRules) {
    HostState state;
    state.username = "ann";
    // Given in lower case and expected in upper case below: the JSON carries the upper-case form,
    // not the text it was parsed from.
    state.deviceID = platform::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    state.devices.push_back({.id = "d1", .name = "Mac", .status = "active", .enforcement = "applied", .current = true});
    state.devices.push_back(
        {.id = "d2", .name = "Air", .status = "revoked", .enforcement = "expired", .lastHandshakeAt = 5});
    state.updateProgress =
        Brisko::UpdateProgress{.phase = Brisko::UpdateProgress::Phase::verifying, .version = "1.2.3", .percent = 40};
    state.activeTransport = std::string("vless");
    // An explicit false must stay apart from unset, which is written as null.
    state.appliedCountryRouting = false;
    state.apps.push_back({.path = "/Applications/A.app", .name = "A", .available = true});
    auto json = nlohmann::json::parse(state.encode());
    EXPECT_EQ(json["username"], "ann");
    EXPECT_EQ(json["deviceID"], "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_FALSE(json["devices"][0].contains("lastHandshakeAt"));
    EXPECT_EQ(json["devices"][1]["lastHandshakeAt"], 5);
    EXPECT_EQ(json["devices"][0]["current"], true);
    EXPECT_FALSE(json["updateProgress"].contains("error"));
    EXPECT_EQ(json["updateProgress"]["phase"], "verifying");
    EXPECT_EQ(json["activeTransport"], "vless");
    EXPECT_EQ(json["appliedCountryRouting"], false);
    EXPECT_TRUE(json["connectingStage"].is_null());
    // Compares the whole object, so an extra key in an app entry fails as well.
    EXPECT_EQ(json["apps"][0], nlohmann::json::parse(R"({"path":"/Applications/A.app","name":"A","available":true})"));
    EXPECT_FALSE(json.contains("error"));
    EXPECT_FALSE(json.contains("killSwitch"));
}

TEST(HostState, EqualityComparesEveryMemberIncludingRevision) {
    HostState a, b;
    EXPECT_EQ(a, b);
    b.revision = 1;
    EXPECT_NE(a, b);
    b = a;
    // The two lists are built separately and assigned from different types, so equality has to go
    // by their contents.
    a.sites = {"a.example"};
    b.sites = std::vector<std::string>{"a.example"};
    EXPECT_EQ(a, b);
    // An empty string is a value: it differs from an unset transport until both sides hold it.
    b.activeTransport = std::string("");
    EXPECT_NE(a, b);
    a.activeTransport = std::string("");
    EXPECT_EQ(a, b);
}

}  // namespace
