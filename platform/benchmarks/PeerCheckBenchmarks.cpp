// The peer check and the XPC call, each beside its baseline in the same run:
//   - a bare SO_PEERCRED read, the full check of a peer (identity, injected
//     code, signature with a remembered digest, sole holder), the same with
//     the file hashed afresh, a remembered check (VerifiedPeers), a
//     listener's one look at a peer and a remembered check on that look;
//   - the check of a new process at every iteration, with the signature
//     remembered per executable file and as the first-ever verification;
//   - an XPC call to a signed service in its own process: on the connection
//     that an earlier call proved (a client's every call after its first),
//     a first call on a new connection of a process each end remembers, and
//     a first call with both executables touched before it (so each end
//     hashes the other afresh); beside a bare framed round trip (one frame
//     each way, on a new connection or on one kept) on the same kind of
//     socket. Each XPC benchmark times the bare round trips in its own run
//     and reports its ratio to each (x_bare_new, x_bare_kept); each runs with
//     10 and with 2,000 other processes on the machine holding 50
//     descriptors each, since a peer check's cost must not grow with them.
// Signatures need signed executables, so the benchmark first copies itself
// into a temporary folder, signs the copies with a key made for the run, and
// runs on as the signed caller copy.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/FramedSocket.h"
#include "platform/PeerCredentials.h"
#include "platform/PeerIdentity.h"
#include "platform/Xpc.h"

extern char** environ;

namespace {

constexpr const char* team = "QZ7RM4KX2P";

std::string requirementText(const std::string& identifier) {
    return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" + team +
           "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists";
}

const platform::XpcInterface echoInterface{"Echo", {{"healthyWithReply:", {}, {platform::XpcType::boolean}}}};

std::filesystem::path folder() { return std::getenv("VELKO_BENCH_FOLDER"); }

void loadKeys() {
    if (auto keys = platform::TeamKeys::load(folder() / "team-keys")) platform::setTrustedTeamKeys(*keys);
}

// Runs before main: the first start signs copies of itself and becomes the
// caller copy; the service copy serves until it is ended.
[[maybe_unused]] const bool signedRun = [] {
    if (const char* socket = std::getenv("VELKO_BENCH_SERVE")) {
        loadKeys();
        platform::XpcListener listener(
            echoInterface, socket, {requirementText("com.velkovpn.desktop"), std::nullopt},
            [](const platform::XpcMethod&, const nlohmann::json&) { return nlohmann::json::array({true}); });
        std::ofstream(std::string(socket) + ".ready") << "ready";
        for (;;) ::pause();
    }
    if (std::getenv("VELKO_BENCH_FOLDER") != nullptr) {
        loadKeys();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder(), ignored);
        });
        return true;
    }
    char pattern[] = "/tmp/velko-peer-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    std::filesystem::path made = pattern;
    auto key = platform::generateSigningKey();
    platform::TeamKeys keys;
    keys.add(team, key.publicKey);
    std::ofstream(made / "team-keys") << keys.encode();
    for (const auto& [name, identifier] :
         {std::pair{"caller", "com.velkovpn.desktop"}, std::pair{"service", "com.velkovpn.desktop.setup"}}) {
        std::filesystem::copy_file("/proc/self/exe", made / name);
        std::filesystem::permissions(made / name, std::filesystem::perms(0755));
        platform::signCode(made / name, identifier, team, key);
    }
    std::vector<std::string> arguments;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
    std::vector<char*> argv;
    std::string program = (made / "caller").string();
    argv.push_back(program.data());
    for (std::size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].data());
    argv.push_back(nullptr);
    ::setenv("VELKO_BENCH_FOLDER", made.c_str(), 1);
    ::execve(program.c_str(), argv.data(), environ);
    return false;
}();

// Other processes on the machine, each holding descriptors (sockets) and
// idle until the benchmark ends them. Not this process's children (a peer's
// own children are part of its check): a process of their own starts them
// in a group of their own and leaves them to the system.
class IdleProcesses {
public:
    IdleProcesses(std::int64_t count, int descriptors) {
        int started[2];
        if (::pipe(started) != 0) return;
        const pid_t starter = ::fork();
        if (starter == 0) {
            ::setpgid(0, 0);
            for (std::int64_t i = 0; i < count; ++i) {
                if (::fork() != 0) continue;
                for (int held = 0; held < descriptors; held += 2) {
                    int pair[2];
                    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) break;
                }
                ::close(started[1]);
                for (;;) ::pause();
            }
            ::_exit(0);
        }
        ::close(started[1]);
        group_ = starter;
        // Every one has closed its copy of the pipe once it holds its
        // descriptors (or is gone).
        char byte;
        while (::read(started[0], &byte, 1) > 0) {}
        ::close(started[0]);
        ::waitpid(starter, nullptr, 0);
    }
    ~IdleProcesses() {
        if (group_ > 0) ::kill(-group_, SIGKILL);
    }
    IdleProcesses(const IdleProcesses&) = delete;
    IdleProcesses& operator=(const IdleProcesses&) = delete;

private:
    pid_t group_ = 0;
};

constexpr int heldDescriptors = 50;

struct Pair {
    platform::UniqueFd a, b;
    Pair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

void BM_PeerCredentialsRead(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) benchmark::DoNotOptimize(platform::peerCredentials(pair.a.get()));
}
BENCHMARK(BM_PeerCredentialsRead);

void BM_PeerCheckFull(benchmark::State& state) {
    Pair pair;
    auto requirement = *platform::CodeRequirement::parse(requirementText("com.velkovpn.desktop"));
    auto keys = platform::trustedTeamKeys();
    for (auto _ : state) {
        auto verdict = platform::verifyPeer(pair.a.get(), requirement, *keys);
        if (!verdict.satisfied()) state.SkipWithError(std::string(platform::toString(verdict.failure())).c_str());
    }
}
BENCHMARK(BM_PeerCheckFull);

void BM_PeerCheckHashingAfresh(benchmark::State& state) {
    Pair pair;
    auto requirement = *platform::CodeRequirement::parse(requirementText("com.velkovpn.desktop"));
    auto keys = platform::trustedTeamKeys();
    auto caller = folder() / "caller";
    for (auto _ : state) {
        // A new change time: the remembered digest no longer applies.
        ::chmod(caller.c_str(), 0755);
        auto verdict = platform::verifyPeer(pair.a.get(), requirement, *keys);
        if (!verdict.satisfied()) state.SkipWithError(std::string(platform::toString(verdict.failure())).c_str());
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(caller));
}
BENCHMARK(BM_PeerCheckHashingAfresh);

void BM_PeerCheckRemembered(benchmark::State& state) {
    Pair pair;
    auto requirement = *platform::CodeRequirement::parse(requirementText("com.velkovpn.desktop"));
    auto keys = platform::trustedTeamKeys();
    platform::VerifiedPeers peers;
    for (auto _ : state) {
        auto verdict = peers.verify(pair.a.get(), requirement, *keys);
        if (!verdict.satisfied()) state.SkipWithError(std::string(platform::toString(verdict.failure())).c_str());
    }
}
BENCHMARK(BM_PeerCheckRemembered);

// What a listener pays per connection for its one look at the peer
// (credentials, process handle, namespaces), beside the bare read above.
void BM_PeerLook(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) benchmark::DoNotOptimize(platform::ConnectedPeer::look(pair.a.get()));
}
BENCHMARK(BM_PeerLook);

// The remembered check on a look taken once, as the helper's listener makes
// it: only the executable is read again.
void BM_PeerCheckRememberedOnLook(benchmark::State& state) {
    Pair pair;
    auto requirement = *platform::CodeRequirement::parse(requirementText("com.velkovpn.desktop"));
    auto keys = platform::trustedTeamKeys();
    platform::VerifiedPeers peers;
    auto peer = platform::ConnectedPeer::look(pair.a.get());
    if (!peer) state.SkipWithError("no look at the peer");
    for (auto _ : state) {
        if (!peer) break;
        auto verdict = peers.verify(*peer, pair.a.get(), requirement, *keys);
        if (!verdict.satisfied()) state.SkipWithError(std::string(platform::toString(verdict.failure())).c_str());
    }
}
BENCHMARK(BM_PeerCheckRememberedOnLook);

// The check of a new process at every iteration, as the helper meets each
// new `velko status`: a child forked outside the timing holds its end of a
// pair and waits in a read, and is checked once from the other end. With
// the signature remembered per executable file (every check after the
// program's first, whichever process runs it), and as the first-ever
// verification (every remembered verification and digest forgotten first,
// so that the file is hashed and its signature checked).
void BM_PeerCheckNewProcess(benchmark::State& state) {
    const bool firstEver = state.range(0) != 0;
    auto requirement = *platform::CodeRequirement::parse(requirementText("com.velkovpn.desktop"));
    auto keys = platform::trustedTeamKeys();
    for (auto _ : state) {
        state.PauseTiming();
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("no socket pair");
            break;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            // Holds its end alone from here on.
            char byte = 'r';
            (void)!::write(fds[1], &byte, 1);
            (void)!::read(fds[1], &byte, 1);
            ::_exit(0);
        }
        ::close(fds[1]);
        platform::UniqueFd ours(fds[0]);
        char ready = 0;
        (void)!::read(ours.get(), &ready, 1);
        if (firstEver) platform::forgetVerifiedExecutables();
        state.ResumeTiming();
        auto verdict = platform::verifyPeer(ours.get(), requirement, *keys);
        state.PauseTiming();
        ours.reset();
        ::waitpid(child, nullptr, 0);
        if (!verdict.satisfied()) {
            state.SkipWithError(std::string(platform::toString(verdict.failure())).c_str());
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PeerCheckNewProcess)->ArgName("firstEver")->Arg(0)->Arg(1)->UseRealTime();

// A bare framed server: one frame in, one frame out, for as long as each
// connection stays open, with no check of anyone.
class BareServer {
public:
    BareServer() : path_((folder() / "bare.sock").string()) {
        ::unlink(path_.c_str());
        listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto address = platform::unixSocketAddress(path_);
        ::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listening_.get(), 64);
        thread_ = std::thread([this] {
            while (!stopping_) {
                platform::UniqueFd fd(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!fd || stopping_) continue;
                try {
                    for (;;) {
                        platform::readFrame(fd.get(), platform::Deadline::after(std::chrono::seconds(5)));
                        platform::writeFrame(fd.get(), R"({"reply":[true]})",
                                             platform::Deadline::after(std::chrono::seconds(5)));
                    }
                } catch (const std::exception&) {}
            }
        });
    }
    ~BareServer() {
        stopping_ = true;
        try {
            platform::connectUnixSocket(path_, platform::Deadline::after(std::chrono::seconds(5)));
        } catch (const std::exception&) {}
        thread_.join();
        ::unlink(path_.c_str());
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    const std::string& path() const { return path_; }

    // One round trip on `fd`, or on a new connection when it is invalid.
    void roundTrip(platform::UniqueFd& fd) const {
        static const std::string request = R"({"selector":"healthyWithReply:","arguments":[]})";
        auto deadline = platform::Deadline::after(std::chrono::seconds(5));
        platform::UniqueFd fresh;
        int on = fd.get();
        if (!fd) {
            fresh = platform::connectUnixSocket(path_, deadline);
            on = fresh.get();
        }
        platform::writeFrame(on, request, deadline);
        benchmark::DoNotOptimize(platform::readFrame(on, deadline));
    }

    // The mean time of a bare round trip, on new connections or on one kept.
    std::chrono::duration<double> mean(bool kept, int count = 400) const {
        platform::UniqueFd fd;
        if (kept) fd = platform::connectUnixSocket(path_, platform::Deadline::after(std::chrono::seconds(5)));
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) roundTrip(fd);
        return (std::chrono::steady_clock::now() - started) / count;
    }

private:
    std::string path_;
    platform::UniqueFd listening_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Arg 1: a new connection for every round trip, else one kept.
void BM_BareFramedRoundTrip(benchmark::State& state) {
    IdleProcesses others(state.range(0), heldDescriptors);
    BareServer server;
    platform::UniqueFd fd;
    if (state.range(1) == 0)
        fd = platform::connectUnixSocket(server.path(), platform::Deadline::after(std::chrono::seconds(5)));
    for (auto _ : state) server.roundTrip(fd);
}
BENCHMARK(BM_BareFramedRoundTrip)->Args({10, 1})->Args({2000, 1})->Args({10, 0})->Args({2000, 0});

// Touches both signed copies: a new modification time, so neither end's
// remembered verification nor digest applies to the next call.
void touchExecutables() {
    for (const char* name : {"caller", "service"}) ::utimensat(AT_FDCWD, (folder() / name).c_str(), nullptr, 0);
}

enum class Calls {
    kept,        // on the connection an earlier call proved
    remembered,  // each on a new connection (a new client), both ends remembered
    first,       // each on a new connection, both executables hashed afresh
};

// The service in a process of its own and calls to it, timed beside bare
// round trips in the same run.
void xpcCalls(benchmark::State& state, Calls calls) {
    IdleProcesses others(state.range(0), heldDescriptors);
    std::chrono::duration<double> bareNew{}, bareKept{};
    {
        BareServer bare;
        bareNew = bare.mean(false);
        bareKept = bare.mean(true);
    }
    auto socket = (folder() / "com.velkovpn.desktop.setup").string();
    pid_t service = ::fork();
    if (service == 0) {
        std::string program = (folder() / "service").string();
        std::string variable = "VELKO_BENCH_SERVE=" + socket;
        std::vector<char*> envp{variable.data()};
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
        envp.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket + ".ready"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const platform::XpcPeerRule rule{requirementText("com.velkovpn.desktop.setup"), std::nullopt};
    platform::XpcClient client(echoInterface, socket, rule);
    // One call before the loop, so that the remembered calls are remembered
    // and the kept connection is proved.
    try {
        client.call("healthyWithReply:", nlohmann::json::array());
    } catch (const platform::XpcError& error) {
        state.SkipWithError(error.what());
    }
    std::chrono::duration<double> spent{};
    std::int64_t made = 0;
    for (auto _ : state) {
        if (calls == Calls::first) {
            state.PauseTiming();
            touchExecutables();
            state.ResumeTiming();
        }
        const auto started = std::chrono::steady_clock::now();
        try {
            if (calls == Calls::kept) {
                benchmark::DoNotOptimize(client.call("healthyWithReply:", nlohmann::json::array()));
            } else {
                // A new client has no connection yet: its first call proves one.
                platform::XpcClient fresh(echoInterface, socket, rule);
                benchmark::DoNotOptimize(fresh.call("healthyWithReply:", nlohmann::json::array()));
            }
        } catch (const platform::XpcError& error) {
            state.SkipWithError(error.what());
            break;
        }
        spent += std::chrono::steady_clock::now() - started;
        ++made;
    }
    if (made > 0) {
        const double call = spent.count() / static_cast<double>(made);
        state.counters["us_call"] = call * 1e6;
        state.counters["us_bare_new"] = bareNew.count() * 1e6;
        state.counters["us_bare_kept"] = bareKept.count() * 1e6;
        state.counters["x_bare_new"] = call / bareNew.count();
        state.counters["x_bare_kept"] = call / bareKept.count();
    }
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    std::filesystem::remove(socket + ".ready");
}

void BM_XpcCall(benchmark::State& state) { xpcCalls(state, Calls::kept); }
BENCHMARK(BM_XpcCall)->Arg(10)->Arg(2000);

void BM_XpcNewConnectionCall(benchmark::State& state) { xpcCalls(state, Calls::remembered); }
BENCHMARK(BM_XpcNewConnectionCall)->Arg(10)->Arg(2000);

void BM_XpcFirstCall(benchmark::State& state) { xpcCalls(state, Calls::first); }
BENCHMARK(BM_XpcFirstCall)->Arg(10)->Arg(2000);

}  // namespace
