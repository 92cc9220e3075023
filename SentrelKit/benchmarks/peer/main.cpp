// The other end of the helper's status benchmarks, as a process of its own
// (signed as the command-line tool, so the real daemon serves it as it
// serves `velko`):
//
//   sentrel-bench-peer serve SOCKET REPLY THREADS   a bare server: THREADS threads accept
//                                                  on SOCKET (0666), read one frame and
//                                                  answer REPLY's bytes as one frame; says
//                                                  "ready" on standard output, then serves
//                                                  until it is ended
//   sentrel-bench-peer floor SOCKET REPLY THREADS   the floor server: as serve, but each
//                                                  frame is answered only after the floor
//                                                  facts of its writer
//                                                  (platform/benchmarks/FloorPeerFacts.h),
//                                                  with the signature of this program's
//                                                  own file remembered, as the clients
//                                                  run it
//   sentrel-bench-peer client COMMAND SOCKET...     one thread: for each byte i read from
//                                                  standard input, one exchange of COMMAND's
//                                                  bytes with the i-th SOCKET, answered on
//                                                  standard output with its nanoseconds
//                                                  (-1: it failed)
//   sentrel-bench-peer first COMMAND SOCKET         the first exchange this process makes,
//                                                  then a second one: both times in
//                                                  nanoseconds on one line
//   sentrel-bench-peer exchange COMMAND SOCKET      one exchange; the reply's body on
//                                                  standard output
//   sentrel-bench-peer commands SOCKET FILE...      for each byte i read from standard input,
//                                                  one exchange of the i-th FILE's bytes: a line
//                                                  of its start and end on the monotonic clock
//                                                  in nanoseconds and the reply's body (empty:
//                                                  it failed)
//
// An exchange is what a client of the control socket does: connect, one
// frame out, one frame in, close. Nothing here is timed but the exchange.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Deadline.h"
#include "platform/FramedSocket.h"
#include "platform/LocalEndpoint.h"
#include "platform/PeerCredentials.h"
#include "platform/UniqueFd.h"
#include "platform/benchmarks/FloorPeerFacts.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string roundTrip(const std::string& socket, const std::string& command) {
    const auto deadline = platform::Deadline::after(std::chrono::seconds(10));
    auto fd = platform::connectUnixSocket(socket, deadline);
    platform::writeFrame(fd.get(), command, deadline);
    return platform::readFrame(fd.get(), deadline);
}

std::int64_t timedExchange(const std::string& socket, const std::string& command) {
    try {
        const auto start = Clock::now();
        const std::string reply = roundTrip(socket, command);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return reply.empty() ? -1 : elapsed;
    } catch (const std::exception& error) {
        std::cerr << "sentrel-bench-peer: " << socket << ": " << error.what() << std::endl;
        return -1;
    }
}

// Whether the call on `connection` may be answered: after the floor facts
// of its writer for the floor server; the bare server has none and reads no
// writer.
using Admission = bool (*)(int connection, pid_t writer);

std::vector<platform::benchmarks::FileIdentity> remembered;

bool admitByTheFloor(int connection, pid_t writer) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.pid == writer &&
           platform::benchmarks::floorFacts(connection, remembered);
}

[[noreturn]] void serve(const char* path, const std::string& reply, int threads, Admission admit) {
    ::unlink(path);
    platform::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = platform::unixSocketAddress(path);
    if (!listening || ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path, 0666) != 0 || ::listen(listening.get(), 64) != 0) {
        std::_Exit(2);
    }
    std::vector<std::thread> servers;
    for (int i = 0; i < threads; ++i) {
        servers.emplace_back([&] {
            for (;;) {
                platform::UniqueFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!connection) continue;
                try {
                    const auto deadline = platform::Deadline::after(std::chrono::seconds(10));
                    if (admit == nullptr) {
                        platform::readFrame(connection.get(), deadline);
                        platform::writeFrame(connection.get(), reply, deadline);
                        continue;
                    }
                    pid_t writer = 0;
                    platform::readFrame(connection.get(), deadline, platform::defaultMaximumFrame, &writer);
                    if (admit(connection.get(), writer)) platform::writeFrame(connection.get(), reply, deadline);
                } catch (const std::exception&) {}
            }
        });
    }
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    // Signed code: no other process of its user may trace it or write its memory.
    platform::markNotDumpable();
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "serve" && argc == 5) serve(argv[2], slurp(argv[3]), std::atoi(argv[4]), nullptr);
    if (mode == "floor" && argc == 5) {
        remembered = platform::benchmarks::rememberedFor(std::filesystem::read_symlink("/proc/self/exe").string());
        serve(argv[2], slurp(argv[3]), std::atoi(argv[4]), admitByTheFloor);
    }
    if (mode == "commands" && argc >= 4) {
        std::vector<std::string> commands;
        for (int i = 3; i < argc; ++i) commands.push_back(slurp(argv[i]));
        unsigned char which = 0;
        while (::read(STDIN_FILENO, &which, 1) == 1) {
            const auto since = [](Clock::time_point at) {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
            };
            const auto start = Clock::now();
            std::string reply;
            try {
                if (which < commands.size()) reply = roundTrip(argv[2], commands[which]);
            } catch (const std::exception& error) {
                std::cerr << "sentrel-bench-peer: " << error.what() << std::endl;
            }
            const auto end = Clock::now();
            for (auto& c : reply)
                if (c == '\n') c = ' ';
            std::cout << since(start) << " " << since(end) << " " << reply << std::endl;
        }
        return 0;
    }
    if (argc < 4) return 64;
    const std::string command = slurp(argv[2]);
    if (mode == "exchange" && argc == 4) {
        try {
            std::cout << roundTrip(argv[3], command) << std::endl;
            return 0;
        } catch (const std::exception& error) {
            std::cerr << error.what() << std::endl;
            return 2;
        }
    }
    if (mode == "first" && argc == 4) {
        const std::int64_t first = timedExchange(argv[3], command);
        const std::int64_t second = timedExchange(argv[3], command);
        std::cout << first << " " << second << std::endl;
        return first < 0 || second < 0 ? 2 : 0;
    }
    if (mode == "client") {
        const std::vector<std::string> sockets(argv + 3, argv + argc);
        unsigned char which = 0;
        while (::read(STDIN_FILENO, &which, 1) == 1) {
            const std::int64_t elapsed = which < sockets.size() ? timedExchange(sockets[which], command) : -1;
            if (::write(STDOUT_FILENO, &elapsed, sizeof elapsed) != sizeof elapsed) return 1;
        }
        return 0;
    }
    return 64;
}
