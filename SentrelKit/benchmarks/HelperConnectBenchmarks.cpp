// The helper's side of a connect broken into its steps, as the product runs
// it: the real Sentrel as root under a sandbox root with the engine stand-in
// (which records its own start and listen on the monotonic clock), a client
// process of the owner signed as the command-line tool that sends the
// commands. Each iteration times, on the one monotonic clock:
//
//   command → engine exec      the connect's frame out to the engine's main:
//                              the peer check, the decode and validation, the
//                              network checks, the rule sets, the spawn
//   engine exec → listen       the engine's own start (its floor is itself)
//   listen → connected         the controller's readiness, the first probe,
//                              the DNS, and the reply that says "connected"
//
// each beside its own floor in the same iteration: a status exchange of the
// same client (the peer check and the exchange), the connect command's
// decodeValidated, the rule sets' documents and the network checks, each
// run once here. The host's part before the command (click to the helper's
// socket) is Morvik's ConnectBenchmarks. Medians over the iterations.
//
// VELKO_BASELINE_SENTREL names another build of Sentrel to measure beside
// this one in the same run. Needs root; without it the benchmark skips.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/HelperCommand.h"
#include "Brisko/PlovekConfiguration.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "platform/tests/DevelopmentTrust.h"
#include "platform/tests/PipedProcess.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using SentrelKit::testing::DaemonSandbox;

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The bench peer's "commands" mode as the owner: one exchange per byte, a
// line back for each.
class Commands {
public:
    struct Exchange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        json reply;
    };

    Commands(const fs::path& socket, const std::vector<fs::path>& files) : peer_(arguments(socket, files)) {}

    std::optional<Exchange> run(unsigned char which) {
        if (!peer_.send(which)) return std::nullopt;
        std::istringstream in(peer_.line());
        Exchange exchange;
        std::string rest;
        if (!(in >> exchange.start >> exchange.end)) return std::nullopt;
        std::getline(in, rest);
        exchange.reply = json::parse(rest, nullptr, false);
        if (!exchange.reply.is_object()) return std::nullopt;
        return exchange;
    }

private:
    static std::vector<std::string> arguments(const fs::path& socket, const std::vector<fs::path>& files) {
        std::vector<std::string> arguments = SentrelKit::testing::asOwner;
        arguments.insert(arguments.end(), {VELKO_BENCH_PEER, "commands", socket.string()});
        for (const auto& file : files) arguments.push_back(file.string());
        return arguments;
    }

    platform::testing::PipedProcess peer_;
};

struct EngineStart {
    std::int64_t started = 0;
    std::int64_t listening = 0;
};

std::optional<EngineStart> newestListen(const fs::path& record, std::int64_t notBefore) {
    std::optional<EngineStart> found;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        auto entry = json::parse(line, nullptr, false);
        if (!entry.is_object() || entry.value("kind", "") != "listen") continue;
        if (!entry["startedNs"].is_number_integer() || !entry["listeningNs"].is_number_integer()) continue;
        const EngineStart start{entry["startedNs"], entry["listeningNs"]};
        if (start.started >= notBefore) found = start;
    }
    return found;
}

template <typename Body>
double timedMs(Body body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void connectSteps(benchmark::State& state, const fs::path& sentrel) {
    if (::geteuid() != 0) return state.SkipWithError("the daemon runs as root: run as root");
    platform::testing::DevelopmentTrust trust;
    DaemonSandbox sandbox;
    sandbox.layOut(sentrel, VELKO_PLOVEK_STANDIN);
    auto daemon = sandbox.startDaemon();
    const auto request = Brisko::testing::validRequest();
    const std::string connect = Brisko::HelperCommand(Brisko::HelperCommand::Operation::connect, request).encode();
    const std::string status = Brisko::HelperCommand(Brisko::HelperCommand::Operation::status).encode();
    const std::string disconnect =
        Brisko::HelperCommand(Brisko::HelperCommand::Operation::disconnect, std::nullopt, request.profile.deviceID)
            .encode();
    std::vector<fs::path> files;
    for (const auto& [name, body] : {std::pair{"connect", connect}, {"status", status}, {"disconnect", disconnect}}) {
        files.push_back(sandbox.sandbox.folder / (std::string(name) + ".json"));
        SentrelKit::testing::spill(files.back(), body);
    }
    constexpr unsigned char toConnect = 0, toStatus = 1, toDisconnect = 2;
    if (!sandbox.awaitSocket()) {
        sandbox.endAll();
        return state.SkipWithError(("the helper did not serve: " + SentrelKit::testing::slurp(daemon.err)).c_str());
    }
    Commands commands(sandbox.socket, files);
    const fs::path record = sandbox.install / "vpn-plovek.record.jsonl";
    std::vector<double> statusMs, decodeMs, ruleSetsMs, checksMs, toExec, execToListen, listenToConnected, connected;
    std::string failure;
    // The first connect pays what only a first one does; the loop times the later ones.
    for (int round = -1; state.KeepRunning() || round < 0; ++round) {
        const auto asked = commands.run(toStatus);
        if (!asked || asked->reply.value("phase", "") != "idle") {
            failure = "no idle status";
            break;
        }
        const auto sent = commands.run(toConnect);
        if (!sent) {
            failure = "the connect was not answered";
            break;
        }
        std::int64_t connectedAt = sent->reply.value("phase", "") == "connected" ? sent->end : 0;
        while (connectedAt == 0) {
            const auto polled = commands.run(toStatus);
            if (!polled || polled->end - sent->start > std::int64_t{30'000'000'000}) break;
            if (polled->reply.value("phase", "") == "connected") connectedAt = polled->end;
        }
        std::optional<EngineStart> engine;
        SentrelKit::testing::eventually([&] { return (engine = newestListen(record, sent->start)).has_value(); }, 10s);
        if (connectedAt == 0 || !engine) {
            failure = "not connected: " + SentrelKit::testing::slurp(daemon.err);
            break;
        }
        // The floors, each once, in the same iteration.
        const double decode =
            timedMs([&] { benchmark::DoNotOptimize(Brisko::HelperCommand::decodeValidated(connect)); });
        const auto decoded = Brisko::HelperCommand::decodeValidated(connect);
        const double ruleSets = timedMs([&] {
            const Brisko::PlovekConfiguration::Context context("en0", sandbox.sandbox.folder.path().string(), 40000,
                                                               std::string(43, 'a'));
            benchmark::DoNotOptimize(Brisko::PlovekConfiguration::make(*decoded.request, context, "wireguard"));
            benchmark::DoNotOptimize(Brisko::PlovekConfiguration::sites(*decoded.request));
            benchmark::DoNotOptimize(Brisko::PlovekConfiguration::apps(*decoded.request));
            benchmark::DoNotOptimize(Brisko::PlovekConfiguration::policy(decoded.request->get().policy));
        });
        const double checks = timedMs([] {
            try {
                SentrelKit::MacNetwork::checkCollisions();
            } catch (const std::exception&) {
                // Its time is what counts here.
            }
        });
        if (!commands.run(toDisconnect) ||
            !SentrelKit::testing::eventually([&] { return sandbox.enginesRunning().empty(); }, 30s)) {
            failure = "the disconnect did not end the engine";
            break;
        }
        if (round < 0) continue;
        statusMs.push_back(static_cast<double>(asked->end - asked->start) / 1e6);
        decodeMs.push_back(decode);
        ruleSetsMs.push_back(ruleSets);
        checksMs.push_back(checks);
        toExec.push_back(static_cast<double>(engine->started - sent->start) / 1e6);
        execToListen.push_back(static_cast<double>(engine->listening - engine->started) / 1e6);
        listenToConnected.push_back(static_cast<double>(connectedAt - engine->listening) / 1e6);
        connected.push_back(static_cast<double>(connectedAt - sent->start) / 1e6);
        state.SetIterationTime(connected.back() / 1000);
    }
    sandbox.endAll();
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    const double floorToExec = median(statusMs) + median(decodeMs) + median(ruleSetsMs) + median(checksMs);
    state.counters["status_exchange_ms"] = median(statusMs);
    state.counters["decode_validate_ms"] = median(decodeMs);
    state.counters["rule_sets_ms"] = median(ruleSetsMs);
    state.counters["network_checks_ms"] = median(checksMs);
    state.counters["command_to_exec_ms"] = median(toExec);
    state.counters["command_to_exec_floor_ms"] = floorToExec;
    state.counters["command_to_exec_to_floor"] = median(toExec) / floorToExec;
    state.counters["exec_to_listen_ms"] = median(execToListen);
    state.counters["listen_to_connected_ms"] = median(listenToConnected);
    state.counters["listen_to_connected_to_status"] = median(listenToConnected) / median(statusMs);
    state.counters["connected_ms"] = median(connected);
    state.counters["above_engine_ms"] = median(connected) - median(execToListen);
}

const bool registered = [] {
    std::vector<std::pair<std::string, fs::path>> builds = {{"thisBuild", VELKO_SENTREL}};
    const char* baseline = std::getenv("VELKO_BASELINE_SENTREL");
    if (baseline != nullptr && *baseline != '\0') builds.emplace_back("baseline", baseline);
    for (const auto& [name, path] : builds) {
        benchmark::RegisterBenchmark(("HelperConnectSteps/" + name).c_str(),
                                     [path = path](benchmark::State& state) { connectSteps(state, path); })
            ->Iterations(10)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
