#pragma once
// Real packets for the packet-filter tests, never on the machine's own
// network: the test process moves into a network namespace of its own (and
// back after the test), and a "public" peer sits in a second
// namespace at the far end of a veth pair. Sockets are made inside the peer's
// namespace by a thread that enters it, so the test reads what arrived there
// with no process in between.
//
// A packet the local filter drops on its way out fails its send at once
// (EPERM), so a drop is seen without waiting for something not to happen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessRunner.h"
#include "platform/tests/NamespaceForTest.h"

namespace platform::testing {

inline void runOrThrow(std::vector<std::string> command) {
    ProcessRequest request;
    request.executable = command.at(0);
    request.arguments.assign(command.begin() + 1, command.end());
    request.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    request.deadline = Deadline::after(std::chrono::seconds(20));
    auto result = runProcess(request);
    if (!result.succeeded()) {
        std::string line;
        for (const auto& word : command) line += word + " ";
        throw std::runtime_error(line + "failed: " + result.standardError);
    }
}

// "link add ..." as words for /usr/sbin/ip.
inline void ipCommand(const std::string& arguments, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> command = prefix;
    command.push_back("/usr/sbin/ip");
    std::size_t start = 0;
    while (start < arguments.size()) {
        std::size_t end = arguments.find(' ', start);
        if (end == std::string::npos) end = arguments.size();
        if (end > start) command.push_back(arguments.substr(start, end - start));
        start = end + 1;
    }
    runOrThrow(command);
}

// Moves this process into a new network namespace with loopback up. False,
// with the reason, where the test cannot (not root, no namespaces).
inline bool enterPrivateNetwork(std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root for a network namespace";
        return false;
    }
    if (unshareForTest(CLONE_NEWNET) != 0) {
        why = "cannot make a network namespace";
        return false;
    }
    ipCommand("link set lo up");
    return true;
}

inline int parseAddress(const std::string& text, sockaddr_in& out, std::uint16_t port) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1 ? 0 : -1;
}

// Runs `make` on a thread that has entered the namespace (or, with a uid,
// acts for that user's files, which makes the sockets it creates that
// user's), and answers what it answered.
template <typename Make>
int onThread(int namespaceFd, int fsuid, Make make) {
    int made = -1;
    std::thread([&] {
        if (namespaceFd >= 0 && ::setns(namespaceFd, CLONE_NEWNET) != 0) return;
        if (fsuid >= 0) ::syscall(SYS_setfsuid, fsuid);
        made = make();
    }).join();
    return made;
}

inline int udpSocket(int namespaceFd = -1, int fsuid = -1) {
    return onThread(namespaceFd, fsuid, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
}

// Sends one datagram; 0, or the errno of a send that failed.
inline int sendUdp(const std::string& to, std::uint16_t port, const std::string& payload, int fsuid = -1,
                   const std::string& from = "", std::uint16_t fromPort = 0) {
    int fd = udpSocket(-1, fsuid);
    if (fd < 0) return errno;
    if (!from.empty() || fromPort != 0) {
        sockaddr_in local{};
        parseAddress(from.empty() ? "0.0.0.0" : from, local, fromPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            int error = errno;
            ::close(fd);
            return error;
        }
    }
    sockaddr_in peer{};
    parseAddress(to, peer, port);
    ssize_t sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    int error = sent < 0 ? errno : 0;
    ::close(fd);
    return error;
}

// The peer: a child process that only holds a namespace, and sockets in it.
class PeerNamespace {
public:
    PeerNamespace() {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(hold[1]);
            ::close(ready[0]);
            char byte = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!::write(ready[1], &byte, 1);
            char ignored;
            (void)!::read(hold[0], &ignored, 1);  // until the test closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1 || byte != 1) throw std::runtime_error("the peer has no namespace");
        ::close(ready[0]);
        ns_ = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_ < 0) throw std::runtime_error("the peer's namespace cannot be opened");
        ip("link set lo up");
    }
    ~PeerNamespace() {
        for (int fd : sockets_) ::close(fd);
        if (ns_ >= 0) ::close(ns_);
        ::close(hold_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    pid_t pid() const { return pid_; }
    // An ip command inside the peer's namespace.
    void ip(const std::string& arguments) const {
        ipCommand(arguments, {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net"});
    }
    // Moves a link of the test's namespace over to the peer.
    void take(const std::string& link) const { ipCommand("link set " + link + " netns " + std::to_string(pid_)); }

    // A UDP socket of the peer bound to the port on every address.
    int listenUdp(std::uint16_t port) {
        int fd = udpSocket(ns_);
        if (fd < 0) throw std::runtime_error("no socket in the peer");
        sockaddr_in any{};
        parseAddress("0.0.0.0", any, port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("bind");
        sockets_.push_back(fd);
        return fd;
    }

    // Every datagram that reached the socket, read until `payload` arrives
    // or the deadline passes: true when it arrived.
    static bool receives(int fd, const std::string& payload,
                         std::chrono::milliseconds within = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        char buffer[2048];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == payload) return true;
        }
    }

private:
    pid_t pid_ = -1;
    int ns_ = -1;
    int hold_ = -1;
    std::vector<int> sockets_;
};

// The test's namespace: `en0` (address local/24) joined by a veth pair to
// the peer's `en1` (address peer/24), both up.
inline void joinPeer(PeerNamespace& peer, const std::string& local, const std::string& peerAddress,
                     const std::string& name = "en0") {
    ipCommand("link add " + name + " type veth peer name en1");
    peer.take("en1");
    ipCommand("addr add " + local + "/24 dev " + name);
    ipCommand("link set " + name + " up");
    peer.ip("addr add " + peerAddress + "/24 dev en1");
    peer.ip("link set en1 up");
}

}  // namespace platform::testing
