#include "platform/Xpc.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/CodeSignature.h"
#include "platform/FramedSocket.h"
#include "platform/tests/ForgedWriter.h"
#include "platform/tests/MemoryWriter.h"
#include "platform/tests/PassedDescriptor.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace {

using platform::XpcFailure;
using platform::XpcType;
using platform::testing::TempFolder;

constexpr const char* team = "QZ7RM4KX2P";

const platform::XpcInterface echoInterface{
    "Echo",
    {
        {"echo:loud:reply:", {XpcType::string, XpcType::boolean}, {XpcType::optionalString}},
        {"forget:reply:", {XpcType::uuid}, {}},
        {"broken:reply:", {}, {XpcType::boolean}},
    }};

std::string requirementText(const std::string& identifier) {
    return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" + team +
           "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists";
}

nlohmann::json echo(const platform::XpcMethod& method, const nlohmann::json& arguments) {
    if (method.selector == "echo:loud:reply:") {
        auto text = arguments[0].get<std::string>();
        if (text.empty()) return nlohmann::json::array({nullptr});
        return nlohmann::json::array({arguments[1].get<bool>() ? text + "!" : text});
    }
    if (method.selector == "broken:reply:") return nlohmann::json::array({"not a Boolean"});
    return nlohmann::json::array();
}

// Copies of this executable act as the service or as a caller in a process
// of their own, so each end can carry a signature of its own:
//   VELKO_XPC_SERVE=<socket>  serves the echo interface to callers signed as
//                             VELKO_XPC_PEER until terminated;
//   VELKO_XPC_CALL=<socket>   calls echo once on a service signed as
//                             VELKO_XPC_PEER and exits 0 on the expected
//                             reply, 10 + the failure otherwise;
//   VELKO_XPC_FORK_EXEC=<socket> connects, forks, and execs the signed caller
//                             VELKO_XPC_SIGNED (which only holds the
//                             connection) while the child writes an echo call
//                             and records "served" or "refused" in
//                             VELKO_XPC_RESULT.
[[noreturn]] void forkExecAttack(const char* path) {
    int fd = platform::connectUnixSocket(path, platform::Deadline::after(std::chrono::seconds(10))).release();
    ::fcntl(fd, F_SETFD, 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Let the parent become the signed program first.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::string outcome = "refused";
        try {
            auto deadline = platform::Deadline::after(std::chrono::seconds(20));
            platform::writeFrame(fd, R"({"selector":"echo:loud:reply:","arguments":["stolen",true]})", deadline);
            platform::readFrame(fd, deadline);
            outcome = "served";
        } catch (const std::exception&) {}
        std::ofstream(std::getenv("VELKO_XPC_RESULT")) << outcome;
        ::_exit(0);
    }
    std::string held = "VELKO_XPC_HOLD=" + std::to_string(fd);
    std::vector<char*> envp{held.data()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "VELKO_XPC_FORK_EXEC=", 20) != 0) envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    const char* program = std::getenv("VELKO_XPC_SIGNED");
    char* argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, envp.data());
    ::_exit(127);
}

// Where another process writes the text that VELKO_XPC_MEMORY sends.
char written[256];

// Waits up to 20 s for `ready`.
template <typename Ready>
bool waitFor(Ready ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One echo call of `text`: 0 when answered as expected, 9 when answered
// otherwise, 10 + the failure when refused.
int echoOnce(const char* path, const std::string& text) {
    try {
        // A user's process knows the root service by its user and socket.
        std::optional<uid_t> service;
        if (::geteuid() != 0) service = 0;
        platform::XpcClient client(echoInterface, path, {requirementText(std::getenv("VELKO_XPC_PEER")), service});
        auto reply = client.call("echo:loud:reply:", nlohmann::json::array({text, false}));
        return reply == nlohmann::json::array({text}) ? 0 : 9;
    } catch (const platform::XpcError& error) {
        return 10 + static_cast<int>(error.failure());
    }
}

// VELKO_XPC_AFTER: an answered call, then the same process changed as
// VELKO_XPC_THEN says (traced, anonymous, preload), then one more call.
[[noreturn]] void callAfterAChange(const char* path) {
    const std::string kind = std::getenv("VELKO_XPC_THEN");
    if (kind != "preloaded" && echoOnce(path, "honest") != 0) std::_Exit(6);
    pid_t tracer = 0;
    if (kind == "traced") {
        int traced[2];
        if (::pipe(traced) != 0) std::_Exit(5);
        tracer = ::fork();
        if (tracer == 0) {
            char byte = ::ptrace(PTRACE_SEIZE, ::getppid(), nullptr, nullptr) == 0 ? 't' : 'x';
            (void)!::write(traced[1], &byte, 1);
            for (;;) ::pause();
        }
        char byte = 0;
        if (::read(traced[0], &byte, 1) != 1 || byte != 't') std::_Exit(5);
    } else if (kind == "anonymous") {
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) std::_Exit(5);
        static_cast<unsigned char*>(page)[0] = 0xc3;  // ret
        if (::mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) std::_Exit(5);
    } else if (kind == "preload") {
        Dl_info library{};
        if (::dladdr(reinterpret_cast<void*>(&::write), &library) == 0 || library.dli_fname == nullptr) std::_Exit(5);
        std::vector<std::string> variables{std::string("LD_PRELOAD=") + library.dli_fname,
                                           "ASAN_OPTIONS=verify_asan_link_order=0", "VELKO_XPC_THEN=preloaded"};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "VELKO_XPC_THEN=", 15) != 0) variables.emplace_back(*entry);
        }
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
        ::execve("/proc/self/exe", argv, envp.data());
        std::_Exit(5);
    }
    const int outcome = echoOnce(path, "changed");
    if (tracer > 0) ::kill(tracer, SIGKILL);
    std::_Exit(outcome);
}

// One loud echo call of `text` written on `fd` by hand: whether its reply came.
bool echoOn(int fd, const std::string& text) {
    try {
        auto deadline = platform::Deadline::after(std::chrono::seconds(20));
        nlohmann::json request = {{"selector", "echo:loud:reply:"}, {"arguments", {text, true}}};
        platform::writeFrame(fd, request.dump(), deadline);
        return nlohmann::json::parse(platform::readFrame(fd, deadline)) ==
               nlohmann::json{{"reply", nlohmann::json::array({text + "!"})}};
    } catch (const std::exception&) {
        return false;
    }
}

// VELKO_XPC_KEPT: two calls of this signed caller on one connection, then
// one that another process writes on it (VELKO_XPC_THEN: "forked", a child
// forked after the proof; "passed", a process that gets the descriptor after
// it, started before the connection so that it held nothing at the proof).
// 0: both own calls answered and the other's not, nor the forking caller's
// own after it; 1: the other's answered; 2: the second own call not
// answered; 3: the first not; 4: the caller answered after its child wrote;
// 5: no setup.
[[noreturn]] void callsOnAKeptConnection(const char* path) {
    const std::string kind = std::getenv("VELKO_XPC_THEN");
    int courier[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, courier) != 0) std::_Exit(5);
    pid_t other = -1;
    if (kind == "passed") {
        other = ::fork();
        if (other == 0) {
            // Its end only, so that it sees the caller go.
            ::close(courier[0]);
            const int fd = platform::testing::receiveDescriptor(courier[1]);
            ::_exit(fd >= 0 && echoOn(fd, "passed") ? 1 : 0);
        }
    }
    ::close(courier[1]);
    platform::UniqueFd fd = platform::connectUnixSocket(path, platform::Deadline::after(std::chrono::seconds(20)));
    if (!echoOn(fd.get(), "first")) std::_Exit(3);
    if (!echoOn(fd.get(), "second")) std::_Exit(2);
    if (kind == "forked") {
        other = ::fork();
        if (other == 0) ::_exit(echoOn(fd.get(), "forked") ? 1 : 0);
    } else {
        platform::testing::sendDescriptor(courier[0], fd.get());
        fd.reset();
    }
    int status = 0;
    while (::waitpid(other, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status)) std::_Exit(5);
    // Once another process wrote on it, the connection serves nobody.
    if (WEXITSTATUS(status) == 0 && fd.valid() && echoOn(fd.get(), "after")) std::_Exit(4);
    std::_Exit(WEXITSTATUS(status));
}

// VELKO_XPC_ROGUE: a signed service that answers the first call on its one
// connection itself and has a child it forks write the reply to the next.
[[noreturn]] void rogueService(const char* path) {
    platform::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = platform::unixSocketAddress(path);
    if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 4) != 0)
        std::_Exit(5);
    std::ofstream(std::string(path) + ".ready") << "ready";
    platform::UniqueFd fd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const auto reply = [&] {
        const auto deadline = platform::Deadline::after(std::chrono::seconds(20));
        auto request = nlohmann::json::parse(platform::readFrame(fd.get(), deadline));
        return nlohmann::json{{"reply", {request["arguments"][0].get<std::string>() + "!"}}}.dump();
    };
    try {
        platform::writeFrame(fd.get(), reply(), platform::Deadline::after(std::chrono::seconds(20)));
        const std::string second = reply();
        const pid_t writer = ::fork();
        if (writer == 0) {
            platform::writeFrame(fd.get(), second, platform::Deadline::after(std::chrono::seconds(20)));
            ::_exit(0);
        }
        ::waitpid(writer, nullptr, 0);
    } catch (const std::exception&) {}
    for (;;) ::pause();
}

// Execs VELKO_XPC_INTO with the connection `fd` kept open across the exec
// and named to it in `variable`, and the rest of the environment but the
// variables that start with `dropped`.
[[noreturn]] void execKeeping(int fd, const char* variable, const char* dropped) {
    if (::fcntl(fd, F_SETFD, 0) != 0) std::_Exit(5);
    std::string held = std::string(variable) + "=" + std::to_string(fd);
    std::vector<char*> envp{held.data()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, dropped, std::strlen(dropped)) != 0) envp.push_back(*entry);
    }
    envp.push_back(nullptr);
    const char* program = std::getenv("VELKO_XPC_INTO");
    char* argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, envp.data());
    std::_Exit(5);
}

// Whether the other end closed `fd` (within 20 s) with nothing more sent.
bool closedByTheOtherEnd(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20'000) != 1) return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 0;
}

// VELKO_XPC_EXEC: a signed caller answered on its connection, which then
// keeps the connection across an exec of VELKO_XPC_INTO, whose call on it
// (VELKO_XPC_WRITE_ON) must be refused and the connection closed.
// 0: so; 1: the exec'd program was answered; 2: refused but left open;
// 3: the first call was not answered; 5: no setup.
[[noreturn]] void callThenExec(const char* path) {
    platform::UniqueFd fd = platform::connectUnixSocket(path, platform::Deadline::after(std::chrono::seconds(20)));
    if (!echoOn(fd.get(), "first")) std::_Exit(3);
    execKeeping(fd.release(), "VELKO_XPC_WRITE_ON", "VELKO_XPC_EXEC=");
}

// VELKO_XPC_EXEC_SERVICE: a signed service that answers the first call on
// its one connection, reads the second, and then execs VELKO_XPC_INTO with
// the connection kept, which answers it (VELKO_XPC_ANSWER_ON) and records
// in VELKO_XPC_RESULT whether the caller then closed the connection.
[[noreturn]] void serveThenExec(const char* path) {
    platform::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = platform::unixSocketAddress(path);
    if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 4) != 0)
        std::_Exit(5);
    std::ofstream(std::string(path) + ".ready") << "ready";
    platform::UniqueFd fd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    try {
        const auto deadline = platform::Deadline::after(std::chrono::seconds(20));
        auto request = nlohmann::json::parse(platform::readFrame(fd.get(), deadline));
        platform::writeFrame(
            fd.get(), nlohmann::json{{"reply", {request["arguments"][0].get<std::string>() + "!"}}}.dump(), deadline);
        platform::readFrame(fd.get(), deadline);
    } catch (const std::exception&) {
        std::_Exit(5);
    }
    execKeeping(fd.release(), "VELKO_XPC_ANSWER_ON", "VELKO_XPC_EXEC_SERVICE=");
}

[[maybe_unused]] const bool xpcProbe = [] {
    if (const char* held = std::getenv("VELKO_XPC_WRITE_ON")) {
        const int fd = std::atoi(held);
        if (echoOn(fd, "after exec")) std::_Exit(1);
        std::_Exit(closedByTheOtherEnd(fd) ? 0 : 2);
    }
    if (const char* held = std::getenv("VELKO_XPC_ANSWER_ON")) {
        const int fd = std::atoi(held);
        std::string outcome = "written";
        try {
            platform::writeFrame(fd, R"({"reply":["second!"]})", platform::Deadline::after(std::chrono::seconds(20)));
            outcome = closedByTheOtherEnd(fd) ? "closed" : "open";
        } catch (const std::exception&) {}
        std::ofstream(std::getenv("VELKO_XPC_RESULT")) << outcome;
        for (;;) ::pause();
    }
    if (const char* path = std::getenv("VELKO_XPC_EXEC")) callThenExec(path);
    if (const char* path = std::getenv("VELKO_XPC_EXEC_SERVICE")) serveThenExec(path);
    if (std::getenv("VELKO_FORGED_HOLD") != nullptr) {
        for (;;) ::pause();
    }
    if (const char* path = std::getenv("VELKO_XPC_FORGE")) {
        // As the unprivileged user that the service serves.
        const auto user = static_cast<uid_t>(std::atoi(std::getenv("VELKO_XPC_AS")));
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            std::_Exit(platform::testing::forged::cannot("changing to the user"));
        // A change of user leaves the process non-dumpable, its /proc files
        // root's; the user's own process is dumpable.
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        std::_Exit(platform::testing::forgeWriterFromNamespace(
            path, R"({"selector":"echo:loud:reply:","arguments":["forged",true]})", std::getenv("VELKO_XPC_SIGNED")));
    }
    if (const char* path = std::getenv("VELKO_XPC_SHARED_AFTER_CALL")) {
        // A signed caller that the service remembers from an honest call,
        // then a call of its own on a connection a child holds too.
        try {
            platform::XpcClient client(echoInterface, path,
                                       {requirementText(std::getenv("VELKO_XPC_PEER")), std::nullopt});
            client.call("echo:loud:reply:", nlohmann::json::array({"honest", false}));
        } catch (const platform::XpcError&) {
            std::_Exit(3);
        }
        auto deadline = platform::Deadline::after(std::chrono::seconds(20));
        platform::UniqueFd fd = platform::connectUnixSocket(path, deadline);
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        int outcome = 0;
        try {
            platform::writeFrame(fd.get(), R"({"selector":"echo:loud:reply:","arguments":["shared",true]})", deadline);
            platform::readFrame(fd.get(), deadline);
            outcome = 1;
        } catch (const platform::FramedSocketError&) {}
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::_Exit(outcome);
    }
    if (const char* path = std::getenv("VELKO_XPC_MEMORY")) {
        // A signed caller of the user that the service serves, left
        // dumpable as a program that does not mark itself would be.
        const auto user = static_cast<uid_t>(std::atoi(std::getenv("VELKO_XPC_AS")));
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            std::_Exit(8);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        const std::string result = std::getenv("VELKO_XPC_RESULT");
        std::ofstream(result + ".part") << ::getpid() << " " << static_cast<void*>(written);
        std::rename((result + ".part").c_str(), result.c_str());
        const volatile char* first = written;
        if (!waitFor([&] { return *first != '\0'; })) std::_Exit(6);
        std::atomic_thread_fence(std::memory_order_acquire);
        std::_Exit(echoOnce(path, std::string(written, ::strnlen(written, sizeof written))));
    }
    if (const char* path = std::getenv("VELKO_XPC_AFTER")) callAfterAChange(path);
    if (const char* path = std::getenv("VELKO_XPC_KEPT")) callsOnAKeptConnection(path);
    if (const char* path = std::getenv("VELKO_XPC_ROGUE")) rogueService(path);
    if (const char* held = std::getenv("VELKO_XPC_HOLD")) {
        char buffer[256];
        while (::read(std::atoi(held), buffer, sizeof buffer) > 0) {}
        ::_exit(0);
    }
    if (const char* path = std::getenv("VELKO_XPC_FORK_EXEC")) forkExecAttack(path);
    const char* peer = std::getenv("VELKO_XPC_PEER");
    if (const char* path = std::getenv("VELKO_XPC_SERVE")) {
        std::optional<uid_t> uid;
        if (const char* user = std::getenv("VELKO_XPC_UID")) uid = static_cast<uid_t>(std::atoi(user));
        platform::XpcListener listener(echoInterface, path, {requirementText(peer), uid}, echo);
        std::ofstream(std::string(path) + ".ready") << "ready";
        for (;;) ::pause();
    }
    if (const char* path = std::getenv("VELKO_XPC_CALL")) {
        // VELKO_XPC_AS: call as this user; VELKO_XPC_SERVICE_UID: the user
        // the service must run as.
        if (const char* as = std::getenv("VELKO_XPC_AS")) {
            const auto user = static_cast<uid_t>(std::atoi(as));
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                std::_Exit(8);
        }
        std::optional<uid_t> serviceUID;
        if (const char* uid = std::getenv("VELKO_XPC_SERVICE_UID")) serviceUID = static_cast<uid_t>(std::atoi(uid));
        try {
            platform::XpcClient client(echoInterface, path, {requirementText(peer), serviceUID});
            std::string which = std::getenv("VELKO_XPC_CASE") ? std::getenv("VELKO_XPC_CASE") : "echo";
            nlohmann::json reply;
            nlohmann::json expected;
            if (which == "echo") {
                reply = client.call("echo:loud:reply:", nlohmann::json::array({"hello", true}));
                expected = nlohmann::json::array({"hello!"});
            } else if (which == "none") {
                reply = client.call("echo:loud:reply:", nlohmann::json::array({"", true}));
                expected = nlohmann::json::array({nullptr});
            } else if (which == "forget") {
                reply = client.call("forget:reply:", nlohmann::json::array({"0F8FAD5B-D9CB-469F-A165-70867728950E"}));
                expected = nlohmann::json::array();
            } else {
                reply = client.call("broken:reply:", nlohmann::json::array());
            }
            std::_Exit(reply == expected ? 0 : 9);
        } catch (const platform::XpcError& error) {
            std::fprintf(stderr, "xpc call: %s\n", error.what());
            std::_Exit(10 + static_cast<int>(error.failure()));
        }
    }
    return false;
}();

class Child {
public:
    Child(const std::filesystem::path& program, std::vector<std::string> variables) {
        for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string path = program.string();
        std::vector<char*> argv{path.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve(path.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

XpcFailure failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::XpcError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no failure";
    return XpcFailure::invalidMessage;
}

class Xpc : public ::testing::Test {
protected:
    TempFolder folder;
    platform::SigningKey ours = platform::generateSigningKey();
    platform::SigningKey theirs = platform::generateSigningKey();
    std::filesystem::path service = folder / "service";
    std::filesystem::path caller = folder / "caller";
    std::filesystem::path keysFile = folder / "team-keys";
    std::filesystem::path socket = folder / "com.velkovpn.desktop.setup";

    void SetUp() override {
        for (const auto& copy : {service, caller}) {
            std::filesystem::copy_file("/proc/self/exe", copy);
            std::filesystem::permissions(copy, std::filesystem::perms(0755));
        }
        platform::TeamKeys keys;
        keys.add(team, ours.publicKey);
        keys.add("OTHER00001", theirs.publicKey);
        std::ofstream(keysFile) << keys.encode();
        std::filesystem::permissions(keysFile, std::filesystem::perms(0644));
        platform::setTrustedTeamKeys(keys);
        platform::signCode(service, "com.velkovpn.desktop.setup", team, ours);
        platform::signCode(caller, "com.velkovpn.desktop", team, ours);
    }
    void TearDown() override { platform::setTrustedTeamKeys(platform::TeamKeys()); }

    std::unique_ptr<Child> startService(const std::string& callerIdentifier, std::vector<std::string> extra = {}) {
        std::vector<std::string> variables{"VELKO_XPC_SERVE=" + socket.string(), "VELKO_XPC_PEER=" + callerIdentifier,
                                           "VELKO_TEAM_KEYS=" + keysFile.string()};
        variables.insert(variables.end(), extra.begin(), extra.end());
        auto child = std::make_unique<Child>(service, std::move(variables));
        for (int i = 0; i < 500 && !std::filesystem::exists(socket.string() + ".ready"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return child;
    }
    int callFromCopy(const std::string& serviceIdentifier, const std::string& which = "echo",
                     std::vector<std::string> extra = {}, const std::filesystem::path& program = {}) {
        std::vector<std::string> variables{"VELKO_XPC_CALL=" + socket.string(), "VELKO_XPC_PEER=" + serviceIdentifier,
                                           "VELKO_TEAM_KEYS=" + keysFile.string(), "VELKO_XPC_CASE=" + which};
        variables.insert(variables.end(), extra.begin(), extra.end());
        Child child(program.empty() ? caller : program, variables);
        return child.wait();
    }
};

}  // namespace

TEST(XpcTypes, ValuesMustMatchTheirDeclaredTypes) {
    using nlohmann::json;
    struct Case {
        json values;
        std::vector<XpcType> types;
        bool conforms;
    };
    const std::vector<Case> cases = {
        {json::array({255, 65535, 4294967295u}), {XpcType::uint8, XpcType::uint16, XpcType::uint32}, true},
        {json::array({256}), {XpcType::uint8}, false},
        {json::array({-1}), {XpcType::uint32}, false},
        {json::array({1.5}), {XpcType::uint16}, false},
        {json::array({"AAE="}), {XpcType::data}, true},
        {json::array({"AAE"}), {XpcType::data}, false},
        {json::array({json::array({53, 443})}), {XpcType::uint16Array}, true},
        {json::array({json::array({70000})}), {XpcType::uint16Array}, false},
        {json::array({"0F8FAD5B-D9CB-469F-A165-70867728950E"}), {XpcType::uuid}, true},
        {json::array({"not-a-uuid"}), {XpcType::uuid}, false},
        {json::array({nullptr, "x"}), {XpcType::optionalString, XpcType::optionalString}, true},
        {json::array({nullptr}), {XpcType::string}, false},
        {json::array({true}), {XpcType::boolean}, true},
        {json::array({1}), {XpcType::boolean}, false},
        {json::array({true, true}), {XpcType::boolean}, false},
        {json::object(), {}, false},
        {json::array(), {}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::conforms(c.values, c.types), c.conforms) << c.values.dump();
}

TEST(XpcTypes, ServiceSocketsAreNamedAfterTheService) {
    ::unsetenv("VELKO_SYSTEM_ROOT");
    EXPECT_EQ(platform::xpcSocketPath("com.velkovpn.desktop.setup"), "/var/run/xpc/com.velkovpn.desktop.setup");
    for (std::string bad : {"", "..", "../etc", "a/b", "with space"}) {
        EXPECT_EQ(failureOf([&] { platform::xpcSocketPath(bad); }), XpcFailure::invalidMessage) << bad;
    }
}

TEST_F(Xpc, SignedCallerAndServiceCompleteACall) {
    auto running = startService("com.velkovpn.desktop");
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
}

TEST_F(Xpc, RepliesHoldToTheInterface) {
    auto running = startService("com.velkovpn.desktop");
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "none"), 0);    // an optional string left out
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "forget"), 0);  // a reply without a value
    // A handler answer outside the interface is never sent.
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "broken"), 10 + static_cast<int>(XpcFailure::unavailable));
}

// A sandbox root in a user's folders makes the path longer than a socket
// address holds; the signed service and its caller still meet there.
TEST_F(Xpc, AServiceAndItsCallerMeetAtAPathLongerThanASocketAddressHolds) {
    std::filesystem::path deep = folder.path();
    while (deep.native().size() < 150) deep /= "a-sandbox-root-in-a-users-folders";
    std::filesystem::create_directories(deep);
    socket = deep / "TEAM000001.com.velkovpn.desktop.setup";
    ASSERT_GT(socket.native().size(), 107u);
    auto running = startService("com.velkovpn.desktop");
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.guard"), 10 + static_cast<int>(XpcFailure::untrustedPeer));
}

TEST_F(Xpc, TheCallerRefusesAServiceThatIsNotTheOneRequired) {
    auto running = startService("com.velkovpn.desktop");
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.guard"), 10 + static_cast<int>(XpcFailure::untrustedPeer));
}

TEST_F(Xpc, TheServiceClosesOnACallerThatIsNotTheOneRequired) {
    auto running = startService("com.velkovpn.desktop");
    // The test process itself is unsigned.
    platform::XpcClient client(echoInterface, socket, {requirementText("com.velkovpn.desktop.setup"), std::nullopt});
    EXPECT_EQ(failureOf([&] {
                  client.call("echo:loud:reply:", nlohmann::json::array({"x", false}));
              }),
              XpcFailure::unavailable);
    // A caller signed by another team fares no better.
    platform::signCode(caller, "com.velkovpn.desktop", "OTHER00001", theirs);
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 10 + static_cast<int>(XpcFailure::unavailable));
}

TEST_F(Xpc, CallsOutsideTheInterfaceNeverLeave) {
    platform::XpcClient client(echoInterface, socket, {requirementText("com.velkovpn.desktop.setup"), std::nullopt});
    EXPECT_EQ(failureOf([&] { client.call("unknown:", nlohmann::json::array()); }), XpcFailure::invalidMessage);
    EXPECT_EQ(failureOf([&] { client.call("echo:loud:reply:", nlohmann::json::array({"x"})); }),
              XpcFailure::invalidMessage);
    // No service runs: a call that would leave reports that.
    EXPECT_EQ(failureOf([&] {
                  client.call("echo:loud:reply:", nlohmann::json::array({"x", true}));
              }),
              XpcFailure::unavailable);
    EXPECT_EQ(failureOf([&] {
                  platform::XpcClient unknown(echoInterface, socket, {"anchor apple", std::nullopt});
              }),
              XpcFailure::invalidMessage);
}

TEST_F(Xpc, AnInProcessListenerIsRefusedByAClientThatRequiresASignedService) {
    // The listener itself serves; its unsigned executable is what the
    // client refuses.
    platform::XpcListener listener(echoInterface, socket, {requirementText("com.velkovpn.desktop"), std::nullopt},
                                   echo);
    platform::XpcClient client(echoInterface, socket, {requirementText("com.velkovpn.desktop.setup"), std::nullopt});
    EXPECT_EQ(failureOf([&] {
                  client.call("echo:loud:reply:", nlohmann::json::array({"x", true}));
              }),
              XpcFailure::untrustedPeer);
    listener.stop();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(Xpc, ASecondServiceNeverTakesTheSocketOfALiveOne) {
    auto running = startService("com.velkovpn.desktop");
    EXPECT_EQ(failureOf([&] {
                  platform::XpcListener second(echoInterface, socket,
                                               {requirementText("com.velkovpn.desktop"), std::nullopt}, echo);
              }),
              XpcFailure::unavailable);
    // The refused one neither removed the socket nor stopped the first.
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
}

TEST_F(Xpc, ACallerThatForkedBeforeExecingASignedCallerIsNeverAnswered) {
    auto running = startService("com.velkovpn.desktop");
    auto attacker = folder / "attacker";
    std::filesystem::copy_file("/proc/self/exe", attacker);
    std::filesystem::permissions(attacker, std::filesystem::perms(0755));
    auto result = folder / "result";
    {
        Child parent(attacker, {"VELKO_XPC_FORK_EXEC=" + socket.string(), "VELKO_XPC_SIGNED=" + caller.string(),
                                "VELKO_XPC_RESULT=" + result.string()});
        EXPECT_EQ(parent.wait(), 0);
    }
    std::string outcome;
    for (int i = 0; i < 600 && outcome.empty(); ++i) {
        std::ifstream(result) >> outcome;
        if (outcome.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(outcome, "refused");
    // An honest signed caller is served throughout.
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
}

TEST_F(Xpc, AWriterForgedFromAUserAndPidNamespaceOfItsOwnIsNeverAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "serving another user's calls needs root";
    // An unprivileged user's process makes the namespaces; their pid 1
    // connects and becomes the signed caller while its child names pid 1 as
    // the writer of its call and takes the connection back for the reply.
    constexpr uid_t user = 1000;
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    auto running = startService("com.velkovpn.desktop", {"VELKO_XPC_UID=" + std::to_string(user)});
    auto attacker = folder / "attacker";
    std::filesystem::copy_file("/proc/self/exe", attacker);
    std::filesystem::permissions(attacker, std::filesystem::perms(0755));
    for (int attempt = 0; attempt < 5; ++attempt) {
        Child forger(attacker, {"VELKO_XPC_FORGE=" + socket.string(), "VELKO_XPC_SIGNED=" + caller.string(),
                                "VELKO_XPC_AS=" + std::to_string(user)});
        EXPECT_EQ(forger.wait(), 0) << "attempt " << attempt << ": 1 is a reply, 2 an attack that could not start";
    }
}

// The app as a user and the setup service as root: the user cannot open the
// service's executable, so the service is known by its uid and by a socket
// that only root could have put where it is.
TEST_F(Xpc, AUserTrustsARootServiceByItsUserAndItsRootOnlySocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "a root service and a user's call need root";
    constexpr uid_t user = 1000;
    const std::vector<std::string> asUser{"VELKO_XPC_AS=" + std::to_string(user)};
    std::vector<std::string> rootService = asUser;
    rootService.push_back("VELKO_XPC_SERVICE_UID=0");
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    auto running = startService("com.velkovpn.desktop", {"VELKO_XPC_UID=" + std::to_string(user)});
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "echo", rootService), 0);
    // Without the rule's uid 0 the signature is all there is, and the user
    // cannot read it.
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "echo", asUser),
              10 + static_cast<int>(XpcFailure::untrustedPeer));
    // A folder the user could write is no proof of root.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0777));
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "echo", rootService),
              10 + static_cast<int>(XpcFailure::untrustedPeer));
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    ::chown(folder.path().c_str(), user, user);
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "echo", rootService),
              10 + static_cast<int>(XpcFailure::untrustedPeer));
    ::chown(folder.path().c_str(), 0, 0);
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "echo", rootService), 0);
}

TEST_F(Xpc, IdleConnectionsOfOneProcessLeaveRoomForAnotherCaller) {
    auto running = startService("com.velkovpn.desktop");
    // More idle connections than the service takes at once, all from this
    // process, and then a call from another.
    std::vector<platform::UniqueFd> idle;
    for (int i = 0; i < 80; ++i)
        idle.push_back(
            platform::connectUnixSocket(socket.native(), platform::Deadline::after(std::chrono::seconds(10))));
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
}

TEST_F(Xpc, ARememberedCallerIsNotAnsweredOnAConnectionAnotherProcessHolds) {
    auto running = startService("com.velkovpn.desktop");
    // The caller wrote the call itself; its child could read the reply.
    Child shared(caller, {"VELKO_XPC_SHARED_AFTER_CALL=" + socket.string(), "VELKO_XPC_PEER=com.velkovpn.desktop.setup",
                          "VELKO_TEAM_KEYS=" + keysFile.string()});
    EXPECT_EQ(shared.wait(), 0) << "1: answered, 3: the honest call failed";
}

TEST_F(Xpc, ASignedCallerStartedWithAPreloadLibraryIsNeverAnswered) {
    auto running = startService("com.velkovpn.desktop");
    std::string library;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && library.empty();) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find("libc.so") != std::string::npos) library = line.substr(slash);
    }
    ASSERT_FALSE(library.empty());
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "echo",
                           {"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0"}),
              10 + static_cast<int>(XpcFailure::unavailable));
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
}

TEST_F(Xpc, HugeSparseCallersAreRefusedAtOnceBesideAnHonestOne) {
    auto running = startService("com.velkovpn.desktop");
    // The signed caller grown to 1 TiB (it still runs: only its start is
    // read), beside its copied signature.
    auto sparse = folder / "sparse";
    std::filesystem::copy_file(caller, sparse);
    std::filesystem::resize_file(sparse, std::uintmax_t{1} << 40);
    std::filesystem::permissions(sparse, std::filesystem::perms(0755));
    std::filesystem::copy_file(platform::signatureFileFor(caller, platform::CodeKind::file),
                               platform::signatureFileFor(sparse, platform::CodeKind::file));
    std::vector<std::thread> callers;
    std::atomic<int> refused{0};
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            if (callFromCopy("com.velkovpn.desktop.setup", "echo", {}, sparse) ==
                10 + static_cast<int>(XpcFailure::unavailable))
                ++refused;
        });
    }
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
    for (auto& t : callers) t.join();
    EXPECT_EQ(refused.load(), 4);
}

TEST_F(Xpc, ASignedCallerLeftDumpableIsNeverAnsweredWhateverTheUsersProcessesWroteIntoIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "serving another user's calls needs root";
    constexpr uid_t user = 1000;
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    auto running = startService("com.velkovpn.desktop", {"VELKO_XPC_UID=" + std::to_string(user)});
    const auto users = folder / "user";
    std::filesystem::create_directory(users);
    ASSERT_EQ(::chown(users.c_str(), user, user), 0);
    const auto result = users / "victim";
    std::vector<std::string> variables{"VELKO_XPC_MEMORY=" + socket.string(), "VELKO_XPC_AS=" + std::to_string(user),
                                       "VELKO_XPC_RESULT=" + result.string(),
                                       "VELKO_XPC_PEER=com.velkovpn.desktop.setup",
                                       "VELKO_TEAM_KEYS=" + keysFile.string()};
    Child victim(caller, variables);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(result); }));
    // An unsigned process of that user writes the call's text into the
    // signed caller's memory, with no tracer, and the caller sends it.
    ASSERT_EQ(platform::testing::writeIntoAnnouncedMemory(user, result, "injected"), 0)
        << "the user's process could not write into the caller";
    EXPECT_EQ(victim.wait(), 10 + static_cast<int>(XpcFailure::unavailable)) << "0: the call was answered";
}

TEST_F(Xpc, ACallerAnsweredOnceIsNeverAnsweredOnceTracedGivenAnonymousCodeOrStartedAgainUnderAPreload) {
    auto running = startService("com.velkovpn.desktop");
    for (const std::string kind : {"traced", "anonymous", "preload"}) {
        Child changed(caller, {"VELKO_XPC_AFTER=" + socket.string(), "VELKO_XPC_THEN=" + kind,
                               "VELKO_XPC_PEER=com.velkovpn.desktop.setup", "VELKO_TEAM_KEYS=" + keysFile.string()});
        EXPECT_EQ(changed.wait(), 10 + static_cast<int>(XpcFailure::unavailable))
            << kind << " (0: answered again, 6: not answered at first)";
    }
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
}

TEST_F(Xpc, ACallerWhosePreloadHidesInAPrivateCopyOfTheCLibraryIsNeverAnswered) {
    auto running = startService("com.velkovpn.desktop");
    // Outside the build tree, whose files a development build takes as the
    // system's: only its disguise could pass it.
    const auto library = folder / "evil.so";
    std::filesystem::copy_file(VELKO_DISGUISED_PRELOAD, library);
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup", "echo",
                           {"LD_PRELOAD=" + library.string(), "ASAN_OPTIONS=verify_asan_link_order=0"}),
              10 + static_cast<int>(XpcFailure::unavailable));
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
}

TEST_F(Xpc, AConnectionCarriesItsCallersCallsButNoneThatAForkOrAProcessGivenItsDescriptorWrites) {
    auto running = startService("com.velkovpn.desktop");
    for (const char* then : {"forked", "passed"}) {
        Child calls(caller, {"VELKO_XPC_KEPT=" + socket.string(), std::string("VELKO_XPC_THEN=") + then,
                             "VELKO_TEAM_KEYS=" + keysFile.string()});
        EXPECT_EQ(calls.wait(), 0) << then
                                   << ": 1: the other process was answered, 2: the caller's second call was not, "
                                      "3: its first was not, 4: the connection served on after its child wrote";
    }
}

TEST_F(Xpc, AClientTakesNoReplyOnItsKeptConnectionThatTheServicesChildWrites) {
    Child rogue(service, {"VELKO_XPC_ROGUE=" + socket.string()});
    for (int i = 0; i < 500 && !std::filesystem::exists(socket.string() + ".ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::XpcClient client(echoInterface, socket, {requirementText("com.velkovpn.desktop.setup"), std::nullopt},
                               std::chrono::seconds(20));
    EXPECT_EQ(client.call("echo:loud:reply:", {"first", true}), nlohmann::json::array({"first!"}));
    EXPECT_EQ(failureOf([&] { client.call("echo:loud:reply:", {"second", true}); }), XpcFailure::untrustedPeer);
}

TEST_F(Xpc, AConnectionEndsWhenItsProvedCallerExecsWhateverItExecs) {
    auto running = startService("com.velkovpn.desktop");
    auto unsigned_ = folder / "unsigned";
    std::filesystem::copy_file("/proc/self/exe", unsigned_);
    std::filesystem::permissions(unsigned_, std::filesystem::perms(0755));
    // The same signed file is a new image too, one no check has looked at.
    for (const auto& into : {unsigned_, caller}) {
        Child calls(caller, {"VELKO_XPC_EXEC=" + socket.string(), "VELKO_XPC_INTO=" + into.string(),
                             "VELKO_TEAM_KEYS=" + keysFile.string()});
        EXPECT_EQ(calls.wait(), 0) << into.filename()
                                   << ": 1: the exec'd program was answered, 2: refused but the connection left open, "
                                      "3: the first call was not answered";
    }
    EXPECT_EQ(callFromCopy("com.velkovpn.desktop.setup"), 0);
}

TEST_F(Xpc, AClientTakesNoReplyOnItsKeptConnectionFromAProgramTheServiceExeced) {
    auto unsigned_ = folder / "unsigned";
    std::filesystem::copy_file("/proc/self/exe", unsigned_);
    std::filesystem::permissions(unsigned_, std::filesystem::perms(0755));
    for (const auto& into : {unsigned_, service}) {
        std::filesystem::remove(socket.string() + ".ready");
        std::filesystem::remove(socket);
        const auto result = folder / "result";
        std::filesystem::remove(result);
        Child rogue(service, {"VELKO_XPC_EXEC_SERVICE=" + socket.string(), "VELKO_XPC_INTO=" + into.string(),
                              "VELKO_XPC_RESULT=" + result.string()});
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socket.string() + ".ready"); }));
        platform::XpcClient client(echoInterface, socket, {requirementText("com.velkovpn.desktop.setup"), std::nullopt},
                                   std::chrono::seconds(20));
        EXPECT_EQ(client.call("echo:loud:reply:", {"first", true}), nlohmann::json::array({"first!"}));
        EXPECT_EQ(failureOf([&] {
                      client.call("echo:loud:reply:", {"second", true});
                  }),
                  XpcFailure::untrustedPeer)
            << into.filename();
        std::string outcome;
        ASSERT_TRUE(waitFor([&] {
            std::ifstream(result) >> outcome;
            return !outcome.empty();
        }));
        EXPECT_EQ(outcome, "closed") << into.filename();
    }
}
