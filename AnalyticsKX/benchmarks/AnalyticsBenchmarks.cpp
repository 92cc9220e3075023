// Captures per second with the journal's full synchronous writes, and the
// cost of one upload pass of a full batch against the loopback HTTPS service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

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
    queue.database().transaction([&] { queue.record(event, UUID::random(), now, true, std::nullopt); });
}

void BM_Capture(benchmark::State& state) {
    Folder folder;
    EventQueue queue(benchConfiguration(folder.path, "https://127.0.0.1:9"));
    AnalyticsEvent event =
        AnalyticsEvent::ControlActivated{AnalyticsActionId::vpnSupport, AnalyticsPlacement::settings};
    for (auto _ : state) {
        captureOnce(queue, event);
        if (queue.diagnostics().queued >= 4000) {
            state.PauseTiming();
            queue.reset(true);
            state.ResumeTiming();
        }
    }
    state.counters["captures"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
