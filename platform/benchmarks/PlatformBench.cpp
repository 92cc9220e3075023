/*
 * Times hashing a 64 KiB buffer, reported as bytes per second, and making a random UUID with its
 * text; DoNotOptimize keeps the compiler from dropping the unused results.
 */
#include <benchmark/benchmark.h>

#include "platform/Sha256.h"
#include "platform/UUID.h"

static void BM_Sha256_64KiB(benchmark::State& state) {
    std::string data(64 * 1024, 'v');
    for (auto _ : state) benchmark::DoNotOptimize(platform::sha256(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256_64KiB);

static void BM_RandomUUID(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(platform::UUID::random().toString());
}
BENCHMARK(BM_RandomUUID);
