// Click-to-connected, as the product runs it: the real Sentrel as root under
// a sandbox root with the engine stand-in that listens at once, the service
// stand-ins as a process, and the real libMorvik.so in a host signed as the
// app and run as the helper's owner, driven through its C entry as the
// popover's button drives it. Each connect runs from the command entering
// the host to the host's answer that it is connected; beside it, in the same
// pass, the engine's own start as the engine records it: from its main's
// start to its controller's listen, on the same monotonic clock. The budget
// is 50 ms above that start. Medians over the iterations.
//
// The set-up is that of the host library's end-to-end tests (real bus,
// keyring, display and browser sign-in), so it needs root; without it the
// benchmark says so and skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Morvik/tests/HelperWorld.h"
#include "Morvik/tests/HostProcess.h"
#include "SentrelKit/tests/DaemonSandbox.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Morvik::testing::HostProcess;
using SentrelKit::testing::DaemonSandbox;
using SentrelKit::testing::eventually;

// The helper, the service stand-ins and a signed-in host.
class World : public Morvik::testing::HelperWorld {
public:
    // Empty when everything is up; otherwise why not.
    std::string start() {
        if (auto tool = missingHostTool(); !tool.empty()) return "needs " + tool;
        layOutHelper();
        placeDaemonList();
        if (!startServices()) return "the service stand-ins did not start";
        const auto options = setUpOwner(VELKO_TEST_HOST, servicesEnvironment());

        daemon = helper.startDaemon();
        if (!helper.awaitSocket()) return "the helper did not serve: " + SentrelKit::testing::slurp(daemon.err);
        try {
            host = std::make_unique<HostProcess>(options);
        } catch (const std::exception& failure) {
            return failure.what();
        }
        auto signedIn = host->ask({{"operation", "signIn"}});
        if (!signedIn["error"].is_null() || signedIn["access"] != "active") return "sign-in failed: " + signedIn.dump();
        return {};
    }
    ~World() {
        if (host) host->stop();
        helper.endAll();
    }

    // Disconnects and waits until the helper is idle with no engine left.
    bool disconnect() {
        auto answer = host->ask({{"operation", "disconnect"}});
        if (answer["phase"] != "disconnected") return false;
        return eventually([&] { return helper.enginesRunning().empty(); }, 30s);
    }

    // The newest engine's start as it recorded it: its process start and
    // its listen, in nanoseconds of the monotonic clock; none until written.
    struct EngineStart {
        std::int64_t started = 0;
        std::int64_t listening = 0;
    };
    std::optional<EngineStart> engineStart(std::int64_t notBefore) const {
        std::optional<EngineStart> found;
        eventually(
            [&] {
                found = newestListen(notBefore);
                return found.has_value();
            },
            10s);
        return found;
    }

    DaemonSandbox::Daemon daemon;
    std::unique_ptr<HostProcess> host;

private:
    std::optional<EngineStart> newestListen(std::int64_t notBefore) const {
        std::optional<EngineStart> found;
        std::ifstream in(helper.install / "vpn-plovek.record.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line, nullptr, false);
            if (!entry.is_object() || entry.value("kind", "") != "listen") continue;
            if (!entry["startedNs"].is_number_integer() || !entry["listeningNs"].is_number_integer()) continue;
            const EngineStart start{entry["startedNs"], entry["listeningNs"]};
            if (start.started >= notBefore) found = start;
        }
        return found;
    }
};

std::int64_t monotonicNs(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void ConnectAgainstEngineStart(benchmark::State& state) {
    if (::geteuid() != 0) return state.SkipWithError("the helper runs as root: run as root");
    World world;
    if (auto why = world.start(); !why.empty()) return state.SkipWithError(why.c_str());
    // The first connect also registers the device with the service: it is
    // shown apart, and the loop times the connects a user makes after it.
    const auto firstStart = Clock::now();
    auto first = world.host->ask({{"operation", "connect"}});
    const double firstMs = std::chrono::duration<double, std::milli>(Clock::now() - firstStart).count();
    if (first["phase"] != "connected") return state.SkipWithError(("not connected: " + first.dump()).c_str());
    if (!world.disconnect()) return state.SkipWithError("the disconnect did not end the engine");
    std::vector<double> connect, engine, above, beforeEngine, afterListen;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = world.host->ask({{"operation", "connect"}});
        const auto end = Clock::now();
        if (answer["phase"] != "connected") {
            state.SkipWithError(("not connected: " + answer.dump()).c_str());
            break;
        }
        auto started = world.engineStart(monotonicNs(start));
        if (!started) {
            state.SkipWithError("the engine recorded no listen");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        const double ownStart = static_cast<double>(started->listening - started->started) / 1e6;
        state.SetIterationTime(ms / 1000);
        connect.push_back(ms);
        engine.push_back(ownStart);
        above.push_back(ms - ownStart);
        beforeEngine.push_back(static_cast<double>(started->started - monotonicNs(start)) / 1e6);
        afterListen.push_back(static_cast<double>(monotonicNs(end) - started->listening) / 1e6);
        if (!world.disconnect()) {
            state.SkipWithError("the disconnect did not end the engine");
            break;
        }
    }
    if (state.error_occurred() || connect.empty()) return;
    state.counters["first_connect_ms"] = firstMs;
    state.counters["connect_ms"] = median(connect);
    // The baseline: the engine's own exec to listen, in the same iteration.
    state.counters["engine_exec_to_listen_ms"] = median(engine);
    state.counters["above_engine_ms"] = median(above);
    state.counters["ratio_to_engine"] = median(connect) / median(engine);
    // Where the rest goes: before the engine's process starts (host, helper,
    // rule sets), and from its listen to the host's answer (readiness, DNS,
    // the reply and the host's status query).
    state.counters["click_to_exec_ms"] = median(beforeEngine);
    state.counters["listen_to_connected_ms"] = median(afterListen);
}
BENCHMARK(ConnectAgainstEngineStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
