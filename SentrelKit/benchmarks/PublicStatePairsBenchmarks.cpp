// The state list of a busy machine runs to thousands of lines, and the guard
// reads it with its lock held: the pair extraction must stay linear, a small
// multiple of merely splitting the same text into fields.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "SentrelKit/MacPhysicalEgressGuard.h"

namespace {

const std::string& states() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < 10000; ++i) {
            out += "all tcp 192.168.1.10:" + std::to_string(20000 + i % 40000) + " -> " + std::to_string(1 + i % 200) +
                   "." + std::to_string(i % 250) + ".7.9:443       ESTABLISHED:ESTABLISHED\n";
        }
        return out;
    }();
    return text;
}

void publicStatePairs(benchmark::State& state) {
    const std::unordered_set<std::string> local = {"192.168.1.10"};
    for (auto _ : state) {
        auto pairs = SentrelKit::MacPhysicalEgressGuard::publicStatePairs(states(), local, {"203.0.113.7"});
        benchmark::DoNotOptimize(pairs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * states().size()));
}
BENCHMARK(publicStatePairs);

// The baseline: split the same lines into whitespace fields and nothing more.
void plainSplit(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t fields = 0;
        std::vector<std::string_view> line;
        std::string_view text = states();
        while (!text.empty()) {
            auto end = text.find('\n');
            std::string_view row = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            line.clear();
            std::size_t i = 0;
            while (i < row.size()) {
                while (i < row.size() && row[i] == ' ') ++i;
                std::size_t start = i;
                while (i < row.size() && row[i] != ' ') ++i;
                if (i > start) line.push_back(row.substr(start, i - start));
            }
            fields += line.size();
        }
        benchmark::DoNotOptimize(fields);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * states().size()));
}
BENCHMARK(plainSplit);

}  // namespace
