// A status exchange with the helper (connect, one command frame, the peer
// checks, the supervisor's reply, one reply frame) must stay within five
// times a bare round trip on the same kind of socket. Both runs below
// connect afresh to a Unix socket in a private folder and exchange one
// frame; one is served by a bare echo thread, the other by the real
// listener with the real peer checks (user, code signature, sole holder) and
// the real supervisor.
//
// The peer's own descriptor table is read first, and it settles the
// sole-holder check only for a client of one thread (as `velko` and the
// test client are); a client with threads of its own makes the check walk
// every table. So each exchange runs twice: from this process (threads of
// its own: the walk of every table) and from a forked process of one
// thread, which times each exchange itself.
//
// An idle daemon must not wake but for its tick: IdleWakeUps runs the real
// listener, supervisor and 2 s tick with nothing connected and counts the
// context switches of every thread but the benchmark's own.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"
#include "Brisko/SetupIdentity.h"
#include "SentrelKit/HelperControlListener.h"
#include "SentrelKit/HelperService.h"
#include "SentrelKit/HelperSupervisor.h"
#include "SentrelKit/MacHelperRuntime.h"
#include "SentrelKit/MacUpdateController.h"
#include "platform/CodeSignature.h"
#include "platform/FramedSocket.h"
#include "platform/LocalEndpoint.h"
#include "platform/UniqueFd.h"

namespace {

namespace fs = std::filesystem;

fs::path privateFolder() {
    std::string pattern = (fs::temp_directory_path() / "velko-bench-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

platform::UniqueFd listenOn(const fs::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = platform::unixSocketAddress(path.string());
    ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(fd.get(), 8);
    return fd;
}

std::string exchangeOnce(const fs::path& path, const std::string& body) {
    const auto deadline = platform::Deadline::after(std::chrono::seconds(10));
    auto fd = platform::connectUnixSocket(path.string(), deadline);
    platform::writeFrame(fd.get(), body, deadline);
    return platform::readFrame(fd.get(), deadline);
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

const std::string statusBody = Brisko::HelperCommand(Brisko::HelperCommand::Operation::status).encode();

// A forked process of one thread that runs one exchange each time it is
// asked and answers with the nanoseconds it took.
class SingleThreadedClient {
public:
    explicit SingleThreadedClient(const fs::path& path) {
        int ask[2], answer[2];
        if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ask[1]);
            ::close(answer[0]);
            char command = 0;
            while (::read(ask[0], &command, 1) == 1 && command == 'x') {
                std::int64_t elapsed = -1;
                try {
                    const auto start = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize(exchangeOnce(path, statusBody));
                    elapsed =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                            .count();
                } catch (const std::exception&) {}
                if (::write(answer[1], &elapsed, sizeof elapsed) != sizeof elapsed) break;
            }
            ::_exit(0);
        }
        ::close(ask[0]);
        ::close(answer[1]);
        ask_ = platform::UniqueFd(ask[1]);
        answer_ = platform::UniqueFd(answer[0]);
    }
    ~SingleThreadedClient() {
        ask_.reset();
        answer_.reset();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // Seconds one exchange took, or nothing when it failed.
    std::optional<double> exchange() {
        std::int64_t elapsed = -1;
        if (::write(ask_.get(), "x", 1) != 1 || ::read(answer_.get(), &elapsed, sizeof elapsed) != sizeof elapsed ||
            elapsed < 0)
            return std::nullopt;
        return static_cast<double>(elapsed) / 1e9;
    }

private:
    pid_t pid_ = -1;
    platform::UniqueFd ask_, answer_;
};

void timeFromSingleThreadedClient(benchmark::State& state, const fs::path& path) {
    SingleThreadedClient client(path);
    for (auto _ : state) {
        auto seconds = client.exchange();
        if (!seconds) {
            state.SkipWithError("an exchange failed");
            break;
        }
        state.SetIterationTime(*seconds);
    }
}

void BareRoundTrip(benchmark::State& state) {
    const fs::path folder = privateFolder();
    const fs::path path = folder / "bare.sock";
    auto listening = listenOn(path);
    const std::string answer = Brisko::HelperReply(Brisko::HelperReply::Phase::idle).encode();
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            platform::UniqueFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection || stop) continue;
            try {
                const auto deadline = platform::Deadline::after(std::chrono::seconds(10));
                platform::readFrame(connection.get(), deadline);
                platform::writeFrame(connection.get(), answer, deadline);
            } catch (const std::exception&) {}
        }
    });
    if (state.range(0) == 0) {
        for (auto _ : state) benchmark::DoNotOptimize(exchangeOnce(path, statusBody));
    } else {
        timeFromSingleThreadedClient(state, path);
    }
    stop = true;
    ::shutdown(listening.get(), SHUT_RDWR);
    try {
        exchangeOnce(path, statusBody);
    } catch (const std::exception&) {}
    server.join();
    fs::remove_all(folder);
}
BENCHMARK(BareRoundTrip)->ArgName("singleThreadedClient")->Arg(0)->UseRealTime();
BENCHMARK(BareRoundTrip)->ArgName("singleThreadedClient")->Arg(1)->UseManualTime();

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
            io.get_executor(), pool.get_executor(),
            SentrelKit::HelperControlListener::signatureVerifier(Brisko::SetupIdentity::ownTeam()));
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

void StatusThroughListenerAndSupervisor(benchmark::State& state) {
    ServingHelper helper;
    if (!helper.ready) {
        state.SkipWithError("the build's team keys are missing or the socket cannot be bound");
        return;
    }
    if (state.range(0) == 0) {
        for (auto _ : state) benchmark::DoNotOptimize(exchangeOnce(helper.path, statusBody));
    } else {
        timeFromSingleThreadedClient(state, helper.path);
    }
}
BENCHMARK(StatusThroughListenerAndSupervisor)->ArgName("singleThreadedClient")->Arg(0)->UseRealTime();
BENCHMARK(StatusThroughListenerAndSupervisor)->ArgName("singleThreadedClient")->Arg(1)->UseManualTime();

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

}  // namespace
