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
//   (with VELKO_FORGED_HOLD set, it only pauses: the signed end of nsforge)
//
// Every wait ends after 30 s (exit 4).
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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

}  // namespace

int main(int argc, char** argv) {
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
        if (mode == "nsforge" && argc == 5) {
            std::ifstream in(argv[3], std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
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
            platform::writeFrame(socket.get(), body.str(), deadline, 1 << 20);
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
