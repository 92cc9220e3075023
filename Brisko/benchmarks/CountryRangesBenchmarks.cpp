/*
 * Times address lookups in the country ranges, and the building of the structures made from such
 * ranges. Membership and its hash baseline walk the same reproducible address mix, so the
 * difference between their figures is the cost of the lookup itself. The build benchmarks instead
 * create a whole table, document, list or rule in each iteration.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Brisko/CountryRanges.h"
#include "Brisko/EngineAddressTables.h"
#include "Brisko/VPNIPAddress.h"

namespace {

using Brisko::VPNIPAddress;

// A mix of random IPv4 and global IPv6 addresses, with a share drawn from the
// country ranges themselves so that both answers are common.
std::vector<VPNIPAddress> addressMix() {
    // The fixed seed gives the same sequence on each call, so the lookup and the baseline see
    // identical addresses.
    std::mt19937_64 random(42);
    const auto& cidrs = Brisko::CountryRanges::cidrs();
    std::vector<VPNIPAddress> mix;
    // The count must stay a power of two, because the timed loops wrap their index with a mask of
    // size minus one.
    for (int i = 0; i < 8192; ++i) {
        // Of the four outcomes, 0 takes a listed range, 1 makes an IPv6 address, and 2 and 3 make
        // IPv4, which is thus about half of the mix.
        const auto roll = random() % 4;
        if (roll == 0) {
            const std::string& cidr = cidrs[random() % cidrs.size()];
            mix.push_back(*VPNIPAddress::parse(cidr.substr(0, cidr.find('/'))));
        } else if (roll == 1) {
            std::array<std::uint8_t, 16> bytes{};
            for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
            // The first byte falls between 0x20 and 0x2b, which keeps the address inside 2000::/3,
            // the global unicast space.
            bytes[0] = static_cast<std::uint8_t>(0x20 + random() % 12);
            mix.push_back(VPNIPAddress::v6(bytes));
        } else {
            const auto value = static_cast<std::uint32_t>(random());
            mix.push_back(
                VPNIPAddress::v4({static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                  static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}));
        }
    }
    return mix;
}

void CountryMembership(benchmark::State& state) {
    const auto mix = addressMix();
    Brisko::CountryRanges::contains(mix[0]);  // build the shared table outside the loop
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Brisko::CountryRanges::contains(mix[i]));
        // With 8192 addresses the mask is 8191, so index 8191 steps to 8192 & 8191 = 0, without a
        // division in the timed loop.
        i = (i + 1) & (mix.size() - 1);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(CountryMembership);

// Baseline: the same loop with only a hash of each address, the cheapest
// per-address work a set lookup could do.
void CountryMembershipBaselineHash(benchmark::State& state) {
    const auto mix = addressMix();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::hash<VPNIPAddress>{}(mix[i]));
        i = (i + 1) & (mix.size() - 1);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(CountryMembershipBaselineHash);

void CountryTableBuild(benchmark::State& state) {
    const auto& cidrs = Brisko::CountryRanges::cidrs();
    for (auto _ : state) {
        // A local table is built from the full list each time; the shared one would be built once
        // and then cost nothing.
        Brisko::CountryRanges::RangeTable table(cidrs);
        benchmark::DoNotOptimize(&table);
    }
}
BENCHMARK(CountryTableBuild)->Unit(benchmark::kMillisecond);

void CountryRuleSetBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Brisko::PlovekConfiguration::makeCountryDocument(true));
}
BENCHMARK(CountryRuleSetBuild)->Unit(benchmark::kMillisecond);

void RouteExclusionsBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Brisko::PlovekConfiguration::routeExcludeAddresses());
}
BENCHMARK(RouteExclusionsBuild)->Unit(benchmark::kMicrosecond);

void NonPublicRuleBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Brisko::PlovekConfiguration::nonPublicDestination());
}
BENCHMARK(NonPublicRuleBuild)->Unit(benchmark::kMicrosecond);

}  // namespace
