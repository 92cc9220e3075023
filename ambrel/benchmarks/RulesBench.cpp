// The phase, admission and status rules are called on every state change and
// supervision tick, so they should cost a few nanoseconds and allocate nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "ambrel/vpn_client.h"

namespace {

// The mask of 3 relies on the array having exactly four entries. Rotating through them, "bogus"
// included, mixes known names with an unlisted-looking one instead of timing a single input.
void PhaseFlags(benchmark::State& state) {
    const char* phases[] = {"loading", "connected", "uninstalled", "bogus"};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vpn_client_phase_flags(phases[i++ & 3]));
}
BENCHMARK(PhaseFlags);

// Bits 0 and 1 of the counter choose the phase and bit 2 sets the last flag, so the flag flips
// every four calls and the inputs repeat after eight.
void Settled(benchmark::State& state) {
    const char* phases[] = {"connecting", "connected", "disconnecting", "updating"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vpn_client_settled(phases[i & 3], true, "active", true, false, (i & 4) != 0));
        ++i;
    }
}
BENCHMARK(Settled);

// Cycles through four operation names of different lengths, so the figure is an average over them.
void CommandAdmission(benchmark::State& state) {
    const char* operations[] = {"connect", "status", "cancelOnboarding", "setCountryRouting"};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vpn_client_command_admission(operations[i++ & 3]));
}
BENCHMARK(CommandAdmission);

// The null entry makes every fourth call time the answer for a missing status.
void AccountStatus(benchmark::State& state) {
    const char* statuses[] = {"active", "suspended", "expired", nullptr};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vpn_client_account_requires_disconnect(statuses[i++ & 3]));
}
BENCHMARK(AccountStatus);

// The arguments stay fixed, so this times one path through the rule, not a mix.
void CachedProfileAllowed(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vpn_client_cached_profile_allowed("serviceUnavailable", "active"));
}
BENCHMARK(CachedProfileAllowed);

// The two versions first differ at their third character, so a comparison between them can be
// decided early.
void IdleAutoInstall(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            vpn_client_should_auto_apply_idle("connected", 1200, false, 4096, true, "2.1.0", "2.0.9"));
    }
}
BENCHMARK(IdleAutoInstall);

void StartupAutoInstall(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(vpn_client_should_auto_apply_startup("2.1.0", "2.0.9", "2.0.8", true, false));
    }
}
BENCHMARK(StartupAutoInstall);

// The baseline of the two rules above: one compare of two short versions
// that the compiler cannot see through.
void StrcmpBaseline(benchmark::State& state) {
    // Kept in a local array that is passed to DoNotOptimize on each pass, which stops the compiler
    // from working out the comparison in advance.
    const char* versions[] = {"2.1.0", "2.0.9"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(versions);
        benchmark::DoNotOptimize(std::strcmp(versions[0], versions[1]));
    }
}
BENCHMARK(StrcmpBaseline);

// Each result is the next argument, so the calls form a chain and cannot overlap. With the
// doubling in Timing.cpp the arguments run 2, 4, 8, 16, 32; the next result is 60, which restarts
// the round so that the loop does not settle at the maximum.
void RetryDelay(benchmark::State& state) {
    std::uint64_t delay = 2;
    for (auto _ : state) {
        delay = vpn_client_next_retry_delay(delay);
        if (delay == 60) delay = 2;
        benchmark::DoNotOptimize(delay);
    }
}
BENCHMARK(RetryDelay);

// Adjacent literals join into one JSON text, used as the defaults by both recovery benchmarks
// below.
const char* const defaults =
    R"({"autoConnect":false,"countryRouting":false,"desiredConnected":false,"language":"en",)"
    R"("launchAtLogin":false,"protocolMode":"auto","resumeAfterUpdate":false,"routingNotice":true,)"
    R"("setupComplete":false,"showTrafficSpeed":false,"killSwitch":false,"apps":[],"sites":[]})";

// The stored text is complete JSON with the same keys as the defaults. Each answer is released
// inside the loop, so the time includes freeing it.
void RecoverTypicalPreferences(benchmark::State& state) {
    const char* stored =
        R"({"autoConnect":true,"countryRouting":true,"desiredConnected":true,"language":"ru",)"
        R"("launchAtLogin":true,"protocolMode":"wireguard","resumeAfterUpdate":false,"routingNotice":false,)"
        R"("setupComplete":true,"showTrafficSpeed":true,"killSwitch":true,"apps":["/Applications/Tool.app"],)"
        R"("sites":["example.com","example.org"]})";
    for (auto _ : state) vpn_client_string_free(vpn_client_recover_preferences(stored, defaults));
}
BENCHMARK(RecoverTypicalPreferences);

// The stored text breaks off inside a literal and has no closing brace, so it cannot be parsed as
// whole JSON. It also lacks most of the default keys and has one the defaults do not.
void RecoverDamagedPreferences(benchmark::State& state) {
    const char* stored = R"({"autoConnect":true,"language":"de","protocolMode":"WireGuard","showSessionTime":tr)";
    for (auto _ : state) vpn_client_string_free(vpn_client_recover_preferences(stored, defaults));
}
BENCHMARK(RecoverDamagedPreferences);

}  // namespace
