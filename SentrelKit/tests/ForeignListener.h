#pragma once
// Another user's process that listens on TCP sockets the helper may want, as
// an attacker who read a port from /proc/net/tcp, or a user who wants to keep
// the engine's controller off the ephemeral range, would. It never answers;
// at its end it reads what reached it and exits 0 only when no byte did.
// Needs root (it changes to the uid) and a descriptor for every socket. Not
// thread-safe: one test's thread. Every address is laid out before the fork,
// so the child allocates nothing (the pool's threads may hold the heap's lock).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace SentrelKit::testing {

class ForeignListener {
public:
    static constexpr std::size_t maximumSockets = 256;

    // One port on each of the given addresses ("::" an IPv6-only wildcard);
    // its own sockets share the port with each other (a wildcard beside a
    // specific address), never with another user's.
    ForeignListener(uid_t uid, std::uint16_t port, const std::vector<std::pair<int, std::string>>& addresses) {
        std::vector<Socket> sockets;
        for (const auto& [family, text] : addresses) {
            Socket socket{.shared = true};
            if (family == AF_INET6) {
                auto* v6 = reinterpret_cast<sockaddr_in6*>(&socket.address);
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(port);
                if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return;
                socket.length = sizeof *v6;
                socket.v6only = text == "::";
            } else {
                auto* v4 = reinterpret_cast<sockaddr_in*>(&socket.address);
                v4->sin_family = AF_INET;
                v4->sin_port = htons(port);
                if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1) return;
                socket.length = sizeof *v4;
            }
            sockets.push_back(socket);
        }
        listen(uid, sockets);
    }

    // Every port of [first, last] on the IPv4 wildcard, so that no loopback
    // bind of those ports succeeds either.
    static ForeignListener holdingRange(uid_t uid, std::uint16_t first, std::uint16_t last) {
        return ForeignListener(uid, first, last);
    }

    ~ForeignListener() { finish(); }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    bool listening() const { return listening_; }
    // The exit status: 0 when nothing reached it.
    int finish() {
        if (pid_ <= 0) return status_;
        ::close(end_[1]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return status_;
    }

private:
    struct Socket {
        sockaddr_storage address{};
        socklen_t length = 0;
        bool v6only = false;
        bool shared = false;
    };

    ForeignListener(uid_t uid, std::uint16_t first, std::uint16_t last) {
        if (last < first) return;
        std::vector<Socket> sockets;
        for (std::uint32_t port = first; port <= last; ++port) {
            Socket socket;
            auto* v4 = reinterpret_cast<sockaddr_in*>(&socket.address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
            v4->sin_addr.s_addr = htonl(INADDR_ANY);
            socket.length = sizeof *v4;
            sockets.push_back(socket);
        }
        listen(uid, sockets);
    }

    void listen(uid_t uid, const std::vector<Socket>& sockets) {
        if (sockets.empty() || sockets.size() > maximumSockets) return;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(end_, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(end_[1]);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
            std::array<int, maximumSockets> open{};
            std::size_t count = 0;
            const int on = 1;
            for (const Socket& socket : sockets) {
                const int fd = ::socket(socket.address.ss_family, SOCK_STREAM, 0);
                if (fd < 0) ::_exit(4);
                if (socket.shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
                if (socket.v6only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
                if (::bind(fd, reinterpret_cast<const sockaddr*>(&socket.address), socket.length) != 0 ||
                    ::listen(fd, 16) != 0)
                    ::_exit(4);
                open[count++] = fd;
            }
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
            (void)!::read(end_[0], &byte, 1);
            for (std::size_t i = 0; i < count; ++i) {
                ::fcntl(open[i], F_SETFL, O_NONBLOCK);
                for (int accepted; (accepted = ::accept(open[i], nullptr, nullptr)) >= 0;) {
                    char data[64];
                    if (::recv(accepted, data, sizeof data, MSG_DONTWAIT) > 0) ::_exit(6);
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(end_[0]);
        char byte = 0;
        listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }

    pid_t pid_ = -1;
    int end_[2] = {-1, -1};
    bool listening_ = false;
    int status_ = -1;
};

// Whether this network namespace's kernel can give a loopback TCP port of
// its ephemeral range at all.
inline bool anEphemeralPortIsFree() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return bound;
}

}  // namespace SentrelKit::testing
