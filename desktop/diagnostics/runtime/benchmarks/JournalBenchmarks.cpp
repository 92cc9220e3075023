// The recorder's cost of emit (it must never wait for the disk, also with
// eight threads at once), with the writer running and with it held still so
// that every record meets a full queue, beside the bare cost of building the
// same record without queueing it.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>

#include "desktop/diagnostics/runtime/Journal.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path benchmark_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "pindle-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

pindle::runtime::Journal& journal(const char* name) {
    auto settings = pindle::runtime::JournalSettings::defaults();
    auto folder = benchmark_folder() / name;
    settings.log_folder = [folder]() -> std::optional<fs::path> { return folder; };
    auto* made = new pindle::runtime::Journal(std::move(settings));
    made->start();
    return *made;
}

pindle::runtime::Journal& running() {
    static auto& instance = journal("running");
    return instance;
}

pindle::runtime::Journal& paused() {
    static auto& instance = [&]() -> pindle::runtime::Journal& {
        auto& made = journal("paused");
        made.pause();
        return made;
    }();
    return instance;
}

void BM_BuildRecordOnly(benchmark::State& state) {
    for (auto _ : state) {
        json record = json::object();
        record["schemaVersion"] = 2;
        record["timestampMs"] = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        record["event"] = "startupCheckpoint";
        record["stage"] = "pageLoad";
        record["value"] = nullptr;
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_BuildRecordOnly)->Threads(1)->Threads(8)->UseRealTime();

void BM_EmitWriterRunning(benchmark::State& state) {
    auto& journal = running();
    for (auto _ : state) journal.emit("startupCheckpoint", "pageLoad");
}
BENCHMARK(BM_EmitWriterRunning)->Threads(1)->Threads(8)->UseRealTime();

void BM_EmitWriterPaused(benchmark::State& state) {
    auto& journal = paused();
    for (auto _ : state) journal.emit("startupCheckpoint", "pageLoad");
}
BENCHMARK(BM_EmitWriterPaused)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
