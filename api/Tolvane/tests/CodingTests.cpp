/*
 * These tests pin down the coding layer beneath the documents: the wording of decoding errors, the
 * strict reading of integers, replaceable date coding, enumeration tables and the range of dates.
 * Most start from a complete JSON document, damage one part of it and compare the resulting
 * message. The exact strings matter, because they show both which place is named and that received
 * text stays out of the message.
 */
#include <gtest/gtest.h>

#include "api/Tolvane/DateTime.h"
#include "api/Tolvane/Event.h"
#include "api/Tolvane/Ingestion.h"

using namespace Tolvane;
using namespace Tolvane::Components::Schemas;

namespace {

// Turns the outcome of decoding into text that can be compared: the error message, or "decoded" on
// success. Only DecodingError is caught, so an exception of another type escapes and fails the
// test.
template <class T>
std::string failure(const Json& value) {
    try {
        T::fromJson(value);
    } catch (const DecodingError& error) {
        return error.what();
    }
    return "decoded";
}

// A complete BatchResult with one receipt. Each call parses a fresh value, so a test can alter its
// copy freely.
Json receipts() {
    return Json::parse(R"({"receipts":[{"event_id":"a","status":"accepted","code":"ok","retryable":true}],
        "received_at":"now"})");
}

}  // namespace

TEST(TolvaneCoding, FailuresNameThePlaceAndTheCause) {
    Json nested = receipts();
    // Two unknown keys in one object give a single error with a count; neither "message" nor
    // "detail" is named.
    nested["receipts"][0]["message"] = "x";
    nested["receipts"][0]["detail"] = "y";
    EXPECT_EQ(failure<BatchResult>(nested), "data corrupted at receipts[0]: 2 unexpected keys");
    // Members are read in order, each nested document refusing its own
    // leftovers as it is read, before a later member is looked at.
    nested.erase("received_at");
    // The document now has two faults, the extra keys in the receipt and the missing received_at.
    // The message is unchanged, because receipts is read first.
    EXPECT_EQ(failure<BatchResult>(nested), "data corrupted at receipts[0]: 2 unexpected keys");

    Json root = receipts();
    // A fault at the top level has no path to show, so the message says "the document" instead.
    root["extra"] = 1;
    EXPECT_EQ(failure<BatchResult>(root), "data corrupted at the document: 1 unexpected key");
    Json missing = receipts();
    // For a missing key the path ends in the key itself, receipts[0].code. That name comes from
    // the declared member and not from the input.
    missing["receipts"][0].erase("code");
    EXPECT_EQ(failure<BatchResult>(missing), "key not found at receipts[0].code: the member is required");

    Json event = Json::parse(R"({"schema_version":1,"event_id":"e","project":"vpn","environment":"production",
        "component":"desktop","platform":"macos","subject_id":"s","session_id":"t",
        "occurred_at":"yesterday","app_version":"1.0","app_build":"1","release_channel":"stable",
        "sdk_version":"0.1.0","event_name":"session_started"})");
    EXPECT_EQ(failure<Event>(event), "data corrupted at occurred_at: the text is not a date in the expected form");
    // A string that is no date counts as corrupted data, while a number in its place is a type
    // mismatch.
    event["occurred_at"] = 5;
    EXPECT_EQ(failure<Event>(event), "type mismatch at occurred_at: expected a string");
}

TEST(TolvaneCoding, FailuresQuoteNothingThatWasReceived) {
    Json receipt = receipts();
    // The refused value is marked so that a search of the message can find it. The second check
    // makes sure the message still names the field, so an empty message would not pass.
    receipt["receipts"][0]["status"] = "SECRET-VALUE";
    std::string text = failure<BatchResult>(receipt);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("receipts[0].status"), std::string::npos) << text;

    // A key the document does not know and a date that does not read are
    // the peer's text as much as a value is.
    Json key = receipts();
    key["receipts"][0]["SECRET-KEY"] = 1;
    text = failure<BatchResult>(key);
    EXPECT_EQ(text, "data corrupted at receipts[0]: 1 unexpected key");
    Json event = Json::parse(R"({"schema_version":1,"event_id":"e","project":"vpn","environment":"production",
        "component":"desktop","platform":"macos","subject_id":"s","session_id":"t",
        "occurred_at":"SECRET-DATE","app_version":"1.0","app_build":"1","release_channel":"stable",
        "sdk_version":"0.1.0","event_name":"session_started"})");
    text = failure<Event>(event);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("occurred_at"), std::string::npos) << text;

    // Three ways for text to fail before any document is decoded: a string cut off in the middle,
    // text after the closing brace, and a number too large for a double. The parser's message must
    // repeat neither the marker nor the digits.
    for (const char* malformed : {R"({"receipts": ["SECRET-TOKEN-0123)", R"({"a": 1} SECRET)", "[1e99999]"}) {
        try {
            parseDocument(malformed);
            ADD_FAILURE() << malformed << " parsed";
        } catch (const DecodingError& error) {
            EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("99999"), std::string::npos) << error.what();
            // Malformed text has the same kind as a bad value, so callers cannot tell the two
            // apart by kind alone.
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        }
    }
}

TEST(TolvaneCoding, IntegersAreJsonIntegersOnly) {
    // The outer two are the smallest and largest values of a signed 64-bit integer, so both ends
    // of the range are included.
    for (const char* text : {"12", "-9223372036854775808", "9223372036854775807"})
        EXPECT_TRUE(exactInt64(Json::parse(text))) << text;
    // The written form decides, not the value: 12.0 and 1e2 are whole numbers but are parsed as
    // floating point. 9223372036854775808 is one above the largest value and must not wrap.
    for (const char* text : {"12.0", "1e2", "12.5", "9223372036854775808", "-0.0"})
        EXPECT_FALSE(exactInt64(Json::parse(text))) << text;
    // The same rule reaches whole documents: schema_version 1.0 is refused where 1 is accepted.
    Json event = Json::parse(R"({"schema_version":1.0,"event_id":"e","project":"vpn","environment":"production",
        "component":"desktop","platform":"macos","subject_id":"s","session_id":"t",
        "occurred_at":"2025-03-01T12:34:56Z","app_version":"1.0","app_build":"1","release_channel":"stable",
        "sdk_version":"0.1.0","event_name":"session_started"})");
    EXPECT_NE(failure<Event>(event), "decoded");
}

TEST(TolvaneCoding, DatesTravelThroughTheGivenTranscoder) {
    // A transcoder is a pair of functions, one from date to text and one back. This one uses whole
    // seconds since 1970 in place of the usual date text.
    DateTranscoder epochSeconds{
        [](Date date) {
            // The clock may count finer units than seconds, so the date is rounded down before it
            // is counted.
            return std::to_string(std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count());
        },
        [](std::string_view text) -> std::optional<Date> {
            // The empty text needs its own check: the search for a non-digit finds nothing in it,
            // and std::stoll would then throw. Returning nullopt is how a transcoder reports text
            // it cannot read.
            if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
            return Date(std::chrono::seconds(std::stoll(std::string(text))));
        }};
    Json value = Json::parse(R"({"schema_version":1,"event_id":"e","project":"vpn","environment":"production",
        "component":"desktop","platform":"macos","subject_id":"s","session_id":"t",
        "occurred_at":"1740832496","app_version":"1.0","app_build":"1","release_channel":"stable",
        "sdk_version":"0.1.0","event_name":"session_started"})");
    Event event = Event::fromJson(value, "", epochSeconds);
    // 1740832496 seconds is 12:34:56 UTC on 1 March 2025. The event holds the moment, not the
    // text, so it can be read with one transcoder and written with another.
    EXPECT_EQ(event.toJson()["occurred_at"], "2025-03-01T12:34:56Z");
    EXPECT_EQ(event.toJson(epochSeconds), value);
    // Without the transcoder the default reader applies, and bare digits are no date to it.
    EXPECT_THROW(Event::fromJson(value), DecodingError);
}

TEST(TolvaneCoding, EnumerationTablesFollowDeclarationOrder) {
    using Step = Event::onboarding_stepPayload;
    // First and last entries together with the count of 12 catch a step that was added, dropped or
    // moved at either end.
    auto steps = allCases<Step>();
    ASSERT_EQ(steps.size(), 12u);
    EXPECT_EQ(rawValue(steps.front()), "welcome");
    EXPECT_EQ(rawValue(Step::restart_required), "restart_required");
    EXPECT_EQ(rawValue(steps.back()), "unavailable");
    EXPECT_EQ(fromRawValue<Step>("connection_failed"), Step::connection_failed);
    // "connection" is only the beginning of "connection_failed"; a lookup needs the full text.
    EXPECT_FALSE(fromRawValue<Step>("connection").has_value());
    // The runtime codes the same enumerations by the same table.
    EXPECT_EQ(api::rawValue(Event::action_idPayload::vpn_period_routing_period_exception_period_add),
              "vpn.routing.exception.add");
    EXPECT_EQ(api::toJson(Event::browser_osPayload::linux), "linux");
    EXPECT_EQ(api::fromJson<Step>(Json("ready")), Step::ready);
}

TEST(TolvaneDateTime, YearsBeyondTheClockAreRefusedNotWrapped) {
    using Tolvane::FractionalSeconds;
    using Tolvane::parseInternetDateTime;
    // The accepted and refused years match a 64-bit count of nanoseconds around 1970, which runs
    // from September 1677 to April 2262. A later or earlier date would wrap to an unrelated one,
    // so it has to yield nullopt.
    for (const char* text :
         {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2263-01-01T00:00:00Z", "1677-01-01T00:00:00+00:00"}) {
        EXPECT_EQ(parseInternetDateTime(text, FractionalSeconds::none), std::nullopt) << text;
    }
    // One fractional digit is read as 500 milliseconds and written back with three digits.
    auto inRange = parseInternetDateTime("2262-01-01T00:00:00.5Z", FractionalSeconds::milliseconds);
    ASSERT_TRUE(inRange.has_value());
    EXPECT_EQ(Tolvane::formatInternetDateTime(*inRange, FractionalSeconds::milliseconds), "2262-01-01T00:00:00.500Z");
    // The offset is subtracted to get UTC: 14:30 at +02:30 is 12:00, and the result is written
    // with Z.
    auto offset = parseInternetDateTime("2025-03-01T14:30:00+02:30", FractionalSeconds::none);
    ASSERT_TRUE(offset.has_value());
    EXPECT_EQ(Tolvane::formatInternetDateTime(*offset, FractionalSeconds::none), "2025-03-01T12:00:00Z");
}
