#pragma once
// Another user's process that binds and listens on every TCP port of a range
// on the IPv4 wildcard (so that no loopback bind of those ports succeeds
// either), as a user who wants to keep the engine's controller off the
// ephemeral range would. It never answers; at its end it reads what reached
// it and exits 0 only when no byte did. Needs root (it changes to the uid)
// and descriptors for every port. Not thread-safe: one test's thread; the
// child allocates nothing after the fork.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace SentrelKit::testing {

class PortRangeHolder {
public:
    static constexpr std::size_t maximumPorts = 256;

    PortRangeHolder(uid_t uid, std::uint16_t first, std::uint16_t last) {
        if (last < first || static_cast<std::size_t>(last - first) + 1 > maximumPorts) return;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(end_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(end_[1]);
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
            std::array<int, maximumPorts> sockets{};
            std::size_t count = 0;
            for (std::uint32_t port = first; port <= last; ++port) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<std::uint16_t>(port));
                address.sin_addr.s_addr = htonl(INADDR_ANY);
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                    ::listen(fd, 16) != 0)
                    ::_exit(4);
                sockets[count++] = fd;
            }
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
            (void)!::read(end_[0], &byte, 1);
            for (std::size_t i = 0; i < count; ++i) {
                ::fcntl(sockets[i], F_SETFL, O_NONBLOCK);
                for (int accepted; (accepted = ::accept(sockets[i], nullptr, nullptr)) >= 0;) {
                    char data[64];
                    if (::recv(accepted, data, sizeof data, MSG_DONTWAIT) > 0) ::_exit(6);
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(end_[0]);
        char byte = 0;
        holding_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~PortRangeHolder() { finish(); }
    PortRangeHolder(const PortRangeHolder&) = delete;
    PortRangeHolder& operator=(const PortRangeHolder&) = delete;

    bool holding() const { return holding_; }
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
    pid_t pid_ = -1;
    int end_[2] = {-1, -1};
    bool holding_ = false;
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
