// The helper at rest, as the product runs it: the real Sentrel as root under
// a sandbox root with the engine stand-in, nothing asked of it; once with the
// tunnel "connected" for the owner (the engine running, the tick's health
// checks) and once idle before any connect. Over a 20 s window each reports
// its resident memory (VmRSS), the shared libraries it maps and its wake-ups
// a second (the voluntary context switches of all its threads: each is a
// thread that slept and was woken), beside the budget of 1.5 wake-ups a
// second (DESIGN.md: its 2 s tick and what a tick does; nothing it publishes
// runs on a timer) and 15 MB, and the wake-ups' ratio to that budget.
//
// VELKO_BASELINE_SENTREL names another build of Sentrel (its .sig beside it)
// to measure beside this one in the same run, interleaved; run with
// --benchmark_enable_random_interleaving=true. Needs root, as the daemon
// does; without it the benchmark says so and skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Brisko/HelperCommand.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "platform/tests/DevelopmentTrust.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SentrelKit::testing::DaemonSandbox;

// A number of /proc/PID/status's "Name:\t value" lines.
long statusField(const fs::path& status, const std::string& name) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return 0;
}

long voluntarySwitches(pid_t pid) {
    long total = 0;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored))
        total += statusField(task.path() / "status", "voluntary_ctxt_switches");
    return total;
}

std::size_t mappedLibraries(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libraries;
    for (std::string line; std::getline(in, line);) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            libraries.insert(line.substr(slash));
    }
    return libraries.size();
}

std::string status(DaemonSandbox& sandbox) {
    auto outcome = SentrelKit::testing::runProgram({"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups",
                                                    VELKO_TEST_CLIENT, sandbox.socket.string(), "exchange",
                                                    R"({"version":1,"operation":"status"})"});
    return outcome.out;
}

constexpr double wakeupBudget = 1.5;
constexpr double residentBudgetMB = 15;

void atRest(benchmark::State& state, const fs::path& sentrel, bool connect) {
    if (::geteuid() != 0) {
        state.SkipWithError("the daemon runs as root: run as root");
        return;
    }
    platform::testing::DevelopmentTrust trust;
    DaemonSandbox sandbox;
    sandbox.layOut(sentrel, VELKO_PLOVEK_STANDIN);
    auto daemon = sandbox.startDaemon();
    const std::string command =
        Brisko::HelperCommand(Brisko::HelperCommand::Operation::connect, Brisko::testing::validRequest()).encode();
    const std::string phase = connect ? R"("phase":"connected")" : R"("phase":"idle")";
    bool connected =
        sandbox.awaitSocket() && (!connect || SentrelKit::testing::eventually([&] {
            return !SentrelKit::testing::runProgram({"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups",
                                                     VELKO_TEST_CLIENT, sandbox.socket.string(), "exchange", command})
                        .out.empty();
        }));
    connected = connected &&
                SentrelKit::testing::eventually([&] { return status(sandbox).find(phase) != std::string::npos; }, 30s);
    if (!connected) {
        state.SkipWithError(("the helper did not connect: " + SentrelKit::testing::slurp(daemon.err)).c_str());
        sandbox.endAll();
        return;
    }
    // The start's clean-ups, the connect's own work and its first health
    // check settle first.
    std::this_thread::sleep_for(3s);
    const fs::path procStatus = "/proc/" + std::to_string(daemon.pid) + "/status";
    double wakeups = 0;
    for (auto _ : state) {
        const long before = voluntarySwitches(daemon.pid);
        const auto began = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(20s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        wakeups = static_cast<double>(voluntarySwitches(daemon.pid) - before) / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["wakeups_per_s"] = wakeups;
    state.counters["wakeups_budget_per_s"] = wakeupBudget;
    state.counters["wakeups_to_budget"] = wakeups / wakeupBudget;
    state.counters["rss_MB"] = static_cast<double>(statusField(procStatus, "VmRSS")) / 1024.0;
    state.counters["rss_budget_MB"] = residentBudgetMB;
    state.counters["libraries"] = static_cast<double>(mappedLibraries(daemon.pid));
    state.counters["threads"] = static_cast<double>(statusField(procStatus, "Threads"));
    const bool stayed = status(sandbox).find(phase) != std::string::npos;
    sandbox.endAll();
    if (!stayed) state.SkipWithError("the helper did not stay as it was");
}

const bool registered = [] {
    std::vector<std::pair<std::string, fs::path>> builds = {{"thisBuild", VELKO_SENTREL}};
    const char* baseline = std::getenv("VELKO_BASELINE_SENTREL");
    if (baseline != nullptr && *baseline != '\0') builds.emplace_back("baseline", baseline);
    for (const auto& [name, path] : builds) {
        for (const bool connect : {true, false}) {
            benchmark::RegisterBenchmark(
                (std::string(connect ? "HelperConnectedIdle/" : "HelperIdle/") + name).c_str(),
                [path = path, connect](benchmark::State& state) { atRest(state, path, connect); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        }
    }
    return true;
}();

}  // namespace
