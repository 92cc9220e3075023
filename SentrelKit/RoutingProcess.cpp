/*
 * Spawns an engine with pipes on its stdin and stderr, feeds it the configuration and tracks it
 * until it is reaped. start() records the pid first, then launches the stderr reader and writes
 * the document. writeConfiguration(), isRunning() and stop() can each reap the child with
 * waitpid() and then clear the pid, which is what lets the next start() in. The reader thread is
 * detached and works on its own copies, so it can outlive the object.
 */
#include "SentrelKit/RoutingProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "Brisko/DiagnosticLog.h"
#include "Brisko/DiagnosticStderr.h"
#include "Brisko/PlovekConfiguration.h"
#include "SentrelKit/HelperFailure.h"
#include "platform/SecurePath.h"

namespace SentrelKit {
namespace {

using Brisko::DiagnosticEvent;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t maxSeed = 4'102'444'800;  // 2100-01-01T00:00:00Z

[[noreturn]] void fail(HelperFailure failure) { throw HelperFailureException(failure); }

// Closes the descriptors it holds on every path out of start().
struct Descriptors {
    // The names below are references into this array, so closing one by name also marks its slot
    // -1 and the destructor skips it.
    int fds[4] = {-1, -1, -1, -1};
    int& inputRead = fds[0];
    int& inputWrite = fds[1];
    int& errorRead = fds[2];
    int& errorWrite = fds[3];
    void close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Descriptors() {
        for (int& fd : fds) close(fd);
    }
};

// Runs until end of file on the engine's stderr, which comes once every copy of the write end is
// closed. Each record carries the pid, so the output of successive engines can be told apart. The
// recorder is a copy, but whatever it refers to must stay valid until this thread ends.
void readStandardError(int fd, pid_t pid, RoutingProcess::Recorder recorder) {
    Brisko::DiagnosticStderr lines;
    auto emit = [&](std::string_view code) {
        Brisko::DiagnosticFields fields;
        fields.code = code;
        fields.value = pid;
        recorder(DiagnosticEvent::routingDiagnostic, fields);
    };
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            lines.consume(std::string_view(buffer, static_cast<std::size_t>(n)), emit);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    // Gets the same emit, so records may still come after end of file.
    lines.finish(emit);
    ::close(fd);
}

}  // namespace

RoutingProcess::RoutingProcess(std::string temporaryFolder, Recorder recorder)
    : temporaryFolder_(std::move(temporaryFolder)), recorder_(std::move(recorder)) {
    if (!recorder_) {
        recorder_ = [](DiagnosticEvent event, const Brisko::DiagnosticFields& fields) {
            Brisko::DiagnosticLog::shared().record(event, fields);
        };
    }
}

// stop() ends and reaps the engine but does not wait for its reader thread.
RoutingProcess::~RoutingProcess() { stop(); }

pid_t RoutingProcess::pid() const {
    std::lock_guard lock(pidLock_);
    return pid_;
}

// Pid and handle change under one lock. setPid(0) also drops the handle through the default
// argument, so exitDescriptor() turns invalid once the engine is reaped, while duplicates already
// handed out stay open.
void RoutingProcess::setPid(pid_t pid, std::shared_ptr<const platform::UniqueFd> handle) {
    {
        std::lock_guard lock(pidLock_);
        pid_ = pid;
        handle_.swap(handle);
    }
    // The previous engine's descriptor closes here, outside the lock.
}

// The shared copy keeps the descriptor open during the duplication, even if setPid() replaces it
// meanwhile; its number therefore cannot be reused before fcntl() has run.
platform::UniqueFd RoutingProcess::exitDescriptor() const {
    std::shared_ptr<const platform::UniqueFd> handle;
    {
        std::lock_guard lock(pidLock_);
        handle = handle_;
    }
    if (!handle || !handle->valid()) return {};
    return platform::UniqueFd(::fcntl(handle->get(), F_DUPFD_CLOEXEC, 0));
}

void RoutingProcess::record(DiagnosticEvent event, std::optional<std::int64_t> value,
                            std::optional<std::string_view> code) {
    Brisko::DiagnosticFields fields;
    fields.value = value;
    fields.code = code;
    recorder_(event, fields);
}

std::vector<std::string> RoutingProcess::environment(const std::string& temporaryFolder, const std::string& clock,
                                                     std::optional<std::int64_t> seed,
                                                     const std::optional<std::string>& splitGuard) {
    // A root engine's temporary files go to a folder only root can reach,
    // never to a world-writable one.
    std::vector<std::string> entries = {"PATH=/usr/bin:/bin", "HOME=/var/root", "TMPDIR=" + temporaryFolder,
                                        "VELKO_HANDSHAKE_CLOCK=" + clock};
    if (splitGuard) entries.push_back("VELKO_SPLIT_GUARD=" + *splitGuard);
    if (seed && *seed >= 1 && *seed <= maxSeed) entries.push_back("VELKO_HANDSHAKE_SEED=" + std::to_string(*seed));
    return entries;
}

void RoutingProcess::checkTemporaryFolder() {
    // An existing folder is accepted here only because the check below judges it. exactMode
    // refuses one with mode 0755, for example, instead of tightening it.
    if (::mkdir(temporaryFolder_.c_str(), 0700) != 0 && errno != EEXIST) fail(HelperFailure::setupRequired);
    platform::PathRequirement requirement;
    requirement.type = platform::PathType::directory;
    requirement.owner = ::geteuid();
    requirement.exactMode = 0700;
    if (platform::checkSecurePath(temporaryFolder_, requirement)) fail(HelperFailure::setupRequired);
}

void RoutingProcess::start(const std::string& binary, const std::string& configuration, const std::string& clock,
                           std::optional<std::int64_t> seed, const std::optional<std::string>& splitGuard) {
    // An engine that has ended keeps its pid recorded until isRunning() or stop() reaps it, so a
    // restart needs one of those calls first.
    if (pid() != 0) fail(HelperFailure::busy);
    // The one limit the configuration builder states; the supervisor never
    // retries "busy", right for a document that will not shrink.
    if (!Brisko::PlovekConfiguration::fitsSizeLimit(configuration)) fail(HelperFailure::busy);
    checkTemporaryFolder();

    // Each descriptor goes in here right after its pipe is made: if the second pipe2() fails, the
    // first pair is still closed by the destructor.
    Descriptors d;
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) fail(HelperFailure::serviceUnavailable);
    d.inputRead = input[0];
    d.inputWrite = input[1];
    int error[2];
    if (::pipe2(error, O_CLOEXEC) != 0) fail(HelperFailure::serviceUnavailable);
    d.errorRead = error[0];
    d.errorWrite = error[1];

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) fail(HelperFailure::serviceUnavailable);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        fail(HelperFailure::serviceUnavailable);
    }
    // Declared after both init calls succeeded, so it destroys only initialised objects; a failure
    // in between is handled by hand above.
    struct Release {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attributes;
        ~Release() {
            posix_spawnattr_destroy(attributes);
            posix_spawn_file_actions_destroy(actions);
        }
    } release{&actions, &attributes};

    // Ignored signals and the signal mask survive an exec. Without this reset, an engine spawned
    // while the helper ignores or blocks SIGTERM would not notice it, and stop() would have to
    // wait its full 2 s and kill.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    if (posix_spawnattr_setsigdefault(&attributes, &defaults) != 0 ||
        posix_spawnattr_setsigmask(&attributes, &empty) != 0 ||
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0) {
        fail(HelperFailure::serviceUnavailable);
    }
    // The child runs these actions in the order they are added. Closing everything from 3 upwards
    // has to come last, because the dup2 steps still need the pipe descriptors under their old
    // numbers.
    if (posix_spawn_file_actions_adddup2(&actions, d.inputRead, 0) != 0 ||
        posix_spawn_file_actions_addclose(&actions, d.inputWrite) != 0 ||
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&actions, d.errorWrite, 2) != 0 ||
        posix_spawn_file_actions_addclose(&actions, d.errorRead) != 0 ||
        // Whatever the helper inherited without close-on-exec (from its
        // parent or a library) must not reach a root engine.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) {
        fail(HelperFailure::serviceUnavailable);
    }

    std::vector<std::string> arguments = {binary, "run", "-c", "stdin"};
    std::vector<std::string> entries = environment(temporaryFolder_, clock, seed, splitGuard);
    // These pointers lead into the strings of arguments and entries, so neither vector may change
    // before posix_spawn() returns.
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
    // posix_spawn() returns its error number instead of setting errno, so a routingExited value of
    // 2 from here means ENOENT.
    if (spawned != 0) {
        record(DiagnosticEvent::routingExited, spawned);
        fail(HelperFailure::serviceUnavailable);
    }
    // Taken before anything here can reap the child, so the descriptor is
    // this engine's; without one, waiters fall back to asking isRunning().
    auto handle = std::make_shared<const platform::UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    // Has to come before writeConfiguration(), which takes a pid of 0 as a sign that the engine is
    // gone.
    setPid(child, std::move(handle));
    record(DiagnosticEvent::routingStarted, child);
    try {
        std::thread(readStandardError, d.errorRead, child, recorder_).detach();
        d.errorRead = -1;  // the reader owns it now
    } catch (...) {
        // No reader exists, so the engine cannot be kept. errorRead still belongs to d, whose
        // destructor closes it.
        d.close(d.errorWrite);
        d.close(d.inputWrite);
        stop();
        fail(HelperFailure::serviceUnavailable);
    }
    // The parent's copy of the write end would keep the reader from ever seeing end of file after
    // the engine has ended.
    d.close(d.errorWrite);
    // With the parent's read end still open, a write to an engine that has ended would fill the
    // pipe instead of failing with EPIPE.
    d.close(d.inputRead);
    bool written = true;
    // The exception is held back so that the pipe is closed and the engine stopped before the
    // caller hears of it.
    try {
        writeConfiguration(d.inputWrite, configuration);
    } catch (...) {
        written = false;
    }
    // End of file for the engine, before a stop waits for it.
    d.close(d.inputWrite);
    if (!written) {
        // Returns at once when writeConfiguration() has already reaped the engine and cleared the
        // pid.
        stop();
        fail(HelperFailure::serviceUnavailable);
    }
}

void RoutingProcess::writeConfiguration(int fd, const std::string& configuration) {
    // An engine that ended early makes the write fail with EPIPE; the signal
    // that comes with it must not end the helper. Blocked on this thread for
    // the write and taken back from the pending set afterwards.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    // The destructor runs on the throwing paths too. It takes a pending SIGPIPE with a zero
    // timeout before restoring the mask; in the reverse order the signal would be delivered as
    // soon as it was unblocked.
    struct Restore {
        sigset_t pipeSignal, previous;
        ~Restore() {
            const timespec none{0, 0};
            while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {}
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
    } restore{pipeSignal, previous};
    // A full pipe now gives EAGAIN instead of blocking, so the loop keeps checking the deadline
    // and the engine. The flag belongs to the write end alone, and the engine's stdin still
    // blocks.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail(HelperFailure::serviceUnavailable);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    std::size_t offset = 0;
    while (offset < configuration.size()) {
        if (Clock::now() >= deadline) fail(HelperFailure::serviceUnavailable);
        // Read again on each round, because a stop() on another thread may have cleared it.
        const pid_t engine = pid();
        if (engine < 1) fail(HelperFailure::serviceUnavailable);
        int status = 0;
        const pid_t waited = ::waitpid(engine, &status, WNOHANG);
        // waitpid() gives 0 while the engine runs. The recorded value is the raw wait status, 256
        // for exit code 1 or 9 for a SIGKILL, or a negative errno such as -10 (ECHILD) when there
        // was no child left to reap.
        if (waited == engine || (waited < 0 && errno != EINTR)) {
            record(DiagnosticEvent::routingExited, waited == engine ? status : -errno);
            setPid(0);
            fail(HelperFailure::serviceUnavailable);
        }
        const ssize_t n = ::write(fd, configuration.data() + offset, configuration.size() - offset);
        if (n > 0) {
            // A write may take only part of the document; the next round goes on from the new
            // offset.
            offset += static_cast<std::size_t>(n);
        } else if (n == 0) {
            fail(HelperFailure::serviceUnavailable);
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            fail(HelperFailure::serviceUnavailable);
        }
    }
}

// More than a query: when the engine has ended, this call reaps it, records the exit and clears
// the pid. An interrupted wait counts as running, since it says nothing about the child.
bool RoutingProcess::isRunning() {
    const pid_t engine = pid();
    if (engine <= 0) return false;
    int status = 0;
    const pid_t waited = ::waitpid(engine, &status, WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR)) return true;
    record(DiagnosticEvent::routingExited, waited == engine ? status : -errno);
    setPid(0);
    return false;
}

void RoutingProcess::stop() {
    // Reaps an engine that ended by itself, so no stop is recorded and no signal sent for it.
    if (!isRunning()) return;
    pid_t engine = pid();
    if (engine <= 0) return;
    record(DiagnosticEvent::routingStopped, engine);
    ::kill(engine, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        // Another thread may reap the engine during the sleep; the pid is then 0 and the wait is
        // over.
        engine = pid();
        if (engine <= 0) break;
        int status = 0;
        const pid_t waited = ::waitpid(engine, &status, WNOHANG);
        if (waited == engine) {
            record(DiagnosticEvent::routingExited, status);
            setPid(0);
            break;
        }
        if (waited < 0 && errno != EINTR) {
            record(DiagnosticEvent::routingExited, -errno);
            setPid(0);
            break;
        }
        // Tested after waitpid(), so an engine that ends during the last 10 ms sleep is still
        // reaped here and not reported as a forced stop.
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still set only if the loop ran out of time.
    engine = pid();
    if (engine > 0) {
        record(DiagnosticEvent::routingForcedStop, engine);
        ::kill(engine, SIGKILL);
        int status = 0;
        // Blocks without a deadline, because SIGKILL cannot be caught or ignored; only an
        // interrupted wait is repeated.
        while (::waitpid(engine, &status, 0) < 0 && errno == EINTR) {}
        setPid(0);
    }
}

}  // namespace SentrelKit
