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
//     socket. Each XPC benchmark times the bare round trips in its own loop
//     and reports its ratio to each (x_bare_new, x_bare_kept); each runs with
//     10 and with 2,000 other processes on the machine holding 50
//     descriptors each, since a peer check's cost must not grow with them;
//   - the first XPC call of a new client process, as a user's app or tool
//     makes it (a process exec'd for that call, with nothing of an earlier
//     call in it), beside the same new process's first bare round trip and
//     its first call to a floor server, which answers after reading the same
//     facts of the caller once each, the cheapest way, and whose caller
//     reads the same of it, each end's signature remembered per executable
//     file (x_bare, x_floor); with 10 and 2,000 other processes; the
//     caller a user's process (uid 501, non-dumpable) and the service root's,
//     as a user's app or tool meets the product's root services (the caller
//     knows the service by its user and root-only socket, the service checks
//     the caller in full), or both root's, each checking the other in full
//     (user:0). Beside
//     them, another new process takes the client's check of the service
//     apart, step by step (us_step_*): the look, the requirement's parsing,
//     the crypto library's start, the executable's hash, the signature's
//     verification on a known digest, the injected-code check and the sole
//     holder check.
// Signatures need signed executables, so the benchmark first copies itself
// into a temporary folder, signs the copies with a key made for the run, and
// runs on as the signed caller copy.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/CryptoStart.h"
#include "platform/FramedSocket.h"
#include "platform/PeerCredentials.h"
#include "platform/PeerIdentity.h"
#include "platform/Sha256.h"
#include "platform/Xpc.h"
#include "platform/benchmarks/FloorPeerFacts.h"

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

// ---- the floor of a peer check (FloorPeerFacts.h) ----

using platform::benchmarks::FileIdentity;
using platform::benchmarks::floorFacts;
using platform::benchmarks::identityOf;

std::filesystem::path rememberedFile() { return folder() / "remembered"; }

// What a verification remembered per executable file holds: the signed
// copies and their signature files, written once by the run.
void rememberSignedCopies() {
    std::ofstream out(rememberedFile());
    for (const char* name : {"caller", "service"}) {
        for (const auto& file :
             {folder() / name, platform::signatureFileFor(folder() / name, platform::CodeKind::file)}) {
            struct stat status {};
            ::stat(file.c_str(), &status);
            const auto id = identityOf(status);
            out << id.device << ' ' << id.inode << ' ' << id.size << ' ' << id.modified << ' ' << id.changed << '\n';
        }
    }
}

std::vector<FileIdentity> rememberedIdentities() {
    std::vector<FileIdentity> identities;
    std::ifstream in(rememberedFile());
    for (FileIdentity id; in >> id.device >> id.inode >> id.size >> id.modified >> id.changed;)
        identities.push_back(id);
    return identities;
}

// What a user's process reads of a root service, each once: the kernel's
// word that root answers, and the socket, its folder and the folders above
// it root's and closed to others (sticky shared folders aside).
bool floorRootService(int fd, const std::string& socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != 0) return false;
    struct stat status {};
    if (::lstat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != 0) return false;
    for (auto folder = std::filesystem::path(socket).parent_path();; folder = folder.parent_path()) {
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
            ((status.st_mode & 022) != 0 && (status.st_mode & S_ISVTX) == 0))
            return false;
        if (folder == folder.parent_path()) return true;
    }
}

// A floor server: one call per connection, answered after the floor facts
// of its writer, with the signatures remembered.
[[noreturn]] void floorServe(const char* socket) {
    const auto remembered = rememberedIdentities();
    platform::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = platform::unixSocketAddress(socket);
    ::unlink(socket);
    if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 64) != 0)
        ::_exit(5);
    std::ofstream(std::string(socket) + ".ready") << "ready";
    ::chmod(socket, 0666);
    for (;;) {
        platform::UniqueFd fd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) continue;
        try {
            const auto deadline = platform::Deadline::after(std::chrono::seconds(5));
            pid_t writer = 0;
            platform::readFrame(fd.get(), deadline, platform::defaultMaximumFrame, &writer);
            ucred credentials{};
            socklen_t length = sizeof credentials;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length);
            if (writer != credentials.pid || !floorFacts(fd.get(), remembered)) continue;
            platform::writeFrame(fd.get(), R"({"reply":[true]})", deadline);
        } catch (const std::exception&) {}
    }
}

// The steps of a new process's check of the service, each timed once in
// nanoseconds, in the order stepNames gives.
constexpr const char* stepNames[] = {"look", "parse", "crypto_start", "hash", "verified", "injected", "holders"};

std::string checkSteps(const char* socket) {
    const auto deadline = platform::Deadline::after(std::chrono::seconds(10));
    platform::UniqueFd fd = platform::connectUnixSocket(socket, deadline);
    std::string line;
    auto last = std::chrono::steady_clock::now();
    const auto step = [&] {
        const auto now = std::chrono::steady_clock::now();
        line += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count()) + " ";
        last = now;
    };
    auto look = platform::ConnectedPeer::look(fd.get());
    step();
    auto requirement = platform::CodeRequirement::parse(requirementText("com.velkovpn.desktop.setup"));
    step();
    platform::UniqueFd exe;
    auto path = look ? platform::openProcessExecutable(look->pid(), exe) : std::nullopt;
    if (!look || !requirement || !path) throw std::runtime_error("no peer to take apart");
    last = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(platform::sha256(std::string_view("x")));
    step();
    benchmark::DoNotOptimize(platform::sha256File(exe.get()));
    step();
    // The digest is remembered by now: the signature's verification alone.
    benchmark::DoNotOptimize(
        platform::verifyOpenExecutable(exe.get(), *path, &*requirement, *platform::trustedTeamKeys()).satisfied());
    last = std::chrono::steady_clock::now();
    const auto verdict = platform::verifyOpenExecutable(exe.get(), *path, &*requirement, *platform::trustedTeamKeys());
    step();
    const auto injected = platform::injectedCode(look->pid(), *path);
    step();
    const bool held = platform::peerEndHeldOnlyBy(fd.get(), *look);
    step();
    if (!verdict.satisfied() || injected || !held) throw std::runtime_error("the service failed a step");
    return line;
}

// A new client process's first call: "xpc" through the product, "bare" a
// round trip with no check, "floor" to the floor server with the floor facts
// of it; its time in nanoseconds, written to VELKO_BENCH_REPORT, or -1.
// "steps": the steps of the check instead, in nanoseconds each.
[[noreturn]] void firstCallOfANewProcess(const std::string& kind, const char* socket) {
    std::string report = "-1";
    const auto started = std::chrono::steady_clock::now();
    try {
        const auto deadline = platform::Deadline::after(std::chrono::seconds(10));
        static const std::string request = R"({"selector":"healthyWithReply:","arguments":[]})";
        if (kind == "steps") {
            report = checkSteps(socket);
        } else if (kind == "xpc") {
            // A user's process knows the root service by its user and socket.
            std::optional<uid_t> service;
            if (::geteuid() != 0) service = 0;
            platform::XpcClient client(echoInterface, socket, {requirementText("com.velkovpn.desktop.setup"), service});
            client.call("healthyWithReply:", nlohmann::json::array());
        } else {
            platform::UniqueFd fd = platform::connectUnixSocket(socket, deadline);
            const bool admitted = kind != "floor" || (::geteuid() != 0 ? floorRootService(fd.get(), socket)
                                                                       : floorFacts(fd.get(), rememberedIdentities()));
            if (!admitted) throw std::runtime_error("floor");
            platform::writeFrame(fd.get(), request, deadline);
            pid_t writer = 0;
            platform::readFrame(fd.get(), deadline, platform::defaultMaximumFrame, &writer);
        }
        if (kind != "steps")
            report = std::to_string(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                    .count());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "first call (%s): %s\n", kind.c_str(), error.what());
    }
    const std::string line = report + "\n";
    (void)!::write(std::atoi(std::getenv("VELKO_BENCH_REPORT")), line.data(), line.size());
    ::_exit(0);
}

// Runs before main: the first start signs copies of itself and becomes the
// caller copy; the service copy serves until it is ended.
[[maybe_unused]] const bool signedRun = [] {
    if (const char* kind = std::getenv("VELKO_BENCH_NEW")) {
        // As the product's signed programs do first thing.
        platform::startCryptoWithoutSystemConfig();
        platform::markNotDumpable();
        loadKeys();
        firstCallOfANewProcess(kind, std::getenv("VELKO_BENCH_SOCKET"));
    }
    if (const char* socket = std::getenv("VELKO_BENCH_FLOOR")) floorServe(socket);
    if (const char* socket = std::getenv("VELKO_BENCH_SERVE")) {
        loadKeys();
        // VELKO_BENCH_SERVE_UID: a root service of a user's callers.
        std::optional<uid_t> callers;
        if (const char* uid = std::getenv("VELKO_BENCH_SERVE_UID")) callers = static_cast<uid_t>(std::atoi(uid));
        platform::XpcListener listener(
            echoInterface, socket, {requirementText("com.velkovpn.desktop"), callers},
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
    // The user's callers of the new-process benchmark run its copies.
    ::chmod(pattern, 0755);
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
    // Where root's processes share their verifications, as a release build
    // keeps them in its fixed folder.
    ::setenv("VELKO_VERIFIED_EXECUTABLES", (made / "verified").c_str(), 1);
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
    // It serves one connection at a time: a kept connection and new ones
    // each need a server of their own.
    explicit BareServer(const char* name = "bare.sock") : path_((folder() / name).string()) {
        ::unlink(path_.c_str());
        listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto address = platform::unixSocketAddress(path_);
        ::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::chmod(path_.c_str(), 0666);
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
    // The bare round trips are timed in the same loop, one of each after
    // every call, so that the machine's load falls on both alike.
    std::chrono::duration<double> bareNew{}, bareKept{};
    BareServer bare;
    BareServer bareForNew("bare-new.sock");
    platform::UniqueFd bareFd =
        platform::connectUnixSocket(bare.path(), platform::Deadline::after(std::chrono::seconds(5)));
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
        state.PauseTiming();
        platform::UniqueFd none;
        const auto bareStarted = std::chrono::steady_clock::now();
        bare.roundTrip(bareFd);
        const auto bareKeptEnded = std::chrono::steady_clock::now();
        bareForNew.roundTrip(none);
        bareNew += std::chrono::steady_clock::now() - bareKeptEnded;
        bareKept += bareKeptEnded - bareStarted;
        state.ResumeTiming();
    }
    if (made > 0) {
        const double call = spent.count() / static_cast<double>(made);
        const double keptTrip = bareKept.count() / static_cast<double>(made);
        const double newTrip = bareNew.count() / static_cast<double>(made);
        state.counters["us_call"] = call * 1e6;
        state.counters["us_bare_new"] = newTrip * 1e6;
        state.counters["us_bare_kept"] = keptTrip * 1e6;
        state.counters["x_bare_new"] = call / newTrip;
        state.counters["x_bare_kept"] = call / keptTrip;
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

namespace {

// Starts a copy of this program with `variables` added to its environment.
pid_t startCopy(const char* name, std::vector<std::string> variables) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::string program = (folder() / name).string();
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
        envp.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return child;
}

bool awaitReady(const std::string& socket) {
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(socket + ".ready")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A new caller process's first call of `kind` to `socket`, in seconds (each
// step's for "steps").
std::optional<std::vector<double>> newProcessCall(const char* kind, const std::string& socket, uid_t user = 0) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t caller = ::fork();
    if (caller == 0) {
        if (user != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
            ::_exit(126);
        ::dup2(report[1], 100);
        std::string program = (folder() / "caller").string();
        std::vector<std::string> variables{std::string("VELKO_BENCH_NEW=") + kind, "VELKO_BENCH_SOCKET=" + socket,
                                           "VELKO_BENCH_REPORT=100"};
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
        envp.push_back(nullptr);
        char* argv[] = {program.data(), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(report[1]);
    std::string line;
    char buffer[64];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    ::waitpid(caller, nullptr, 0);
    std::vector<double> times;
    std::istringstream numbers(line);
    for (long long took = 0; numbers >> took;) {
        if (took < 0) return std::nullopt;
        times.push_back(static_cast<double>(took) / 1e9);
    }
    if (times.empty()) return std::nullopt;
    return times;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The first XPC call of a new client process, beside the same new process's
// first bare round trip and first call to the floor server, interleaved in
// every iteration; medians of each.
void BM_XpcFirstCallOfANewProcess(benchmark::State& state) {
    // After the benchmarks that touch the copies.
    rememberSignedCopies();
    IdleProcesses others(state.range(0), heldDescriptors);
    BareServer bare;
    const auto xpcSocket = (folder() / "com.velkovpn.desktop.setup").string();
    const auto floorSocket = (folder() / "floor.sock").string();
    // Arg 1: the caller a user's process (uid 501) and the service root's,
    // as a user's app or tool calls the product's root services; else both
    // root's, each checking the other in full.
    const uid_t user = state.range(1) != 0 ? 501 : 0;
    std::vector<std::string> serving{"VELKO_BENCH_SERVE=" + xpcSocket};
    if (user != 0) serving.push_back("VELKO_BENCH_SERVE_UID=" + std::to_string(user));
    const pid_t service = startCopy("service", serving);
    const pid_t floor = startCopy("service", {"VELKO_BENCH_FLOOR=" + floorSocket});
    std::vector<double> xpc, bareTimes, floorTimes;
    std::vector<std::vector<double>> steps(std::size(stepNames));
    // One of each first, so that the servers are warm: what is timed is
    // the new client's first call, not a server's first.
    const bool ready = awaitReady(xpcSocket) && awaitReady(floorSocket) && newProcessCall("xpc", xpcSocket, user) &&
                       newProcessCall("floor", floorSocket, user);
    if (!ready) state.SkipWithError("a server did not start or answer");
    for (auto _ : state) {
        if (!ready) break;
        const auto timedXpc = newProcessCall("xpc", xpcSocket, user);
        const auto timedBare = newProcessCall("bare", bare.path(), user);
        const auto timedFloor = newProcessCall("floor", floorSocket, user);
        // A user's process cannot look into the root service: no steps.
        const auto timedSteps =
            user == 0 ? newProcessCall("steps", xpcSocket) : std::optional(std::vector<double>(steps.size()));
        if (!timedXpc || !timedBare || !timedFloor || !timedSteps || timedSteps->size() != steps.size()) {
            state.SkipWithError("a call failed");
            break;
        }
        xpc.push_back(timedXpc->front());
        bareTimes.push_back(timedBare->front());
        floorTimes.push_back(timedFloor->front());
        for (std::size_t i = 0; i < steps.size(); ++i) steps[i].push_back((*timedSteps)[i]);
        state.SetIterationTime(timedXpc->front());
    }
    if (!xpc.empty()) {
        state.counters["us_first"] = median(xpc) * 1e6;
        state.counters["us_bare"] = median(bareTimes) * 1e6;
        state.counters["us_floor"] = median(floorTimes) * 1e6;
        state.counters["x_bare"] = median(xpc) / median(bareTimes);
        state.counters["x_floor"] = median(xpc) / median(floorTimes);
        for (std::size_t i = 0; user == 0 && i < steps.size(); ++i)
            state.counters[std::string("us_step_") + stepNames[i]] = median(steps[i]) * 1e6;
    }
    for (const pid_t server : {service, floor}) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    }
    std::filesystem::remove(xpcSocket + ".ready");
    std::filesystem::remove(floorSocket + ".ready");
}
BENCHMARK(BM_XpcFirstCallOfANewProcess)
    ->ArgNames({"others", "user"})
    ->Args({10, 0})
    ->Args({2000, 0})
    ->Args({10, 1})
    ->Args({2000, 1})
    ->UseManualTime()
    ->Iterations(30);

}  // namespace
