#pragma once
// A real peer process for socket tests. The test executable is copied into a
// test folder, where it can be signed, left unsigned or altered, and started
// as a peer: with VELKO_PEER_PROBE set it connects to that socket path before
// any test runs, sends the frame body in VELKO_PEER_PROBE_BODY (when set),
// waits until the server closes, and exits. Include this header in exactly one
// test source of an executable.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/SocketAddress.h"
#include "platform/tests/ForkUnderPid.h"

extern char** environ;

namespace platform::testing {

inline int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::error_code unaddressable;
    const auto address = SocketAddress::of(path, unaddressable);
    if (!address || ::connect(fd, address->address(), address->length()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until the server closes the connection, then exits.
[[noreturn]] inline void holdUntilClosed(int fd) {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {}
    ::_exit(0);
}

// Replaces this process's image with `program`, which keeps the connection
// open (VELKO_PEER_PROBE_FD) until the server closes it.
[[noreturn]] inline void execHolding(const char* program, int fd) {
    ::fcntl(fd, F_SETFD, 0);
    std::vector<std::string> variables{"VELKO_PEER_PROBE_FD=" + std::to_string(fd)};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "VELKO_PEER_PROBE", 16) != 0) variables.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program), nullptr};
    ::execve(program, argv, envp.data());
    ::_exit(5);
}

// Runs before main in a copy started as a probe; never returns there.
//   VELKO_PEER_PROBE_FORK_EXEC=<program>: right after connecting, fork; the
//     child keeps the connection, the parent execs <program> (holding it too);
//   VELKO_PEER_PROBE_EXEC=<program>: after the server sends one byte, exec
//     <program>, which keeps the connection.
inline bool runPeerProbeIfAsked() {
    if (const char* held = std::getenv("VELKO_PEER_PROBE_FD")) holdUntilClosed(std::atoi(held));
    const char* path = std::getenv("VELKO_PEER_PROBE");
    if (path == nullptr) return false;
    // VELKO_PEER_PROBE_LIBRARY=<file>: maps that library's code first.
    if (const char* library = std::getenv("VELKO_PEER_PROBE_LIBRARY"); library && !::dlopen(library, RTLD_NOW))
        ::_exit(7);
    int fd = connectUnix(path);
    if (fd < 0) ::_exit(3);
    if (const char* program = std::getenv("VELKO_PEER_PROBE_FORK_EXEC")) {
        pid_t child = ::fork();
        if (child == 0) holdUntilClosed(fd);
        execHolding(program, fd);
    }
    if (const char* program = std::getenv("VELKO_PEER_PROBE_EXEC")) {
        char byte;
        if (::read(fd, &byte, 1) != 1) ::_exit(6);
        execHolding(program, fd);
    }
    if (const char* body = std::getenv("VELKO_PEER_PROBE_BODY")) {
        std::string frame(4, '\0');
        std::uint32_t length = htonl(static_cast<std::uint32_t>(std::strlen(body)));
        std::memcpy(frame.data(), &length, 4);
        frame += body;
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) ::_exit(4);
    }
    if (std::getenv("VELKO_PEER_PROBE_EXIT") == nullptr) {
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {}
    }
    ::_exit(0);
}

[[maybe_unused]] static const bool peerProbeRan = runPeerProbeIfAsked();

// A copy of the running test executable, made executable.
inline std::filesystem::path copyOfThisExecutable(const std::filesystem::path& target) {
    std::filesystem::copy_file("/proc/self/exe", target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    return target;
}

// A listening Unix socket in a test folder.
class Listener {
public:
    explicit Listener(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::error_code unaddressable;
        const auto address = SocketAddress::of(path, unaddressable);
        if (fd_ < 0 || !address || ::bind(fd_, address->address(), address->length()) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen on " + path.string());
        }
    }
    ~Listener() {
        ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // Leaves the socket file alone when closing, for a successor bound there.
    void keepFile() { path_.clear(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// A probe process started from an executable, connecting to a socket path.
class Probe {
public:
    // underPid: start it under that pid (root, a free pid; forkUnderPid),
    // else under any; pid() is -1 when that pid could not be had.
    Probe(const std::filesystem::path& executable, const std::filesystem::path& socketPath, std::string body = {},
          bool exitAtOnce = false, std::vector<std::string> extra = {}, pid_t underPid = 0) {
        std::vector<std::string> variables = std::move(extra);
        for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
        variables.push_back("VELKO_PEER_PROBE=" + socketPath.string());
        if (!body.empty()) variables.push_back("VELKO_PEER_PROBE_BODY=" + body);
        if (exitAtOnce) variables.push_back("VELKO_PEER_PROBE_EXIT=1");
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = executable.string();
        std::vector<char*> argv{program.data(), nullptr};
        pid_ = underPid > 0 ? forkUnderPid(underPid) : ::fork();
        if (pid_ < 0 && underPid > 0) return;
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Probe() { wait(); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    pid_t pid() const { return pid_; }
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace platform::testing
