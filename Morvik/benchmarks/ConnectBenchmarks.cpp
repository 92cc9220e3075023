// Click-to-connected, as the product runs it: the real Sentrel as root under
// a sandbox root with the engine stand-in ready at once, the service
// stand-ins as a process, and the real libMorvik.so in a host signed as the
// app and run as the helper's owner, driven through its C entry as the
// popover's button drives it. Each connect runs from the command entering
// the host to the host's answer that it is connected; beside it, in the same
// pass, the engine's own start as the helper saw it: from the helper's
// launch of the engine to its "connected" record. The budget is one status
// poll of the host (250 ms) above the engine's start.
//
// The set-up is that of the host library's end-to-end tests (real bus,
// keyring, display and browser sign-in), so it needs root; without it the
// benchmark says so and skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Brisko/Brand.h"
#include "Morvik/tests/HelperWorld.h"
#include "Morvik/tests/HostProcess.h"
#include "SentrelKit/tests/DaemonSandbox.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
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

    // The helper's newest engine start, from its own records: from its
    // launch (before it writes the engine's configuration) and from the
    // engine process's start, to the "connected" record after them; none
    // until all three are written.
    struct EngineStart {
        double fromLaunch = 0;
        double fromProcess = 0;
    };
    std::optional<EngineStart> engineStart() const {
        std::optional<EngineStart> found;
        eventually(
            [&] {
                found = launchToConnected();
                return found.has_value();
            },
            10s);
        return found;
    }

    DaemonSandbox::Daemon daemon;
    std::unique_ptr<HostProcess> host;

private:
    std::optional<EngineStart> launchToConnected() const {
        std::optional<std::int64_t> launch, started, connected;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(Brisko::Brand::stateDirectory() / "logs", error)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                auto document = json::parse(line, nullptr, false);
                if (!document.is_object() || !document["record"].is_object()) continue;
                const json& record = document["record"];
                if (!record["timestampMs"].is_number_integer()) continue;
                const std::int64_t at = record["timestampMs"];
                if (record["event"] == "routingLaunch" && (!launch || at >= *launch)) {
                    launch = at;
                    started.reset();
                    connected.reset();
                } else if (launch && at >= *launch && record["event"] == "routingStarted" && !started) {
                    started = at;
                } else if (started && at >= *started && record["event"] == "stateChanged" &&
                           record["phase"] == "connected" && !connected) {
                    connected = at;
                }
            }
        }
        if (!connected) return std::nullopt;
        return EngineStart{static_cast<double>(*connected - *launch), static_cast<double>(*connected - *started)};
    }
};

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
    double connectTotal = 0, launchTotal = 0, processTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = world.host->ask({{"operation", "connect"}});
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
        if (answer["phase"] != "connected") {
            state.SkipWithError(("not connected: " + answer.dump()).c_str());
            break;
        }
        auto engine = world.engineStart();
        if (!engine) {
            state.SkipWithError("the helper recorded no launch and connected state");
            break;
        }
        state.SetIterationTime(elapsed.count());
        connectTotal += elapsed.count() * 1000;
        launchTotal += engine->fromLaunch;
        processTotal += engine->fromProcess;
        if (!world.disconnect()) {
            state.SkipWithError("the disconnect did not end the engine");
            break;
        }
    }
    if (state.error_occurred()) return;
    const double n = static_cast<double>(state.iterations());
    state.counters["first_connect_ms"] = firstMs;
    state.counters["connect_ms"] = connectTotal / n;
    state.counters["engine_ms"] = processTotal / n;
    state.counters["above_engine_ms"] = (connectTotal - processTotal) / n;
    state.counters["helper_launch_ms"] = launchTotal / n;
    state.counters["above_launch_ms"] = (connectTotal - launchTotal) / n;
}
BENCHMARK(ConnectAgainstEngineStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
