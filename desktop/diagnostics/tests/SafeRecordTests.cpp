/*
 * Checks the filter that rebuilds a log record from listed members and values, so that free text
 * does not pass through. A record can come bare or wrapped in an envelope, and both end as one
 * flat object at schema version 2. The filter refuses a record without a usable version, time and
 * event; beyond those, a bad member is dropped or becomes "unknown" and the record is kept. The
 * tests compare whole results, so a member that slips through fails them too.
 */
#include "desktop/diagnostics/SafeRecord.h"

#include <gtest/gtest.h>

namespace pindle::logs {
namespace {

using nlohmann::json;

// Holds just the three required members, so a test can add optional ones and see what becomes of
// each.
json base() { return json{{"schemaVersion", 1}, {"timestampMs", 1700000000000}, {"event", "stateChanged"}}; }

// The text is parsed first, and parsing throws on malformed JSON, so the cases must be valid JSON
// that the filter itself refuses.
std::optional<json> filter(const std::string& text) { return safe_record(json::parse(text)); }

// The message is dropped, the unlisted code becomes "unknown", and the identifiers lose their
// braces and capitals. The operationId member comes out under the one spelling operationID, and
// version 1 is raised to 2. Comparing the dumped text also fixes the sorted member order.
TEST(SafeRecordTests, RebuildsAWrappedHostLineExactly) {
    auto line = R"({"component":"client","elapsedMs":12,"processID":77,"sequence":3,"version":"0.4.5",
        "session":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
        "record":{"schemaVersion":1,"timestampMs":1700000000000,"event":"stateChanged","phase":"connecting",
        "code":"someNewCode","message":"secret text /Users/me","operationId":"{ABCDEF01-2345-4678-9ABC-DEF012345678}",
        "value":3}})";
    auto out = filter(line);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->dump(),
              R"({"code":"unknown","component":"client","elapsedMs":12,"event":"stateChanged",)"
              R"("operationID":"abcdef01-2345-4678-9abc-def012345678","phase":"connecting","processID":77,)"
              R"("schemaVersion":2,"sequence":3,"session":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
              R"("timestampMs":1700000000000,"value":3,"version":"0.4.5"})");
}

// Required numbers must be JSON integers: 1.0 and 1e3 parse as floating point and are refused
// though their values are whole. When a record member is present, it must carry all three members
// itself; the last object here has a version only in its envelope and is refused.
TEST(SafeRecordTests, RefusesRecordsWithoutTheThreeRequiredMembers) {
    for (
        const char* text : {
            R"({"schemaVersion":0,"timestampMs":1,"event":"heartbeat"})",
            R"({"schemaVersion":3,"timestampMs":1,"event":"heartbeat"})",
            R"({"schemaVersion":1.0,"timestampMs":1,"event":"heartbeat"})",
            R"({"schemaVersion":"2","timestampMs":1,"event":"heartbeat"})",
            R"({"schemaVersion":2,"timestampMs":-1,"event":"heartbeat"})",
            R"({"schemaVersion":2,"timestampMs":1.5,"event":"heartbeat"})",
            R"({"schemaVersion":2,"timestampMs":1e3,"event":"heartbeat"})",
            R"({"schemaVersion":2,"timestampMs":1,"event":"Heartbeat"})",
            R"({"schemaVersion":2,"timestampMs":1,"event":"flush"})",
            R"({"schemaVersion":2,"event":"heartbeat"})",
            R"({"schemaVersion":2,"timestampMs":1,"event":"heartbeat","record":{"timestampMs":1,"event":"heartbeat"}})",
            R"([1,2])",
            R"("heartbeat")",
        }) {
        EXPECT_FALSE(filter(text)) << text;
    }
    // The lowest accepted values: version 1 and time 0.
    EXPECT_TRUE(filter(R"({"schemaVersion":1,"timestampMs":0,"event":"heartbeat"})"));
}

TEST(SafeRecordTests, KeepsOnlyListedValuesOfEachMember) {
    auto record = base();
    record["action"] = "connect";
    // A string outside the list becomes "unknown", so a reader can still see that the member was
    // there. A value of the wrong type, such as the number given for outcome, is dropped
    // altogether.
    record["stage"] = "not in the list";
    record["outcome"] = 5;
    record["backend"] = "WireGuard-NT";
    record["durationMs"] = 1.5;
    record["mtu"] = 1280;
    record["osCode"] = std::numeric_limits<std::uint64_t>::max();
    record["traceID"] = "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d";
    // UUIDs are accepted with a urn prefix, or without hyphens as in traceID, and come out in one
    // lower-case hyphenated form. The probeId spelling is written as probeID.
    record["probeId"] = "urn:uuid:0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    record["runID"] = "not-a-uuid";
    record["component"] = "Shell";
    record["version"] = "1.2.3-beta";
    record["desiredConnected"] = "yes";
    // The limit for these positions is 10,000,000 inclusive, so line is dropped and column is
    // kept.
    record["line"] = 10'000'001;
    record["column"] = 10'000'000;
    record["asset"] = "index-a/b.js";
    record["nested"] = json{{"a", 1}};
    record["list"] = json::array({1});
    auto out = safe_record(record);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (json{{"schemaVersion", 2},
                          {"timestampMs", 1700000000000},
                          {"event", "stateChanged"},
                          {"action", "connect"},
                          {"stage", "unknown"},
                          {"backend", "unknown"},
                          {"mtu", 1280},
                          {"traceID", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                          {"probeID", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                          {"column", 10'000'000}}));
}

// The envelope's process ID and component win over the record's, and its value fills in where the
// record has none. Within the envelope processId is taken over processID: of 5, 6 and 7, the 5
// stays.
TEST(SafeRecordTests, EnvelopeAndRecordPrecedence) {
    auto line = json{{"processId", 5},
                     {"processID", 6},
                     {"component", "helper"},
                     {"value", 9},
                     {"operationID", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                     {"record",
                      {{"schemaVersion", 2},
                       {"timestampMs", 1},
                       {"event", "heartbeat"},
                       {"processID", 7},
                       {"component", "shell"},
                       {"operationId", "1b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e"},
                       {"version", "1.0a"}}}};
    auto out = safe_record(line);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["processID"], 5);
    EXPECT_EQ((*out)["component"], "helper");
    EXPECT_EQ((*out)["value"], 9);
    // Both spellings hold a UUID: the later one wins.
    EXPECT_EQ((*out)["operationID"], "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // The version "1.0a" is not in an accepted form, and it is left out instead of being replaced
    // by "unknown".
    EXPECT_FALSE(out->contains("version"));
    EXPECT_EQ(backend("wireguard-go-20210424"), "wireguard-go-20210424");
    EXPECT_EQ(backend(""), "unknown");
}

TEST(SafeRecordTests, JournalValuesAreAllListed) {
    for (const char* value :
         {"earlyEntry", "priorRunWithoutCleanMarker", "cleanExit", "panic", "pageLoad", "uiContentTerminated",
          "navigationFailure", "uiReady", "resourceError", "unhandledRejection", "jsError", "timeout", "successful",
          "failed", "shellReady", "none"}) {
        EXPECT_TRUE(in_vocabulary(value)) << value;
    }
    // One value outside the list, without which a check that accepts every string would pass.
    EXPECT_FALSE(in_vocabulary("siteAdd"));
}

}  // namespace
}  // namespace pindle::logs
