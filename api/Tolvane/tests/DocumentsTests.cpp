/*
 * These tests take the documents through decoding and encoding: events, upload batches and their
 * receipts, client settings, errors and the reporting records. Builder functions supply a minimal
 * valid document, and each test changes one detail to see it kept, dropped or refused. Refusals
 * are compared by error kind: a missing key, a null in a required place, a wrong JSON type, or a
 * value or key that is not allowed. Round trips compare whole JSON values, so an extra or lost key
 * shows up too.
 */
#include <gtest/gtest.h>

#include "api/Tolvane/Event.h"
#include "api/Tolvane/Ingestion.h"
#include "api/Tolvane/Reporting.h"

using namespace Tolvane;
using namespace Tolvane::Components::Schemas;
using Kind = DecodingError::Kind;

namespace {

// An event with the 14 required members and no optional one. The schema version is a number, the
// other values are strings.
Json requiredEvent() {
    return Json::parse(R"({"schema_version":1,"event_id":"e","project":"vpn","environment":"production",
        "component":"desktop","platform":"macos","subject_id":"s","session_id":"t",
        "occurred_at":"2025-03-01T12:34:56Z","app_version":"1.0","app_build":"1","release_channel":"stable",
        "sdk_version":"0.1.0","event_name":"session_started"})");
}

// Gives the kind of the decoding error. If decoding succeeds there is no kind to give, so the
// failure is recorded first and keyNotFound only fills the return value; a test that expects
// keyNotFound still fails.
template <class T>
Kind decodeFailure(const Json& value) {
    try {
        T::fromJson(value);
    } catch (const DecodingError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "decoded: " << value.dump();
    return Kind::keyNotFound;
}

}  // namespace

TEST(TolvaneEvent, RequiredOnlyRoundTripsWithExactlyThoseKeys) {
    Event event = Event::fromJson(requiredEvent());
    EXPECT_FALSE(event.duration_ms.has_value());
    Json written = event.toJson();
    // The optional members are empty and must not appear as null, so exactly the 14 keys read are
    // written.
    EXPECT_EQ(written.size(), 14u);
    EXPECT_EQ(written, requiredEvent());
    EXPECT_EQ(Event::fromJson(written), event);
}

TEST(TolvaneEvent, OptionalMembers) {
    Json value = requiredEvent();
    // Zero is a value and must survive, which tells it apart from a missing duration.
    value["duration_ms"] = 0;
    // For an optional member null means the same as no key, and writing it back drops the key.
    value["route_id"] = nullptr;
    value["action_id"] = "tarnwick.practice.start";
    Event event = Event::fromJson(value);
    EXPECT_EQ(event.duration_ms, 0);
    EXPECT_FALSE(event.route_id.has_value());
    EXPECT_EQ(event.action_id, Event::action_idPayload::tarnwick_period_practice_period_start);
    Json written = event.toJson();
    EXPECT_EQ(written["duration_ms"], 0);
    EXPECT_FALSE(written.contains("route_id"));
}

TEST(TolvaneEvent, RefusedDocuments) {
    // Each row sets one key of a valid event. A string for the schema version is a type mismatch,
    // while the number 2 has the right type but a value that is not allowed. Null in a required
    // member is valueNotFound, distinct from keyNotFound for a missing one. A duration of 12.5 is
    // a number, so it counts as corrupted data and not as a type mismatch.
    struct Case {
        const char* key;
        Json value;
        Kind kind;
    } cases[] = {
        {"schema_version", 2, Kind::dataCorrupted},
        {"schema_version", "1", Kind::typeMismatch},
        {"environment", "Production", Kind::dataCorrupted},
        {"component", "extension", Kind::dataCorrupted},
        {"platform", "chrome", Kind::dataCorrupted},
        {"target_platform", "chrome", Kind::dataCorrupted},
        {"route_id", "chrome_en", Kind::dataCorrupted},
        {"landing_route_id", "chrome", Kind::dataCorrupted},
        {"duration_ms", 12.5, Kind::dataCorrupted},
        {"occurred_at", "2025-03-01T12:34:56.789Z", Kind::dataCorrupted},
        {"event_name", nullptr, Kind::valueNotFound},
        {"extra", true, Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        // A fresh event for each row keeps one fault from hiding the next.
        Json value = requiredEvent();
        value[c.key] = c.value;
        EXPECT_EQ(decodeFailure<Event>(value), c.kind) << c.key;
    }
    Json missing = requiredEvent();
    missing.erase("event_name");
    missing["extra"] = 1;  // the missing field is met first
    EXPECT_EQ(decodeFailure<Event>(missing), Kind::keyNotFound);
}

TEST(TolvaneEvent, DatesAreWholeSecondsAndOffsetsAreRead) {
    Json value = requiredEvent();
    // 14:34:56 at +02:00 is 12:34:56 UTC. The offset itself is not kept, so the text written
    // differs from the text read.
    value["occurred_at"] = "2025-03-01T14:34:56+02:00";
    Event event = Event::fromJson(value);
    EXPECT_EQ(event.toJson()["occurred_at"], "2025-03-01T12:34:56Z");
    // The date in memory may hold a fraction, but the default writer cuts it off: 56.789 seconds
    // is written as 56, not rounded to 57.
    event.occurred_at += std::chrono::milliseconds(789);
    EXPECT_EQ(event.toJson()["occurred_at"], "2025-03-01T12:34:56Z");
}

TEST(TolvaneEvent, Vocabularies) {
    auto actions = allCases<Event::action_idPayload>();
    // The actions of the three projects share one enumeration; the two at the end, positions 20
    // and 21, belong to tarnwick and mossgrove.
    ASSERT_EQ(actions.size(), 22u);
    EXPECT_EQ(rawValue(actions[20]), "tarnwick.practice.start");
    EXPECT_EQ(rawValue(actions[21]), "mossgrove.entry.save");
    // An identifier cannot start with a digit or hold a dot, hence the leading underscore and
    // "_period_" for the text 0.1.0.
    EXPECT_EQ(fromRawValue<Event::sdk_versionPayload>("0.1.0"), Event::sdk_versionPayload::_0_period_1_period_0);
    EXPECT_FALSE(fromRawValue<Event::projectPayload>("VPN").has_value());
}

TEST(TolvaneIngestion, BatchKeepsFreeFormEvents) {
    // A batch without events is valid and still writes a list that can be read back.
    Batch empty{"key", {}};
    EXPECT_EQ(Batch::fromJson(empty.toJson()), empty);
    // The events of a batch are not checked against Event. Nesting, null, fractions and the
    // smallest 64-bit integer must all come back unchanged.
    Json event = Json::parse(R"({"a":{"b":[1,true,null,"x",{"c":-9223372036854775808}]},"d":1.5})");
    Batch batch = Batch::fromJson(Json{{"producer_key", "k"}, {"events", Json::array({event})}});
    EXPECT_EQ(batch.toJson()["events"][0], event);
    // Free form still means a JSON object: a bare string as an event is refused. The batch around
    // the events is closed like other documents, so the key "more" is refused as well.
    EXPECT_EQ(decodeFailure<Batch>(Json{{"producer_key", "k"}, {"events", Json::array({"x"})}}), Kind::typeMismatch);
    EXPECT_EQ(decodeFailure<Batch>(Json{{"producer_key", "k"}, {"events", Json::array()}, {"more", 1}}),
              Kind::dataCorrupted);
}

TEST(TolvaneIngestion, ReceiptsAndSettings) {
    Json result = Json::parse(R"({"receipts":[{"event_id":"a","status":"duplicate","code":"ok","retryable":false}],
        "received_at":"now"})");
    EXPECT_EQ(BatchResult::fromJson(result).receipts[0].status, Receipt::statusPayload::duplicate);
    // An empty list and an empty text are both accepted, since received_at is plain text with no
    // date check.
    EXPECT_NO_THROW(BatchResult::fromJson(Json{{"receipts", Json::array()}, {"received_at", ""}}));

    Json badStatus = result;
    badStatus["receipts"][0]["status"] = "queued";
    EXPECT_EQ(decodeFailure<BatchResult>(badStatus), Kind::dataCorrupted);
    Json noRetryable = result;
    noRetryable["receipts"][0].erase("retryable");
    EXPECT_EQ(decodeFailure<BatchResult>(noRetryable), Kind::keyNotFound);
    // The unknown key sits inside a receipt, and that alone is enough to refuse the whole result.
    Json nestedExtra = result;
    nestedExtra["receipts"][0]["message"] = "x";
    EXPECT_EQ(decodeFailure<BatchResult>(nestedExtra), Kind::dataCorrupted);

    Json config = Json::parse(R"({"enabled":true,"expires_at":"not a date","schema_version":1,"max_batch_events":50})");
    // The expiry is handed on as text; whoever uses it as a date has to parse it and deal with
    // failure.
    EXPECT_EQ(ClientConfig::fromJson(config).expires_at, "not a date");
    Json fraction = config;
    // A fraction in an integer field is corrupted data, and below, a string in one is a type
    // mismatch.
    fraction["max_batch_events"] = 1.5;
    EXPECT_EQ(decodeFailure<ClientConfig>(fraction), Kind::dataCorrupted);
    Json text = config;
    text["schema_version"] = "1";
    EXPECT_EQ(decodeFailure<ClientConfig>(text), Kind::typeMismatch);

    EXPECT_EQ(Error::fromJson(Json{{"code", "rate_limited"}}).code, "rate_limited");
    // A number beyond any double is malformed text, not a crash.
    EXPECT_THROW(parseDocument(R"({"code":1e999})"), DecodingError);
    // The code is the only member an error body may have, so even a helpful message next to it is
    // refused.
    EXPECT_EQ(decodeFailure<Error>(Json{{"code", "x"}, {"message", "y"}}), Kind::dataCorrupted);
}

namespace {

// Seven different values, so two counters swapped in reading or writing would not compare equal.
Json metrics() {
    return Json{{"visitors", 1}, {"sessions", 2},     {"views", 3},         {"actions", 4},
                {"attempts", 5}, {"engine_ready", 6}, {"path_confirmed", 7}};
}

// The smallest report that decodes: 14 members set directly and eight empty lists from the loop,
// 22 in all. Optional fields are left out, so the written form can be compared with this value as
// it is.
Json emptyReport() {
    Json actions{{"attempts", 0},
                 {"automatic_excluded", 0},
                 {"late_outcomes", 0},
                 {"stages", Json::array()},
                 {"outcomes", Json::array()}};
    Json collection{{"accepted", 0}, {"duplicate", 0}, {"rejected", 0}, {"late", 0}};
    Json options{{"components", Json::array()}, {"releases", Json::array()}, {"channels", Json::array()}};
    // Project, platform and the period are arbitrary texts on purpose, since those fields are not
    // checked. The unit has to be a known word.
    Json report{{"project", "anything"},
                {"platform", "any"},
                {"from", "a"},
                {"to", "b"},
                {"unit", "installations"},
                {"metrics", metrics()},
                {"previous", metrics()},
                {"days", Json::array()},
                {"actions", actions},
                {"collection", collection},
                {"options", options},
                {"comparison_complete", true},
                {"collection_started_at", "x"},
                {"breakdowns_limited", false}};
    for (const char* list : {"sources", "pages", "targets", "goals", "releases", "channels", "screens", "onboarding"}) {
        report[list] = Json::array();
    }
    return report;
}

// The five required fields of a breakdown row and none of the optional ones.
Json row() { return Json{{"key", "k"}, {"label", "l"}, {"visitors", 1}, {"events", 2}, {"actions", 3}}; }

}  // namespace

TEST(TolvaneReporting, EmptyReportRoundTrips) {
    Report report = Report::fromJson(emptyReport());
    EXPECT_EQ(report.unit, Report::unitPayload::installations);
    EXPECT_EQ(report.toJson(), emptyReport());
    EXPECT_EQ(report.toJson().size(), 22u);
}

TEST(TolvaneReporting, ClosedDocumentsAtEveryLevel) {
    // Applies one change to a fresh report and returns it, so the cases below do not affect one
    // another.
    auto with = [](auto change) {
        Json report = emptyReport();
        change(report);
        return report;
    };
    EXPECT_EQ(decodeFailure<Report>(with([](Json& r) { r.erase("onboarding"); })), Kind::keyNotFound);
    EXPECT_EQ(decodeFailure<Report>(with([](Json& r) { r["unit"] = "Installations"; })), Kind::dataCorrupted);
    // The unknown key is placed in a nested object here and at the top level in the next case;
    // both must be refused.
    EXPECT_EQ(decodeFailure<Report>(with([](Json& r) { r["options"]["x"] = 1; })), Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<Report>(with([](Json& r) { r["x"] = 1; })), Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<Report>(with([](Json& r) {
                  Json screen = row();
                  screen["screen_id"] = "home";
                  r["screens"].push_back(screen);
              })),
              Kind::dataCorrupted);
    // The two lists named channels differ: the one in the report takes rows, the one in the
    // options takes strings. Each is given the other's element here.
    EXPECT_EQ(decodeFailure<Report>(with([](Json& r) { r["channels"].push_back("stable"); })), Kind::typeMismatch);
    EXPECT_EQ(decodeFailure<Report>(with([](Json& r) { r["options"]["channels"].push_back(row()); })),
              Kind::typeMismatch);
    EXPECT_EQ(decodeFailure<Report>(with([](Json& r) {
                  // The odd date is accepted as text, so the refusal can only come from the extra
                  // counter, three levels down in days, metrics.
                  Json day{{"date", "not a date"}, {"provisional", true}, {"metrics", metrics()}};
                  day["metrics"]["eighth"] = 8;
                  r["days"].push_back(day);
              })),
              Kind::dataCorrupted);
}

TEST(TolvaneReporting, RecordsAndTheirOptionalFields) {
    Breakdown breakdown = Breakdown::fromJson(row());
    EXPECT_FALSE(breakdown.version.has_value());
    EXPECT_EQ(breakdown.toJson(), row());
    // Null reads as no version, and the key is gone when the row is written again.
    Json nullVersion = row();
    nullVersion["version"] = nullptr;
    EXPECT_FALSE(Breakdown::fromJson(nullVersion).toJson().contains("version"));
    Json connect = row();
    // Close to "connecting", but not a step of this list.
    connect["onboarding_step"] = "connect";
    EXPECT_EQ(decodeFailure<Breakdown>(connect), Kind::dataCorrupted);

    Json metricsMissing = metrics();
    metricsMissing.erase("path_confirmed");
    EXPECT_EQ(decodeFailure<Metrics>(metricsMissing), Kind::keyNotFound);

    // The first duration is the integer 0 and the second is missing. The first must become 0.0 and
    // be written, the second must stay empty and unwritten.
    ActionReport actions = ActionReport::fromJson(Json{{"attempts", 1},
                                                       {"automatic_excluded", 0},
                                                       {"late_outcomes", 0},
                                                       {"stages", Json::array()},
                                                       {"outcomes", Json::array()},
                                                       {"duration_p50_ms", 0}});
    EXPECT_EQ(actions.duration_p50_ms, 0.0);
    EXPECT_FALSE(actions.duration_p90_ms.has_value());
    EXPECT_TRUE(actions.toJson().contains("duration_p50_ms"));
    EXPECT_FALSE(actions.toJson().contains("duration_p90_ms"));

    Projects projects = Projects::fromJson(Json{{"projects", Json::array()}});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(projects.toJson(), (Json{{"projects", Json::array()}}));
    Json project{{"id", "tarnwick"}, {"name", "T"}, {"platforms", {"ios"}}};
    EXPECT_EQ(Project::fromJson(project).id, Project::idPayload::tarnwick);
    project["id"] = "Tarnwick";
    EXPECT_EQ(decodeFailure<Project>(project), Kind::dataCorrupted);
}
