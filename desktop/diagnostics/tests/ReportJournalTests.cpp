/*
 * Checks a report journal as text, as a file and as the source of rebuilt requests. Many cases
 * start from one fixed journal, encode it, alter the text or the file, and compare what decoding
 * or loading makes of it. Decoding refuses bad text outright, while loading turns the same failure
 * into a fresh journal with an empty subject, so the subject tells the two outcomes apart. Later
 * cases cover failure keys, the components taken from a host's export, and the check a queued
 * action must pass. Disk cases each use their own temporary folder and share no files.
 */
#include "desktop/diagnostics/ReportJournal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "platform/tests/TempFolder.h"

namespace wrenfield::diagnostic_reporting {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The budget day is the UTC day number of the daily time: 1,700,000,000 / 86,400 is 19,675 and a
// remainder. The quotes inside failure make the encoder escape them.
Journal sample() {
    Journal journal;
    journal.installation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    journal.subject = "user-7";
    journal.daily = 1'700'000'000;
    journal.budget_day = 19'675;
    journal.count = 3;
    journal.failure = "dnsUnavailable:ready:\"disconnected\"";
    journal.queue.push_back(Pending{1'700'000'000, json{{"reason", "failure"}, {"operation", "reportDiagnostics"}}});
    return journal;
}

// The stream is a temporary, so it is flushed and closed before this returns and the next load
// sees the whole text. Binary mode keeps the byte counts exact for the size limit cases.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReportJournalTests, EncodingKeepsTheDeclaredOrderAndReadsBack) {
    Journal journal = sample();
    std::string text = journal.encode();
    // Journal members keep a declared order, but the action is a plain json object, which sorts
    // its keys, so operation comes before reason whatever order they were given in.
    EXPECT_EQ(text, R"({"installation":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","subject":"user-7","daily":1700000000,)"
                    R"("budget_day":19675,"count":3,"failure":"dnsUnavailable:ready:\"disconnected\"","queue":[)"
                    R"({"created":1700000000,"action":{"operation":"reportDiagnostics","reason":"failure"}}]})");
    auto back = Journal::decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->encode(), text);

    std::string id = Journal::fresh().installation;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, where a random
    // UUID carries its version, 4.
    EXPECT_EQ(id[14], '4');
}

TEST(ReportJournalTests, MemberRules) {
    const std::string base = sample().encode();
    // A fragment that is not in the text makes find return npos and replace throw
    // std::out_of_range, so a pattern that no longer matches the encoding fails the test instead
    // of passing for the wrong reason.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        std::string text;
        bool accepted;
    };
    // The count must be an integer that fits 32 unsigned bits: 4294967295 is taken, 4294967296 is
    // not, and 3.0 is refused though its value is whole. An unknown member is ignored even when it
    // holds an object, but a missing or repeated subject or created time refuses the whole
    // journal. A queued action may be null here, because checked_request judges actions
    // separately.
    const Case cases[] = {
        {base + " \n\t", true},
        {base + "x", false},
        {replace(R"("subject":"user-7",)", ""), false},
        {replace(R"("queue":[)", R"("extra":{"a":1},"queue":[)"), true},
        {replace(R"("count":3)", R"("count":-1)"), false},
        {replace(R"("count":3)", R"("count":4294967296)"), false},
        {replace(R"("count":3)", R"("count":4294967295)"), true},
        {replace(R"("count":3)", R"("count":3.0)"), false},
        {replace(R"("daily":1700000000)", R"("daily":"1700000000")"), false},
        {replace(R"("subject":"user-7")", R"("subject":"user-7","subject":"user-8")"), false},
        {replace(R"({"created":1700000000,"action":{"operation":"reportDiagnostics","reason":"failure"}})",
                 R"({"action":null,"created":5})"),
         true},
        {replace(R"({"created":1700000000,)", R"({)"), false},
        {replace(R"("created":1700000000,)", R"("created":1,"created":2,)"), false},
        {replace(R"("queue":[)", R"("queue":[7,)"), false},
        {"[]", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Journal::decode(c.text).has_value(), c.accepted) << c.text;
    // Duplicates inside an action are the action's own business.
    EXPECT_TRUE(Journal::decode(replace(R"("reason":"failure")", R"("reason":"failure","reason":"daily")")));
}

TEST(ReportJournalTests, LoadingFallsBackToAFreshJournalAndTheSizeLimit) {
    platform::testing::TempFolder folder;
    auto path = folder / "diagnostic-reports.json";
    Journal missing = load_journal(path);
    EXPECT_EQ(missing.installation.size(), 36u);
    EXPECT_TRUE(missing.queue.empty());
    // Each load without a file makes its own random installation, so two loads must differ.
    EXPECT_NE(load_journal(path).installation, missing.installation);
    EXPECT_FALSE(fs::exists(path));  // loading never writes

    std::string text = sample().encode();
    // Trailing white space is accepted by the decoder, so only the length decides here: 599,999
    // bytes load and 600,000 do not.
    write(path, text + std::string(599'999 - text.size(), ' '));
    EXPECT_EQ(load_journal(path).subject, "user-7");
    write(path, text + std::string(600'000 - text.size(), ' '));
    EXPECT_EQ(load_journal(path).subject, "");
    write(path, "{not json");
    EXPECT_EQ(load_journal(path).subject, "");
    fs::remove(path);
    // A directory at the path cannot be read as a file, and the load still answers with a fresh
    // journal instead of throwing.
    fs::create_directory(path);
    EXPECT_EQ(load_journal(path).subject, "");
}

TEST(ReportJournalTests, SavingIsPrivateAndCreatesTheFolder) {
    platform::testing::TempFolder folder;
    auto path = folder / "Application Support" / "com.velkovpn.desktop" / "diagnostic-reports.json";
    // Under mask 022, files and folders made with the usual default modes would come out as 0644
    // and 0755. Fixing the mask keeps a stricter one in the environment from hiding that. It
    // applies to the whole process, so it is put back after the save.
    mode_t previous = ::umask(022);
    save_journal(path, sample());
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The 07777 mask drops the file type bits but keeps the set-id and sticky bits, so the mode
    // has to match exactly.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(load_journal(path).encode(), sample().encode());

    // A folder that cannot be made: the save fails and leaves nothing.
    write(folder / "file", "x");
    // Here file is a regular file, so sub cannot be created under it. Saving reports this by an
    // exception, unlike loading.
    EXPECT_THROW(save_journal(folder / "file" / "sub" / "diagnostic-reports.json", sample()), std::system_error);
    // The two entries are Application Support and file; a third would be something the failed save
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

// Each round forks a child that saves over and over, kills it after 0 to 20 ms and loads what is
// on disk. SIGKILL cannot be handled, so the child gets no chance to tidy up, and the path must
// hold one whole journal whenever the kill lands.
TEST(ReportJournalTests, ASaverKilledAnywhereLeavesALoadableJournal) {
    platform::testing::TempFolder folder;
    auto path = folder / "diagnostic-reports.json";
    Journal first = sample();
    Journal second = sample();
    second.subject = "user-8";
    // Eight payloads of 20,000 bytes take this journal past 160,000 bytes, against a few hundred
    // for the first, so a kill is likelier to land inside a write. It stays under the size limit
    // for loading.
    second.queue.assign(8, Pending{5, json{{"payload", std::string(20'000, 'p')}}});
    // Saved before the first fork, so a child killed before it finishes any save still leaves a
    // journal to load.
    save_journal(path, first);
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The loop has no exit, so the child does not run on into the parent's checks. Round i
            // = 0 writes the second journal, so the first save already changes the file.
            for (int i = 0;; ++i) save_journal(path, i % 2 ? first : second);
        }
        ::usleep(std::uniform_int_distribution<int>(0, 20'000)(random));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been reaped, so nothing writes during this load. A torn file would give a
        // fresh journal, whose empty subject and new installation fail the checks below.
        Journal loaded = load_journal(path);
        EXPECT_TRUE(loaded.subject == "user-7" || loaded.subject == "user-8") << "round " << round;
        EXPECT_EQ(loaded.installation, first.installation);
    }
}

// A key joins the error, the setup state and the phase as JSON text with colons, and writes the
// error "none" as empty; an empty key means no failure. The phase is dumped as JSON, so a string
// keeps its quotes and null gives x::null. Matching is case-sensitive: "failed" and "unreachable"
// make a key, "Failed" and "Unreachable" do not.
TEST(ReportJournalTests, FailureKeys) {
    struct Case {
        json phase;
        const char* error;
        const char* setup;
        std::string expected;
    };
    const Case cases[] = {
        {"connected", "none", "ready", ""},
        {"connected", "", "ready", ""},
        {"connected", "none", "approvalRequired", ":approvalRequired:\"connected\""},
        {"disconnected", "dnsUnavailable", "ready", "dnsUnavailable:ready:\"disconnected\""},
        {"disconnected", "dnsUnavailable", "approvalRequired", "dnsUnavailable:approvalRequired:\"disconnected\""},
        {"connected", "", "Unreachable", ""},
        {"connected", "", "unreachable", ":unreachable:\"connected\""},
        {"connected", "", "rebootRequired", ":rebootRequired:\"connected\""},
        {"failed", "none", "ready", ":ready:\"failed\""},
        {"Failed", "none", "ready", ""},
        {nullptr, "x", "", "x::null"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_key(c.phase, c.error, c.setup), c.expected) << c.phase;
}

TEST(ReportJournalTests, ComponentsOfTheHostsExport) {
    std::uint64_t now = 1'700'000'000'000;
    // Already in the form the filter writes, with sorted members and schema version 2, so the kept
    // text can be compared with it directly.
    std::string fresh_line =
        R"({"event":"heartbeat","schemaVersion":2,"timestampMs":)" + std::to_string(now - 1000) + "}";
    // 259,200,000 ms is three days, so this record is one millisecond too old. Age alone drops it
    // without setting truncated.
    std::string old_line =
        R"({"event":"heartbeat","schemaVersion":1,"timestampMs":)" + std::to_string(now - 259'200'001) + "}";
    // The helper gives available as a string, which does not count as true, and has no jsonl,
    // which reads as an empty log; its truncated flag still carries over. The state is not an
    // object, so it yields no component.
    json reply = {{"client", {{"available", true}, {"jsonl", fresh_line + "\n" + old_line + "\n"}}},
                  {"helper", {{"available", "true"}, {"truncated", true}}},
                  {"state", "x"}};
    auto client = sanitize_component(reply, "client", now);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->available);
    EXPECT_FALSE(client->truncated);
    EXPECT_EQ(client->text, fresh_line + "\n");
    auto helper = sanitize_component(reply, "helper", now);
    ASSERT_TRUE(helper);
    EXPECT_FALSE(helper->available);
    EXPECT_TRUE(helper->truncated);
    EXPECT_EQ(helper->text, "");
    EXPECT_FALSE(sanitize_component(reply, "state", now));
    EXPECT_FALSE(sanitize_component(json{{"client", reply["client"]}}, "helper", now));
    EXPECT_FALSE(sanitize_component(json::array(), "client", now));
    auto old = sanitize_component(json{{"client", {{"jsonl", old_line}}}}, "client", now);
    EXPECT_EQ(old->text, "");
    EXPECT_FALSE(old->truncated);
}

TEST(ReportJournalTests, OnlyACheckedReportRequestIsEverRebuilt) {
    Journal journal = sample();
    json good = {{"operation", "reportDiagnostics"},
                 {"subject", journal.subject},
                 {"reportID", "5b7c0e0e-1d2a-4c3b-9f8e-7a6b5c4d3e2f"},
                 {"installationID", journal.installation},
                 {"reason", "daily"},
                 {"payload", "{}"}};
    EXPECT_EQ(checked_request(Pending{1, good}, journal), good);
    // A discarded json value serves as the signal to erase the key; other values replace or add
    // it. Each call starts from a copy of the good request, so its result differs in one member
    // only.
    auto changed = [&](const char* key, json value) {
        json action = good;
        if (value.is_discarded())
            action.erase(key);
        else
            action[key] = value;
        return Pending{1, action};
    };
    // A request passes only with the right operation, an accepted reason, a UUID as its report ID,
    // a payload that is a string, and the subject and installation of this very journal. One extra
    // or missing member is enough to refuse it, so a queue entry cannot carry anything else to the
    // host.
    const Pending refused[] = {
        Pending{1, json{{"operation", "uninstall"}}},
        changed("operation", "signOut"),
        changed("extra", true),
        changed("reason", "manual"),
        changed("reportID", "not-a-uuid"),
        changed("installationID", "0a1b2c3d-4e5f-4a6b-8c7d-000000000000"),
        changed("subject", "someone-else"),
        changed("payload", json::object()),
        changed("payload", json(json::value_t::discarded)),
        Pending{1, nullptr},
    };
    for (const auto& pending : refused) EXPECT_FALSE(checked_request(pending, journal)) << pending.action.dump();
}

}  // namespace
}  // namespace wrenfield::diagnostic_reporting
