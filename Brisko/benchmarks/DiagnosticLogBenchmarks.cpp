// The caller's cost of recording (it must never wait for the disk, also with
// eight threads recording at once) beside the bare cost of making a record,
// and the lines per second that the store writes.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/DiagnosticStore.h"

namespace {

// Creates the folder on the first call and returns the same one afterwards. The static initialiser
// runs once even when several benchmark threads arrive together.
std::filesystem::path benchmarkFolder() {
    static const std::filesystem::path folder = [] {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and holds the real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "brisko-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// All threads of the recording benchmark share this one log. It is started once, on first use, and
// is not deleted, so its destructor does not run at process exit.
Brisko::DiagnosticLog& benchmarkLog() {
    static Brisko::DiagnosticLog* log = [] {
        auto* made = new Brisko::DiagnosticLog();
        made->start((benchmarkFolder() / "log").string(), "helper");
        return made;
    }();
    return *log;
}

const Brisko::DiagnosticFields typical{.action = "connect", .phase = "connecting", .code = "timeout", .value = 3};

void BM_RecordConstruction(benchmark::State& state) {
    for (auto _ : state) {
        Brisko::DiagnosticRecord record(Brisko::DiagnosticEvent::stateChanged, typical, Brisko::DiagnosticClock::now(),
                                        true);
        benchmark::DoNotOptimize(record);
    }
}
BENCHMARK(BM_RecordConstruction)->Threads(1)->Threads(8);

void BM_Record(benchmark::State& state) {
    auto& log = benchmarkLog();
    for (auto _ : state) log.record(Brisko::DiagnosticEvent::stateChanged, typical);
    // One thread flushes for all, after its timed loop has ended, so the flush is not counted in
    // the cost of recording.
    if (state.thread_index() == 0) log.flush();
}
// Wall-clock time is reported here, so time a caller spends blocked counts too; CPU time would
// hide it.
BENCHMARK(BM_Record)->Threads(1)->Threads(8)->UseRealTime();

void BM_StoreAppend(benchmark::State& state) {
    auto folder = benchmarkFolder() / ("store-" + std::to_string(state.range(0)));
    // The library may call this function several times with growing iteration counts; each call
    // starts from an empty folder, so earlier lines do not affect it.
    std::filesystem::remove_all(folder);
    Brisko::DiagnosticStore store(folder.string(), "helper");
    for (auto _ : state) {
        auto now = Brisko::DiagnosticClock::now();
        bool written =
            store.append(Brisko::DiagnosticRecord(Brisko::DiagnosticEvent::stateChanged, typical, now, false), now);
        benchmark::DoNotOptimize(written);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("lines");
}
BENCHMARK(BM_StoreAppend)->Arg(0);

}  // namespace
