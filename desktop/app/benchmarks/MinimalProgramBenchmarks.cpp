// The app against the least WebKitGTK 4.1 program that shows its popover's page
// (wrenfield_minimal_webview: GTK 3, one window with one web view, the same page
// from the same asset table, drawn the same way, the connected snapshot as its
// first status answer). Both start the same way in one run, each on a display of
// its own harness (Xvfb with openbox) with the environment the harness gives the
// app, as a desktop runs it: WebKit's own choice of renderer on software GL and
// the accessibility bridge. Run in a Release tree; each case starts both afresh,
// the program first:
//
// - PopoverVsMinimalProgram: the popover open on the connected page, the host
//   answering every status poll with a newer revision and nothing else new,
//   against the program showing that page. Wake-ups a second of the UI process
//   (the app's goal: at most 1.1 times the program's), of the web processes and
//   of every process of each.
// - ClosedVsMinimalProgram: the app with every window closed for 30 s, against
//   the program once it destroyed its window and let its web context go and its
//   web and network processes ended. The proportional set size of each process
//   with its remaining children (the app's goal: at most 1.25 times the
//   program's), and their wake-ups.
//
// The open case measures each 15 s after its page is drawn: the program's web
// view still settles for some seconds after its first drawing (some sixty
// wake-ups a second of its UI process at 3 s), while the app has spent that
// long already on its own start-up.
//
// The wake-ups are the context switches, voluntary and not, of every thread of
// a process between two samples of /proc/PID/task/*/status.
//
// A proportional set size divides each shared page among the processes that
// map it: with other WebKit programs running (another app, a test suite) both
// figures fall by up to half, and not by the same share. Run it on a machine where nothing else maps WebKit: the case
// counts the WebKit processes outside the two it measures
// ("otherWebKitProcesses", the more of its two samples), and gives the private
// pages too, which no other program changes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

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

constexpr auto warmUp = 15s;
constexpr auto measured = 10s;
constexpr auto closedFor = 30s;
constexpr const char* drawnTotal = "412.6 MB";

// As a desktop runs the app: WebKit's own choice of renderer and the
// accessibility bridge, which the harness turns off for the tests.
const std::vector<std::string> desktopRenderer = {"NO_AT_BRIDGE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                                  "WEBKIT_DISABLE_COMPOSITING_MODE"};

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
// host answers while an idle tunnel is up.
json idleTunnelScript() {
    json replies = json::array();
    for (std::int64_t revision = 10; revision < 100; ++revision) replies.push_back({{"reply", connected(revision)}});
    return {{"replies", {{"status", replies}}}};
}

// "ui", "web", "network" or "other".
std::string kindOf(pid_t pid, pid_t root, const std::string& name) {
    if (pid == root) return "ui";
    if (name.find("WebKitWebProces") != std::string::npos) return "web";
    if (name.find("WebKitNetworkPr") != std::string::npos) return "network";
    return "other";
}

// A process's proportional set size, and its private pages alone (what it
// holds whoever else maps the same files), in KiB.
struct Rollup {
    std::uint64_t pss = 0;
    std::uint64_t unique = 0;
};

Rollup rollupKiB(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Rollup sizes;
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Pss:", 0) == 0) sizes.pss = std::stoull(line.substr(4));
        for (std::string_view key : {"Private_Clean:", "Private_Dirty:"}) {
            if (line.rfind(key, 0) == 0) sizes.unique += std::stoull(line.substr(key.size()));
        }
    }
    return sizes;
}

// The WebKit processes on the machine outside `root`'s tree: each shares the
// library pages and so lowers the figures of `root`'s processes.
int otherWebKitProcesses(pid_t root) {
    const auto ours = processTree(root);
    int others = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const auto process = readProcess(entry.path());
        if (!process || ours.contains(pid)) continue;
        if (process->name.rfind("WebKit", 0) == 0 || process->name.rfind("Wrenfield", 0) == 0) ++others;
    }
    return others;
}

// Wake-ups a second of each kind of process, of all ("all") and of each
// thread of the UI and web processes ("ui:" or "web:" and its name) over the measured span; a
// thread that ended in between is not counted, one that began is counted
// whole.
std::map<std::string, double> wakeUpsPerSecond(pid_t root) {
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
    std::map<std::string, double> rates{{"ui", 0.0}, {"web", 0.0}, {"all", 0.0}};
    for (const auto& [key, now] : after) {
        const auto earlier = before.find(key);
        const std::uint64_t from = earlier == before.end() ? 0 : earlier->second.second;
        const double rate = static_cast<double>(now.second - std::min(now.second, from)) / seconds;
        const auto process = tree.find(key.first);
        const std::string kind = kindOf(key.first, root, process == tree.end() ? "" : process->second);
        rates[kind] += rate;
        rates["all"] += rate;
        if (kind == "ui" || kind == "web") rates[kind + ":" + now.first] += rate;
    }
    return rates;
}

// A column for each thread of the UI and web processes that woke.
void reportThreads(benchmark::State& state, const std::string& prefix, const std::map<std::string, double>& rates) {
    for (const auto& [name, rate] : rates) {
        if (name.find(':') != std::string::npos && rate > 0) state.counters[prefix + ":" + name] = rate;
    }
}

struct Memory {
    std::map<std::string, double> mib;  // by kind
    double total = 0;
    double uniqueTotal = 0;  // private pages, MiB
    int webProcesses = 0;
    int networkProcesses = 0;
};

Memory memory(pid_t root) {
    Memory m;
    for (const auto& [pid, name] : processTree(root)) {
        const std::string kind = kindOf(pid, root, name);
        const Rollup sizes = rollupKiB(pid);
        const double mib = static_cast<double>(sizes.pss) / 1024.0;
        m.mib[kind] += mib;
        m.total += mib;
        m.uniqueTotal += static_cast<double>(sizes.unique) / 1024.0;
        if (kind == "web") ++m.webProcesses;
        if (kind == "network") ++m.networkProcesses;
    }
    return m;
}

template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<json> waitForHook(AppHarness& harness, std::size_t skipped,
                                const std::function<bool(const json&)>& match) {
    std::optional<json> found;
    waitUntil([&] {
        const auto lines = harness.hooks_log();
        for (std::size_t i = skipped; i < lines.size() && !found; ++i) {
            if (match(lines[i])) found = lines[i];
        }
        return found.has_value();
    });
    return found;
}

// The app started, its popover shown with the connected page drawn; it lets
// the popover's page go 10 s after the popover is hidden, as it ships.
std::optional<AppProcess> startApp(benchmark::State& state, AppHarness& harness) {
    harness.write_script(idleTunnelScript());
    Launch launch;
    launch.environment.push_back("VELKO_TEST_POPOVER_RELEASE_MS=10000");
    launch.unset = desktopRenderer;
    AppProcess app = harness.launch(launch);
    const bool shown =
        harness.wait_ready() && waitForHook(harness, 0, [](const json& l) {
            return l.value("event", "") == "window" && l.value("label", "") == "main" && l.value("name", "") == "map";
        });
    const auto drawn = harness.eval_until(
        "main", "return document.getElementById('received-total')?.textContent ?? null;", drawnTotal, 60s);
    if (!shown || drawn != drawnTotal) {
        state.SkipWithError("the popover did not show the connected page");
        harness.stop(app);
        return std::nullopt;
    }
    return app;
}

// The minimal program started with the app's environment, its page drawn.
std::optional<AppProcess> startProgram(benchmark::State& state, AppHarness& harness) {
    Launch launch;
    launch.arguments = {connected(10).dump()};
    launch.environment.push_back("VELKO_TEST_POPOVER_RELEASE_MS=10000");
    launch.unset = desktopRenderer;
    AppProcess program = harness.launch(launch);
    const std::string drawn = std::string("drawn ") + drawnTotal + "\n";
    if (!waitUntil([&] { return harness.output(program).find(drawn) != std::string::npos; })) {
        state.SkipWithError(("the minimal program did not draw the page: " + harness.output(program)).c_str());
        harness.stop(program);
        return std::nullopt;
    }
    return program;
}

AppHarness programHarness() { return AppHarness({.window_manager = true, .program = WRENFIELD_MINIMAL_WEBVIEW}); }

void ratio(benchmark::State& state, const std::string& name, double value, double baseline) {
    if (baseline > 0) state.counters[name] = value / baseline;
}

void PopoverVsMinimalProgram(benchmark::State& state) {
    for (auto _ : state) {
        std::map<std::string, double> minimal;
        {
            AppHarness harness = programHarness();
            auto program = startProgram(state, harness);
            if (!program) return;
            std::this_thread::sleep_for(warmUp);
            minimal = wakeUpsPerSecond(program->pid);
            harness.stop(*program);
        }
        AppHarness harness({.window_manager = true});
        auto app = startApp(state, harness);
        if (!app) return;
        std::this_thread::sleep_for(warmUp);
        const auto rates = wakeUpsPerSecond(app->pid);
        harness.stop(*app);
        state.counters["minimalWakeUpsPerSecond"] = minimal["ui"];
        state.counters["minimalWebWakeUpsPerSecond"] = minimal["web"];
        state.counters["minimalAllWakeUpsPerSecond"] = minimal["all"];
        state.counters["wrenfieldWakeUpsPerSecond"] = rates.at("ui");
        state.counters["webWakeUpsPerSecond"] = rates.at("web");
        state.counters["allWakeUpsPerSecond"] = rates.at("all");
        ratio(state, "wrenfieldVsMinimalProgram", rates.at("ui"), minimal["ui"]);
        ratio(state, "webVsMinimalProgram", rates.at("web"), minimal["web"]);
        ratio(state, "allVsMinimalProgram", rates.at("all"), minimal["all"]);
        reportThreads(state, "minimal", minimal);
        reportThreads(state, "wrenfield", rates);
    }
}

void report(benchmark::State& state, const std::string& prefix, const Memory& m) {
    for (const auto& [kind, mib] : m.mib) state.counters[prefix + "PssMiB_" + kind] = mib;
    state.counters[prefix + "PssMiB"] = m.total;
    state.counters[prefix + "PrivateMiB"] = m.uniqueTotal;
    state.counters[prefix + "WebProcesses"] = m.webProcesses;
    state.counters[prefix + "NetworkProcesses"] = m.networkProcesses;
}

void ClosedVsMinimalProgram(benchmark::State& state) {
    for (auto _ : state) {
        Memory minimal;
        int others = 0;
        std::map<std::string, double> minimalRates;
        {
            AppHarness harness = programHarness();
            auto program = startProgram(state, harness);
            if (!program) return;
            ::kill(program->pid, SIGHUP);
            const bool gone = waitUntil([&] {
                const Memory now = memory(program->pid);
                return harness.output(*program).find("closed\n") != std::string::npos && now.webProcesses == 0 &&
                       now.networkProcesses == 0;
            });
            if (!gone) {
                state.SkipWithError("the minimal program's web processes did not end with its window");
                harness.stop(*program);
                return;
            }
            std::this_thread::sleep_for(closedFor - measured);
            minimalRates = wakeUpsPerSecond(program->pid);
            minimal = memory(program->pid);
            others = otherWebKitProcesses(program->pid);
            harness.stop(*program);
        }
        AppHarness harness({.window_manager = true});
        auto app = startApp(state, harness);
        if (!app) return;
        harness.activate("test-close", "'main'");
        std::this_thread::sleep_for(closedFor - measured);
        const auto rates = wakeUpsPerSecond(app->pid);
        const Memory m = memory(app->pid);
        others = std::max(others, otherWebKitProcesses(app->pid));
        harness.stop(*app);
        report(state, "minimal", minimal);
        report(state, "wrenfield", m);
        state.counters["minimalWakeUpsPerSecondClosed"] = minimalRates["ui"];
        state.counters["wrenfieldWakeUpsPerSecondClosed"] = rates.at("ui");
        ratio(state, "pssVsMinimalProgram", m.total, minimal.total);
        ratio(state, "privateVsMinimalProgram", m.uniqueTotal, minimal.uniqueTotal);
        state.counters["otherWebKitProcesses"] = others;
        ratio(state, "wakeUpsClosedVsMinimalProgram", rates.at("ui"), minimalRates["ui"]);
        reportThreads(state, "minimal", minimalRates);
        reportThreads(state, "wrenfield", rates);
    }
}

BENCHMARK(PopoverVsMinimalProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(ClosedVsMinimalProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
