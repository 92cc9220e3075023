// The attempt summary of a full 2 MiB helper log (the bundle's cap), and a
// whole bundle write of about 10 MiB beside a plain atomic write of the
// same content bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/diagnostics/Bundle.h"
#include "desktop/diagnostics/ConnectionAttempts.h"
#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace {

// Built on the first call and shared afterwards. Size is checked between operations, so the text
// ends on a whole operation, just past 2,000,000 bytes.
const std::string& helper_log() {
    static const std::string text = [] {
        std::string out;
        std::uint64_t time = 1'700'000'000'000;
        for (int operation = 0; out.size() < 2'000'000; ++operation) {
            // Starting from 100,000,000,000 keeps the last group at twelve digits, so each ID has
            // the 8-4-4-4-12 shape and differs per operation.
            std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-" + std::to_string(100'000'000'000 + operation);
            auto line = [&](const std::string& body) {
                // Time moves on by 1 ms per line, so no two lines share a timestamp and the log is
                // in order.
                out += R"({"operationID":")" + id + R"(","schemaVersion":1,"timestampMs":)" + std::to_string(++time) +
                       "," + body + "}\n";
            };
            line(R"("event":"stateChanged","phase":"connecting")");
            for (int i = 0; i < 20; ++i) line(R"("event":"heartbeat","value":)" + std::to_string(i));
            line(R"("event":"routingStarted")");
            // Operations 0, 3, 6 and so on end connected, the others failed, so both outcomes
            // occur. Each operation is 23 lines, 20 of them heartbeats.
            line(operation % 3 ? R"("event":"stateChanged","phase":"failed","code":"routingFailed")"
                               : R"("event":"stateChanged","phase":"connected")");
        }
        return out;
    }();
    return text;
}

void BM_SummarizeHelperLog(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(pindle::attempts::summarize(helper_log(), false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * helper_log().size()));
}
BENCHMARK(BM_SummarizeHelperLog)->Unit(benchmark::kMillisecond);

// Two logs of about 2 MB and three 2 MB fillers make roughly 10 MB of content.
pindle::Bundle full_bundle() {
    pindle::Bundle bundle;
    bundle.files.emplace_back("helper.jsonl", helper_log());
    bundle.files.emplace_back("client.jsonl", helper_log());
    for (int i = 0; i < 3; ++i)
        bundle.files.emplace_back("source-" + std::to_string(i) + ".json", std::string(2'000'000, 'x'));
    bundle.collection["helper"] = {{"status", "collected"}};
    return bundle;
}

void BM_WriteFullBundle(benchmark::State& state) {
    platform::testing::TempFolder folder;
    for (auto _ : state) {
        // write is called on an rvalue, so each round gets a fresh bundle, and copying its 10 MB
        // is kept out of the measured time.
        state.PauseTiming();
        auto bundle = full_bundle();
        state.ResumeTiming();
        std::move(bundle).write(folder / "export.zip");
    }
}
BENCHMARK(BM_WriteFullBundle)->Unit(benchmark::kMillisecond);

void BM_PlainAtomicWriteOfTheSameBytes(benchmark::State& state) {
    platform::testing::TempFolder folder;
    std::string bytes;
    // The range binds to a member of the temporary bundle, which keeps the whole bundle alive for
    // the loop. Joining happens before timing starts.
    for (const auto& [name, content] : full_bundle().files) bytes += content;
    for (auto _ : state) platform::writeFileAtomically(folder / "export.bin", bytes, 0600);
}
BENCHMARK(BM_PlainAtomicWriteOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
