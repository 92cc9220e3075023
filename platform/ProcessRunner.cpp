#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace platform {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::optional<std::string> validate(const ProcessRequest& request) {
    if (request.executable.empty() || request.executable.front() != '/') return "the program path is not absolute";
    if (hasNul(request.executable)) return "the program path contains NUL";
    for (const auto& argument : request.arguments) {
        if (hasNul(argument)) return "an argument contains NUL";
    }
    for (const auto& entry : request.environment) {
        auto equals = entry.find('=');
        if (equals == std::string::npos || equals == 0 || hasNul(entry)) return "malformed environment entry";
    }
    if (!request.workingDirectory.empty() && request.workingDirectory.front() != '/') {
        return "the working folder is not absolute";
    }
    if (request.streams == ProcessStreams::nullDevice && request.standardInput && !request.standardInput->empty()) {
        return "a run on the null device takes no standard input";
    }
    return std::nullopt;
}

// Kills the child's whole process group (the child leads it, so whatever it
// started goes too) and reaps the child, so no zombie outlives the call.
void killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Blocks SIGPIPE in the calling thread while it writes to a program that may
// already have exited, and drops a SIGPIPE that the writes raised, so the
// caller sees EPIPE and never dies of the signal.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            struct timespec none {};
            while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {}
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t previous_;
    bool wasPending_ = false;
};

// The start-up settings every run shares: default signal handling, an empty
// mask and a process group of the program's own, so a time-out ends
// everything the program started.
void initialiseAttributes(posix_spawnattr_t& attributes) {
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigfillset(&defaults);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// Waits for the program's exit within the deadline; kills its group when the
// deadline passes. With no deadline the wait blocks in waitpid.
void collectExit(pid_t pid, const ProcessRequest& request, ProcessResult& result) {
    const bool unbounded = request.deadline.point() == Deadline::Clock::time_point::max();
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, unbounded ? 0 : WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
            return;
        }
        if (done < 0 && errno != EINTR) {
            result.failure = ProcessFailure::spawnFailed;
            result.message = std::string("cannot collect the program's status: ") + std::strerror(errno);
            return;
        }
        if (request.deadline.expired()) {
            killAndReap(pid);
            result.failure = ProcessFailure::timedOut;
            result.message = request.executable + " did not exit before its deadline";
            return;
        }
        if (done == 0) ::usleep(2000);
    }
}

// A run whose three streams are the null device: no pipe reaches the
// program, so whatever it leaves running holds nothing of this caller's.
ProcessResult runOnNullDevice(const ProcessRequest& request, const std::vector<char*>& argv,
                              const std::vector<char*>& envp) {
    ProcessResult result;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        result.failure = ProcessFailure::spawnFailed;
        result.message = std::string("cannot open the null device: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null, STDERR_FILENO);
    std::string folder = request.workingDirectory.empty() ? "/" : request.workingDirectory;
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    initialiseAttributes(attributes);
    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, request.executable.c_str(), &actions, &attributes,
                                         const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(null);
    if (spawnError != 0) {
        result.failure = ProcessFailure::spawnFailed;
        result.message = "cannot start " + request.executable + ": " + std::strerror(spawnError);
        return result;
    }
    collectExit(pid, request, result);
    return result;
}

}  // namespace

ProcessResult runProcess(const ProcessRequest& request) {
    ProcessResult result;
    if (auto problem = validate(request)) {
        result.failure = ProcessFailure::invalidRequest;
        result.message = *problem;
        return result;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    if (request.streams == ProcessStreams::nullDevice) return runOnNullDevice(request, argv, envp);

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        closeFd(in.read);
        closeFd(in.write);
        closeFd(out.read);
        closeFd(out.write);
        closeFd(err.read);
        closeFd(err.write);
        result.failure = ProcessFailure::spawnFailed;
        result.message = std::string("cannot create pipes: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    std::string folder = request.workingDirectory.empty() ? "/" : request.workingDirectory;
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // Only 0-2 reach the program, whatever the caller left open without
    // close-on-exec: a tool run beside a listener must not hold its socket.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    initialiseAttributes(attributes);

    pid_t pid = -1;
    int spawnError = ::posix_spawn(&pid, request.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeFd(in.read);
    closeFd(out.write);
    closeFd(err.write);
    if (spawnError != 0) {
        closeFd(in.write);
        closeFd(out.read);
        closeFd(err.read);
        result.failure = ProcessFailure::spawnFailed;
        result.message = "cannot start " + request.executable + ": " + std::strerror(spawnError);
        return result;
    }

    std::string_view input = request.standardInput ? std::string_view(*request.standardInput) : std::string_view();
    if (input.empty())
        closeFd(in.write);
    else
        ::fcntl(in.write, F_SETFL, O_NONBLOCK);

    SigpipeGuard sigpipe;
    char buffer[16 * 1024];
    while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
        pollfd fds[3];
        int count = 0;
        if (in.write >= 0) fds[count++] = {in.write, POLLOUT, 0};
        if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
        if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
        int ready = ::poll(fds, static_cast<nfds_t>(count), request.deadline.remainingMilliseconds());
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 || request.deadline.expired()) {
            result.failure = ProcessFailure::timedOut;
            result.message = request.executable + " did not finish before its deadline";
            break;
        }
        if (ready < 0) {
            result.failure = ProcessFailure::spawnFailed;
            result.message = std::string("cannot wait for the program: ") + std::strerror(errno);
            break;
        }
        bool tooLarge = false;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.write) {
                ssize_t written = ::write(in.write, input.data(), input.size());
                if (written > 0) input.remove_prefix(static_cast<std::size_t>(written));
                // A program that closes its input early simply gets no more of it.
                if (input.empty() || (written < 0 && errno != EAGAIN && errno != EINTR)) closeFd(in.write);
                continue;
            }
            int& fd = fds[i].fd == out.read ? out.read : err.read;
            std::string& sink = fds[i].fd == out.read ? result.standardOutput : result.standardError;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                closeFd(fd);
                continue;
            }
            if (sink.size() + static_cast<std::size_t>(got) > request.outputLimit) {
                // Keep what fits, so a caller that reads a bounded prefix gets all of it.
                sink.append(buffer, request.outputLimit - sink.size());
                tooLarge = true;
                break;
            }
            sink.append(buffer, static_cast<std::size_t>(got));
        }
        if (tooLarge) {
            result.failure = ProcessFailure::outputTooLarge;
            result.message = request.executable + " wrote more than " + std::to_string(request.outputLimit) + " bytes";
            break;
        }
    }
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);

    if (result.failure != ProcessFailure::none) {
        killAndReap(pid);
        return result;
    }
    // Both streams are closed; the program is exiting. Wait for it within what is left of the deadline.
    collectExit(pid, request, result);
    return result;
}

}  // namespace platform
