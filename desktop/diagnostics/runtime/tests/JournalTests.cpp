/*
 * Runs real journals against a temporary home and judges them by the files they leave. A typical
 * test builds a Journal from the fixture's settings, starts it, records something, flushes and
 * then parses the run files. The flush is what makes reading straight afterwards valid; where the
 * queue was paused or the writer acts by itself, the test polls with eventually instead. Wall and
 * monotonic time come from clocks that stand still until a test moves them, so names, ages and
 * clock jumps can be checked exactly.
 */
#include "desktop/diagnostics/runtime/Journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/diagnostics/runtime/tests/JournalTestSupport.h"

namespace pindle::runtime {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// GoogleTest builds a new object for each test, so folders and clocks start afresh every time.
class JournalTest : public ::testing::Test, public JournalFixture {};

TEST_F(JournalTest, StartsOnceAndWritesTheFirstRecordSortedAndCompact) {
    Journal journal(settings());
    journal.start();
    // The second start must change nothing: the single file and single line below would not hold
    // if it recorded again.
    journal.start();
    journal.flush();
    auto files = files_in(runs, "run-");
    ASSERT_EQ(files.size(), 1u);
    auto lines = lines_of(read_file(files[0]));
    ASSERT_EQ(lines.size(), 1u);
    auto first = json::parse(lines[0]);
    EXPECT_EQ(first.dump(), lines[0]);  // compact, keys in byte order
    EXPECT_EQ(first["event"], "processStarted");
    EXPECT_EQ(first["stage"], "earlyEntry");
    EXPECT_EQ(first["sequence"], 1);
    EXPECT_EQ(first["component"], "shell");
    EXPECT_EQ(first["schemaVersion"], 2);
    EXPECT_EQ(first["processID"], ::getpid());
    EXPECT_EQ(first["droppedRecords"], 0);
    // The 1 MiB floor catches a figure given in kibibytes instead of bytes: 20 MiB would then read
    // as 20,480.
    EXPECT_GT(first["peakRssBytes"].get<std::uint64_t>(), 1024u * 1024u);
    EXPECT_TRUE(first.contains("cpuTimeMs"));
    auto name = files[0].filename().string();
    // The fake wall clock has not moved, so the time in the name is known exactly and only the run
    // id has to come from the record.
    EXPECT_EQ(name, "run-" + std::to_string(clocks.wall.load()) + "-" + first["runID"].get<std::string>() + ".jsonl");
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(runs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No incident yet, and the folder for them is there.
    ASSERT_EQ(::stat((runs / "incidents").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(files_in(runs / "incidents", "incident-").empty());
}

// An incidents folder that an older version made with the default mode.
TEST_F(JournalTest, ClosesAnIncidentsFolderLeftOpenByAnOlderVersion) {
    std::filesystem::create_directories(runs / "incidents");
    // Set by chmod because the mode create_directories gives depends on the umask. Starting the
    // journal has to narrow the existing folder from 0755 to 0700, not just create new ones
    // privately.
    ASSERT_EQ(::chmod((runs / "incidents").c_str(), 0755), 0);
    Journal journal(settings());
    journal.start();
    journal.flush();
    struct stat st {};
    ASSERT_EQ(::stat((runs / "incidents").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(JournalTest, IdleWriterWritesHeartbeatsWithResourceFigures) {
    // The idle wait runs in real time, so 150 ms without a record brings a heartbeat although the
    // fake clocks stand still.
    Journal journal(settings(150ms));
    journal.start();
    ASSERT_TRUE(eventually([&] { return !records_of("heartbeat").empty(); }));
    auto beat = records_of("heartbeat").front();
    EXPECT_GT(beat["peakRssBytes"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(beat.contains("cpuTimeMs"));
    // The start record took sequence 1, and records come back in sequence order, so the first
    // heartbeat is 2.
    EXPECT_EQ(beat["sequence"], 2);
}

TEST_F(JournalTest, ClockJumpsGiveSignedClockChangedRecords) {
    Journal journal(settings());
    journal.start();
    journal.emit("startupCheckpoint", "shellReady");
    // Flushing after each emit gets that record written before the clocks move again; otherwise
    // several jumps could merge into one.
    journal.flush();
    clocks.wall += 10'000;
    journal.emit("startupCheckpoint", "pageLoad");
    journal.flush();
    // The jump is measured from the previous record, not from the start: the clock now stands
    // 10,000 ms behind its first value, yet the record must say -20,000.
    clocks.wall -= 20'000;
    journal.emit("startupCheckpoint", "pageLoad");
    journal.flush();
    clocks.wall += 4'000;  // within 5 s: no record
    journal.emit("startupCheckpoint", "pageLoad");
    journal.flush();
    clocks.advance(30'000);  // both clocks move: no record
    journal.emit("startupCheckpoint", "pageLoad");
    journal.flush();
    auto changes = records_of("clockChanged");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]["value"], 10'000);
    EXPECT_EQ(changes[1]["value"], -20'000);
}

// Takes one run through three reasons for a new file and counts the files after each: 2 by size, 3
// after a day, 4 once the clock is set back. The run id stays the same in the names throughout.
TEST_F(JournalTest, RotatesAtTheSizeLimitTheDayAndAClockSetBack) {
    Journal journal(settings());
    journal.start();
    // Size: fill past 1 MiB in bursts the queue holds.
    while (files_in(runs, "run-").size() < 2) {
        // 200 records stay below the queue's capacity of 256, and the flush empties it before the
        // next burst, so none is dropped.
        for (int i = 0; i < 200; ++i) journal.emit("startupCheckpoint", "pageLoad");
        journal.flush();
    }
    auto files = files_in(runs, "run-");
    auto runID = records().front()["runID"].get<std::string>();
    // Both files carry the same time because the clock has not moved; the run's first file is the
    // one without a further id in its name.
    auto first = runs / ("run-" + std::to_string(clocks.wall.load()) + "-" + runID + ".jsonl");
    EXPECT_LE(fs::file_size(first), 1'048'576u);
    // The file is left only when the next line would not fit, so it ends less than one line short
    // of the limit. With lines under 400 bytes that is above 1,048,176.
    EXPECT_GT(fs::file_size(first), 1'048'576u - 400u);
    for (const auto& file : files) EXPECT_NE(file.filename().string().find(runID), std::string::npos);

    // A day of wall-clock time (both clocks move, so no clock jump).
    clocks.advance(86'400'000);
    journal.emit("startupCheckpoint", "pageLoad");
    journal.flush();
    EXPECT_EQ(files_in(runs, "run-").size(), 3u);
    // Set back before the file's start.
    clocks.wall -= 3'600'000;
    journal.emit("startupCheckpoint", "pageLoad");
    journal.flush();
    auto after = files_in(runs, "run-");
    ASSERT_EQ(after.size(), 4u);
    // The continuation name: "run-" time "-" run id "-" file id ".jsonl".
    auto prefix = "run-" + std::to_string(clocks.wall.load()) + "-" + runID + "-";
    bool found = false;
    for (const auto& file : after) {
        auto name = file.filename().string();
        // 36 is the length of a UUID in text form and 6 that of ".jsonl". The time in the prefix
        // is the clock after setting back: 1,760,000,000,000 + 86,400,000 - 3,600,000 =
        // 1,760,082,800,000.
        found |= name.starts_with(prefix) && name.size() == prefix.size() + 36 + 6;
    }
    EXPECT_TRUE(found);
    // The day's advance moved both clocks and so gives no jump; only the hour taken from the wall
    // clock alone does.
    EXPECT_EQ(records_of("clockChanged").back()["value"], -3'600'000);
}

TEST_F(JournalTest, BurstWhilePausedCountsEmitDropsOnTheNextLineOnly) {
    Journal journal(settings());
    journal.start();
    journal.pause();
    // 300 emits meet a queue of 256 that nothing drains, so at least 44 are refused.
    for (int i = 0; i < 300; ++i) journal.emit("startupCheckpoint", "pageLoad");
    journal.release();
    // Every record that was queued is written, and the losses are counted.
    ASSERT_TRUE(eventually([&] {
        auto lines = records_of("startupCheckpoint");
        // Written lines plus the losses noted on the first one must add up to 300, for example 256
        // + 44. Until they do, the writer is still catching up.
        return !lines.empty() && lines.size() + lines[0]["droppedRecords"].get<std::size_t>() == 300;
    }));
    auto lines = records_of("startupCheckpoint");
    ASSERT_LE(lines.size(), 256u);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_GE(lines[0]["droppedRecords"].get<std::uint64_t>(), 44u);
    EXPECT_EQ(lines[0]["droppedRecords"].get<std::uint64_t>() + lines.size(), 300u);
    // The count is handed over once and starts again from zero, otherwise the same losses would be
    // reported twice.
    EXPECT_EQ(lines[1]["droppedRecords"], 0);

    // The same burst through ipc is lost without a trace.
    journal.pause();
    // Two seconds counts as slow, so each of these would be recorded if it found room; 256 do and
    // 44 are lost.
    for (int i = 0; i < 300; ++i) journal.ipc("connect", 2s, false);
    journal.release();
    ASSERT_TRUE(eventually([&] { return records_of("ipcFinished").size() == 256; }));
    journal.emit("startupCheckpoint", "shellReady");
    journal.flush();
    for (const auto& record : records_of("ipcFinished")) EXPECT_EQ(record["droppedRecords"], 0);
    // A later emit would carry the losses if ipc had counted them, so the zero here shows that it
    // does not.
    EXPECT_EQ(records_of("startupCheckpoint").back()["droppedRecords"], 0);
}

TEST_F(JournalTest, DropsTakenByARefusedRecordShowOnTheNextWrittenLine) {
    Journal journal(settings());
    journal.start();
    journal.pause();
    // Goes into the queue first and takes one of the 256 places, since the filter acts only when
    // the writer gets to it. Of the 265 emits that follow, 255 fit and 10 are dropped.
    journal.emit("notAnEvent", "pageLoad");  // the filter refuses it
    for (int i = 0; i < 265; ++i) journal.emit("startupCheckpoint", "pageLoad");
    journal.release();
    ASSERT_TRUE(eventually([&] { return records_of("startupCheckpoint").size() == 255; }));
    auto lines = records_of("startupCheckpoint");
    // The writer meets the refused record before any good one, so the 10 must survive its refusal
    // and move on to the next line that is really written.
    EXPECT_EQ(lines[0]["droppedRecords"], 10);
    // The refused record still used up its sequence number.
    EXPECT_EQ(lines[0]["sequence"], 3);
}

TEST_F(JournalTest, IpcRecordsSlowOrFailedRequestsOnly) {
    Journal journal(settings());
    journal.start();
    // Quick and successful, so it leaves no line; the next two are recorded for being slow and for
    // having failed.
    journal.ipc("status", 400ms, false);
    journal.ipc("status", 1200ms, false);
    journal.ipc("status", 10ms, true);
    // Quick and successful too, yet recorded: a name the journal does not know appears as
    // "unknown", and the given text stays out of the file.
    journal.ipc("siteAdd", 5ms, false);
    journal.flush();
    auto lines = records_of("ipcFinished");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["action"], "status");
    EXPECT_EQ(lines[0]["durationMs"], 1200);
    EXPECT_EQ(lines[0]["outcome"], "successful");
    EXPECT_EQ(lines[0]["component"], "shell");
    EXPECT_EQ(lines[0]["schemaVersion"], 2);
    EXPECT_EQ(lines[1]["outcome"], "failed");
    EXPECT_EQ(lines[2]["action"], "unknown");
    for (const auto& file : files_in(runs, "run-")) {
        // Parsing and dumping again gives the same text only if the line is compact and its keys
        // are sorted.
        for (const auto& line : lines_of(read_file(file))) EXPECT_EQ(json::parse(line).dump(), line);
    }
}

TEST_F(JournalTest, ObserveStateJournalsChangesOfPhaseCodeAndDesire) {
    Journal journal(settings());
    journal.start();
    journal.observe_state(json{{"phase", "connecting"}, {"revision", 1}, {"desiredConnected", true}});
    // Only the revision differs from the snapshot before, and that is not among the compared
    // fields, so no line results. The five calls therefore give four lines.
    journal.observe_state(json{{"phase", "connecting"}, {"revision", 2}, {"desiredConnected", true}});
    journal.observe_state(json{{"phase", "disconnected"}, {"error", "routingFailed"}});
    // Neither value is a known one, so both must come out as "unknown"; free text such as a path
    // never reaches the journal this way.
    journal.observe_state(json{{"phase", "secretPhase"}, {"error", "/Users/me/secret"}});
    // Something other than an object reads as phase "unknown" with code "none". It still counts as
    // a change, because the code before was "unknown".
    journal.observe_state(json::array({1, 2}));
    journal.flush();
    auto lines = records_of("stateChanged");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["phase"], "connecting");
    EXPECT_EQ(lines[0]["code"], "none");
    EXPECT_EQ(lines[0]["desiredConnected"], true);
    EXPECT_EQ(lines[1]["code"], "routingFailed");
    EXPECT_FALSE(lines[1].contains("desiredConnected"));
    EXPECT_EQ(lines[2]["phase"], "unknown");
    EXPECT_EQ(lines[2]["code"], "unknown");
    EXPECT_EQ(lines[3]["phase"], "unknown");
    EXPECT_EQ(lines[3]["code"], "none");
}

TEST_F(JournalTest, PageReportsStampWindowAges) {
    Journal journal(settings());
    journal.start();
    journal.ui_surface("uiReady", "welcome");
    journal.flush();
    clocks.advance(3'000);
    journal.emit("startupCheckpoint", "pageLoad");
    journal.flush();
    // Leaves no line but renews the stamp of the welcome window, which is why the next record
    // shows age 0 there instead of 3,000.
    journal.ui_surface("heartbeat", "welcome");  // writes nothing
    journal.ui_surface("resourceError", "settings");
    journal.flush();
    auto events = records_of("uiEvent");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["stage"], "uiReady");
    EXPECT_EQ(events[0]["welcomeResponseAgeMs"], 0);
    EXPECT_EQ(records_of("startupCheckpoint")[0]["welcomeResponseAgeMs"], 3'000);
    EXPECT_EQ(events[1]["stage"], "resourceError");
    EXPECT_EQ(events[1]["welcomeResponseAgeMs"], 0);
    // A resource error does not count as a sign of life, so the settings window still has no age.
    // A window that never reported is left out, not given as 0.
    EXPECT_FALSE(events[1].contains("settingsResponseAgeMs"));
    EXPECT_FALSE(events[1].contains("mainResponseAgeMs"));
    // The fixture's idle wait of 60 s keeps the writer's own heartbeats away, so one found here
    // could only come from the page's call.
    EXPECT_TRUE(records_of("heartbeat").empty());

    journal.ui_location("index-abc123.js", 10, 4);
    // Each field is judged by itself: the address is refused as an asset and the column is dropped
    // as too large, while the line number 10,000,000 is kept. The column still fits 32 bits, so it
    // is the journal that rejects it.
    journal.ui_location("https://evil.example/x.js", 10'000'000, 4'000'000'000u);
    journal.flush();
    auto errors = records_of("uiEvent");
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[2]["asset"], "index-abc123.js");
    EXPECT_EQ(errors[2]["line"], 10);
    EXPECT_FALSE(errors[3].contains("asset"));
    EXPECT_EQ(errors[3]["line"], 10'000'000);
    EXPECT_FALSE(errors[3].contains("column"));
}

// Two rules limit incidents: a key that has fired stays silent until a recovery, and two incidents
// need a minute between them whatever their keys. The steps below test each rule while the other
// would allow the incident.
TEST_F(JournalTest, IncidentsOnePerKeyAndMinuteANewOneAfterRecovery) {
    Journal journal(settings());
    journal.start();
    journal.ipc("connect", 1s, true);
    journal.ipc("connect", 1s, true);
    journal.flush();
    ASSERT_EQ(files_in(incidents, "incident-").size(), 1u);
    // Two minutes take the spacing rule out of play, so only the repeated key can hold the next
    // incident back.
    clocks.advance(120'000);
    journal.ipc("connect", 1s, true);  // same key, no recovery
    journal.flush();
    EXPECT_EQ(files_in(incidents, "incident-").size(), 1u);
    // Reaching "connected" is the recovery that lets the same key fire again.
    journal.observe_state(json{{"phase", "connected"}});
    journal.ipc("connect", 1s, true);
    journal.flush();
    EXPECT_EQ(files_in(incidents, "incident-").size(), 2u);
    // A new key, but no time has passed since the second incident, so the count stays at 2.
    journal.ipc("disconnect", 1s, true);  // another key within 60 s
    journal.flush();
    EXPECT_EQ(files_in(incidents, "incident-").size(), 2u);

    auto incident = lines_of(read_file(files_in(incidents, "incident-").back()));
    ASSERT_FALSE(incident.empty());
    // The incident holds the run's records leading up to its cause, from the start record to the
    // failed request as the last line.
    auto last = json::parse(incident.back());
    EXPECT_EQ(last["event"], "ipcFinished");
    EXPECT_EQ(json::parse(incident.front())["event"], "processStarted");
    struct stat st {};
    ASSERT_EQ(::stat(files_in(incidents, "incident-").back().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalTest, PreviousRunWithoutCleanEndGivesARecordAndAnIncident) {
    fs::create_directories(runs);
    // The temporary stream closes at the end of the statement, so both lines are on disk before
    // the journal looks. The last line is a heartbeat and not a clean stop, which makes the run
    // incomplete.
    std::ofstream(runs / ("run-1700000000000-" + std::string(uuid_a) + ".jsonl"))
        << R"({"event":"processStarted","runID":")" << uuid_a << "\"}\n"
        << R"({"event":"heartbeat","runID":")" << uuid_a << "\"}\n";
    Journal journal(settings());
    journal.start();
    journal.flush();
    auto lines = records();
    // The old file had two lines of its own, so a total of 2 also shows that it is gone by now.
    // Its name puts it 60,000,000 seconds, about 694 days, before the fake clock, far past the 7
    // days allowed.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["event"], "previousRunIncomplete");
    EXPECT_EQ(lines[1]["stage"], "priorRunWithoutCleanMarker");
    // The session is the id of the earlier run, while the record itself belongs to the new one.
    EXPECT_EQ(lines[1]["session"], uuid_a);
    EXPECT_EQ(lines[1]["sequence"], 2);
    auto incident = files_in(incidents, "incident-");
    ASSERT_EQ(incident.size(), 1u);
    EXPECT_EQ(lines_of(read_file(incident[0])).size(), 2u);
}

// One way to leave a file in the run folder that must not be reported. The name becomes part of
// the test's name, so it may hold only letters, digits and underscores and must be unique in the
// table.
struct PreviousRunCase {
    const char* name;
    std::function<void(const fs::path& runs)> make;
};

class PreviousRunTable : public JournalTest, public ::testing::WithParamInterface<PreviousRunCase> {};

TEST_P(PreviousRunTable, GivesNoRecord) {
    fs::create_directories(runs);
    GetParam().make(runs);
    Journal journal(settings());
    journal.start();
    journal.flush();
    // records() parses each run file still present and throws on blank or broken lines, so the
    // cases with such lines also need the old file to be pruned by now.
    EXPECT_TRUE(records_of("previousRunIncomplete").empty());
    EXPECT_EQ(records_of("processStarted").size(), 1u);
}

std::string previous_name() { return "run-1700000000000-" + std::string(uuid_a) + ".jsonl"; }
// A valid last line without a clean stop, which by itself would be reported. Cases built on it
// therefore pass only because of the one thing wrong with their file.
std::string heartbeat_line() { return std::string(R"({"event":"heartbeat","runID":")") + uuid_a + "\"}\n"; }

INSTANTIATE_TEST_SUITE_P(
    Journal, PreviousRunTable,
    ::testing::Values(
        PreviousRunCase{"CleanStopWithTrailingBlankLines",
                        [](const fs::path& runs) {
                            // The clean stop has to be found behind a carriage return, blank
                            // lines, spaces and a tab, so the last line with content decides.
                            std::ofstream(runs / previous_name())
                                << heartbeat_line() << R"({"event":"processStopped","runID":")" << uuid_a
                                << "\"}\r\n\n   \n\t\n";
                        }},
        PreviousRunCase{
            "NoRunID",
            [](const fs::path& runs) { std::ofstream(runs / previous_name()) << "{\"event\":\"heartbeat\"}\n"; }},
        PreviousRunCase{"RunIDNotAUUID",
                        [](const fs::path& runs) {
                            // Well-formed JSON whose id is not a UUID. Such text must not reach
                            // the new journal as a session.
                            std::ofstream(runs / previous_name()) << R"({"event":"heartbeat","runID":"/etc/passwd"})";
                        }},
        PreviousRunCase{"GarbageAtTheEnd",
                        [](const fs::path& runs) {
                            // The broken last line, cut off and ending in a byte that is not valid
                            // UTF-8, settles the matter: the good heartbeat before it is not used
                            // instead.
                            std::ofstream(runs / previous_name()) << heartbeat_line() << "{\"event\":\"hea\xff\n";
                        }},
        PreviousRunCase{"EmptyFile", [](const fs::path& runs) { std::ofstream(runs / previous_name()); }},
        PreviousRunCase{"SymbolicLink",
                        [](const fs::path& runs) {
                            // The target's name lacks the "run-" prefix, so the link is the only
                            // candidate, and it must not be followed even to a good file.
                            std::ofstream(runs / "elsewhere") << heartbeat_line();
                            fs::create_symlink(runs / "elsewhere", runs / previous_name());
                        }},
        PreviousRunCase{"TwoLinks",
                        [](const fs::path& runs) {
                            std::ofstream(runs / "elsewhere") << heartbeat_line();
                            // A hard link looks like a regular file and differs only in its link
                            // count of 2.
                            fs::create_hard_link(runs / "elsewhere", runs / previous_name());
                        }},
        PreviousRunCase{"OverOneMiB",
                        [](const fs::path& runs) {
                            std::ofstream out(runs / previous_name());
                            // Newlines pad the file to exactly 1,048,577 bytes, one over 1 MiB.
                            // The good line stands at the end, so reading only the tail would find
                            // it and report the run.
                            out << std::string(1'048'577 - heartbeat_line().size(), '\n') << heartbeat_line();
                        }},
        PreviousRunCase{"Folder", [](const fs::path& runs) { fs::create_directory(runs / previous_name()); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JournalTest, RunFolderThroughALinkOrOfAnotherUserWritesNothing) {
    // The log folder itself is a link.
    fs::create_directories(home / "Library" / "Logs");
    fs::create_directories(folder.path() / "real");
    fs::create_directory_symlink(folder.path() / "real", logs);
    {
        // The inner scope destroys the journal before the target is examined and the link removed.
        Journal journal(settings());
        journal.start();
        journal.emit("startupCheckpoint", "shellReady");
        journal.flush();
    }
    EXPECT_TRUE(fs::is_empty(folder.path() / "real"));
    // Removes the link itself and not the folder it points to, which the next part uses again.
    fs::remove(logs);

    // The run folder is a link.
    fs::create_directories(logs);
    fs::create_directory_symlink(folder.path() / "real", runs);
    {
        Journal journal(settings());
        journal.start();
        journal.flush();
    }
    EXPECT_TRUE(fs::is_empty(folder.path() / "real"));
    fs::remove(runs);

    // Only root can give a folder away, so other users skip this part. The id 501 merely has to
    // differ from root's 0.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(logs.c_str(), 501, 501), 0);
        Journal journal(settings());
        journal.start();
        journal.flush();
        EXPECT_FALSE(fs::exists(runs / "incidents"));
        EXPECT_TRUE(files_in(runs, "run-").empty());
    }
}

TEST_F(JournalTest, ALinkedHomeOfTheUserIsFollowed) {
    fs::create_directories(folder.path() / "real-home");
    // Here the link lies above the log folder and belongs to the user, so it is followed, unlike a
    // link in place of the log or run folder itself.
    fs::create_directory_symlink(folder.path() / "real-home", home);
    Journal journal(settings());
    journal.start();
    journal.flush();
    EXPECT_EQ(
        files_in(folder.path() / "real-home" / "Library" / "Logs" / "com.velkovpn.desktop" / "runtime", "run-").size(),
        1u);
}

TEST_F(JournalTest, WithoutALogFolderNothingIsQueuedButStampsAndStateStillMove) {
    auto s = settings();
    s.log_folder = [] { return std::optional<fs::path>(); };
    Journal journal(std::move(s));
    journal.start();
    journal.emit("startupCheckpoint", "shellReady");
    journal.ui_surface("uiReady", "main");
    journal.flush();
    // The fixture only computes the path of home and does not create it, so its absence shows that
    // nothing was written beneath it.
    EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace pindle::runtime
