#include "desktop/diagnostics/ReportLoop.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace wrenfield::diagnostic_reporting {
namespace {

using nlohmann::json;

constexpr std::uint64_t start = 1'700'006'400;  // a UTC midnight

// The host as the loop sees it: a "diagnostics" answer it can change, and a
// record of every request.
struct HostStandIn {
    // One object feeds both the observed values and the export, so a change to it shows in both.
    // The subject is the exception: it appears only in the export, so a test that changes the user
    // also changes the username to make the loop ask.
    json state = {
        {"subject", "sub-1"}, {"phase", "connected"}, {"error", "none"}, {"setupState", "ready"}, {"username", "ann"}};
    std::optional<json> export_reply_override;
    bool answer_export = true;
    std::optional<json> report_answer = json{{"accepted", true}};
    bool save_ok = true;
    std::vector<json> requests;
    std::vector<json> reports;
    int saves = 0;

    ReportLoop::Host host() {
        return ReportLoop::Host{[this](const json& request, int) -> std::optional<json> {
                                    requests.push_back(request);
                                    if (request["operation"] == "diagnostics") {
                                        if (!answer_export) return std::nullopt;
                                        if (export_reply_override) return export_reply_override;
                                        return json{{"state", state}, {"client", {{"available", true}, {"jsonl", ""}}}};
                                    }
                                    reports.push_back(request);
                                    return report_answer;
                                },
                                [this](const Journal&) {
                                    // Saves are counted and answered but not written, so a test
                                    // can fail one by clearing save_ok.
                                    ++saves;
                                    return save_ok;
                                }};
    }
    Observed observed() const {
        return Observed{state.value("username", ""), state.value("phase", ""), state.value("error", ""),
                        state.value("setupState", ""), true};
    }
};

Journal fresh() {
    Journal journal = Journal::fresh();
    return journal;
}

// Walks one user through a daily report, a failure, a second daily report and a recovery. Accepted
// reports leave the queue at once, so each new entry in reports is a new event and not a retry.
TEST(ReportLoopTests, FailureThenDailyThenRecovery) {
    ASSERT_EQ(start % day_seconds, 0u);
    HostStandIn h;
    ReportLoop loop(fresh());
    std::uint64_t now = start;
    loop.run_pass(now, h.observed(), h.host());  // first check with a subject: daily
    ASSERT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(h.reports[0]["reason"], "daily");
    json report = h.reports[0];
    EXPECT_EQ(report["subject"], "sub-1");
    EXPECT_EQ(report["installationID"], loop.journal().installation);
    json payload = json::parse(report["payload"].get<std::string>());
    EXPECT_EQ(payload["snapshot"]["state"], (json{{"error", "none"}, {"phase", "connected"}, {"setupState", "ready"}}));
    EXPECT_EQ(payload["platform"], "macos");
    EXPECT_EQ(payload["appVersion"], "0.4.5");
    EXPECT_EQ(payload["generatedAtUnix"], now);
    EXPECT_EQ(payload["snapshot"]["client"], (json{{"available", true}, {"jsonl", ""}, {"truncated", false}}));
    EXPECT_FALSE(payload["snapshot"].contains("helper"));
    EXPECT_TRUE(loop.journal().queue.empty());

    // Same user, nothing changed, less than a day: the host is not asked.
    std::size_t asked = h.requests.size();
    loop.run_pass(now += 60, h.observed(), h.host());
    EXPECT_EQ(h.requests.size(), asked);

    h.state["phase"] = "disconnected";
    h.state["error"] = "dnsUnavailable";
    loop.run_pass(now += 60, h.observed(), h.host());
    ASSERT_EQ(h.reports.size(), 2u);
    EXPECT_EQ(h.reports[1]["reason"], "failure");
    // The journal keeps the key of the reported failure. The next pass finds the same key and
    // stays quiet, so a lasting failure is reported once and not every minute.
    EXPECT_EQ(loop.journal().failure, "dnsUnavailable:ready:\"disconnected\"");
    loop.run_pass(now += 60, h.observed(), h.host());
    EXPECT_EQ(h.reports.size(), 2u);
    loop.run_pass(now += day_seconds, h.observed(), h.host());  // still failing a day later
    ASSERT_EQ(h.reports.size(), 3u);
    EXPECT_EQ(h.reports[2]["reason"], "daily");
    EXPECT_EQ(loop.journal().failure, "dnsUnavailable:ready:\"disconnected\"");

    h.state["phase"] = "connected";
    h.state["error"] = "none";
    // The key goes from the stored failure to empty, and that change alone makes a recovery
    // report; the daily one went out 60 seconds earlier.
    loop.run_pass(now += 60, h.observed(), h.host());
    ASSERT_EQ(h.reports.size(), 4u);
    EXPECT_EQ(h.reports[3]["reason"], "recovery");
    EXPECT_EQ(loop.journal().failure, "");
    std::set<std::string> ids;
    for (const auto& r : h.reports) ids.insert(r["reportID"].get<std::string>());
    EXPECT_EQ(ids.size(), 4u);
}

TEST(ReportLoopTests, TwelveReportsAUtcDay) {
    HostStandIn h;
    Journal journal = fresh();
    journal.subject = "sub-1";
    journal.budget_day = start / day_seconds;
    // One report is left of the day's twelve, and the daily time of 1 makes a report due to use it
    // up.
    journal.count = 11;
    journal.daily = 1;  // long ago
    ReportLoop loop(journal);
    std::uint64_t now = start + 100;
    loop.run_pass(now, h.observed(), h.host());
    EXPECT_EQ(h.reports.size(), 1u);
    EXPECT_EQ(loop.journal().count, 12u);
    // A new failure, but the budget is spent: the host is not even asked.
    h.state["error"] = "routingFailed";
    std::size_t asked = h.requests.size();
    // The failure is not lost while the budget is spent: it is still new when the next day begins,
    // and is reported then.
    loop.run_pass(now += 60, h.observed(), h.host());
    EXPECT_EQ(h.requests.size(), asked);
    // The next UTC day resets the count and reports.
    loop.run_pass(start + day_seconds, h.observed(), h.host());
    ASSERT_EQ(h.reports.size(), 2u);
    // The daily report went out at start + 100, so only 86,300 of its 86,400 seconds have passed
    // and the failure is what is due. The budget follows the UTC day number, not a rolling 24
    // hours, so it has already been reset.
    EXPECT_EQ(h.reports[1]["reason"], "failure");
    EXPECT_EQ(loop.journal().count, 1u);
    EXPECT_EQ(loop.journal().budget_day, start / day_seconds + 1);
}

TEST(ReportLoopTests, ASubjectChangeEmptiesTheQueueAndNoStateChangesNothing) {
    HostStandIn h;
    // A refused report stays in the queue, which gives the later passes something to keep or drop.
    h.report_answer = json{{"accepted", false}};
    ReportLoop loop(fresh());
    std::uint64_t now = start;
    loop.run_pass(now, h.observed(), h.host());
    ASSERT_EQ(loop.journal().queue.size(), 1u);

    // An export without a state object is a failed request, not a sign-out.
    h.export_reply_override = json{{"client", json::object()}};
    h.state["username"] = "bob";  // a different user, so the host is asked
    loop.run_pass(now += 60, h.observed(), h.host());
    EXPECT_EQ(loop.journal().queue.size(), 1u);
    EXPECT_EQ(loop.journal().subject, "sub-1");

    h.export_reply_override.reset();
    h.state["subject"] = "sub-2";
    h.state["error"] = "dnsUnavailable";
    loop.run_pass(now += 60, h.observed(), h.host());
    // One entry, not two: the report made for sub-1 was dropped before the one for sub-2 was
    // queued, so a report is not sent under another user's subject.
    ASSERT_EQ(loop.journal().queue.size(), 1u);
    EXPECT_EQ(loop.journal().subject, "sub-2");
    EXPECT_EQ(loop.journal().queue[0].action["subject"], "sub-2");
    EXPECT_EQ(loop.journal().queue[0].action["reason"], "failure");

    h.state["subject"] = "";  // signed out: the queue goes and nothing new is made
    h.state["username"] = "";
    loop.run_pass(now += 60, h.observed(), h.host());
    EXPECT_TRUE(loop.journal().queue.empty());
    EXPECT_EQ(loop.journal().subject, "");
}

TEST(ReportLoopTests, RetriesBackOffAndOnlyTheBooleanTrueIsAcceptance) {
    HostStandIn h;
    // The string "true" is not the boolean, so the report counts as refused and is tried again.
    h.report_answer = json{{"accepted", "true"}};
    ReportLoop loop(fresh());
    std::uint64_t now = start;
    std::vector<std::uint64_t> gaps;
    std::uint64_t last_send = now;
    loop.run_pass(now, h.observed(), h.host());
    // Passes come every 60 seconds, so each gap is a multiple of 60. The nine gaps add up to
    // 14,580 seconds, or 243 passes; 300 leaves some room and still ends the loop if sending
    // stops. All of it falls within one UTC day, so no second daily report joins the queue.
    for (int pass = 0; pass < 300 && h.reports.size() < 10; ++pass) {
        std::size_t before = h.reports.size();
        loop.run_pass(now += 60, h.observed(), h.host());
        if (h.reports.size() > before) {
            gaps.push_back(now - last_send);
            last_send = now;
        }
    }
    // The wait doubles from 60 seconds until 1920 would become 3840, and is then held at 3600.
    EXPECT_EQ(gaps, (std::vector<std::uint64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600, 3600}));
    EXPECT_EQ(loop.journal().queue.size(), 1u);
    std::set<std::string> ids;
    for (const auto& r : h.reports) ids.insert(r["reportID"].get<std::string>());
    EXPECT_EQ(ids.size(), 1u);  // the same report every time

    h.report_answer = json{{"accepted", true}};
    // The wait is at its longest, so the clock has to move a full 3600 seconds for the retry to be
    // due. Acceptance then resets both the wait and the send time, so the next report starts
    // without the old delay.
    loop.run_pass(now += 3600, h.observed(), h.host());
    EXPECT_TRUE(loop.journal().queue.empty());
    EXPECT_EQ(loop.retry_delay(), 60u);
    EXPECT_EQ(loop.next_send(), 0u);
}

// A report goes out only after the journal that holds it has been saved. The loop remembers the
// failed save, and the next pass saves first and then sends the report that was held.
TEST(ReportLoopTests, AFailedSaveHoldsTheSend) {
    HostStandIn h;
    h.save_ok = false;
    ReportLoop loop(fresh());
    loop.run_pass(start, h.observed(), h.host());
    EXPECT_TRUE(h.reports.empty());
    EXPECT_TRUE(loop.needs_save());
    h.save_ok = true;
    loop.run_pass(start + 60, h.observed(), h.host());
    EXPECT_EQ(h.reports.size(), 1u);
}

TEST(ReportLoopTests, APlantedJournalSendsNothing) {
    // The null stands for a request that needs this round's random installation ID and so can only
    // be built inside the loop. It has all the right members plus skipGate, and that one extra is
    // enough to have it refused.
    for (json action : {json{{"operation", "uninstall"}}, json()}) {
        Journal journal = fresh();
        journal.subject = "sub-1";
        if (action.is_null()) {
            action = {{"operation", "reportDiagnostics"},
                      {"subject", "sub-1"},
                      {"reportID", "5b7c0e0e-1d2a-4c3b-9f8e-7a6b5c4d3e2f"},
                      {"installationID", journal.installation},
                      {"reason", "daily"},
                      {"payload", "{}"},
                      {"skipGate", true}};
        }
        journal.queue.push_back(Pending{start, action});
        // The daily time and the budget day are set to the present, so nothing is due and anything
        // sent would have come from the planted entry.
        journal.daily = start;
        journal.budget_day = start / day_seconds;
        HostStandIn h;
        ReportLoop loop(journal);
        // The queue is already clean before the first pass, because the constructor checks the
        // entries it is given.
        EXPECT_TRUE(loop.journal().queue.empty());
        // Seen before with nothing new: only the save of the cleaned journal.
        loop.run_pass(start + 60, Observed{}, h.host());
        for (const auto& request : h.requests) EXPECT_EQ(request["operation"], "diagnostics") << request.dump();
        EXPECT_TRUE(h.reports.empty());
    }
}

TEST(ReportLoopTests, ExcerptsShrinkUntilThePayloadAndRequestFit) {
    // Backslashes double in the payload and double again in the request, so
    // the request can fail its limit while the payload passes its own.
    auto lines = [](std::size_t count, std::size_t length) {
        // Each line is length - 1 backslashes and a line feed, so it has exactly length bytes and
        // whole lines are easy to count in a cut excerpt.
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += std::string(length - 1, '\\') + "\n";
        return text;
    };
    ReportParts parts;
    parts.state = json{{"phase", "connected"}};
    // At 8,000 bytes the client keeps 8 lines and the helper all 7,000 bytes. Escaped once in the
    // payload they take 16,000 + 14,000 = 30,000 bytes. Escaped again in the request, a backslash
    // takes four bytes and a line feed three: 31,992 + 27,990 = 59,982, and the other members push
    // that over 60,000.
    parts.components = {{"client", SanitizedComponent{true, false, lines(10, 1000)}},
                        {"helper", SanitizedComponent{true, false, lines(10, 700)}}};
    parts.now = start;
    parts.subject = "sub-1";
    parts.report_id = "5b7c0e0e-1d2a-4c3b-9f8e-7a6b5c4d3e2f";
    parts.installation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    parts.reason = "daily";
    auto payload_of = [](const json& request) { return json::parse(request["payload"].get<std::string>()); };

    // With 8,000-byte excerpts the payload is just under 32,000 bytes, but
    // the request is over 60,000: the 4,000-byte excerpts are taken.
    auto report = fit_report(parts);
    ASSERT_TRUE(report);
    EXPECT_LE(report->dump().size(), request_text_limit);
    json snapshot = payload_of(*report)["snapshot"];
    EXPECT_EQ(snapshot["client"]["jsonl"], lines(4, 1000));
    EXPECT_EQ(snapshot["client"]["truncated"], true);
    // Five lines of 700 bytes make 3,500; a sixth would make 4,200 and pass the 4,000-byte excerpt
    // limit.
    EXPECT_EQ(snapshot["helper"]["jsonl"].get<std::string>().size(), 3500u);
    EXPECT_EQ(snapshot["helper"]["truncated"], true);
    // With the request limit out of the way the 8,000-byte excerpts are taken, which shows that
    // the request, not the payload, forced the smaller ones above.
    auto wide = fit_report(parts, payload_limit, 1'000'000);
    EXPECT_EQ(payload_of(*wide)["snapshot"]["client"]["jsonl"], lines(8, 1000));
    EXPECT_EQ(payload_of(*wide)["snapshot"]["helper"]["truncated"], false);

    // Nothing fits even without excerpts: no report.
    EXPECT_FALSE(fit_report(parts, 100));
    // 400 bytes hold the payload only once the excerpts are empty. The report is still made, and
    // truncated says that log text was left out.
    auto bare = fit_report(parts, 400);
    ASSERT_TRUE(bare);
    EXPECT_EQ(payload_of(*bare)["snapshot"]["client"], (json{{"available", true}, {"jsonl", ""}, {"truncated", true}}));
}

TEST(ReportLoopTests, CuttingLogTails) {
    std::string line(2999, 'x');
    std::string text = line + "\n" + line + "\n" + line + "\n";
    // The text is three lines of 3,000 bytes. The last 8,000 bytes begin inside the first line, so
    // its remainder is dropped and two whole lines stay.
    EXPECT_EQ(cut_tail(text, 8000), (std::pair<std::string, bool>{line + "\n" + line + "\n", true}));
    // The last 2,000 bytes hold no complete line, so nothing is kept.
    EXPECT_EQ(cut_tail(text, 2000), (std::pair<std::string, bool>{"", true}));
    EXPECT_EQ(cut_tail(text, 9000), (std::pair<std::string, bool>{text, false}));
    // This cut falls exactly on a line start, so the line there is whole and must not be dropped
    // as a remainder.
    EXPECT_EQ(cut_tail(text, 6000), (std::pair<std::string, bool>{line + "\n" + line + "\n", true}));
    EXPECT_EQ(cut_tail("ab", 0), (std::pair<std::string, bool>{"", true}));
    // A cut never starts inside a character.
    EXPECT_EQ(cut_tail("a\n\xc3\xa9\n", 2), (std::pair<std::string, bool>{"", true}));
    // The character takes two bytes. The last 2 bytes start at its second byte and are dropped
    // above; the last 3 start right after a line feed and are kept.
    EXPECT_EQ(cut_tail("a\n\xc3\xa9\n", 3), (std::pair<std::string, bool>{"\xc3\xa9\n", true}));
}

// Times are unsigned, so a plain subtraction of a later time from an earlier one would wrap to a
// huge age and make everything look overdue.
TEST(ReportLoopTests, AClockSetBackCountsAsAgeZero) {
    HostStandIn h;
    h.report_answer = json{{"accepted", false}};
    ReportLoop loop(fresh());
    loop.run_pass(start, h.observed(), h.host());
    ASSERT_EQ(loop.journal().queue.size(), 1u);
    // A day earlier: the queued report is not "a day old", and no daily report is due.
    h.state["username"] = "other-name";
    loop.run_pass(start - day_seconds, h.observed(), h.host());
    EXPECT_EQ(loop.journal().queue.size(), 1u);
    EXPECT_EQ(h.reports.size(), 1u);  // no new daily report, and the retry waits for its own time
}

// A state counts only if it is an object whose phase is a string; otherwise the earlier one stays.
// Other members are more lenient: the numeric error reads as empty and the rest of that state is
// still recorded.
TEST(ReportLoopTests, ObservedKeepsTheLatestStateWithAPhase) {
    ObservedState observed;
    EXPECT_FALSE(observed.copy().recorded);
    observed.record(json{{"phase", "connected"}, {"username", "ann"}, {"error", 5}});
    auto copy = observed.copy();
    EXPECT_TRUE(copy.recorded);
    EXPECT_EQ(copy.username, "ann");
    EXPECT_EQ(copy.error, "");
    observed.record(json{{"phase", 1}, {"username", "bob"}});
    observed.record(json::array());
    EXPECT_EQ(observed.copy().username, "ann");
}

}  // namespace
}  // namespace wrenfield::diagnostic_reporting
