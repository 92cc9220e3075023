// A status exchange with the helper (connect, one command frame, the peer
// checks, the supervisor's reply, one reply frame) must stay within five
// times a bare round trip on the same kind of socket. Both runs below
// connect afresh to a Unix socket in a private folder and exchange one
// frame; one is served by a bare echo thread, the other by the real
// listener with the real peer checks (user, code signature, sole holder) and
// the real supervisor.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"
#include "Brisko/SetupIdentity.h"
#include "SentrelKit/HelperControlListener.h"
#include "SentrelKit/HelperSupervisor.h"
#include "SentrelKit/MacHelperRuntime.h"
#include "platform/CodeSignature.h"
#include "platform/FramedSocket.h"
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
    std::shared_ptr<SentrelKit::HelperSupervisor> supervisor, Brisko::HelperCommand command) {
    auto handled = supervisor->handle(std::move(command));
    Brisko::HelperReply reply = co_await std::move(handled);
    co_return reply;
}

// The supervisor is a serialised object: its commands run on its strand.
asio::awaitable<Brisko::HelperReply> throughStrand(std::shared_ptr<SentrelKit::HelperSupervisor> supervisor,
                                                   Brisko::HelperCommand command) {
    auto work = onSupervisor(supervisor, std::move(command));
    auto reply = co_await asio::co_spawn(supervisor->strand(), std::move(work), asio::use_awaitable);
    co_return std::move(*reply);
}

const std::string statusBody = Brisko::HelperCommand(Brisko::HelperCommand::Operation::status).encode();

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
    for (auto _ : state) benchmark::DoNotOptimize(exchangeOnce(path, statusBody));
    stop = true;
    ::shutdown(listening.get(), SHUT_RDWR);
    try {
        exchangeOnce(path, statusBody);
    } catch (const std::exception&) {}
    server.join();
    fs::remove_all(folder);
}
BENCHMARK(BareRoundTrip)->UseRealTime();

void StatusThroughListenerAndSupervisor(benchmark::State& state) {
    // This benchmark is signed as the helper; the build's team is trusted.
    auto self = fs::read_symlink("/proc/self/exe");
    auto keys = platform::TeamKeys::load(self.parent_path().parent_path() / "codesign" / "team-keys");
    if (!keys) {
        state.SkipWithError("the build's team keys are missing");
        return;
    }
    platform::setTrustedTeamKeys(*keys);
    const fs::path folder = privateFolder();
    const fs::path path = folder / "control.sock";

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool(8);
    auto options = SentrelKit::MacHelperRuntime::defaults(::getuid(), pool.get_executor());
    options.install = folder / "current";
    options.state = folder / "state";
    options.io = io.get_executor();
    auto runtime = std::make_shared<SentrelKit::MacHelperRuntime>(options);
    std::shared_ptr<SentrelKit::ContinuousClock> clock(std::shared_ptr<SentrelKit::ContinuousClock>(),
                                                       &SentrelKit::BootTimeClock::shared());
    SentrelKit::HelperSupervisor::Options supervision;
    supervision.record = [](Brisko::DiagnosticEvent, const Brisko::DiagnosticFields&) {};
    auto supervisor = SentrelKit::HelperSupervisor::create(io.get_executor(), runtime, clock, supervision);
    auto listener = SentrelKit::HelperControlListener::create(
        io.get_executor(), pool.get_executor(),
        SentrelKit::HelperControlListener::signatureVerifier(Brisko::SetupIdentity::ownTeam()));
    SentrelKit::HelperControlListener::Handler handle = [supervisor](Brisko::HelperCommand command, std::int32_t) {
        return throughStrand(supervisor, std::move(command));
    };
    asio::co_spawn(io, listener->serve(listenOn(path), ::getuid(), handle), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

    for (auto _ : state) benchmark::DoNotOptimize(exchangeOnce(path, statusBody));

    listener->stop();
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    pool.join();
    fs::remove_all(folder);
    platform::setTrustedTeamKeys(platform::TeamKeys());
}
BENCHMARK(StatusThroughListenerAndSupervisor)->UseRealTime();

}  // namespace
