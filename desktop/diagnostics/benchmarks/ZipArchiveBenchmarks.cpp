// Writing a full 10 MiB archive beside a plain atomic write of the same
// content bytes, so the cost of building the ZIP in memory shows next to the
// flush and rename both pay.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/diagnostics/ZipArchive.h"
#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace {

const pindle::ArchiveEntries& full_bundle() {
    static const pindle::ArchiveEntries entries = [] {
        pindle::ArchiveEntries out;
        for (int i = 0; i < 5; ++i)
            out.emplace_back("log-" + std::to_string(i) + ".jsonl", std::string(2'000'000, 'a' + static_cast<char>(i)));
        out.emplace_back("summary.txt", std::string(400'000, 's'));
        return out;
    }();
    return entries;
}

void BM_WriteArchive(benchmark::State& state) {
    platform::testing::TempFolder folder;
    for (auto _ : state) pindle::write_archive(folder / "export.zip", full_bundle());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10'400'000);
}
BENCHMARK(BM_WriteArchive)->Unit(benchmark::kMillisecond);

void BM_PlainAtomicWrite(benchmark::State& state) {
    platform::testing::TempFolder folder;
    std::string bytes;
    for (const auto& [name, content] : full_bundle()) bytes += content;
    for (auto _ : state) platform::writeFileAtomically(folder / "export.bin", bytes, 0600);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10'400'000);
}
BENCHMARK(BM_PlainAtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace
