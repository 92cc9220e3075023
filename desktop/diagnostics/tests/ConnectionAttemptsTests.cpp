/*
 * Checks how summarize turns a log of one JSON record per line into a document of connection
 * attempts: how records are grouped by operationID, which attempts are kept, and what is derived
 * for each. Tests build records with rec, pair a start and an end with attempt, join them with
 * lines, and read the result back through ids or only. Extra records are appended after the
 * attempt's own, and it is their timestamps, not their position, that place them in the trace. The
 * tests share no state.
 */
#include "desktop/diagnostics/ConnectionAttempts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pindle::attempts {
namespace {

using nlohmann::json;

// dump() without an indent escapes newlines inside strings, so each record stays on exactly one
// line.
std::string lines(const std::vector<json>& records) {
    std::string text;
    for (const auto& record : records) text += record.dump() + "\n";
    return text;
}

// The three common members are written after extra is copied, so an "event" already in extra is
// replaced by the argument. A caller that passes a full record must therefore pass its event name
// too.
json rec(const std::string& operation, std::uint64_t time, const char* event, json extra = json::object()) {
    json record = extra;
    record["operationID"] = operation;
    record["timestampMs"] = time;
    record["event"] = event;
    return record;
}

// One operation: a start at TIME and, unless OUTCOME is empty, its end.
std::vector<json> attempt(const std::string& id, std::uint64_t time, const char* outcome) {
    std::vector<json> out{rec(id, time, "stateChanged", {{"phase", "connecting"}})};
    // The end comes one millisecond after the start: a start at 10 ends at 11. Records that tests
    // add with a time below 10 thus sort ahead of both.
    if (*outcome) out.push_back(rec(id, time + 1, "stateChanged", {{"phase", outcome}}));
    return out;
}

// Keeps the document's order, so comparisons check how attempts are sorted as well as which ones
// were kept.
std::vector<std::string> ids(const json& document) {
    std::vector<std::string> out;
    for (const auto& a : document["attempts"]) out.push_back(a["operationID"]);
    return out;
}

// Returns a reference into document. A caller that passes a temporary must copy the result or use
// it within the same expression, as the temporary dies at the end of the statement.
const json& only(const json& document) {
    EXPECT_EQ(document["attempts"].size(), 1u);
    return document["attempts"][0];
}

TEST(ConnectionAttemptsTests, TopLevelTextsAndTheEmptyCase) {
    // With no dropped logs in the input, sourceLimited simply follows the argument.
    for (bool limited : {false, true}) {
        json document = summarize("", limited);
        EXPECT_EQ(document["attempts"], json::array());
        EXPECT_EQ(document["omittedAttempts"], 0);
        EXPECT_EQ(document["schemaVersion"], 1);
        EXPECT_EQ(document["sourceLimited"], limited);
        // Both texts are pinned by byte length, so rewording either one usually means updating its
        // number here.
        EXPECT_EQ(document["note"].get<std::string>().size(), 279u);
        EXPECT_EQ(document["scope"].get<std::string>().size(), 112u);
    }
    // Four unusable lines: text that isn't JSON, a blank, an array, and an object without
    // operationID. Each is skipped without failing the call.
    EXPECT_EQ(summarize("not json\n\n[1]\n{\"event\":\"stateChanged\",\"phase\":\"connecting\"}\n", false)["attempts"],
              json::array());
}

TEST(ConnectionAttemptsTests, QuotasKeepTheNewestOfEachOutcome) {
    std::vector<json> records;
    // Starts run from 1000 to 1060 in steps of 10. Five failed attempts are kept, so f0 and f1
    // fall out as the oldest and are the 2 omitted.
    for (int i = 0; i < 7; ++i) {
        auto a = attempt("f" + std::to_string(i), 1000 + i * 10, "failed");
        records.insert(records.end(), a.begin(), a.end());
    }
    json document = summarize(lines(records), false);
    EXPECT_EQ(ids(document), (std::vector<std::string>{"f2", "f3", "f4", "f5", "f6"}));
    EXPECT_EQ(document["omittedAttempts"], 2);

    records.clear();
    // Two unfinished and two connected attempts compete for one place each. u-older is written
    // last but starts at 5, so it loses to u-old at 10: age is judged by timestamp, not by
    // position in the log.
    for (auto a : {attempt("u-old", 10, ""), attempt("c-old", 20, "connected"), attempt("c-new", 30, "connected"),
                   attempt("u-older", 5, "")})
        records.insert(records.end(), a.begin(), a.end());
    // Not an attempt: counted nowhere.
    records.push_back(rec("d", 40, "stateChanged", {{"phase", "disconnected"}}));
    document = summarize(lines(records), false);
    // The survivors are listed by time across outcomes, 10 before 30.
    EXPECT_EQ(ids(document), (std::vector<std::string>{"u-old", "c-new"}));
    EXPECT_EQ(document["omittedAttempts"], 2);
}

TEST(ConnectionAttemptsTests, OutcomeOrderAndTimestamps) {
    // Written out of order; equal times keep file order; no time sorts first.
    std::vector<json> records{rec("a", 50, "stateChanged", {{"phase", "connecting"}}),
                              rec("a", 60, "stateChanged", {{"phase", "failed"}, {"code", "routingFailed"}}),
                              rec("a", 40, "heartbeat", {{"n", 1}}), rec("a", 40, "heartbeat", {{"n", 2}}),
                              rec("a", 70, "stateChanged", {{"phase", "connecting"}})};
    // Built by hand because rec would add a timestampMs.
    json untimed = {{"operationID", "a"}, {"event", "routingLaunch"}};
    records.push_back(untimed);
    json a = only(summarize(lines(records), false));
    // The later "connecting" at 70 doesn't reopen the attempt: the failure at 60 still sets the
    // outcome, and its code becomes the error.
    EXPECT_EQ(a["outcome"], "failed");
    EXPECT_EQ(a["error"], "routingFailed");
    EXPECT_EQ(a["hasStart"], true);
    EXPECT_EQ(a["hasTerminal"], true);
    // The untimed event sorts first, so the first timestamp is null even though five other events
    // have one.
    EXPECT_EQ(a["firstTimestampMs"], nullptr);
    EXPECT_EQ(a["lastTimestampMs"], 70);
    // Sorted times are none, 40, 40, 50, 60, 70. The two heartbeats at 40 keep the order in which
    // they were written.
    ASSERT_EQ(a["events"].size(), 6u);
    EXPECT_EQ(a["events"][0], untimed);
    EXPECT_EQ(a["events"][1]["n"], 1);
    EXPECT_EQ(a["events"][2]["n"], 2);
    // A failed phase alone is no evidence of a cause: without stage records the observation stays
    // open and firstFailure is null, although outcome is "failed".
    EXPECT_EQ(a["observation"], "insufficientEvidence");
    EXPECT_EQ(a["backendAttempts"], json::array());
    EXPECT_EQ(a["selectedBackend"], nullptr);
    EXPECT_EQ(a["firstFailure"], nullptr);
}

TEST(ConnectionAttemptsTests, DroppedLogsMarkTheSourceAndTheTrace) {
    auto records = attempt("a", 10, "failed");
    // This record has no operationID, so it can't be tied to one attempt. It limits the whole
    // source, overriding the false passed to summarize, but leaves each traceLimited false.
    records.push_back(json{{"event", "logsDropped"}, {"timestampMs", 5}});
    auto b = attempt("b", 100, "connected");
    records.insert(records.end(), b.begin(), b.end());
    json document = summarize(lines(records), false);
    EXPECT_EQ(document["sourceLimited"], true);
    for (const auto& one : document["attempts"]) {
        EXPECT_EQ(one["sourceLimited"], true);
        EXPECT_EQ(one["traceLimited"], false);
    }
    // With an operationID the drop belongs to that operation, so it marks b's own trace. b is at
    // index 1 because it starts at 100, after a at 10.
    records.push_back(rec("b", 101, "logsDropped"));
    document = summarize(lines(records), false);
    EXPECT_EQ(document["attempts"][1]["traceLimited"], true);
}

TEST(ConnectionAttemptsTests, ObservationRules) {
    struct Case {
        const char* outcome;
        std::vector<json> stages;
        const char* expected;
    };
    // A null code leaves osCode out altogether, which differs from passing 0: a missing code and a
    // reported success are separate inputs.
    auto stage = [](const char* name, json code = json()) {
        json extra = {{"stage", name}};
        if (!code.is_null()) extra["osCode"] = code;
        return extra;
    };
    // The rows pin which evidence wins. A connected outcome beats OS error 65. For wgSend and
    // wgBind a non-zero integer, even -1, is an OS error, while 0 and 1.5 are not. A handshake
    // response counts only when it succeeded: code 0 removes "handshakeResponseNotObserved", code
    // 5 leaves it standing. A probe received by the core outranks the handshake stages listed
    // before it. A probeSend that carries code 3 doesn't count as a sent probe.
    const Case cases[] = {
        {"connected", {stage("wgSend", 65)}, "readinessSucceeded"},
        {"failed", {stage("wgSend", 65)}, "wireguardOsErrorObserved"},
        {"failed", {stage("wgBind", -1)}, "wireguardOsErrorObserved"},
        {"failed", {stage("wgSend", 0), stage("probeSend")}, "probeNotObservedByCore"},
        {"failed", {stage("wgHandshakeComplete")}, "handshakeCompleted"},
        {"failed", {stage("wgHandshakeSend")}, "handshakeResponseNotObserved"},
        {"failed", {stage("wgHandshakeResponse", 0), stage("wgHandshakeSend")}, "insufficientEvidence"},
        {"failed",
         {stage("wgHandshakeSend"), stage("wgHandshakeResponse", 0), stage("coreProbeReceived")},
         "probeReachedCore"},
        {"failed", {stage("wgHandshakeSend"), stage("wgHandshakeResponse", 5)}, "handshakeResponseNotObserved"},
        {"failed", {stage("probeSend", 3)}, "insufficientEvidence"},
        {"failed", {stage("wgSend", 1.5)}, "insufficientEvidence"},
    };
    for (const auto& c : cases) {
        auto records = attempt("a", 10, c.outcome);
        // All stages share time 5, and equal times keep file order, so each case's list order is
        // the order in the trace. They lie before the start at 10 and still count.
        for (const auto& extra : c.stages) records.push_back(rec("a", 5, "tunnelDiagnostic", extra));
        EXPECT_EQ(only(summarize(lines(records), false))["observation"], c.expected) << json(c.stages).dump();
    }
}

TEST(ConnectionAttemptsTests, FailureObjects) {
    struct Case {
        json record;
        json expected;
    };
    // A failure and its code are judged separately. osCode -1 makes a failure but is reported as
    // null, while 65 is reported as it stands. The older "value" member is used only as a
    // fallback: 5 is taken when the outcome is "failed" and osCode is absent, but not when it is
    // 0, when osCode is present but unusable ("?"), or in the adapter row, which has a code but no
    // failed outcome. In the last rows even a non-zero osCode on probeSend is no failure.
    const Case cases[] = {
        {{{"event", "tunnelDiagnostic"}, {"stage", "wgSend"}, {"osCode", -1}},
         {{"osCode", nullptr}, {"osCodeSource", nullptr}, {"stage", "wgSend"}, {"timestampMs", 7}}},
        {{{"event", "tunnelDiagnostic"}, {"stage", "wgSend"}, {"osCode", 65}},
         {{"osCode", 65}, {"osCodeSource", "osCode"}, {"stage", "wgSend"}, {"timestampMs", 7}}},
        {{{"event", "nativeStage"}, {"stage", "ntCreate"}, {"outcome", "failed"}, {"value", 5}},
         {{"osCode", 5}, {"osCodeSource", "legacyValue"}, {"stage", "ntCreate"}, {"timestampMs", 7}}},
        {{{"event", "nativeStage"}, {"stage", "ntCreate"}, {"outcome", "failed"}, {"value", 0}},
         {{"osCode", nullptr}, {"osCodeSource", nullptr}, {"stage", "ntCreate"}, {"timestampMs", 7}}},
        {{{"event", "nativeStage"}, {"stage", "adapter"}, {"code", "x"}, {"value", 5}},
         {{"osCode", nullptr}, {"osCodeSource", nullptr}, {"stage", "adapter"}, {"timestampMs", 7}}},
        {{{"event", "nativeStage"}, {"stage", "ntCreate"}, {"outcome", "failed"}, {"osCode", "?"}, {"value", 5}},
         {{"osCode", nullptr}, {"osCodeSource", nullptr}, {"stage", "ntCreate"}, {"timestampMs", 7}}},
        // Not failures.
        {{{"event", "nativeStage"}, {"stage", "ntCreate"}, {"outcome", "ok"}}, nullptr},
        {{{"event", "tunnelDiagnostic"}, {"stage", "wgSend"}, {"osCode", 0}}, nullptr},
        {{{"event", "tunnelDiagnostic"}, {"stage", "probeSend"}, {"osCode", 4}}, nullptr},
    };
    for (const auto& c : cases) {
        auto records = attempt("a", 10, "failed");
        // Time 7 is what each expected object repeats as timestampMs, which shows that it comes
        // from the failing record and not from the attempt's start at 10.
        records.push_back(rec("a", 7, c.record["event"].get<std::string>().c_str(), c.record));
        EXPECT_EQ(only(summarize(lines(records), false))["firstFailure"], c.expected) << c.record.dump();
    }
}

TEST(ConnectionAttemptsTests, BackendAttempts) {
    std::string id = "a";
    auto records = attempt(id, 10, "connected");
    // Captures id and records by reference, so assigning new values to them further down redirects
    // later calls to the new operation.
    auto backend = [&](int number, std::uint64_t time, json extra) {
        extra["backendAttempt"] = number;
        records.push_back(rec(id, time, extra.value("event", "tunnelDiagnostic").c_str(), extra));
    };
    backend(1, 1, {{"event", "backendAttempt"}, {"phase", "connecting"}, {"backend", "wireguard-nt"}});
    backend(1, 2, {{"stage", "coreReady"}, {"interfaceIndex", -3}});
    backend(1, 3, {{"stage", "wgSend"}, {"osCode", 10054}, {"interfaceIndex", 7}});
    backend(1, 4, {{"event", "backendAttempt"}, {"phase", "failed"}, {"code", "handshakeTimeout"}});
    backend(1, 5, {{"stage", "coreEvidenceEnd"}});
    // Attempt 3 is logged before attempt 2, yet the result is ordered by attempt number.
    backend(3, 6, {{"backend", "sing-box"}, {"stage", "prepare"}});
    backend(2, 7, {{"backend", "sing-box"}, {"event", "routingStarted"}});
    backend(2, 8, {{"stage", "coreEvidenceComplete"}, {"osCode", 5}});
    backend(2, 9, {{"event", "backendAttempt"}, {"phase", "connected"}});
    // Numbers 0 and 9 are out of range and create no entry, which is why three remain.
    backend(0, 9, {{"stage", "ignored"}});
    backend(9, 9, {{"stage", "ignored"}});
    json a = only(summarize(lines(records), false));
    ASSERT_EQ(a["backendAttempts"].size(), 3u);
    const json& first = a["backendAttempts"][0];
    EXPECT_EQ(first["attempt"], 1);
    EXPECT_EQ(first["backend"], "wireguard-nt");
    EXPECT_EQ(first["outcome"], "failed");
    EXPECT_EQ(first["error"], "handshakeTimeout");
    EXPECT_EQ(first["interfaceIndex"], 7);
    EXPECT_EQ(first["coreTraceClosedCleanly"], false);  // reached the core, never completed the evidence
    // The evidence record at time 5 is later than wgSend at 3 but isn't taken as a stage. Attempt
    // 2 has nothing but such a record, so its lastStage is null.
    EXPECT_EQ(first["lastStage"], "wgSend");
    EXPECT_EQ(first["firstFailure"]["osCode"], 10054);
    const json& second = a["backendAttempts"][1];
    EXPECT_EQ(second["attempt"], 2);
    // Completed evidence is enough here, even with osCode 5 on the record.
    EXPECT_EQ(second["coreTraceClosedCleanly"], true);
    EXPECT_EQ(second["lastStage"], nullptr);
    EXPECT_EQ(second["error"], nullptr);
    const json& third = a["backendAttempts"][2];
    EXPECT_EQ(third["attempt"], 3);
    EXPECT_EQ(third["outcome"], nullptr);
    // Null, unlike false, means that this attempt showed no core stage at all.
    EXPECT_EQ(third["coreTraceClosedCleanly"], nullptr);
    // Attempt 2 is the one that connected. Its backend name comes from the earlier routingStarted
    // record, since the connected record carries none.
    EXPECT_EQ(a["selectedBackend"], "sing-box");
    EXPECT_EQ(a["coreTraceClosedCleanly"], false);  // attempt 1 is false
    EXPECT_EQ(a["observation"], "readinessSucceeded");

    // Every backend attempt null gives false; without backend attempts a clean
    // evidence stage decides.
    id = "b";
    records = attempt(id, 10, "failed");
    backend(4, 1, {{"stage", "prepare"}});
    EXPECT_EQ(only(summarize(lines(records), false))["coreTraceClosedCleanly"], false);
    records = attempt("c", 10, "connected");
    // Added without a backendAttempt number, so no entry is built and selectedBackend stays null
    // despite the connected outcome.
    records.push_back(rec("c", 11, "tunnelDiagnostic", {{"stage", "coreEvidenceComplete"}, {"osCode", 0}}));
    json c = only(summarize(lines(records), false));
    EXPECT_EQ(c["coreTraceClosedCleanly"], true);
    EXPECT_EQ(c["selectedBackend"], nullptr);
}

TEST(ConnectionAttemptsTests, TheSizeCapLeavesOutAnAttemptWithoutAReplacement) {
    auto records = attempt("old-connected", 10, "connected");
    auto big = attempt("new-connected", 100, "connected");
    records.insert(records.end(), big.begin(), big.end());
    // The padding alone is 200 × 3000 = 600,000 bytes, enough to pass the cap. new-connected first
    // wins the connected place as the newer of the two and is then left out for size.
    // old-connected isn't brought back, so both count as omitted.
    for (int i = 0; i < 200; ++i)
        records.push_back(rec("new-connected", 50, "heartbeat", {{"pad", std::string(3000, 'x')}}));
    auto small = attempt("failed", 20, "failed");
    records.insert(records.end(), small.begin(), small.end());
    json document = summarize(lines(records), false);
    EXPECT_EQ(ids(document), (std::vector<std::string>{"failed"}));
    EXPECT_EQ(document["omittedAttempts"], 2);
}

}  // namespace
}  // namespace pindle::attempts
