// The whole app while it waits, as a user's session runs it: the test build of
// Wrenfield against the fake host, connected, under Xvfb with a window manager,
// with its web and network processes. Run in a Release tree, the cases in
// their order (each later case divides by the figures of the earlier ones;
// with --benchmark_repetitions each repetition takes the baselines of the last
// one); each case starts the app afresh:
//
// - OneTextASecondInThePopover: the popover shows a page of one text node
//   replaced once a second, the least a clock of whole seconds costs in the
//   app's own web view: the baseline of the web process's wake-ups.
// - PopoverConnectedWithoutClock: the same page with a tunnel that reports no
//   start time, so that no session clock runs: what the app costs while it
//   shows the popover, apart from the web view's frame a second. The next
//   case reports what that frame adds.
// - PopoverConnected: the popover shows the app's page while the host answers
//   every status poll with a newer revision and nothing else new. Wake-ups a
//   second of Wrenfield's threads and of the web process's, and the web
//   process's against the baseline page; then the settings window is built
//   beside it, and the web processes that the two surfaces hold are counted.
// - ClosedPageKept, Closed: every window closed for 30 s; the proportional set
//   size of the app with all its processes, and how long the popover takes
//   from the tray click (the click's arrival in the app) until it is mapped
//   with its page drawn. ClosedPageKept keeps the popover's page loaded while
//   hidden (the app's old behaviour) and is the baseline of both figures;
//   Closed is the app as it ships.
//
// The wake-ups are the context switches, voluntary and not, of every thread
// of a process between two samples of /proc/PID/task/*/status.
//
// A proportional set size divides each shared page among the processes that
// map it: with other WebKit programs running (another app, the test suite)
// the app's figure falls by half. Run it on a machine where nothing else
// maps WebKit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/benchmarks/ProcessFigures.h"
#include "desktop/app/tests/AppHarness.h"
#include "desktop/app/tests/HostSnapshot.h"

namespace {

namespace fs = std::filesystem;
using namespace wrenfield::benchmarks;
using nlohmann::json;
using wrenfield::testing::AppHarness;
using wrenfield::testing::AppProcess;
using wrenfield::testing::Launch;
using namespace std::chrono_literals;

constexpr auto warmUp = 3s;
constexpr auto measured = 10s;
constexpr auto closedFor = 30s;

// The host's snapshot of a connected tunnel; the revision is the caller's.
json connected(std::int64_t revision) {
    return wrenfield::testing::snapshot({{"revision", revision},
                                         {"phase", "connected"},
                                         {"desiredConnected", true},
                                         {"appliedCountryRouting", true},
                                         {"statisticsAvailable", true},
                                         {"receivedBytes", 432'642'458},
                                         {"sentBytes", 40'055'603},
                                         {"connectedSince", 1'700'000'000},
                                         {"username", "anna@example.com"},
                                         {"access", "active"}});
}

// Every status poll a revision above the last and nothing else new, as the
// host answers while an idle tunnel is up; without its start time the page
// runs no clock.
json idleTunnelScript(bool withStartTime = true) {
    json replies = json::array();
    for (std::int64_t revision = 10; revision < 100; ++revision) {
        json reply = connected(revision);
        if (!withStartTime) reply.erase("connectedSince");
        replies.push_back({{"reply", std::move(reply)}});
    }
    return {{"replies", {{"status", replies}}}};
}

// "app", "web" or "network": the kinds the figures are given for.
std::string kindOf(pid_t pid, pid_t root, const std::string& name) {
    if (pid == root) return "app";
    if (name.find("WebKitWebProces") != std::string::npos) return "web";
    if (name.find("WebKitNetworkPr") != std::string::npos) return "network";
    return "other";
}

std::uint64_t pssKiB(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::stoull(line.substr(4));
    }
    return 0;
}

struct Rates {
    std::map<std::string, double> kinds;       // by kind of process
    std::map<std::string, double> appThreads;  // the app's own, by thread name
    double of(const std::string& kind) const { return kinds.contains(kind) ? kinds.at(kind) : 0.0; }
};

// Wake-ups a second of each kind of process over the measured span; a thread
// that ended in between is not counted, one that began is counted whole.
Rates wakeUpsPerSecond(pid_t root) {
    using Sample = std::map<std::pair<pid_t, std::string>, std::pair<std::string, std::uint64_t>>;
    auto sample = [root] {
        Sample counts;
        for (const auto& [pid, name] : processTree(root)) {
            for (const auto& [tid, thread] : threadSwitches(pid)) counts[{pid, tid}] = thread;
        }
        return counts;
    };
    const Sample before = sample();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured);
    const Sample after = sample();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto tree = processTree(root);
    Rates rates;
    for (const auto& [key, now] : after) {
        const auto earlier = before.find(key);
        const std::uint64_t from = earlier == before.end() ? 0 : earlier->second.second;
        const double rate = static_cast<double>(now.second - std::min(now.second, from)) / seconds;
        const auto process = tree.find(key.first);
        rates.kinds[kindOf(key.first, root, process == tree.end() ? "" : process->second)] += rate;
        if (key.first == root) rates.appThreads[now.first] += rate;
    }
    return rates;
}

// The wake-ups as counters: the app's and the web process's, and a column for
// each of the app's threads that woke.
void report(benchmark::State& state, const Rates& rates, const std::string& suffix = "") {
    state.counters["wrenfieldWakeUpsPerSecond" + suffix] = rates.of("app");
    state.counters["webWakeUpsPerSecond" + suffix] = rates.of("web");
    for (const auto& [name, rate] : rates.appThreads) {
        if (rate > 0) state.counters["wrenfield:" + name + suffix] = rate;
    }
}

struct Memory {
    std::map<std::string, double> mib;  // by kind
    double total = 0;
    int webProcesses = 0;
};

Memory memory(pid_t root) {
    Memory m;
    for (const auto& [pid, name] : processTree(root)) {
        const std::string kind = kindOf(pid, root, name);
        const double mib = static_cast<double>(pssKiB(pid)) / 1024.0;
        m.mib[kind] += mib;
        m.total += mib;
        if (kind == "web") ++m.webProcesses;
    }
    return m;
}

// The figures the later cases divide by, from the earlier ones of this run.
struct Baselines {
    std::optional<double> webWakeUps;
    std::optional<double> wrenfieldWakeUps;
    std::optional<double> webWithoutClock;
    std::optional<double> wrenfieldWithoutClock;
    std::optional<double> closedWakeUps;
    std::optional<double> closedPss;
    std::optional<double> openLatency;
};
Baselines baselines;

// Waits for a hooks log line past `skipped` that matches.
std::optional<json> waitFor(AppHarness& harness, std::size_t skipped, const std::function<bool(const json&)>& match,
                            std::chrono::milliseconds deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        const auto lines = harness.hooks_log();
        for (std::size_t i = skipped; i < lines.size(); ++i) {
            if (match(lines[i])) return lines[i];
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool mainEvent(const json& line, const char* name) {
    return line.value("event", "") == "window" && line.value("label", "") == "main" && line.value("name", "") == name;
}

// The app started, its popover shown with the connected page drawn.
std::optional<AppProcess> start(benchmark::State& state, AppHarness& harness, bool keepPage,
                                bool withStartTime = true) {
    harness.write_script(idleTunnelScript(withStartTime));
    Launch launch;
    // The popover's page held while it is hidden, as it was before the app
    // let it go: for an hour, longer than any case runs; else the app's own
    // 10 s, which the harness lengthens for the tests.
    launch.environment.push_back(keepPage ? "VELKO_TEST_POPOVER_RELEASE_MS=3600000"
                                          : "VELKO_TEST_POPOVER_RELEASE_MS=10000");
    // As a desktop runs the app: the renderer the app chooses itself and the
    // accessibility bridge, which the harness turns off for the tests.
    launch.unset = {"NO_AT_BRIDGE", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"};
    AppProcess app = harness.launch(launch);
    const bool shown = harness.wait_ready() && waitFor(harness, 0, [](const json& l) { return mainEvent(l, "map"); });
    const auto drawn = harness.eval_until(
        "main", "return document.getElementById('received-total')?.textContent ?? null;", "412.6 MB", 60s);
    if (!shown || drawn != "412.6 MB") {
        state.SkipWithError("the popover did not show the connected page");
        harness.stop(app);
        return std::nullopt;
    }
    return app;
}

void OneTextASecondInThePopover(benchmark::State& state) {
    for (auto _ : state) {
        AppHarness harness({.window_manager = true});
        auto app = start(state, harness, true);
        if (!app) return;
        const std::size_t skipped = harness.hooks_log().size();
        harness.activate("test-load", "('main', 'velko://app/fixture-clock')");
        if (!waitFor(harness, skipped, [](const json& l) {
                return l.value("event", "") == "pageLoaded" && l.value("uri", "") == "velko://app/fixture-clock";
            })) {
            state.SkipWithError("the clock page did not load");
            return;
        }
        std::this_thread::sleep_for(warmUp);
        const Rates rates = wakeUpsPerSecond(app->pid);
        baselines.webWakeUps = rates.of("web");
        baselines.wrenfieldWakeUps = rates.of("app");
        report(state, rates);
        harness.stop(*app);
    }
}

void PopoverConnectedWithoutClock(benchmark::State& state) {
    for (auto _ : state) {
        AppHarness harness({.window_manager = true});
        auto app = start(state, harness, false, false);
        if (!app) return;
        std::this_thread::sleep_for(warmUp);
        const Rates rates = wakeUpsPerSecond(app->pid);
        baselines.webWithoutClock = rates.of("web");
        baselines.wrenfieldWithoutClock = rates.of("app");
        report(state, rates);
        harness.stop(*app);
    }
}

void PopoverConnected(benchmark::State& state) {
    for (auto _ : state) {
        AppHarness harness({.window_manager = true});
        auto app = start(state, harness, false);
        if (!app) return;
        std::this_thread::sleep_for(warmUp);
        const Rates rates = wakeUpsPerSecond(app->pid);
        const double web = rates.of("web");
        report(state, rates);
        if (baselines.webWakeUps && *baselines.webWakeUps > 0)
            state.counters["webWakeUpsVsBaselinePage"] = web / *baselines.webWakeUps;
        if (baselines.wrenfieldWakeUps && *baselines.wrenfieldWakeUps > 0)
            state.counters["wrenfieldWakeUpsVsBaselinePage"] = rates.of("app") / *baselines.wrenfieldWakeUps;
        // What the clock's frame a second adds, against the case without it.
        if (baselines.wrenfieldWithoutClock)
            state.counters["wrenfieldWakeUpsOfTheClock"] = rates.of("app") - *baselines.wrenfieldWithoutClock;
        if (baselines.webWithoutClock) state.counters["webWakeUpsOfTheClock"] = web - *baselines.webWithoutClock;
        // A second surface beside the popover.
        const std::size_t skipped = harness.hooks_log().size();
        harness.activate("test-open", "'settings'");
        waitFor(harness, skipped, [](const json& l) {
            return l.value("event", "") == "pageLoaded" && l.value("label", "") == "settings";
        });
        std::this_thread::sleep_for(1s);
        const Memory two = memory(app->pid);
        state.counters["webProcessesForTwoSurfaces"] = two.webProcesses;
        state.counters["pssMiBTwoSurfaces"] = two.total;
        harness.stop(*app);
    }
}

void closed(benchmark::State& state, bool keepPage) {
    for (auto _ : state) {
        AppHarness harness({.window_manager = true});
        auto app = start(state, harness, keepPage);
        if (!app) return;
        harness.activate("test-close", "'main'");
        std::this_thread::sleep_for(closedFor - measured);
        const Rates rates = wakeUpsPerSecond(app->pid);
        const Memory m = memory(app->pid);
        for (const auto& [kind, mib] : m.mib) state.counters["pssMiB_" + kind] = mib;
        state.counters["pssMiB"] = m.total;
        state.counters["wrenfieldWakeUpsPerSecondClosed"] = rates.of("app");
        state.counters["webProcesses"] = m.webProcesses;

        // The tray click, timed inside the app: from its arrival to the
        // popover mapped with its page drawn.
        const std::size_t skipped = harness.hooks_log().size();
        harness.activate("test-toggle", "(1200, 0, uint32 24, uint32 24)");
        const auto clicked = waitFor(harness, skipped, [](const json& l) { return l.value("event", "") == "toggled"; });
        const auto mapped = waitFor(harness, skipped, [](const json& l) { return mainEvent(l, "map"); });
        const auto drawn = harness.eval_until(
            "main", "return document.getElementById('received-total')?.textContent ?? null;", "412.6 MB", 30s);
        if (!clicked || !mapped || drawn != "412.6 MB") {
            state.SkipWithError("the popover did not open with the connected page");
            harness.stop(*app);
            return;
        }
        const double seconds =
            static_cast<double>(mapped->value("at", std::int64_t{0}) - clicked->value("at", std::int64_t{0})) / 1e6;
        state.counters["popoverOpenSeconds"] = seconds;
        if (const auto loaded = waitFor(
                harness, skipped,
                [](const json& l) { return l.value("event", "") == "pageLoaded" && l.value("label", "") == "main"; },
                1s)) {
            state.counters["popoverPageLoadedSeconds"] =
                static_cast<double>(loaded->value("at", std::int64_t{0}) - clicked->value("at", std::int64_t{0})) / 1e6;
        }
        if (keepPage) {
            baselines.closedPss = m.total;
            baselines.openLatency = seconds;
            baselines.closedWakeUps = rates.of("app");
        } else {
            if (baselines.closedWakeUps && *baselines.closedWakeUps > 0)
                state.counters["wrenfieldClosedVsPageKept"] = rates.of("app") / *baselines.closedWakeUps;
            if (baselines.closedPss) state.counters["pssVsPageKept"] = m.total / *baselines.closedPss;
            if (baselines.openLatency && *baselines.openLatency > 0)
                state.counters["popoverOpenVsPageKept"] = seconds / *baselines.openLatency;
        }
        harness.stop(*app);
    }
}

void ClosedPageKept(benchmark::State& state) { closed(state, true); }
void Closed(benchmark::State& state) { closed(state, false); }

BENCHMARK(OneTextASecondInThePopover)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(PopoverConnectedWithoutClock)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(PopoverConnected)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(ClosedPageKept)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(Closed)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
