// Captures per second with the journal's full synchronous writes, and the
// cost of one upload pass of a full batch against the loopback HTTPS service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <sqlite3.h>

#include "AnalyticsKX/EventQueue.h"
#include "AnalyticsKX/Transport.h"
#include "api/runtime/testing/TestServer.h"

using namespace AnalyticsKX;

namespace {

struct Folder {
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "analytics-kx-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

AnalyticsConfiguration benchConfiguration(const std::filesystem::path& folder, std::string endpoint) {
    AnalyticsConfiguration configuration;
    configuration.endpoint = std::move(endpoint);
    configuration.producerKey = "velko_desktop_bench_key_0001";
    configuration.environment = AnalyticsEnvironment::qa;
    configuration.release = {"1.2.3", "123", AnalyticsReleaseChannel::stable};
    configuration.expiresAt = currentTime() + std::chrono::hours(24 * 365);
    configuration.enabled = true;
    configuration.directory = folder / "analytics-kx";
    return configuration;
}

// What the client's worker does for one capture: the journal's own capture
// step, the same call the worker makes.
void captureOnce(EventQueue& queue, const AnalyticsEvent& event) {
    auto outcome = queue.capture(event, platform::UUID::random(), currentTime(), true, std::nullopt);
    if (outcome.step != CaptureStep::recorded) throw std::runtime_error("the capture failed");
    benchmark::DoNotOptimize(outcome.queued);
}

// Fills the journal with `count` events, as captures would.
void fill(EventQueue& queue, std::int64_t count) {
    AnalyticsEvent event = AnalyticsEvent::ScreenViewed{AnalyticsScreenId::settings};
    Date now = currentTime();
    queue.database().transaction([&] {
        for (std::int64_t i = 0; i < count; ++i) queue.record(event, platform::UUID::random(), now, true, std::nullopt);
    });
}

// The baseline: a bare prepared INSERT of the same row, in its own
// transaction, into a table of the same shape and length with the journal's
// settings and durability.
class BareTable {
public:
    BareTable(const std::filesystem::path& folder, std::int64_t count) {
        sqlite3_open((folder / "bare.sqlite").c_str(), &db_);
        for (const char* sql : {"PRAGMA auto_vacuum=FULL", "PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL",
                                "PRAGMA max_page_count=2048", "PRAGMA secure_delete=ON",
                                "CREATE TABLE events(id TEXT PRIMARY KEY, captured REAL NOT NULL, priority INTEGER NOT "
                                "NULL, payload BLOB NOT NULL, bytes INTEGER NOT NULL)",
                                "CREATE INDEX event_order ON events(captured,id)"})
            sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        CapturedEvent record;
        record.eventId = platform::UUID::random().toLowerString();
        record.schemaVersion = 1;
        record.subjectId = platform::UUID::random().toString();
        record.sessionId = platform::UUID::random().toString();
        record.occurredAt = "2025-03-01T12:00:00.000Z";
        record.appVersion = "1.2.3";
        record.appBuild = "123";
        record.sdkVersion = AnalyticsSdkVersion::v010;
        record.eventName = AnalyticsEventName::screenViewed;
        payload_ = record.toJsonText();
        sqlite3_prepare_v2(db_, "INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,?,?,?)", -1,
                           &insert_, nullptr);
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::int64_t i = 0; i < count; ++i) add();
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    ~BareTable() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }

    void insertOnce() {
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        add();
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    // Pages this connection has written to the file.
    long long pagesWritten() const {
        int current = 0, highest = 0;
        sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
        return current;
    }
    void removeNewest() {
        sqlite3_exec(db_, "DELETE FROM events WHERE rowid=(SELECT max(rowid) FROM events)", nullptr, nullptr, nullptr);
    }

private:
    void add() {
        const std::string id = platform::UUID::random().toLowerString();
        sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert_, 2, secondsSince1970(currentTime()));
        sqlite3_bind_int(insert_, 3, 0);
        sqlite3_bind_blob(insert_, 4, payload_.data(), static_cast<int>(payload_.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 5, static_cast<sqlite3_int64>(payload_.size()));
        sqlite3_step(insert_);
        sqlite3_reset(insert_);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    std::string payload_;
};

// One capture beside one bare INSERT, taken in turns in the same loop so that
// the machine's load and the disk's state weigh on both alike; the "ratio"
// counter is capture over insert, and "capture_pages" and "insert_pages" the
// pages each writes to its file (the disk's share of the cost, which the
// machine's load does not move). The journal holds state.range(0) events: at
// the cap of 4,500 every capture displaces the oldest, so the length stays;
// below it the journal sheds its newest 20 events after every 20 captures,
// outside the timing, as an upload's receipts would (a change past its own
// inserts, after which the journal reads its totals from the table once),
// and the bare table drops its new row after every insert.
void BM_CaptureVersusInsert(benchmark::State& state) {
    Folder folder;
    EventQueue queue(benchConfiguration(folder.path, "https://127.0.0.1:9"));
    fill(queue, state.range(0));
    BareTable bare(folder.path, state.range(0));
    AnalyticsEvent event = AnalyticsEvent::ScreenViewed{AnalyticsScreenId::settings};
    using Clock = std::chrono::steady_clock;
    Clock::duration capturing{}, inserting{};
    long long capturePages = 0, insertPages = 0;
    long long captured = 0;
    for (auto _ : state) {
        const long long queuePages = queue.database().pagesWritten();
        const long long barePages = bare.pagesWritten();
        auto start = Clock::now();
        captureOnce(queue, event);
        auto middle = Clock::now();
        bare.insertOnce();
        auto end = Clock::now();
        capturing += middle - start;
        inserting += end - middle;
        capturePages += queue.database().pagesWritten() - queuePages;
        insertPages += bare.pagesWritten() - barePages;
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (state.range(0) < 4500 && ++captured % 20 == 0) {
            queue.database().execute(
                "DELETE FROM events WHERE rowid IN (SELECT rowid FROM events ORDER BY rowid DESC LIMIT 20)");
        }
        bare.removeNewest();
    }
    const double iterations = static_cast<double>(state.iterations());
    auto micros = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / iterations;
    };
    state.counters["capture_us"] = micros(capturing);
    state.counters["insert_us"] = micros(inserting);
    state.counters["ratio"] = micros(capturing) / micros(inserting);
    state.counters["capture_pages"] = static_cast<double>(capturePages) / iterations;
    state.counters["insert_pages"] = static_cast<double>(insertPages) / iterations;
    state.counters["queued"] = static_cast<double>(queue.diagnostics().queued);
}
BENCHMARK(BM_CaptureVersusInsert)->Arg(0)->Arg(1000)->Arg(4500)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The body of a batch of 50 stored events as it goes out, beside its
// baseline: joining the stored texts.
void BM_BatchText(benchmark::State& state) {
    Folder folder;
    EventQueue queue(benchConfiguration(folder.path, "https://127.0.0.1:9"));
    fill(queue, 50);
    auto upload = queue.nextUpload(currentTime());
    for (auto _ : state)
        benchmark::DoNotOptimize(GeneratedTransport::batchText(*upload, "velko_desktop_bench_key_0001"));
}
BENCHMARK(BM_BatchText)->Unit(benchmark::kMicrosecond);

void BM_BatchTextBaselineJoin(benchmark::State& state) {
    Folder folder;
    EventQueue queue(benchConfiguration(folder.path, "https://127.0.0.1:9"));
    fill(queue, 50);
    auto upload = queue.nextUpload(currentTime());
    for (auto _ : state) {
        std::string joined;
        for (const auto& text : upload->events) joined += text;
        benchmark::DoNotOptimize(joined);
    }
}
BENCHMARK(BM_BatchTextBaselineJoin)->Unit(benchmark::kMicrosecond);

// Baseline: one write transaction with the same settings that changes only
// the identity entry (one unchanged is not written again, and commits nothing).
void BM_EmptyTransaction(benchmark::State& state) {
    Folder folder;
    EventQueue queue(benchConfiguration(folder.path, "https://127.0.0.1:9"));
    for (auto _ : state) {
        queue.identity().lastActivity = currentTime();
        queue.database().transaction([&] { queue.writeIdentity(); });
    }
}
BENCHMARK(BM_EmptyTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UploadPassOfAFullBatch(benchmark::State& state) {
    api::testing::TestServer server;
    Folder folder;
    auto configuration = benchConfiguration(folder.path, server.baseURL());
    EventQueue queue(configuration);
    GeneratedTransport transport(configuration, server.caCertificatePem());
    std::string receipts;
    server.respondWith([&](const api::testing::RecordedRequest& request) {
        auto body = Tolvane::Json::parse(request.body);
        Tolvane::Json answer{{"receipts", Tolvane::Json::array()}, {"received_at", "2025-03-01T12:00:00Z"}};
        for (const auto& event : body["events"]) {
            answer["receipts"].push_back(
                {{"event_id", event["event_id"]}, {"status", "accepted"}, {"code", "ok"}, {"retryable", false}});
        }
        return api::testing::CannedResponse{.body = answer.dump()};
    });
    AnalyticsEvent event =
        AnalyticsEvent::ControlActivated{AnalyticsActionId::vpnSupport, AnalyticsPlacement::settings};
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 50; ++i) captureOnce(queue, event);
        state.ResumeTiming();
        Date now = currentTime();
        auto upload = queue.nextUpload(now);
        auto answered = transport.send(*upload);
        benchmark::DoNotOptimize(queue.acknowledge(answered, *upload, now));
    }
}
BENCHMARK(BM_UploadPassOfAFullBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
