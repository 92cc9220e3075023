/*
 * Holds readsAsStoredEvent to the verdict of the full decoder, CapturedEvent::fromJsonText. One
 * valid record is edited into many variants, and for each text the two yes-or-no answers must be
 * equal, so the list states no expected verdicts of its own. Only the deeply nested texts, and
 * those where the check is stricter than the decoder, have their verdicts written out.
 */
#include "AnalyticsKX/StoredEventText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnalyticsKX/CapturedEvent.h"

using namespace AnalyticsKX;

namespace {

// Turns the decoder's exception into a yes or no. Only DecodingError counts as a refusal; another
// exception escapes and fails the test instead of passing for agreement.
bool decoderReads(const std::string& text) {
    try {
        (void)CapturedEvent::fromJsonText(text);
        return true;
    } catch (const Tolvane::DecodingError&) {
        return false;
    }
}

// Sets optional members such as duration_ms too, since the edits below need their text to be
// present. The project stays at its default, which has to be written as vpn for the project edits
// to find their place.
std::string fullRecord() {
    CapturedEvent record;
    record.schemaVersion = 1;
    record.eventId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    record.subjectId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
    record.sessionId = "7f9619ff-8b86-d011-b42d-00c04fc964ff";
    record.occurredAt = "2025-03-01T12:00:00.123Z";
    record.appVersion = "1.2.3";
    record.appBuild = "123";
    record.sdkVersion = AnalyticsSdkVersion::v010;
    record.eventName = AnalyticsEventName::controlActivated;
    record.actionId = AnalyticsActionId::vpnSupport;
    record.placement = AnalyticsPlacement::settings;
    record.screenId = AnalyticsScreenId::home;
    record.durationMs = 1500;
    record.operationId = "op";
    return record.toJsonText();
}

// Replaces the first `from` in the record with `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
    // Patterns are the exact compact text of a member. Without this expectation, a pattern that is
    // not found would leave the record unedited and the case would pass while testing nothing.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The check stands in for decoding each stored text before a batch goes out:
// it must agree with the decoder on every text, hostile ones included.
TEST(AnalyticsStoredEvent, AgreesWithTheRecordDecoder) {
    const std::string record = fullRecord();
    // The members without the outer braces, so that others can be put before or after them in a
    // new object.
    const std::string body = record.substr(1, record.size() - 2);
    // Some neighbours sit on both sides of a limit: 9223372036854775807 is the largest signed
    // 64-bit integer, 9223372036854775808 is one too many. The two cases with a doubled project
    // swap the good and the bad value, so the check must also agree on which of them counts.
    std::vector<std::string> texts = {
        record, " \r\n\t" + record + "\n", "{" + body + ",\"extra\":{\"deep\":[1,2,{\"x\":null}]}}",
        "{\"extra\":[],\"more\":1.5e3," + body + "}",
        // each member kind: wrong type, null, absent, out of range, escaped
        edited(record, "\"schema_version\":1", "\"schema_version\":1.0"),
        edited(record, "\"schema_version\":1", "\"schema_version\":1e0"),
        edited(record, "\"schema_version\":1", "\"schema_version\":\"1\""),
        edited(record, "\"schema_version\":1", "\"schema_version\":null"),
        edited(record, "\"schema_version\":1", "\"schema_version\":-0"),
        edited(record, "\"schema_version\":1", "\"schema_version\":-9223372036854775808"),
        edited(record, "\"schema_version\":1", "\"schema_version\":9223372036854775807"),
        edited(record, "\"schema_version\":1", "\"schema_version\":9223372036854775808"),
        edited(record, "\"schema_version\":1", "\"schema_version\":-9223372036854775809"),
        edited(record, "\"schema_version\":1", "\"schema_version\":" + std::string(30, '9')),
        edited(record, "\"schema_version\":1,", ""), edited(record, "\"schema_version\":1", "\"schema_version\":1e400"),
        edited(record, "\"event_id\":", "\"event_\\u0069d\":"),
        edited(record, "\"event_id\":\"", "\"event_id\":[\"\"],\"x\":\""),
        edited(record, "\"project\":\"vpn\"", "\"project\":\"VPN\""),
        edited(record, "\"project\":\"vpn\"", "\"project\":\"v\\u0070n\""),
        edited(record, "\"project\":\"vpn\"", "\"project\":\"vpn \""),
        edited(record, "\"project\":\"vpn\"", "\"project\":true"),
        edited(record, "\"project\":\"vpn\"", "\"project\":\"vpn\",\"project\":\"nope\""),
        edited(record, "\"project\":\"vpn\"", "\"project\":\"nope\",\"project\":\"vpn\""),
        edited(record, "\"screen_id\":\"home\"", "\"screen_id\":null"),
        edited(record, "\"screen_id\":\"home\"", "\"screen_id\":\"nowhere\""),
        edited(record, "\"screen_id\":\"home\"", "\"screen_id\":{}"),
        edited(record, "\"duration_ms\":1500", "\"duration_ms\":-1"),
        edited(record, "\"duration_ms\":1500", "\"duration_ms\":1500.5"),
        edited(record, "\"duration_ms\":1500", "\"duration_ms\":null"),
        edited(record, "\"operation_id\":\"op\"", "\"operation_id\":7"),
        edited(record, "\"operation_id\":\"op\"", "\"operation_id\":\"\\ud83d\\ude00\""),
        edited(record, "\"app_build\":\"123\"", "\"app_build\":\"\xC3\xA9\""),
        // broken text
        edited(record, "\"app_build\":\"123\"", "\"app_build\":\"\xC3\""),
        edited(record, "\"app_build\":\"123\"", "\"app_build\":\"\\ud83d\""),
        edited(record, "\"app_build\":\"123\"", "\"app_build\":\"\x01\""), record + ",{}", record + record,
        "[" + record + "]", record.substr(0, record.size() - 1), "{}", "", "null", R"({"schema_version":1})"};
    for (const auto& text : texts) EXPECT_EQ(readsAsStoredEvent(text), decoderReads(text)) << text;

    // Deep nesting in a member the decoder passes over.
    const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "," + body + "}";
    // Code that called itself once per bracket would go 100,000 calls deep here and could run out
    // of stack.
    EXPECT_TRUE(readsAsStoredEvent(deep));
    // The same nesting never closed: a comma follows the last open bracket, so this is not JSON.
    EXPECT_FALSE(readsAsStoredEvent("{\"x\":" + std::string(100000, '[') + "," + body + "}"));
}

// The library passes over a byte-order mark and stops reading at a NUL;
// spliced into a batch, either would be broken text, so the check refuses
// what the decoder would have let through.
TEST(AnalyticsStoredEvent, RefusesWhatWouldBreakTheBatch) {
    const std::string record = fullRecord();
    // The length of 1 is needed: a string made from the plain literal would stop before the NUL
    // and be empty.
    for (const std::string& text :
         {"\xEF\xBB\xBF" + record, record + std::string("\0", 1), record + std::string("\0", 1) + record}) {
        // The decoder must accept the text first, or the refusal would be mere agreement.
        EXPECT_TRUE(decoderReads(text));
        EXPECT_FALSE(readsAsStoredEvent(text));
    }
}

}  // namespace
