/*
 * Pins down the value types of the analytics client: the exact wire names of the enumerations, the
 * JSON form of a captured event, the rules for a valid configuration and the forms of some small
 * values. The event tests start from one minimal record and the configuration tests from
 * testConfiguration, and each case changes only what it is about. Expected texts are written out
 * in full, so a renamed or reordered member fails here before it can meet records that are already
 * stored.
 */
#include <gtest/gtest.h>

#include "AnalyticsKX/CapturedEvent.h"
#include "AnalyticsKX/Configuration.h"
#include "Support.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;

// Matching takes no account of case folding, spaces or the C++ names: sign-in is read from
// vpn.sign_in and not from vpnSignIn. An unknown text gives an empty result, not a default.
TEST(AnalyticsVocabulary, ParsingIsExact) {
    EXPECT_EQ(parseWire<AnalyticsProject>("vpn"), AnalyticsProject::vpn);
    for (const char* text : {"VPN", " vpn", ""}) EXPECT_FALSE(parseWire<AnalyticsProject>(text)) << text;
    EXPECT_EQ(parseWire<AnalyticsSdkVersion>("0.1.0"), AnalyticsSdkVersion::v010);
    EXPECT_FALSE(parseWire<AnalyticsSdkVersion>("v010"));
    EXPECT_FALSE(parseWire<AnalyticsSdkVersion>("0.1"));
    EXPECT_EQ(parseWire<AnalyticsActionId>("vpn.sign_in"), AnalyticsActionId::vpnSignIn);
    EXPECT_FALSE(parseWire<AnalyticsActionId>("vpnSignIn"));
    EXPECT_EQ(parseWire<AnalyticsRouteId>("home_en"), AnalyticsRouteId::homeEn);
    EXPECT_FALSE(parseWire<AnalyticsRouteId>("homeEn"));
    auto actions = allCases<AnalyticsActionId>();
    // The count and both ends are fixed, so adding an action, or moving the first or last one,
    // needs a change here.
    ASSERT_EQ(actions.size(), 22u);
    EXPECT_EQ(actions.front(), AnalyticsActionId::vpnDownload);
    EXPECT_EQ(actions.back(), AnalyticsActionId::mossgroveEntrySave);
}

namespace {

// Leaves the optional members such as duration and action unset, so the text made from it shows
// what is written when they are absent.
CapturedEvent sessionRecord() {
    CapturedEvent record;
    record.schemaVersion = 1;
    record.eventId = "0f8e6a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b";
    record.project = AnalyticsProject::vpn;
    record.environment = AnalyticsEnvironment::production;
    record.component = AnalyticsComponent::desktop;
    record.platform = AnalyticsPlatform::macos;
    record.subjectId = "s";
    record.sessionId = "t";
    record.occurredAt = "2025-03-01T12:34:56.789Z";
    record.appVersion = "1.0";
    record.appBuild = "1";
    record.releaseChannel = AnalyticsReleaseChannel::stable;
    record.sdkVersion = AnalyticsSdkVersion::v010;
    record.eventName = AnalyticsEventName::sessionStarted;
    return record;
}

}  // namespace

TEST(AnalyticsCapturedEvent, WritesRequiredMembersInTableOrder) {
    // Compares the whole text, so member order, the lack of spaces and the absence of unset
    // members are all part of the rule.
    EXPECT_EQ(sessionRecord().toJsonText(),
              R"({"schema_version":1,"event_id":"0f8e6a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b","project":"vpn",)"
              R"("environment":"production","component":"desktop","platform":"macos","subject_id":"s",)"
              R"("session_id":"t","occurred_at":"2025-03-01T12:34:56.789Z","app_version":"1.0","app_build":"1",)"
              R"("release_channel":"stable","sdk_version":"0.1.0","event_name":"session_started"})");
    CapturedEvent timed = sessionRecord();
    // Zero is a real duration and must be written; only an unset one is left out.
    timed.durationMs = 0;
    timed.actionId = AnalyticsActionId::vpnConnectionConnect;
    EXPECT_NE(timed.toJsonText().find(R"("action_id":"vpn.connection.connect")"), std::string::npos);
    EXPECT_NE(timed.toJsonText().find(R"("duration_ms":0)"), std::string::npos);
    // A full round trip: the text must give back a record equal in its members, the two optional
    // ones included.
    EXPECT_EQ(CapturedEvent::fromJsonText(timed.toJsonText()), timed);
}

TEST(AnalyticsCapturedEvent, Reading) {
    Tolvane::Json base = Tolvane::Json::parse(sessionRecord().toJsonText());
    // Null in the optional duration_ms reads as absent, but null in the required event_name fails.
    // Unknown members are passed over, while unknown values of a known enumeration, such as
    // project VPN, are errors. A duration of 12.5 is refused, not rounded. Any whole
    // schema_version, such as 2, can be read; it is kept, not checked.
    struct Case {
        const char* key;
        Tolvane::Json value;
        bool readable;
    } cases[] = {
        {"duration_ms", nullptr, true}, {"duration_ms", 12.5, false},    {"unknown_member", "x", true},
        {"schema_version", 2, true},    {"sdk_version", "0.2.0", false}, {"project", "VPN", false},
        {"event_name", nullptr, false}, {"outcome", 1, false},           {"outcome", "failed", true},
    };
    for (const auto& c : cases) {
        // A copy, so one case's change does not carry over into the next.
        Tolvane::Json value = base;
        value[c.key] = c.value;
        if (c.readable) {
            EXPECT_NO_THROW(CapturedEvent::fromJson(value)) << c.key;
        } else {
            EXPECT_THROW(CapturedEvent::fromJson(value), Tolvane::DecodingError) << c.key;
        }
    }
    Tolvane::Json missing = base;
    // Absence is tested apart from null, since the table can only replace or add members.
    missing.erase("sdk_version");
    EXPECT_THROW(CapturedEvent::fromJson(missing), Tolvane::DecodingError);
    Tolvane::Json version2 = base;
    version2["schema_version"] = 2;
    // The version comes back as it was stored and is not raised or lowered to the one this code
    // writes.
    EXPECT_EQ(CapturedEvent::fromJson(version2).schemaVersion, 2);
    EXPECT_FALSE(CapturedEvent::fromJson(base).durationMs.has_value());
}

TEST(AnalyticsConfiguration, Validity) {
    TempFolder folder;
    const std::string origin = productionOrigin();
    // Each entry makes a change to a valid configuration and says whether it stays valid. Lengths
    // are tried on both sides of their limits: a key may have 16 to 128 characters, so 15 and 129
    // fail, and a version of 41 is too long. The first entry changes nothing and shows that the
    // starting point is valid; without it, the refusals would prove little.
    struct Case {
        const char* name;
        std::function<void(AnalyticsConfiguration&)> change;
        bool valid;
    } cases[] = {
        {"qa on loopback", [](auto&) {}, true},
        {"production origin",
         [&](auto& c) {
             c.endpoint = origin;
             c.environment = AnalyticsEnvironment::production;
         },
         true},
        {"production origin with slash", [&](auto& c) { c.endpoint = origin + "/"; }, true},
        {"production origin with a path", [&](auto& c) { c.endpoint = origin + "/v1"; }, false},
        {"loopback in production",
         [](auto& c) {
             // The same endpoint passes in the qa case below, so plain http to localhost depends
             // on the environment.
             c.endpoint = "http://localhost:8080";
             c.environment = AnalyticsEnvironment::production;
         },
         false},
        {"localhost over http in qa", [](auto& c) { c.endpoint = "http://localhost:8080"; }, true},
        {"IPv6 loopback", [](auto& c) { c.endpoint = "http://[::1]:8080"; }, false},
        {"query", [](auto& c) { c.endpoint = "http://localhost:8080/?a=1"; }, false},
        {"user", [](auto& c) { c.endpoint = "http://me@localhost:8080"; }, false},
        {"fragment", [](auto& c) { c.endpoint = "http://localhost:8080/#x"; }, false},
        {"other host", [](auto& c) { c.endpoint = "https://example.org"; }, false},
        {"tarnwick on macos",
         [&](auto& c) {
             // The platform is still macos from the starting configuration; the next entry differs
             // only by setting ios, and that makes it valid.
             c.endpoint = origin;
             c.project = AnalyticsProject::tarnwick;
         },
         false},
        {"tarnwick on ios",
         [&](auto& c) {
             c.endpoint = origin;
             c.project = AnalyticsProject::tarnwick;
             c.platform = AnalyticsPlatform::ios;
         },
         true},
        {"windows", [](auto& c) { c.platform = AnalyticsPlatform::windows; }, false},
        {"key of 15", [](auto& c) { c.producerKey = std::string(15, 'k'); }, false},
        {"key of 16", [](auto& c) { c.producerKey = std::string(16, 'k'); }, true},
        {"key of 128", [](auto& c) { c.producerKey = std::string(128, 'k'); }, true},
        {"key of 129", [](auto& c) { c.producerKey = std::string(129, 'k'); }, false},
        {"version of 41", [](auto& c) { c.release.version = std::string(41, '1'); }, false},
        {"empty build", [](auto& c) { c.release.build = ""; }, false},
        {"version with a space", [](auto& c) { c.release.version = "1.2 3"; }, false},
        {"version 1.2.3+4", [](auto& c) { c.release.version = "1.2.3+4"; }, true},
    };
    for (const auto& c : cases) {
        // Built anew for each entry, so the changes do not add up. The endpoint is only checked as
        // text; no connection is made.
        AnalyticsConfiguration configuration = testConfiguration(folder.path());
        c.change(configuration);
        EXPECT_EQ(configuration.isValid(), c.valid) << c.name;
    }
}

TEST(AnalyticsConfiguration, ValueForms) {
    // New diagnostics start with every counter at zero and with durable true; the storage is
    // assumed to work until something shows otherwise.
    EXPECT_EQ(AnalyticsDiagnostics().toJson(),
              Tolvane::Json::parse(R"({"queued":0,"expired":0,"overflow":0,"rejected":0,"storageFailures":0,
                                       "journalOverflow":0,"durable":true})"));
    AnalyticsOperationID id{platform::UUID::random()};
    Tolvane::Json json = id.toJson();
    EXPECT_EQ(json.size(), 1u);
    // The id must survive being written and read back, since equality is what ties an operation's
    // events together.
    EXPECT_EQ(AnalyticsOperationID::fromJson(json), id);
    // An unknown channel is an error, not a fall back to stable.
    EXPECT_THROW(AnalyticsRelease::fromJson(Tolvane::Json{{"version", "1"}, {"build", "1"}, {"channel", "nightly"}}),
                 Tolvane::DecodingError);
}
