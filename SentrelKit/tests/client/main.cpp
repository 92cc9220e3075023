// A client of the helper's control socket for the daemon's tests, signed as
// the command-line tool. Run as the owner (or as another user, or unsigned)
// it speaks to the real daemon:
//
//   sentrel-test-client SOCKET exchange JSON   the command through Brisko's exchange;
//                                              prints the reply, exit 0 (2: refused)
//   sentrel-test-client SOCKET raw FILE        the file's bytes as one frame body;
//                                              prints the reply body, exit 0 (3: closed)
//   sentrel-test-client SOCKET length N        a frame header announcing N bytes and
//                                              no body; exit 3 once closed unanswered
//   sentrel-test-client SOCKET silent          connect, send nothing; exit 3 once closed
//   sentrel-test-client SOCKET patient MS [N]  as silent (after a header announcing N
//                                              bytes), but waits MS at most: exit 3 once
//                                              closed, 4 when it gave up first
//   sentrel-test-client SOCKET shared FILE     as raw, while a forked child of the same
//                                              user holds the connection too
//   sentrel-test-client SOCKET childwrites FILE  a forked child writes the frame and
//                                              exits; this process waits for the reply
//   sentrel-test-client SOCKET flood N JSON    N silent connections from this process,
//                                              then the command through exchange from
//                                              another process (a copy of this one)
//   sentrel-test-client SOCKET nsforge FILE SIGNED  the frame written by a process that
//                                              names the peer (SIGNED, started to hold the
//                                              connection) as its writer from a user and pid
//                                              namespace of its own, behind eight silent
//                                              connections of the forger's own; exit 0 once
//                                              closed unanswered, 1 on a reply, 2 when it
//                                              could not start
//   sentrel-test-client SOCKET repeat N FILE   N exchanges of the file's bytes, a new
//                                              connection each; exit 0 once every one
//                                              was answered (5: one was not, within 5 s)
//   sentrel-test-client SOCKET memory FILE     a signed program left dumpable: writes
//                                              "PID ADDRESS" to FILE and waits for a frame
//                                              body to appear at ADDRESS (another process
//                                              writes it there through /proc/PID/mem), then
//                                              sends it as raw does (6: nothing came)
//   sentrel-test-client SOCKET after FILE KIND  as raw (6: not answered), then, in the same
//                                              process, as raw once more after it became
//                                              KIND: "traced" (it writes its pid to FILE.pid
//                                              and waits for a tracer), "anonymous" (an
//                                              anonymous executable page) or "preload" (it
//                                              execs itself with LD_PRELOAD set)
//   (with VELKO_FORGED_HOLD set, it only pauses: the signed end of nsforge)
//
// Every wait ends after 30 s (exit 4).
#include <dlfcn.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/HelperReply.h"
#include "platform/Deadline.h"
#include "platform/FramedSocket.h"
#include "platform/PeerCredentials.h"
#include "platform/tests/ForgedWriter.h"

namespace {

int waitForClose(int fd, const platform::Deadline& deadline) {
    try {
        std::string body = platform::readFrame(fd, deadline, 1 << 20);
        std::cout << body << std::endl;
        return 0;
    } catch (const platform::FramedSocketError& error) {
        if (deadline.expired()) return 4;
        return 3;
    }
}

std::string slurp(const char* file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    return body.str();
}

int exchangeRaw(const std::string& path, const std::string& body, const platform::Deadline& deadline) {
    auto socket = platform::connectUnixSocket(path, deadline);
    try {
        platform::writeFrame(socket.get(), body, deadline, 1 << 20);
    } catch (const platform::FramedSocketError&) {
        // Closed before the frame was all written: refused at its look.
        return 3;
    }
    return waitForClose(socket.get(), deadline);
}

// Where another process writes the command of "memory".
char written[4096];

bool traced() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0) return line.find_first_not_of("\t 0", 10) != std::string::npos;
    }
    return false;
}

// Waits up to 20 s for `ready`.
template <typename Ready>
bool waitFor(Ready ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready()) return true;
        ::usleep(10000);
    }
    return false;
}

// The mode "after": one answered exchange, then the same process changed.
int afterAnExchange(const std::string& path, const char* file, const std::string& kind, char** argv,
                    const platform::Deadline& deadline) {
    const std::string body = slurp(file);
    if (exchangeRaw(path, body, deadline) != 0) return 6;
    if (kind == "traced") {
        std::ofstream(std::string(file) + ".pid") << ::getpid();
        if (!waitFor(traced)) return 4;
    } else if (kind == "anonymous") {
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return 5;
        static_cast<unsigned char*>(page)[0] = 0xc3;  // ret
        if (::mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) return 5;
    } else if (kind == "preload") {
        Dl_info library{};
        if (::dladdr(reinterpret_cast<void*>(&::write), &library) == 0 || library.dli_fname == nullptr) return 5;
        std::vector<std::string> variables{std::string("LD_PRELOAD=") + library.dli_fname,
                                           "ASAN_OPTIONS=verify_asan_link_order=0"};
        for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string raw = "raw";
        char* arguments[] = {argv[0], argv[1], raw.data(), const_cast<char*>(file), nullptr};
        ::execve("/proc/self/exe", arguments, envp.data());
        return 5;
    } else {
        return 64;
    }
    // A traced process ends without the leak check, which cannot run under a tracer.
    if (kind == "traced") ::_exit(exchangeRaw(path, body, deadline));
    return exchangeRaw(path, body, deadline);
}

}  // namespace

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    if (std::getenv("VELKO_FORGED_HOLD") != nullptr) {
        for (;;) ::pause();
    }
    if (argc < 3) return 64;
    const std::string path = argv[1];
    const std::string mode = argv[2];
    const auto deadline = platform::Deadline::after(std::chrono::seconds(30));
    try {
        if (mode == "exchange" && argc == 4) {
            auto command = Brisko::HelperCommand::fromJson(nlohmann::json::parse(argv[3]));
            try {
                std::cout << Brisko::HelperControlSocket::exchange(command, path, 0).encode() << std::endl;
                return 0;
            } catch (const std::exception& error) {
                std::cerr << error.what() << std::endl;
                return 2;
            }
        }
        if (mode == "memory" && argc == 4) {
            // As a signed program that does not mark itself would be.
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            const std::string file = argv[3];
            std::ofstream(file + ".part") << ::getpid() << " " << static_cast<void*>(written);
            std::rename((file + ".part").c_str(), file.c_str());
            const volatile char* first = written;
            if (!waitFor([&] { return *first != '\0'; })) return 6;
            std::atomic_thread_fence(std::memory_order_acquire);
            return exchangeRaw(path, std::string(written, ::strnlen(written, sizeof written)), deadline);
        }
        if (mode == "after" && argc == 5) return afterAnExchange(path, argv[3], argv[4], argv, deadline);
        if (mode == "nsforge" && argc == 5) {
            std::ifstream in(argv[3], std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
            // The forger is the owner's unsigned code, dumpable as such: it
            // maps its own user namespace's users through /proc.
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            // Its children were in a pid namespace that is gone with them:
            // nothing may fork into it at exit (the leak check would).
            // The helper checks a peer as soon as it takes its connection:
            // eight connections ahead of pid 1's give it the time to exec.
            ::_exit(platform::testing::forgeWriterFromNamespace(path, body.str(), argv[4], 8));
        }
        if (mode == "flood" && argc == 5) {
            std::vector<platform::UniqueFd> silent;
            for (long i = std::strtol(argv[3], nullptr, 10); i > 0; --i)
                silent.push_back(platform::connectUnixSocket(path, deadline));
            std::string self = "/proc/self/exe";
            std::string exchange = "exchange";
            char* arguments[] = {argv[0], argv[1], exchange.data(), argv[4], nullptr};
            pid_t other = 0;
            if (::posix_spawn(&other, self.c_str(), nullptr, nullptr, arguments, environ) != 0) return 5;
            int status = 0;
            while (::waitpid(other, &status, 0) < 0 && errno == EINTR) {}
            return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
        }
        if (mode == "repeat" && argc == 5) {
            std::ifstream in(argv[4], std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
            for (long i = std::strtol(argv[3], nullptr, 10); i > 0; --i) {
                const auto each = platform::Deadline::after(std::chrono::seconds(5));
                auto connection = platform::connectUnixSocket(path, each);
                platform::writeFrame(connection.get(), body.str(), each, 1 << 20);
                platform::readFrame(connection.get(), each, 1 << 20);
            }
            return 0;
        }
        auto socket = platform::connectUnixSocket(path, deadline);
        if (mode == "raw" && argc == 4) {
            std::ifstream in(argv[3], std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
            try {
                platform::writeFrame(socket.get(), body.str(), deadline, 1 << 20);
            } catch (const platform::FramedSocketError&) {
                // Closed before the frame was all written: refused at its look.
                return 3;
            }
            return waitForClose(socket.get(), deadline);
        }
        if (mode == "length" && argc == 4) {
            const std::uint32_t length = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
            const unsigned char header[4] = {
                static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
            if (::send(socket.get(), header, sizeof header, MSG_NOSIGNAL) != sizeof header) return 5;
            return waitForClose(socket.get(), deadline);
        }
        if (mode == "silent") return waitForClose(socket.get(), deadline);
        if (mode == "patient" && (argc == 4 || argc == 5)) {
            if (argc == 5) {
                const std::uint32_t length = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
                const unsigned char header[4] = {
                    static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                    static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
                if (::send(socket.get(), header, sizeof header, MSG_NOSIGNAL) != sizeof header) return 5;
            }
            const auto patience = std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10));
            return waitForClose(socket.get(), platform::Deadline::after(patience));
        }
        if ((mode == "shared" || mode == "childwrites") && argc == 4) {
            std::ifstream in(argv[3], std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
            const bool childWrites = mode == "childwrites";
            const pid_t child = ::fork();
            if (child < 0) return 5;
            if (child == 0) {
                // Only async-signal-safe calls from here on.
                if (!childWrites) {
                    ::pause();
                    ::_exit(0);
                }
                const std::string frame = body.str();
                const unsigned char header[4] = {
                    static_cast<unsigned char>(frame.size() >> 24), static_cast<unsigned char>(frame.size() >> 16),
                    static_cast<unsigned char>(frame.size() >> 8), static_cast<unsigned char>(frame.size())};
                ::send(socket.get(), header, sizeof header, MSG_NOSIGNAL);
                ::send(socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
                ::_exit(0);
            }
            if (childWrites) {
                ::waitpid(child, nullptr, 0);
            } else {
                platform::writeFrame(socket.get(), body.str(), deadline, 1 << 20);
            }
            const int closed = waitForClose(socket.get(), deadline);
            if (!childWrites) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
            return closed;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 5;
    }
    return 64;
}
