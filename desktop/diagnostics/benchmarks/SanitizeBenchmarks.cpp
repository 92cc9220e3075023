// Sanitising a 2 MiB host log beside parsing the same lines alone, so the
// cost of the filter itself shows.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/diagnostics/Sanitize.h"

namespace {

// A fixed clock, so the input and the result do not depend on when the benchmark runs.
constexpr std::uint64_t now = 1'700'000'000'000;

const std::string& two_mebibyte_log() {
    static const std::string text = [] {
        std::string out;
        std::uint64_t i = 0;
        // A line is over 300 but under 400 bytes, so stopping 400 short keeps the whole text below
        // 2,097,152 bytes.
        while (out.size() < 2'097'152 - 400) {
            out +=
                R"({"component":"client","elapsedMs":)" + std::to_string(i) + R"(,"processID":77,"sequence":)" +
                std::to_string(i) +
                R"(,"session":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","version":"0.4.5","record":{"schemaVersion":1,"timestampMs":)" +
                std::to_string(now - 1'000'000 + i) +
                R"(,"event":"stateChanged","phase":"connecting","code":"timeout","operationID":"ABCDEF01-2345-4678-9ABC-DEF012345678","value":3}})" +
                "\n";
            ++i;
        }
        return out;
    }();
    return text;
}

void BM_ParseLinesOnly(benchmark::State& state) {
    const auto& text = two_mebibyte_log();
    for (auto _ : state) {
        std::size_t start = 0;
        std::size_t parsed = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // With exceptions off, a bad line would come back as a discarded value instead of
            // throwing. Each line ends in a newline, so find always succeeds here.
            auto value = nlohmann::json::parse(text.begin() + start, text.begin() + end, nullptr, false);
            parsed += value.is_discarded() ? 0 : 1;
            start = end + 1;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLinesOnly)->Unit(benchmark::kMillisecond);

void BM_Sanitize(benchmark::State& state) {
    // Fetching the text before the loop keeps its construction out of the timing, as in
    // BM_ParseLinesOnly, so the two can be compared.
    const auto& text = two_mebibyte_log();
    for (auto _ : state) {
        auto result = pindle::logs::sanitize(text, now, 259'200'000);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sanitize)->Unit(benchmark::kMillisecond);

}  // namespace
