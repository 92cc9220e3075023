// A status exchange with the helper as the product makes it: the real
// Sentrel, a whole process running as root under the daemon tests' sandbox,
// connected with the engine stand-in, serves clients of the owner (signed as
// the command-line tool, one thread each, as `velko` is) that connect, send
// one command frame and read one reply frame. Beside it, in the same loop,
// the same clients exchange the same bytes with a bare server: a process of
// eight threads that reads the frame and writes the daemon's own reply; and
// with a floor server, the same but answering only after it read the same
// facts of the caller as the daemon's check, each once, with the caller's
// signature remembered per executable file (platform/benchmarks/
// FloorPeerFacts.h). The goal: at most 1.25 times the floor server, for one
// client and for eight at once, with the smallest policy and the largest
// one, so that a reply costs the same whatever the policy's size. Each
// iteration runs one round on each server, one after the other, so the
// machine's load falls on all alike; the counters give each and the ratios.
//
// Each side runs on CPUs of its own, taken in order from the benchmark's own
// affinity (choose them with `taskset -c LIST SentrelKit_bench`): the daemon
// (with its engine) on the first two, the bare server on the next two, each
// client on one after those, and the benchmark's own thread on what is left
// (with the clients when nothing is). Twelve CPUs give every side its own;
// with fewer the hand-out wraps around and the counters say so.
//
// FirstCall: what a new client process pays for its first exchange with the
// running daemon (the checks of a peer never seen), against its second and
// against a new process's first exchange with the bare server and with the
// floor server; one new process, or eight at once.
//
// Both need root (the daemon runs as root); without it they say so and skip.
//
// An idle daemon must not wake but for its tick: IdleWakeUps runs the real
// listener, supervisor and 2 s tick with nothing connected and counts the
// context switches of every thread but the benchmark's own.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"
#include "Brisko/SetupIdentity.h"
#include "Brisko/tests/LargestPolicy.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "SentrelKit/HelperControlListener.h"
#include "SentrelKit/HelperService.h"
#include "SentrelKit/HelperSupervisor.h"
#include "SentrelKit/MacHelperRuntime.h"
#include "SentrelKit/MacUpdateController.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "platform/CodeSignature.h"
#include "platform/FramedSocket.h"
#include "platform/LocalEndpoint.h"
#include "platform/tests/CpuPinning.h"
#include "platform/tests/DevelopmentTrust.h"
#include "platform/tests/PipedProcess.h"

namespace {

using Brisko::testing::largestPolicy;

namespace fs = std::filesystem;

fs::path privateFolder() {
    std::string pattern = (fs::temp_directory_path() / "velko-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

asio::awaitable<std::optional<Brisko::HelperReply>> onSupervisor(
    std::shared_ptr<SentrelKit::HelperSupervisor> supervisor, Brisko::HelperCommand::Decoded command) {
    auto handled = supervisor->handle(std::move(command));
    Brisko::HelperReply reply = co_await std::move(handled);
    co_return reply;
}

// The supervisor is a serialised object: its commands run on its strand.
asio::awaitable<Brisko::HelperReply> throughStrand(std::shared_ptr<SentrelKit::HelperSupervisor> supervisor,
                                                   Brisko::HelperCommand::Decoded command) {
    auto work = onSupervisor(supervisor, std::move(command));
    auto reply = co_await asio::co_spawn(supervisor->strand(), std::move(work), asio::use_awaitable);
    co_return std::move(*reply);
}

// The daemon's serving half in this process: io threads, the blocking pool,
// the runtime, the supervisor and the listener on a socket that passes
// credentials, as the daemon binds it.
struct ServingHelper {
    fs::path folder = privateFolder();
    fs::path path = folder / "control.sock";
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::thread_pool pool{8};
    std::shared_ptr<SentrelKit::HelperSupervisor> supervisor;
    std::shared_ptr<SentrelKit::HelperControlListener> listener;
    std::vector<std::thread> threads;
    bool ready = false;

    ServingHelper() {
        // Every system path the helper's objects touch stays in the folder.
        ::setenv("VELKO_SYSTEM_ROOT", folder.c_str(), 1);
        // This benchmark is signed as the helper; the build's team is trusted.
        auto self = fs::read_symlink("/proc/self/exe");
        auto keys = platform::TeamKeys::load(self.parent_path().parent_path() / "codesign" / "team-keys");
        if (!keys) return;
        platform::setTrustedTeamKeys(*keys);
        auto options = SentrelKit::MacHelperRuntime::defaults(::getuid(), pool.get_executor());
        options.install = folder / "current";
        options.state = folder / "state";
        options.io = io.get_executor();
        auto runtime = std::make_shared<SentrelKit::MacHelperRuntime>(options);
        std::shared_ptr<SentrelKit::ContinuousClock> clock(std::shared_ptr<SentrelKit::ContinuousClock>(),
                                                           &SentrelKit::BootTimeClock::shared());
        SentrelKit::HelperSupervisor::Options supervision;
        supervision.record = [](Brisko::DiagnosticEvent, const Brisko::DiagnosticFields&) {};
        supervisor = SentrelKit::HelperSupervisor::create(io.get_executor(), runtime, clock, supervision);
        listener = SentrelKit::HelperControlListener::create(
            io.get_executor(), SentrelKit::HelperControlListener::signatureVerifier(Brisko::SetupIdentity::ownTeam()));
        SentrelKit::HelperControlListener::Handler handle = [supervisor = supervisor](
                                                                Brisko::HelperCommand::Decoded command, std::int32_t) {
            return throughStrand(supervisor, std::move(command));
        };
        std::error_code error;
        auto listening = platform::listenAtSocketFile(path, ::getuid(), ::getgid(), 0600, 8, error);
        if (!listening) return;
        asio::co_spawn(io, listener->serve(std::move(listening), ::getuid(), handle), asio::detached);
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
        ready = true;
    }
    ~ServingHelper() {
        if (listener) listener->stop();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        pool.join();
        fs::remove_all(folder);
        platform::setTrustedTeamKeys(platform::TeamKeys());
    }
};

// Context switches of every thread of this process but the calling one.
std::uint64_t otherThreadsSwitches() {
    std::uint64_t total = 0;
    const std::string own = std::to_string(::gettid());
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == own) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            for (std::string_view key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0) total += std::stoull(line.substr(key.size()));
            }
        }
    }
    return total;
}

void IdleWakeUps(benchmark::State& state) {
    ServingHelper helper;
    if (!helper.ready) {
        state.SkipWithError("the build's team keys are missing or the socket cannot be bound");
        return;
    }
    std::shared_ptr<SentrelKit::UpdateController> updates =
        SentrelKit::MacUpdateController::create(helper.io.get_executor(), helper.pool.get_executor(), ::getuid());
    asio::cancellation_signal stopTick;
    asio::co_spawn(helper.io, SentrelKit::HelperService::tickLoop(helper.supervisor, updates),
                   asio::bind_cancellation_slot(stopTick.slot(), asio::detached));
    // Let the first tick and the threads settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::uint64_t wakeUps = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto before = otherThreadsSwitches();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wakeUps += otherThreadsSwitches() - before;
    }
    state.counters["wakeUpsPerSecond"] = static_cast<double>(wakeUps) / seconds;
    std::promise<void> stopped;
    asio::post(helper.io, [&] {
        stopTick.emit(asio::cancellation_type::all);
        stopped.set_value();
    });
    stopped.get_future().wait();
}
BENCHMARK(IdleWakeUps)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---- the real daemon ---------------------------------------------------------

using Clock = std::chrono::steady_clock;
using platform::testing::CpuSet;
using platform::testing::Pinned;
using platform::testing::spawnedOn;
using SentrelKit::testing::DaemonSandbox;

// Which CPUs each side of the status benchmarks runs on.
struct Placement {
    static constexpr int daemonCpuCount = 2;
    static constexpr int bareCpuCount = 2;

    explicit Placement(std::size_t clientCount) {
        const CpuSet all = CpuSet::ofThisThread();
        platform::testing::CpuDealer dealer(all);
        daemon = dealer.take(daemonCpuCount);
        bare = dealer.take(bareCpuCount);
        for (std::size_t i = 0; i < clientCount; ++i) clients.push_back(dealer.take(1));
        own = dealer.rest();
        if (own.empty()) own = clients.empty() ? all : clients.front();
        separate = all.cpus().size() >= daemonCpuCount + bareCpuCount + clientCount;
    }

    CpuSet daemon, bare, own;
    std::vector<CpuSet> clients;
    // Every side has CPUs no other side uses.
    bool separate = false;
};

// A process this benchmark starts, its standard input and output on pipes.
using Peer = platform::testing::PipedProcess;

std::vector<std::string> asOwner(std::vector<std::string> arguments) {
    std::vector<std::string> command = SentrelKit::testing::asOwner;
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// The daemon connected through the engine stand-in, eight clients of the
// owner, and the bare server answering the daemon's latest status reply.
// Made once, for every benchmark below, and ended with the process.
class DaemonWorld {
public:
    static constexpr std::size_t clientCount = 8;
    static constexpr unsigned char toBare = 0;
    static constexpr unsigned char toDaemon = 1;
    static constexpr unsigned char toFloor = 2;

    static DaemonWorld& shared() {
        static DaemonWorld world;
        return world;
    }

    // Empty when everything is up; otherwise why not.
    const std::string& problem() const { return problem_; }
    const fs::path& statusFile() const { return statusFile_; }
    fs::path bareSocket() const { return helper_.sandbox.folder / "bare.sock"; }
    fs::path floorSocket() const { return helper_.sandbox.folder / "floor.sock"; }
    const fs::path& daemonSocket() const { return helper_.socket; }
    const Placement& placement() const { return placement_; }
    std::size_t replyBytes() const { return reply_.size(); }

    // Puts the policy into the wanted tunnel (unless it is there), and the
    // daemon's status reply with it into the bare server.
    bool use(const Brisko::RoutingPolicy& policy) {
        if (!problem_.empty()) return false;
        if (!policy_) return fail("the tunnel is down since a restart");
        if (*policy_ != policy) {
            const Brisko::HelperCommand change(Brisko::HelperCommand::Operation::policy, std::nullopt,
                                               Brisko::testing::validRequest().profile.deviceID, policy);
            if (!exchange(change.encode())) return fail("the policy command failed");
            policy_ = policy;
        }
        auto status = exchange(statusCommand());
        if (!status) return fail("no status: " + SentrelKit::testing::slurp(daemon_.err));
        const auto reply = Brisko::HelperReply::decode(*status);
        if (!reply.status || !reply.status->ready || !reply.status->policy || !(*reply.status->policy == policy))
            return fail("the status does not show the policy: " + *status);
        if (*status != reply_) {
            reply_ = *status;
            const fs::path replyFile = helper_.sandbox.folder / "reply.json";
            SentrelKit::testing::spill(replyFile, reply_);
            bare_.reset();
            bare_ = spawnedOn(placement_.bare, [&] {
                return std::make_unique<Peer>(std::vector<std::string>{VELKO_BENCH_PEER, "serve", bareSocket().string(),
                                                                       replyFile.string(), "8"});
            });
            if (bare_->line() != "ready") return fail("the bare server did not start");
            // On the daemon's CPUs, so that both meet the same load there:
            // the two never serve at once.
            floor_.reset();
            floor_ = spawnedOn(placement_.daemon, [&] {
                return std::make_unique<Peer>(std::vector<std::string>{
                    VELKO_BENCH_PEER, "floor", floorSocket().string(), replyFile.string(), "8"});
            });
            if (floor_->line() != "ready") return fail("the floor server did not start");
        }
        return true;
    }

    // Ends the daemon (its tunnel comes down) and starts it again: true once
    // its new socket is there, which it binds before the rest of its start.
    bool restart() {
        helper_.stopDaemon(daemon_, SIGTERM);
        // The ended daemon leaves its socket file; the new one replaces it.
        std::error_code ignored;
        fs::remove(helper_.socket, ignored);
        daemon_ = spawnedOn(placement_.daemon, [&] { return helper_.startDaemon(); });
        policy_.reset();
        reply_.clear();
        if (helper_.awaitSocket()) return true;
        return fail("the helper did not serve again: " + SentrelKit::testing::slurp(daemon_.err));
    }

    // One exchange from each of the first `count` clients at once, with the
    // bare server or the daemon: the mean of their times in seconds.
    std::optional<double> round(std::size_t count, unsigned char server) {
        for (std::size_t i = 0; i < count; ++i)
            if (!clients_[i]->send(server)) return std::nullopt;
        std::int64_t total = 0;
        bool failed = false;
        for (std::size_t i = 0; i < count; ++i) {
            auto elapsed = clients_[i]->receiveNumber();
            failed = failed || !elapsed;
            if (elapsed) total += *elapsed;
        }
        if (failed) return std::nullopt;
        return static_cast<double>(total) / static_cast<double>(count) / 1e9;
    }

private:
    DaemonWorld() {
        if (::geteuid() != 0) {
            problem_ = "the daemon runs as root: run as root";
            return;
        }
        try {
            helper_.layOut(VELKO_SENTREL, VELKO_PLOVEK_STANDIN);
        } catch (const std::exception& error) {
            problem_ = std::string("the sandbox: ") + error.what();
            return;
        }
        statusFile_ = helper_.sandbox.folder / "status.json";
        SentrelKit::testing::spill(statusFile_, statusCommand());
        daemon_ = spawnedOn(placement_.daemon, [&] { return helper_.startDaemon(); });
        if (!helper_.awaitSocket()) {
            problem_ = "the helper did not serve: " + SentrelKit::testing::slurp(daemon_.err);
            return;
        }
        const Brisko::HelperCommand connect(Brisko::HelperCommand::Operation::connect, Brisko::testing::validRequest());
        const bool connected =
            exchange(connect.encode()).has_value() && SentrelKit::testing::eventually([&] {
                auto status = exchange(statusCommand());
                return status && nlohmann::json::parse(*status, nullptr, false).value("phase", "") == "connected";
            });
        if (!connected) {
            problem_ = "the tunnel did not come up: " + SentrelKit::testing::slurp(daemon_.err);
            return;
        }
        policy_ = Brisko::testing::validRequest().policy;
        for (std::size_t i = 0; i < clientCount; ++i) {
            clients_.push_back(spawnedOn(placement_.clients[i], [&] {
                return std::make_unique<Peer>(
                    asOwner({VELKO_BENCH_PEER, "client", statusFile_.string(), bareSocket().string(),
                             helper_.socket.string(), floorSocket().string()}));
            }));
        }
    }
    ~DaemonWorld() {
        clients_.clear();
        bare_.reset();
        floor_.reset();
        helper_.endAll();
    }

    static std::string statusCommand() {
        return Brisko::HelperCommand(Brisko::HelperCommand::Operation::status).encode();
    }

    bool fail(std::string why) {
        problem_ = std::move(why);
        return false;
    }

    // One command through a new client of the owner: the reply's body.
    std::optional<std::string> exchange(const std::string& command) {
        const fs::path file = helper_.sandbox.folder / "command.json";
        SentrelKit::testing::spill(file, command);
        Peer peer(asOwner({VELKO_BENCH_PEER, "exchange", file.string(), helper_.socket.string()}));
        std::string reply = peer.line();
        if (peer.wait() != 0) return std::nullopt;
        return reply;
    }

    Placement placement_{clientCount};
    platform::testing::DevelopmentTrust trust_;
    DaemonSandbox helper_;
    DaemonSandbox::Daemon daemon_;
    std::string problem_;
    fs::path statusFile_;
    // The wanted tunnel's policy; none once the daemon was restarted.
    std::optional<Brisko::RoutingPolicy> policy_;
    std::string reply_;
    std::unique_ptr<Peer> bare_;
    std::unique_ptr<Peer> floor_;
    std::vector<std::unique_ptr<Peer>> clients_;
};

void StatusThroughTheDaemon(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    auto& world = DaemonWorld::shared();
    if (!world.use(state.range(1) != 0 ? largestPolicy() : Brisko::RoutingPolicy::initial())) {
        state.SkipWithError(world.problem().c_str());
        return;
    }
    const Pinned own(world.placement().own);
    double bare = 0, daemon = 0, floor = 0;
    for (auto _ : state) {
        const auto bareRound = world.round(clients, DaemonWorld::toBare);
        const auto daemonRound = world.round(clients, DaemonWorld::toDaemon);
        const auto floorRound = world.round(clients, DaemonWorld::toFloor);
        if (!bareRound || !daemonRound || !floorRound) {
            state.SkipWithError("an exchange failed");
            return;
        }
        bare += *bareRound;
        daemon += *daemonRound;
        floor += *floorRound;
        state.SetIterationTime(*daemonRound);
    }
    const auto rounds = static_cast<double>(state.iterations());
    state.counters["bareMicros"] = bare / rounds * 1e6;
    state.counters["daemonMicros"] = daemon / rounds * 1e6;
    state.counters["floorMicros"] = floor / rounds * 1e6;
    state.counters["ratio"] = daemon / bare;
    state.counters["ratioToFloor"] = daemon / floor;
    state.counters["replyBytes"] = static_cast<double>(world.replyBytes());
    state.counters["daemonCpus"] = static_cast<double>(world.placement().daemon.cpus().size());
    state.counters["bareCpus"] = static_cast<double>(world.placement().bare.cpus().size());
    state.counters["cpusOfTheirOwn"] = world.placement().separate ? 1 : 0;
}
BENCHMARK(StatusThroughTheDaemon)
    ->ArgNames({"clients", "largestPolicy"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->UseManualTime();

// `count` new processes of the owner at once, each on a client's CPU: the
// mean of their first exchanges with the server and of their second, in
// seconds.
std::optional<std::pair<double, double>> firstAndSecond(const fs::path& command, const fs::path& socket,
                                                        std::size_t count = 1) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < count; ++i) {
        peers.push_back(spawnedOn(DaemonWorld::shared().placement().clients[i], [&] {
            return std::make_unique<Peer>(asOwner({VELKO_BENCH_PEER, "first", command.string(), socket.string()}));
        }));
    }
    double firsts = 0, seconds = 0;
    for (auto& peer : peers) {
        std::istringstream line(peer->line());
        std::int64_t first = -1, second = -1;
        line >> first >> second;
        if (peer->wait() != 0 || first < 0 || second < 0) return std::nullopt;
        firsts += static_cast<double>(first) / 1e9;
        seconds += static_cast<double>(second) / 1e9;
    }
    return std::pair(firsts / static_cast<double>(count), seconds / static_cast<double>(count));
}

// What a first-call benchmark sums over its iterations: the bare server's
// and the floor server's first exchange, and the daemon's first and second.
struct FirstCallTotals {
    double bareFirst = 0, floorFirst = 0, first = 0, second = 0;

    void add(const std::pair<double, double>& bare, const std::pair<double, double>& daemon, benchmark::State& state,
             std::optional<std::pair<double, double>> floor = std::nullopt) {
        bareFirst += bare.first;
        if (floor) floorFirst += floor->first;
        first += daemon.first;
        second += daemon.second;
        state.SetIterationTime(daemon.first);
    }

    void report(benchmark::State& state) const {
        const auto rounds = static_cast<double>(state.iterations());
        state.counters["bareFirstMicros"] = bareFirst / rounds * 1e6;
        state.counters["firstMicros"] = first / rounds * 1e6;
        state.counters["secondMicros"] = second / rounds * 1e6;
        state.counters["ratio"] = first / bareFirst;
        if (floorFirst > 0) {
            state.counters["floorFirstMicros"] = floorFirst / rounds * 1e6;
            state.counters["ratioToFloor"] = first / floorFirst;
        }
    }
};

// New processes of the owner in every iteration for each server, one or
// eight at once: their first exchange and their second.
void FirstCall(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    auto& world = DaemonWorld::shared();
    if (!world.use(Brisko::RoutingPolicy::initial())) {
        state.SkipWithError(world.problem().c_str());
        return;
    }
    const Pinned own(world.placement().own);
    FirstCallTotals totals;
    for (auto _ : state) {
        const auto bare = firstAndSecond(world.statusFile(), world.bareSocket(), clients);
        const auto daemon = firstAndSecond(world.statusFile(), world.daemonSocket(), clients);
        const auto floor = firstAndSecond(world.statusFile(), world.floorSocket(), clients);
        if (!bare || !daemon || !floor) {
            state.SkipWithError("an exchange failed");
            return;
        }
        totals.add(*bare, *daemon, state, floor);
    }
    totals.report(state);
}
BENCHMARK(FirstCall)->ArgNames({"clients"})->Arg(1)->Arg(8)->UseManualTime()->Iterations(20);

// The first exchange of a client that calls as soon as the daemon's socket
// is there, as the app does when the helper was just started: what is left
// of the daemon's start, and what its first connection sets up. Beside it,
// in the same iteration, a new process's first exchange with the bare
// server. It ends the tunnel, so it runs last.
void FirstCallAfterStart(benchmark::State& state) {
    auto& world = DaemonWorld::shared();
    if (!world.use(Brisko::RoutingPolicy::initial())) {
        state.SkipWithError(world.problem().c_str());
        return;
    }
    const Pinned own(world.placement().own);
    FirstCallTotals totals;
    for (auto _ : state) {
        const bool started = world.restart();
        const auto daemon = started ? firstAndSecond(world.statusFile(), world.daemonSocket()) : std::nullopt;
        const auto bare = daemon ? firstAndSecond(world.statusFile(), world.bareSocket()) : std::nullopt;
        if (!daemon || !bare) {
            state.SkipWithError(started ? "an exchange failed" : world.problem().c_str());
            return;
        }
        totals.add(*bare, *daemon, state);
    }
    totals.report(state);
}
BENCHMARK(FirstCallAfterStart)->UseManualTime()->Iterations(5);

}  // namespace
