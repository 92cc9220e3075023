/*
 * Checks what a single record lets through and how it is encoded. Text fields are held against
 * allow lists, identifiers must be UUIDs, and the rest of the record is a time, an event and two
 * numbers. Identifiers come from the fields or from a context bound to the thread, which a record
 * can be told not to inherit. The last test covers the event names by themselves.
 */
#include "Brisko/DiagnosticRecord.h"

#include <gtest/gtest.h>

#include <thread>

namespace Brisko {
namespace {

// Ends in 123 ms, so a loss of the milliseconds would show in the encoded text.
const auto someTime = DiagnosticClock::time_point(std::chrono::milliseconds(1'700'000'000'123));
constexpr const char* contextID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* explicitID = "00112233-4455-6677-8899-AABBCCDDEEFF";

// With inherit false the record ignores the thread's context and takes only the identifier in its
// fields.
DiagnosticRecord make(const DiagnosticFields& fields, bool inherit = true) {
    return DiagnosticRecord(DiagnosticEvent::stateChanged, fields, someTime, inherit);
}

TEST(DiagnosticRecordTest, ValuesOutsideTheAllowListsBecomeUnknown) {
    struct Case {
        const char* action;
        const char* expected;
    };
    // Matching is exact: a capital letter or a trailing space is enough to turn a listed word into
    // "unknown".
    for (const Case& c : {Case{"connect", "connect"}, Case{"Connect", "unknown"}, Case{"connect ", "unknown"},
                          Case{"", "unknown"}, Case{"hunter2 secret", "unknown"}}) {
        DiagnosticFields fields;
        fields.action = c.action;
        EXPECT_EQ(make(fields).action(), c.expected) << c.action;
    }

    DiagnosticFields fields;
    fields.phase = "connected";
    // Empty is not the same as unset: an empty code becomes "unknown", while an unset one is left
    // out of the JSON.
    fields.code = "";
    fields.field = "mtu";
    auto record = make(fields);
    EXPECT_EQ(record.phase(), "connected");
    EXPECT_EQ(record.code(), "unknown");
    EXPECT_EQ(record.field(), "mtu");

    // A code of the helper's error vocabulary that the list lacks.
    fields.code = "helperUnavailable";
    EXPECT_EQ(make(fields).code(), "unknown");
    fields.code = "pfGuardFailed";
    EXPECT_EQ(make(fields).code(), "pfGuardFailed");
    fields.code = "pfGuardAnchorSkipped";
    EXPECT_EQ(make(fields).code(), "pfGuardAnchorSkipped");
    fields.code = "contentFilterEnabled";
    EXPECT_EQ(make(fields).code(), "contentFilterEnabled");
    fields.code = "contentFilterDisabled";
    EXPECT_EQ(make(fields).code(), "contentFilterDisabled");
}

TEST(DiagnosticRecordTest, AllowListsHaveTheirFullSize) {
    // Pins the sizes, so adding or removing a word must be repeated here.
    EXPECT_EQ(DiagnosticRecord::fields().size(), 23u);
    EXPECT_EQ(DiagnosticRecord::codes().size(), 79u);
    EXPECT_EQ(DiagnosticRecord::phases().size(), 19u);
    EXPECT_EQ(DiagnosticRecord::actions().size(), 32u);
}

TEST(DiagnosticRecordTest, MinimalRecordEncodesOnlyItsHead) {
    auto json = make({}).toJson();
    // The members are not in alphabetical order, which a plain nlohmann::json would give, so
    // toJson() has to return a type that keeps insertion order.
    EXPECT_EQ(json.dump(), R"({"schemaVersion":1,"timestampMs":1700000000123,"event":"stateChanged"})");
}

TEST(DiagnosticRecordTest, FullRecordEncodesEveryField) {
    DiagnosticFields fields;
    fields.action = "connect";
    fields.phase = "connecting";
    fields.code = "timeout";
    fields.field = "status";
    fields.operationID = "00112233-4455-6677-8899-aabbccddeeff";
    fields.durationMs = -5;
    fields.value = 503;
    auto json = make(fields, false).toJson();
    EXPECT_EQ(json["operationID"], explicitID);  // written upper case
    EXPECT_EQ(json["durationMs"], -5);
    EXPECT_EQ(json["value"], 503);
    EXPECT_FALSE(json.contains("traceID"));
    // Three members of the head and the seven fields set above; traceID is missing because nothing
    // is inherited.
    EXPECT_EQ(json.size(), 10u);
}

TEST(DiagnosticRecordTest, TimestampTruncatesTowardZero) {
    // 123.999 ms must become 123, not 124.
    auto now = DiagnosticClock::time_point(std::chrono::microseconds(1'700'000'000'123'999));
    EXPECT_EQ(DiagnosticRecord(DiagnosticEvent::heartbeat, {}, now, false).timestampMs(), 1'700'000'000'123);
}

TEST(DiagnosticRecordTest, ContextGivesTraceAndOperationIDs) {
    EXPECT_FALSE(DiagnosticContext::operationID());
    DiagnosticContext::withOperationID(std::string_view(contextID), [] {
        EXPECT_EQ(DiagnosticContext::operationID(), contextID);

        auto inherited = make({});
        EXPECT_EQ(inherited.traceID(), contextID);
        EXPECT_EQ(inherited.operationID(), contextID);

        // An explicit identifier replaces only the operation's; the trace still comes from the
        // context.
        DiagnosticFields fields;
        fields.operationID = explicitID;
        auto explicitRecord = make(fields);
        EXPECT_EQ(explicitRecord.traceID(), contextID);
        EXPECT_EQ(explicitRecord.operationID(), explicitID);

        auto detached = make({}, false);
        EXPECT_FALSE(detached.traceID());
        EXPECT_FALSE(detached.operationID());
        EXPECT_EQ(make(fields, false).operationID(), explicitID);

        // An inner binding of none hides the outer one for its scope only.
        DiagnosticContext::withOperationID(std::nullopt, [] { EXPECT_FALSE(make({}).traceID()); });
        EXPECT_EQ(DiagnosticContext::operationID(), contextID);
    });
    EXPECT_FALSE(DiagnosticContext::operationID());
}

TEST(DiagnosticRecordTest, IdentifiersThatAreNotUUIDsAreDropped) {
    // Binding text that is no UUID leaves the context without an identifier, and the text itself
    // is kept nowhere.
    DiagnosticContext::Binding binding{std::string_view("not-a-uuid secret")};
    EXPECT_FALSE(DiagnosticContext::operationID());
    DiagnosticFields fields;
    fields.operationID = "Bearer eyJhbGciOi";
    auto record = make(fields);
    EXPECT_FALSE(record.operationID());
    EXPECT_FALSE(record.traceID());
}

TEST(DiagnosticRecordTest, ContextStaysOnItsThread) {
    DiagnosticContext::Binding binding{std::string_view(contextID)};
    // Starts with a value, so an empty result proves that the other thread wrote it.
    std::optional<std::string> seen = "unset";
    std::thread([&] { seen = DiagnosticContext::operationID(); }).join();
    EXPECT_FALSE(seen);
}

TEST(DiagnosticEventTest, RawValuesRoundTripExactly) {
    // Relies on the events being numbered from 0 without gaps and on routingFallback being the
    // last. An event added after it would go untested until this bound is moved.
    for (int i = 0; i <= static_cast<int>(DiagnosticEvent::routingFallback); ++i) {
        auto event = static_cast<DiagnosticEvent>(i);
        EXPECT_EQ(diagnosticEventFromString(toString(event)), event);
    }
    EXPECT_EQ(toString(DiagnosticEvent::routingDiagnostic), "routingDiagnostic");
    EXPECT_FALSE(diagnosticEventFromString("Heartbeat"));
    EXPECT_FALSE(diagnosticEventFromString("heartbeat "));
    EXPECT_FALSE(diagnosticEventFromString(""));
}

}  // namespace
}  // namespace Brisko
