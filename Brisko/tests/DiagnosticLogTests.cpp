/*
 * Drives a DiagnosticLog through its calls and reads back what reached the folder, the snapshot or
 * the exported pages. Records are written from a queue, so the tests call flush() before they look
 * at the files. Holding that queue with stall() makes overflow and a stuck flush repeatable, and
 * options shorten the waits or replace the clock. The last test feeds hostile text to the log's
 * inputs and searches its outputs for traces of it.
 */
#include "Brisko/DiagnosticLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Brisko/DiagnosticStderr.h"
#include "Brisko/tests/DiagnosticTestSupport.h"

namespace Brisko {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Names come back in the order of the lines, so a comparison checks order as well as content. Each
// line must hold record.event.
std::vector<std::string> events(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) names.push_back(line["record"]["event"]);
    return names;
}

class DiagnosticLogTest : public ::testing::Test {
protected:
    // Must stay above logs, whose initializer asks it for the path.
    TempFolder folder;
    fs::path logs = folder.path() / "logs";

    // Holds the log's queue until the returned promise is fulfilled.
    static std::shared_ptr<std::promise<void>> stall(DiagnosticLog& log) {
        // Two promises: one tells the caller that the queue has really begun the task, the other
        // holds it there. They are shared because a promise cannot be copied and both sides need
        // it. The task keeps its own reference to release, so dropping the returned pointer does
        // not free the queue; the caller must call set_value().
        auto release = std::make_shared<std::promise<void>>();
        auto entered = std::make_shared<std::promise<void>>();
        auto waiting = entered->get_future();
        log.dispatch([release, entered] {
            entered->set_value();
            release->get_future().wait();
        });
        // Without this wait, records made by the caller could still get ahead of the blocking
        // task.
        waiting.wait();
        return release;
    }
};

TEST_F(DiagnosticLogTest, WritesOnlyAfterTheFirstStart) {
    DiagnosticLog log;
    log.record(DiagnosticEvent::stateChanged);  // before start: neither written nor counted
    log.start(logs.string(), "client");
    // The second start must change nothing: the component stays "client" and the other folder
    // never appears.
    log.start((folder.path() / "other").string(), "helper");
    log.record(DiagnosticEvent::operationStarted, {.action = "connect"});
    log.flush();

    auto lines = testing::logLines(logs);
    EXPECT_EQ(events(lines), (std::vector<std::string>{"processStarted", "operationStarted"}));
    for (const auto& line : lines) EXPECT_EQ(line["component"], "client");
    EXPECT_FALSE(fs::exists(folder.path() / "other"));
}

TEST_F(DiagnosticLogTest, AStoppedLogWritesWhatCameBeforeAndStartsAnewInAnotherFolder) {
    DiagnosticLog log;
    const fs::path second = folder.path() / "second";
    log.start(logs.string(), "client");
    log.record(DiagnosticEvent::operationStarted, {.action = "connect"});
    log.stop();
    log.record(DiagnosticEvent::stateChanged);  // stopped: written nowhere
    log.start(second.string(), "helper");
    log.record(DiagnosticEvent::operationStarted, {.action = "disconnect"});
    log.flush();

    // The exact list shows both that stop() kept the record made before it and that the one made
    // while stopped did not turn up later.
    EXPECT_EQ(events(testing::logLines(logs)), (std::vector<std::string>{"processStarted", "operationStarted"}));
    auto lines = testing::logLines(second);
    EXPECT_EQ(events(lines), (std::vector<std::string>{"processStarted", "operationStarted"}));
    for (const auto& line : lines) EXPECT_EQ(line["component"], "helper");
    EXPECT_EQ(lines.back()["record"]["action"], "disconnect");
}

TEST_F(DiagnosticLogTest, CountsRecordsDroppedWhileTheQueueIsFull) {
    DiagnosticLog log;
    log.start(logs.string(), "helper");
    // Gets processStarted written first, so it takes none of the places counted below.
    log.flush();
    auto release = stall(log);
    // 300 records against 256 places: values 0 to 255 wait, and the last 44 are lost.
    for (int i = 0; i < DiagnosticLog::pendingRecords + 44; ++i)
        log.record(DiagnosticEvent::networkCheck, {.value = i});
    release->set_value();
    log.flush();
    // Made once the queue is empty again; it must not bring a second loss report with it.
    log.record(DiagnosticEvent::stateChanged);
    log.flush();

    auto lines = testing::logLines(logs);
    // The loss is reported before the first record written after it.
    ASSERT_EQ(lines.size(), 1u + 1u + 256u + 1u);
    EXPECT_EQ(lines[1]["record"]["event"], "logsDropped");
    EXPECT_EQ(lines[1]["record"]["value"], 44);
    EXPECT_FALSE(lines[1]["record"].contains("traceID"));
    EXPECT_EQ(lines[2]["record"]["value"], 0);
    EXPECT_EQ(lines[257]["record"]["value"], 255);  // the last one that fit
    EXPECT_EQ(lines[258]["record"]["event"], "stateChanged");
}

TEST_F(DiagnosticLogTest, FlushGivesUpOnAStalledQueue) {
    DiagnosticLog log({.flushWait = std::chrono::milliseconds(50)});
    log.start(logs.string(), "helper");
    auto release = stall(log);
    // A flush without a limit would hang the test here, since the queue is released only on the
    // next line.
    log.flush();  // returns although the queue is still held
    release->set_value();
}

TEST_F(DiagnosticLogTest, RecordsCarryTheCallersContextButQueueRecordsDoNot) {
    // Short enough that the queue's own heartbeat turns up during the test.
    DiagnosticLog log({.maintenanceInterval = std::chrono::milliseconds(20)});
    const std::string id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    log.start(logs.string(), "client");
    // The ID is bound for this one call only; the heartbeat arises outside it.
    DiagnosticContext::withOperationID(std::string_view(id), [&] { log.record(DiagnosticEvent::operationStarted); });
    // Wait for the first tick's heartbeat however slow the machine is.
    auto hasHeartbeat = [&] {
        for (const auto& line : testing::logLines(logs))
            if (line["record"]["event"] == "heartbeat") return true;
        return false;
    };
    log.flush();
    // Gives up after 1,000 rounds of 20 ms, at least 20 seconds.
    for (int tries = 0; tries < 1'000 && !hasHeartbeat(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log.flush();
    }

    bool sawHeartbeat = false;
    for (const auto& line : testing::logLines(logs)) {
        const auto& record = line["record"];
        if (record["event"] == "operationStarted") {
            EXPECT_EQ(record["traceID"], id);
            EXPECT_EQ(record["operationID"], id);
        } else {
            // processStarted lands in this branch too, so it must be as free of identifiers as the
            // heartbeat.
            sawHeartbeat |= record["event"] == "heartbeat";
            EXPECT_FALSE(record.contains("traceID"));
            EXPECT_FALSE(record.contains("operationID"));
        }
    }
    EXPECT_TRUE(sawHeartbeat);
}

TEST_F(DiagnosticLogTest, AccountsForEveryRecordFromManyThreads) {
    DiagnosticLog log;
    log.start(logs.string(), "helper");
    // 4,000 records can outrun the queue, and how many are lost depends on timing. So only the sum
    // of written and dropped is fixed.
    constexpr int threads = 8, perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&log] {
            for (int i = 0; i < perThread; ++i) log.record(DiagnosticEvent::apiResponse, {.value = 200});
        });
    for (auto& worker : workers) worker.join();
    log.flush();
    log.record(DiagnosticEvent::stateChanged);  // carries any trailing loss count
    log.flush();

    std::int64_t written = 0, dropped = 0, lastSequence = 0;
    for (const auto& line : testing::logLines(logs)) {
        // Numbers must rise strictly from line to line, whichever thread made the record.
        EXPECT_GT(line["sequence"].get<std::int64_t>(), lastSequence);
        lastSequence = line["sequence"];
        if (line["record"]["event"] == "apiResponse") ++written;
        if (line["record"]["event"] == "logsDropped") dropped += line["record"]["value"].get<std::int64_t>();
    }
    EXPECT_EQ(written + dropped, threads * perThread);
}

TEST_F(DiagnosticLogTest, SnapshotWithoutAStoreIsUnavailable) {
    DiagnosticLog log;
    EXPECT_EQ(log.snapshot(), (DiagnosticSnapshot{false, false, ""}));
    // Even with nothing to export, a first request gets a token; there is just no further page.
    auto page = log.page(std::nullopt, 0);
    EXPECT_EQ(page.snapshot, (DiagnosticSnapshot{false, false, ""}));
    EXPECT_TRUE(page.token);
    EXPECT_FALSE(page.nextOffset);
}

TEST_F(DiagnosticLogTest, PagesThroughAnExport) {
    DiagnosticLog log;
    log.start(logs.string(), "helper");
    // Enough lines to overflow one page of 24,000 bytes.
    for (int i = 0; i < 200; ++i) log.record(DiagnosticEvent::routingStarted, {.durationMs = i, .value = i});
    log.flush();

    auto first = log.page(std::nullopt, 0);
    ASSERT_TRUE(first.token);
    ASSERT_TRUE(first.nextOffset);
    EXPECT_LE(first.snapshot.jsonl.size(), 24'000u);
    EXPECT_TRUE(first.snapshot.available);

    std::string joined = first.snapshot.jsonl;
    std::optional<std::int64_t> next = first.nextOffset;
    int pages = 1;
    // Each page gives the offset of the next, and the joined pieces must make whole lines again,
    // so nothing may be lost or repeated at a page border.
    while (next) {
        auto page = log.page(*first.token, *next);
        ASSERT_EQ(page.token, first.token);
        EXPECT_LE(page.snapshot.jsonl.size(), 24'000u);
        joined += page.snapshot.jsonl;
        next = page.nextOffset;
        ++pages;
    }
    EXPECT_GE(pages, 2);
    auto lines = testing::jsonlLines(joined);
    EXPECT_EQ(lines.size(), 201u);  // processStarted and every record
    EXPECT_EQ(lines.back()["value"], 199);

    // An offset equal to the size is still valid and gives an empty page. An offset far past the
    // end, a negative one, one without a token and an unknown token all give the default page.
    EXPECT_EQ(log.page(*first.token, static_cast<std::int64_t>(joined.size())).snapshot.jsonl, "");
    EXPECT_EQ(log.page(*first.token, 2'097'153), DiagnosticPage{});
    EXPECT_EQ(log.page(*first.token, -1), DiagnosticPage{});
    EXPECT_EQ(log.page(std::nullopt, 5), DiagnosticPage{});
    EXPECT_EQ(log.page(std::string_view("not-a-token"), 0), DiagnosticPage{});
    // Asking without a token makes a new export, and only the newest is kept, so the earlier token
    // stops working.
    auto newer = log.page(std::nullopt, 0);
    EXPECT_NE(newer.token, first.token);
    EXPECT_EQ(log.page(*first.token, 0), DiagnosticPage{});  // replaced
    EXPECT_EQ(log.page(*newer.token, 0).token, newer.token);
}

TEST_F(DiagnosticLogTest, ExportsExpire) {
    // The export's age is read from a clock the test moves, so a slow
    // snapshot under load cannot age it.
    auto clock = std::make_shared<std::atomic<std::int64_t>>(1'000);
    // The export is made at 1,000. At 20,999 it is 19,999 ms old and still served; at 21,000 it
    // has reached its lifetime of 20,000 ms and is gone.
    DiagnosticLog log(
        {.exportLifetime = std::chrono::milliseconds(20'000), .monotonicClockMs = [clock] { return clock->load(); }});
    log.start(logs.string(), "helper");
    auto first = log.page(std::nullopt, 0);
    ASSERT_TRUE(first.token);
    clock->store(1'000 + 19'999);
    EXPECT_EQ(log.page(*first.token, 0), first);
    clock->store(1'000 + 20'000);
    EXPECT_EQ(log.page(*first.token, 0), DiagnosticPage{});
    // Reading pages did not extend its life, and a new export starts afresh.
    auto second = log.page(std::nullopt, 0);
    ASSERT_TRUE(second.token);
    EXPECT_NE(*second.token, *first.token);
    EXPECT_EQ(log.page(*second.token, 0), second);
}

// Secrets and arbitrary text handed to every entry point of the log must
// never reach its files, its snapshot or its export.
TEST_F(DiagnosticLogTest, NoCallerTextReachesTheFiles) {
    const std::string secret = "hunter2-SECRET-7f3a";
    // Variants that might slip past a loose check: an allowed word followed by a newline, text
    // that closes the JSON line and opens another, the start of a UUID, and an allowed word before
    // a NUL. The length 8 keeps that NUL in the string; without it the literal would end at
    // "connect".
    const std::vector<std::string> texts = {secret,
                                            "Bearer " + secret,
                                            "{\"" + secret + "\":1}",
                                            "connect\n" + secret,
                                            secret + "\"}\n{\"x\":\"",
                                            "6F9619FF-8B86-D011-B42D-" + secret,
                                            std::string("connect\0", 8) + secret};
    DiagnosticLog log;
    log.start(logs.string(), secret);
    for (const auto& text : texts) {
        // Filled by position: the text goes into all five text fields, the two numbers stay unset.
        DiagnosticFields fields{text, text, text, text, text, std::nullopt, std::nullopt};
        log.record(DiagnosticEvent::apiResponseFailure, fields);
        DiagnosticContext::withOperationID(std::string_view(text),
                                           [&] { log.record(DiagnosticEvent::stateChanged, fields); });
        // A fresh one for each text, so an unfinished line cannot run into the next. The input
        // holds one complete line and one without its newline.
        DiagnosticStderr classifier;
        classifier.consume(text + "\n" + text, [&](std::string_view code) {
            log.record(DiagnosticEvent::routingDiagnostic, {.code = code, .value = 42});
        });
    }
    log.flush();

    std::string everything;
    for (const auto& file : testing::logFiles(logs)) everything += testing::readText(file);
    everything += log.snapshot().jsonl + log.page(std::nullopt, 0).snapshot.jsonl;
    // An empty result would pass the searches below without proving anything.
    ASSERT_FALSE(everything.empty());
    // Searches for pieces of the secret, so a shortened or split copy is found too.
    EXPECT_EQ(everything.find("hunter2"), std::string::npos);
    EXPECT_EQ(everything.find("SECRET"), std::string::npos);
    EXPECT_EQ(everything.find("Bearer"), std::string::npos);
    for (const auto& line : testing::logLines(logs)) EXPECT_EQ(line["component"], "unknown");
}

}  // namespace
}  // namespace Brisko
