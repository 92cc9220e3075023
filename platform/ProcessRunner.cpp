#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

// How long a reaper told to end everything has before its children are
// ended for it, in milliseconds.
constexpr int reaperGrace = 1000;

// Kills the reaper's own children; while they are unreaped their numbers
// cannot be taken by another process.
void killChildrenOf(pid_t reaper) {
    const std::string list = "/proc/" + std::to_string(reaper) + "/task/" + std::to_string(reaper) + "/children";
    const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    pid_t pid = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        if (c >= '0' && c <= '9') {
            pid = pid * 10 + (c - '0');
        } else if (pid > 0) {
            ::kill(pid, SIGKILL);
            pid = 0;
        }
    }
}

// The program runs under a reaper of its own: a forked child of the caller
// that makes itself a child subreaper (PR_SET_CHILD_SUBREAPER) and vforks the
// program. Whatever the program starts and leaves, even in a session of its
// own (setsid), is reparented to the reaper instead of init, so a deadline
// ends every descendant, not only the program's group. The mark is the
// reaper's alone: the caller (a daemon with children of its own) keeps its
// usual parent rules. The reaper runs caller code without exec after a fork
// of a threaded process, so it makes only async-signal-safe system calls.
//
// Its protocol: on `report` it writes one Report, the program's wait status
// or the errno of a failed start; on `control` the caller writes 'k' (end
// every descendant, reap them, exit) or closes it (exit and leave what still
// runs to init, as a plain spawn would).
struct Report {
    int kind;  // 'x': exited, value the wait status; 'e': not started, value the errno
    int value;
};

void writeReport(int fd, int kind, int value) {
    const Report report{kind, value};
    while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {}
}

// Ends every descendant: each child that is listed is killed and reaped;
// killing one reparents its own children to the reaper, so rounds go on
// until none is left.
void endDescendants(pid_t program) {
    static char buffer[16 * 1024];
    for (;;) {
        const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // Without the kernel's list: the group, as before.
            ::kill(-program, SIGKILL);
            ::kill(program, SIGKILL);
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
            return;
        }
        ssize_t length = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer + length, sizeof buffer - 1 - static_cast<std::size_t>(length));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            length += got;
            if (static_cast<std::size_t>(length) >= sizeof buffer - 1) break;
        }
        ::close(fd);
        pid_t pid = 0;
        for (ssize_t i = 0; i <= length; ++i) {
            const char c = i < length ? buffer[i] : ' ';
            if (c >= '0' && c <= '9') {
                pid = pid * 10 + (c - '0');
            } else if (pid > 0) {
                ::kill(pid, SIGKILL);
                pid = 0;
            }
        }
        // Never block here: a child reparented after the list was read is
        // alive until the next round kills it.
        const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0 && errno == ECHILD) return;
        if (reaped == 0) ::poll(nullptr, 0, 1);
    }
}

[[noreturn]] void runReaper(const Pipe& in, const Pipe& out, const Pipe& err, int control, int report,
                            const char* folder, char* const* argv, char* const* envp, pid_t caller) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != caller) ::_exit(127);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &standard, nullptr);
    // A report the caller no longer reads must not end the reaper before
    // it has ended what it holds.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::dup2(in.read, STDIN_FILENO);
    ::dup2(out.write, STDOUT_FILENO);
    ::dup2(err.write, STDERR_FILENO);
    // control becomes 3 and report 4; every other descriptor of the caller goes.
    if (report == 3) report = ::fcntl(report, F_DUPFD, 5);
    if (control != 3) ::dup2(control, 3);
    if (report != 4) ::dup2(report, 4);
    if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0)
        for (int fd = 5; fd < 65536; ++fd) ::close(fd);
    // vfork, not fork: the reaper is single-threaded and waits anyway until
    // the program has been executed, and a fork would copy the page tables of
    // the whole caller once more for each run. The child shares the reaper's
    // memory until execve, so it only makes system calls and leaves a failed
    // start's errno in `startError`.
    volatile int startError = 0;
    const pid_t program = ::vfork();
    if (program == 0) {
        // Default signal handling, an empty mask, a group of its own.
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
        }
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::setpgid(0, 0);
        ::close(3);
        ::close(4);
        if (::chdir(folder) == 0) {
            ::execve(argv[0], argv, envp);
        }
        startError = errno;
        ::_exit(127);
    }
    const int forkError = errno;
    // Only the program and what it starts hold the streams now.
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    if (program < 0) {
        writeReport(4, 'e', forkError);
        ::_exit(0);
    }
    if (startError != 0) {
        while (::waitpid(program, nullptr, 0) < 0 && errno == EINTR) {}
        writeReport(4, 'e', startError);
        ::_exit(0);
    }
    int exited = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
    for (;;) {
        pollfd fds[2] = {{3, POLLIN, 0}, {exited, POLLIN, 0}};
        if (::poll(fds, exited >= 0 ? 2 : 1, exited >= 0 ? -1 : 10) < 0 && errno != EINTR) ::_exit(1);
        bool programEnded = exited >= 0 && fds[1].revents != 0;
        int status = 0;
        // Without a pidfd the program's end is looked for at each wake.
        if (exited < 0 && program > 0 && ::waitpid(program, &status, WNOHANG) == program) {
            writeReport(4, 'x', status);
            exited = -2;
        }
        if (programEnded) {
            while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {}
            writeReport(4, 'x', status);
            ::close(exited);
            exited = -2;
        }
        if (fds[0].revents != 0) {
            char order = 0;
            const ssize_t n = ::read(3, &order, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n == 1 && order == 'k') endDescendants(program);
            ::_exit(0);
        }
        if (exited == -2) {
            // The program is gone: reap what it left that ended meanwhile,
            // and wait for the caller's word alone.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
            exited = -3;
        }
        if (exited == -3) {
            pollfd word{3, POLLIN, 0};
            while (::poll(&word, 1, -1) < 0 && errno == EINTR) {}
            char order = 0;
            const ssize_t n = ::read(3, &order, 1);
            if (n == 1 && order == 'k') endDescendants(program);
            ::_exit(0);
        }
    }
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

    Pipe control, report;
    if (!control.open() || !report.open()) {
        for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write, &control.read,
                        &control.write, &report.read, &report.write})
            closeFd(*fd);
        result.failure = ProcessFailure::spawnFailed;
        result.message = std::string("cannot create pipes: ") + std::strerror(errno);
        return result;
    }
    const std::string folder = request.workingDirectory.empty() ? "/" : request.workingDirectory;
    const pid_t caller = ::getpid();
    const pid_t reaper = ::fork();
    if (reaper == 0)
        runReaper(in, out, err, control.read, report.write, folder.c_str(), argv.data(), envp.data(), caller);
    const int forkError = errno;
    closeFd(in.read);
    closeFd(out.write);
    closeFd(err.write);
    closeFd(control.read);
    closeFd(report.write);
    if (reaper < 0) {
        for (int* fd : {&in.write, &out.read, &err.read, &control.write, &report.read}) closeFd(*fd);
        result.failure = ProcessFailure::spawnFailed;
        result.message = "cannot start " + request.executable + ": " + std::strerror(forkError);
        return result;
    }
    // Ends the reaper: with every descendant (kill) or leaving them be.
    auto release = [&](bool kill) {
        if (kill && control.write >= 0) {
            const char order = 'k';
            while (::write(control.write, &order, 1) < 0 && errno == EINTR) {}
        }
        closeFd(control.write);
        if (kill) {
            // A reaper still waiting for a program's start cannot hear the
            // order: its children are ended from here, which frees it to end
            // the rest.
            const int gone = static_cast<int>(::syscall(SYS_pidfd_open, reaper, 0));
            if (gone >= 0) {
                pollfd wait{gone, POLLIN, 0};
                while (::poll(&wait, 1, reaperGrace) < 0 && errno == EINTR) {}
                if (wait.revents == 0) killChildrenOf(reaper);
                ::close(gone);
            }
        }
        int status = 0;
        while (::waitpid(reaper, &status, 0) < 0 && errno == EINTR) {}
        closeFd(report.read);
    };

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
        release(true);
        return result;
    }
    // Both streams are closed; the program is exiting. Its report comes
    // within what is left of the deadline.
    Report outcome{0, 0};
    std::size_t have = 0;
    while (have < sizeof outcome) {
        pollfd wait{report.read, POLLIN, 0};
        const int ready = ::poll(&wait, 1, request.deadline.remainingMilliseconds());
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 || request.deadline.expired()) {
            release(true);
            result.failure = ProcessFailure::timedOut;
            result.message = request.executable + " did not exit before its deadline";
            return result;
        }
        const ssize_t got = ::read(report.read, reinterpret_cast<char*>(&outcome) + have, sizeof outcome - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    release(false);
    if (have != sizeof outcome) {
        result.failure = ProcessFailure::spawnFailed;
        result.message = "cannot collect the status of " + request.executable;
        return result;
    }
    if (outcome.kind == 'e') {
        result.failure = ProcessFailure::spawnFailed;
        result.message = "cannot start " + request.executable + ": " + std::strerror(outcome.value);
        return result;
    }
    if (WIFEXITED(outcome.value)) result.exitCode = WEXITSTATUS(outcome.value);
    if (WIFSIGNALED(outcome.value)) result.signal = WTERMSIG(outcome.value);
    return result;
}

}  // namespace platform
