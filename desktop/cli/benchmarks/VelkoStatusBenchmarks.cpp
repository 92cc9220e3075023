// `velko status` as the user pays for it, the whole process from its start
// to its exit, against one bare request on the same agent socket: from this
// process (the round trip alone) and from the least client program (the
// round trip with a process's start and exit). All three talk to the real
// endpoint with a scripted host, served by a host process of its own, and
// run in one loop, one after the other, so the machine's load falls on all
// alike. The rest take the tool's cost apart: a process that does nothing,
// the tool printing its help (its start and exit without the socket), and
// each request alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/agent/tests/AgentEndpoint.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrow_agent::testing::frameOf;
using kestrow_agent::testing::idNumber;
using kestrow_agent::testing::requestText;

// The endpoint in a process of its own, as the app serves it.
class HostProcess {
public:
    HostProcess() {
        const fs::path ready = temp / "ready";
        std::vector<std::string> args = {VELKO_AGENT_TEST_PEER, "serve", folder.string(), ready.string()};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const auto end = Clock::now() + std::chrono::seconds(60);
        while (!fs::exists(ready) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~HostProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return pid_ > 0 && fs::exists(temp / "ready"); }
    fs::path socket() const { return folder / "control.sock"; }

    platform::testing::TempFolder temp;
    fs::path folder = temp / "agent";

private:
    pid_t pid_ = -1;
};

// Connect, one request frame, the reply frame, close: nothing more.
class BareClient {
public:
    explicit BareClient(const fs::path& socket)
        : request_(frameOf(requestText(idNumber(1), R"({"operation":"status"})"))) {
        address_.sun_family = AF_UNIX;
        std::strncpy(address_.sun_path, socket.c_str(), sizeof address_.sun_path - 1);
    }
    // The reply's length; zero when the exchange failed.
    std::size_t roundTrip() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::size_t length = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
            ::write(fd, request_.data(), request_.size()) == static_cast<ssize_t>(request_.size())) {
            unsigned char header[4];
            if (readAll(fd, header, 4)) {
                length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                         (std::size_t(header[2]) << 8) | header[3];
                body_.resize(length);
                if (!readAll(fd, body_.data(), length)) length = 0;
            }
        }
        ::close(fd);
        return length;
    }

private:
    static bool readAll(int fd, void* into, std::size_t size) {
        auto* at = static_cast<char*>(into);
        while (size > 0) {
            const ssize_t got = ::read(fd, at, size);
            if (got <= 0) return false;
            at += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    sockaddr_un address_{};
    std::string request_;
    std::string body_;
};

// One run of a program with this environment, its output read through a
// pipe as a shell's caller would; the exit status, or -1.
class Program {
public:
    Program(std::vector<std::string> args, std::vector<std::string> environment)
        : args_(std::move(args)), environment_(std::move(environment)) {
        for (auto& arg : args_) argv_.push_back(arg.data());
        argv_.push_back(nullptr);
        for (auto& entry : environment_) envp_.push_back(entry.data());
        envp_.push_back(nullptr);
    }
    int run() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv_[0], &actions, nullptr, argv_.data(), envp_.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output.clear();
        char chunk[4096];
        for (ssize_t got; spawned == 0 && (got = ::read(out[0], chunk, sizeof chunk)) > 0;)
            output.append(chunk, static_cast<std::size_t>(got));
        ::close(out[0]);
        if (spawned != 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output;

private:
    std::vector<std::string> args_;
    std::vector<std::string> environment_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

Program velko(const HostProcess& host, std::vector<std::string> words) {
    words.insert(words.begin(), VELKO_BINARY);
    return Program(std::move(words), {"VELKO_AGENT_FOLDER=" + host.folder.string(),
                                      "VELKO_SYSTEM_ROOT=" + host.temp.path().string(), "PATH=/usr/bin:/bin"});
}

Program bareClient(const HostProcess& host) {
    return Program(
        {VELKO_BARE_AGENT_CLIENT, host.socket().string(), requestText(idNumber(1), R"({"operation":"status"})")},
        {"PATH=/usr/bin:/bin"});
}

double microseconds(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

void VelkoStatusAgainstBareRoundTrip(benchmark::State& state) {
    HostProcess host;
    if (!host.ready()) return state.SkipWithError("the endpoint's host process did not start");
    BareClient bare(host.socket());
    auto status = velko(host, {"status", "--json"});
    auto client = bareClient(host);
    if (status.run() != 0 || bare.roundTrip() == 0 || client.run() != 0)
        return state.SkipWithError(("velko status failed: " + status.output).c_str());
    double bareTotal = 0, clientTotal = 0, velkoTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(bare.roundTrip());
        const auto afterBare = Clock::now();
        benchmark::DoNotOptimize(client.run());
        const auto afterClient = Clock::now();
        benchmark::DoNotOptimize(status.run());
        const auto end = Clock::now();
        bareTotal += microseconds(afterBare - start);
        clientTotal += microseconds(afterClient - afterBare);
        velkoTotal += microseconds(end - afterClient);
        state.SetIterationTime(std::chrono::duration<double>(end - afterClient).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_us"] = bareTotal / n;
    state.counters["client_process_us"] = clientTotal / n;
    state.counters["velko_us"] = velkoTotal / n;
    state.counters["ratio"] = velkoTotal / bareTotal;
    state.counters["process_ratio"] = velkoTotal / clientTotal;
}
BENCHMARK(VelkoStatusAgainstBareRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

void AgentSocketBareRoundTrip(benchmark::State& state) {
    HostProcess host;
    if (!host.ready()) return state.SkipWithError("the endpoint's host process did not start");
    BareClient bare(host.socket());
    for (auto _ : state) benchmark::DoNotOptimize(bare.roundTrip());
}
BENCHMARK(AgentSocketBareRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void VelkoStatusProcess(benchmark::State& state) {
    HostProcess host;
    if (!host.ready()) return state.SkipWithError("the endpoint's host process did not start");
    auto status = velko(host, {"status", "--json"});
    for (auto _ : state) benchmark::DoNotOptimize(status.run());
}
BENCHMARK(VelkoStatusProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BareClientProcess(benchmark::State& state) {
    HostProcess host;
    if (!host.ready()) return state.SkipWithError("the endpoint's host process did not start");
    auto client = bareClient(host);
    for (auto _ : state) benchmark::DoNotOptimize(client.run());
}
BENCHMARK(BareClientProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The tool's start and exit, with no socket.
void VelkoHelpProcess(benchmark::State& state) {
    Program help({VELKO_BINARY, "help"}, {"PATH=/usr/bin:/bin"});
    for (auto _ : state) benchmark::DoNotOptimize(help.run());
}
BENCHMARK(VelkoHelpProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor of any process: a program that does nothing.
void EmptyProcess(benchmark::State& state) {
    Program nothing({"/bin/true"}, {"PATH=/usr/bin:/bin"});
    for (auto _ : state) benchmark::DoNotOptimize(nothing.run());
}
BENCHMARK(EmptyProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
