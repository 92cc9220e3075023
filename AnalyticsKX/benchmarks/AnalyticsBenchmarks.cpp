// Captures per second with the journal's full synchronous writes, and the
// cost of one upload pass of a full batch against the loopback HTTPS service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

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

// What the client's worker does for one capture: the purge, then the
// recording inside its own transaction.
void captureOnce(EventQueue& queue, const AnalyticsEvent& event) {
    Date now = currentTime();
    queue.purge(now);
    queue.database().transaction([&] { queue.record(event, platform::UUID::random(), now, true, std::nullopt); });
}

// Fills the journal with `count` events, as captures would.
void fill(EventQueue& queue, std::int64_t count) {
    AnalyticsEvent event = AnalyticsEvent::ScreenViewed{AnalyticsScreenId::settings};
    Date now = currentTime();
    queue.database().transaction([&] {
        for (std::int64_t i = 0; i < count; ++i) queue.record(event, platform::UUID::random(), now, true, std::nullopt);
    });
}

// One capture with the journal holding state.range(0) events. At the cap of
// 4,500 every capture displaces the oldest, so the length stays; below it the
// new event is removed again outside the timing.
void BM_Capture(benchmark::State& state) {
    Folder folder;
    EventQueue queue(benchConfiguration(folder.path, "https://127.0.0.1:9"));
    fill(queue, state.range(0));
    AnalyticsEvent event = AnalyticsEvent::ScreenViewed{AnalyticsScreenId::settings};
    for (auto _ : state) {
        captureOnce(queue, event);
        if (state.range(0) < 4500) {
            state.PauseTiming();
            queue.database().execute("DELETE FROM events WHERE rowid=(SELECT max(rowid) FROM events)");
            state.ResumeTiming();
        }
    }
    state.counters["queued"] = static_cast<double>(queue.diagnostics().queued);
}
BENCHMARK(BM_Capture)->Arg(0)->Arg(1000)->Arg(4500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: a bare prepared INSERT of the same row, in its own transaction,
// into a table of the same shape and length with the journal's settings.
void BM_BareInsert(benchmark::State& state) {
    Folder folder;
    sqlite3* db = nullptr;
    sqlite3_open((folder.path / "bare.sqlite").c_str(), &db);
    for (const char* sql : {"PRAGMA auto_vacuum=FULL", "PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL",
                            "PRAGMA max_page_count=2048", "PRAGMA secure_delete=ON",
                            "CREATE TABLE events(id TEXT PRIMARY KEY, captured REAL NOT NULL, priority INTEGER NOT "
                            "NULL, payload BLOB NOT NULL, bytes INTEGER NOT NULL)",
                            "CREATE INDEX event_order ON events(captured,id)"})
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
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
    const std::string payload = record.toJsonText();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,?,?,?)", -1, &insert,
                       nullptr);
    auto add = [&](const std::string& id) {
        sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 2, secondsSince1970(currentTime()));
        sqlite3_bind_int(insert, 3, 0);
        sqlite3_bind_blob(insert, 4, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 5, static_cast<sqlite3_int64>(payload.size()));
        sqlite3_step(insert);
        sqlite3_reset(insert);
    };
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (std::int64_t i = 0; i < state.range(0); ++i) add(platform::UUID::random().toLowerString());
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        add(platform::UUID::random().toLowerString());
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        sqlite3_exec(db, "DELETE FROM events WHERE rowid=(SELECT max(rowid) FROM events)", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(BM_BareInsert)->Arg(0)->Arg(1000)->Arg(4500)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

// Baseline: one empty write transaction with the same settings.
void BM_EmptyTransaction(benchmark::State& state) {
    Folder folder;
    EventQueue queue(benchConfiguration(folder.path, "https://127.0.0.1:9"));
    for (auto _ : state) {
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
