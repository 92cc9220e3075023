// What the helper pays to write a reply: a diagnostics reply of about 70 KB,
// against writing its snapshot alone.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Brisko/HelperReply.h"

namespace {

using Brisko::HelperReply;

Brisko::DiagnosticSnapshot largeSnapshot() {
    std::string records;
    while (records.size() < 70 * 1024)
        records += R"({"record":{"schemaVersion":1,"event":"stateChanged","phase":"connected"},"sequence":12})"
                   "\n";
    return Brisko::DiagnosticSnapshot{true, false, records};
}

void DiagnosticsReply(benchmark::State& state) {
    const HelperReply reply(HelperReply::Phase::connected, std::nullopt, std::nullopt, std::nullopt, largeSnapshot());
    for (auto _ : state) benchmark::DoNotOptimize(reply.encode());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DiagnosticsReply)->Unit(benchmark::kMicrosecond);

// Baseline: the snapshot's own JSON written once.
void DiagnosticsReplyBaselineSnapshot(benchmark::State& state) {
    const auto snapshot = largeSnapshot();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json(snapshot).dump());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DiagnosticsReplyBaselineSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
