// A status request through the C entry (copy, main-thread task, snapshot,
// encoding) beside a bare post onto the same main queue; and publishing a
// snapshot with 64 routed apps and the largest site lists beside encoding
// that snapshot alone.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Morvik/AppCoordinator.h"
#include "Morvik/Morvik.h"
#include "platform/MainQueue.h"
#include "platform/tests/TempFolder.h"

namespace {

platform::testing::TempFolder& home() {
    static platform::testing::TempFolder folder;
    static const bool set = [] {
        ::setenv("HOME", folder.path().c_str(), 1);
        ::setenv("VELKO_ANALYTICS_IGNORE", "1", 1);
        return true;
    }();
    (void)set;
    return folder;
}

void pump(const bool& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

void receive(const char*, void* context) { *static_cast<bool*>(context) = true; }

void StatusThroughTheEntry(benchmark::State& state) {
    home();
    const std::string request = R"({"operation":"status"})";
    for (auto _ : state) {
        bool done = false;
        morvik_request(reinterpret_cast<const std::uint8_t*>(request.data()),
                       static_cast<std::intptr_t>(request.size()), &receive, &done);
        pump(done);
    }
}
BENCHMARK(StatusThroughTheEntry);

void BareMainQueuePost(benchmark::State& state) {
    auto queue = platform::MainQueue::main();
    for (auto _ : state) {
        bool done = false;
        queue.execute([&done] { done = true; });
        pump(done);
    }
}
BENCHMARK(BareMainQueuePost);

Morvik::AppCoordinator& loaded() {
    home();
    auto& coordinator = Morvik::AppCoordinator::shared();
    static const bool filled = [&coordinator] {
        for (int i = 0; i < 64; ++i) {
            coordinator.preferences.apps.push_back("/Applications/Routed App " + std::to_string(i) + ".app");
        }
        for (int i = 0; i < 256; ++i) coordinator.preferences.sites.push_back("site" + std::to_string(i) + ".example");
        for (int i = 0; i < 256; ++i)
            coordinator.preferences.hosts.push_back("www.site" + std::to_string(i) + ".example");
        return true;
    }();
    (void)filled;
    return coordinator;
}

void PublishSnapshot(benchmark::State& state) {
    auto& coordinator = loaded();
    for (auto _ : state) {
        // A counter changes each time, so every publish makes a new revision.
        ++coordinator.state.receivedBytes;
        benchmark::DoNotOptimize(coordinator.publishSnapshot());
    }
}
BENCHMARK(PublishSnapshot);

void EncodeSnapshotAlone(benchmark::State& state) {
    auto& coordinator = loaded();
    const auto snapshot = coordinator.publishSnapshot();
    for (auto _ : state) benchmark::DoNotOptimize(snapshot.encode());
}
BENCHMARK(EncodeSnapshotAlone);

}  // namespace
