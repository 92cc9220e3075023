/*
 * Runs a system tool or reads a system file and turns the outcome into a JSON record. capture
 * works out its time limit, spawns the child with a pipe as standard output, hands the read end to
 * a detached thread and polls the child until it ends or is killed. Thread and caller meet in a
 * shared ReaderMessage, which outlives whichever finishes first. The parent must close its own
 * write end after the spawn, or the reader would not see end of file. read_file uses the same
 * bounded read and outcome rules without a child or a thread.
 */
#include "desktop/diagnostics/Capture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/diagnostics/Utf8.h"
#include "platform/SystemRoot.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace pindle::sources {

// Each thread has its own value. On a thread that sets none it is empty, and capture then allows
// the full command limit.
thread_local std::optional<std::chrono::steady_clock::time_point> TASK_DEADLINE;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto command_limit = 5s;
// Longer than reader_wait on purpose of order: after a kill at the limit, the 500 ms wait for
// output still ends about 250 ms before the deadline.
constexpr auto deadline_reserve = 750ms;
constexpr auto poll_interval = 20ms;
constexpr auto reader_wait = 500ms;

// Up to the capture limit of what a descriptor gave, and whether there was more.
struct LimitedRead {
    std::string bytes;
    bool truncated = false;
    bool ok = true;
};

// What the reader thread hands back, once.
struct ReaderMessage {
    std::mutex mutex;
    std::condition_variable ready;
    bool sent = false;
    LimitedRead read;
};

// Reads up to one byte past the limit, to tell full output from too much. Exactly 262,144 bytes
// lead to one more read of a single byte, which gives 0 at end of file, so nothing is marked
// truncated; a 262,145th byte sets the flag and is cut off again. After an error, ok is false and
// the bytes read so far remain.
LimitedRead read_limited(int fd) {
    LimitedRead read;
    char buffer[8192];
    while (read.bytes.size() <= capture_limit) {
        // The loop condition keeps this at 1 or more. A request for 0 bytes would return 0 and
        // look like end of file.
        std::size_t want = std::min(sizeof buffer, capture_limit + 1 - read.bytes.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            read.ok = false;
            break;
        }
        if (n == 0) break;
        read.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    read.truncated = read.bytes.size() > capture_limit;
    if (read.truncated) read.bytes.resize(capture_limit);
    return read;
}

// The status and reason of output that was read to its end or to the limit.
void set_read_outcome(json& record, const LimitedRead& read) {
    if (!read.ok) {
        record["status"] = "unavailable";
        record["reason"] = "outputReadFailed";
    } else if (read.truncated) {
        record["status"] = "truncated";
        record["reason"] = "outputLimit";
    } else {
        record["status"] = "collected";
        record["reason"] = "completed";
    }
}

// Owns the read end and closes it on return. The result is handed over before the drain, so the
// caller need not wait for a tool that goes on writing past the limit.
void read_output(platform::UniqueFd pipe, std::shared_ptr<ReaderMessage> message) {
    int fd = pipe.get();
    // Read without holding the mutex: this call can block, and capture needs the mutex back to end
    // its timed wait.
    LimitedRead read = read_limited(fd);
    {
        std::lock_guard lock(message->mutex);
        message->read = std::move(read);
        message->sent = true;
    }
    message->ready.notify_all();
    // Drain the rest, so the child never blocks on a full pipe.
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

std::uint64_t ms_since(Clock::time_point start) {
    auto now = Clock::now();
    return now <= start
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// An error of 0 stands for a failure without a system code, such as a path lookup that threw;
// osCode is then null.
json spawn_failure(int error, Clock::time_point t0) {
    const char* status = error == ENOENT                       ? "notFound"
                         : (error == EACCES || error == EPERM) ? "permissionDenied"
                                                               : "unavailable";
    return json{{"status", status},
                {"reason", "spawnFailed"},
                {"commandStarted", false},
                {"osCode", error == 0 ? json(nullptr) : json(error)},
                {"durationMs", ms_since(t0)}};
}

// The blocking wait after SIGKILL collects the child, so no zombie stays behind. reaped becomes
// true only if waitpid returned this very child and so filled in status.
void kill_and_reap(pid_t pid, int& status, bool& reaped) {
    ::kill(pid, SIGKILL);
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    reaped = got == pid;
}

}  // namespace

json capture(std::string_view program, const std::vector<std::string>& arguments) {
    auto t0 = Clock::now();
    Clock::duration limit = command_limit;
    if (TASK_DEADLINE) {
        // With 3 s left the limit becomes 2.25 s, and with 8 s left it stays at 5 s. With 600 ms
        // left it becomes zero, and the tool is not started.
        auto left = *TASK_DEADLINE > t0 ? *TASK_DEADLINE - t0 : Clock::duration::zero();
        left = left > deadline_reserve ? left - deadline_reserve : Clock::duration::zero();
        if (left < limit) limit = left;
    }
    if (limit <= Clock::duration::zero()) {
        return json{{"status", "timeout"}, {"reason", "collectionDeadline"}, {"commandStarted", false}};
    }

    std::string path;
    try {
        path = platform::toolPath(program).string();
    } catch (const std::exception&) {
        return spawn_failure(0, t0);
    }
    // The strings are all in place before argv takes pointers into them, because growing the
    // vector afterwards could move their text. The path doubles as argument zero.
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argv_text) {
        // The tool would see such an argument end at the null byte, so the call is refused with
        // EINVAL.
        if (argument.find('\0') != std::string::npos) return spawn_failure(EINVAL, t0);
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec matters because other workers may spawn tools at the same moment. A foreign
    // child holding the write end would delay end of file here.
    if (::pipe2(fds, O_CLOEXEC) != 0) return spawn_failure(errno, t0);
    platform::UniqueFd read_end(fds[0]);
    platform::UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added. closefrom has to come last,
    // since it closes the pipe descriptor that dup2 copies to standard output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();  // the reader sees end of file once the child's copies are gone
    if (error != 0) return spawn_failure(error, t0);

    auto message = std::make_shared<ReaderMessage>();
    bool reader_started = true;
    try {
        std::thread(read_output, std::move(read_end), message).detach();
    } catch (const std::system_error&) {
        read_end.reset();
        reader_started = false;
    }

    int status = 0;
    bool reaped = false;
    bool timed_out = false;
    // With no reader, nobody would empty the pipe, so the child is killed at once. The record then
    // reads "unavailable" with "outputReadFailed".
    if (!reader_started) {
        kill_and_reap(pid, status, reaped);
    } else {
        while (true) {
            pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                reaped = true;
                break;
            }
            if (got < 0 && errno != EINTR) {
                kill_and_reap(pid, status, reaped);
                reaped = false;  // the wait failed: no exit status to trust
                break;
            }
            // Checked after waitpid, so a tool that has just ended at the limit still counts as
            // finished.
            if (Clock::now() - t0 >= limit) {
                kill_and_reap(pid, status, reaped);
                timed_out = true;
                break;
            }
            // An interrupted sleep goes on for the rest of its interval.
            std::this_thread::sleep_for(poll_interval);
        }
    }

    LimitedRead read{.ok = false};
    if (reader_started) {
        std::unique_lock lock(message->mutex);
        // The pipe can stay open after the tool has ended if a child of its own holds it, hence
        // the bounded wait. When it runs out, read keeps ok false. The predicate also covers a
        // result sent before the wait began.
        if (message->ready.wait_for(lock, reader_wait, [&] { return message->sent; })) read = std::move(message->read);
    }

    json record{{"commandStarted", true}};
    bool exited = reaped && !timed_out && WIFEXITED(status);
    bool succeeded = exited && WEXITSTATUS(status) == 0;
    record["exitCode"] = exited ? json(WEXITSTATUS(status)) : json(nullptr);
    if (timed_out) {
        record["status"] = "timeout";
        // A limit shortened to 2.25 s blames the collection's deadline; the full 5 s blames the
        // command.
        record["reason"] = limit < command_limit ? "collectionDeadline" : "commandTimeout";
    } else if (read.ok && !read.truncated && !succeeded) {
        // Reached only when the output was read whole. Cut output stays "truncated" and a failed
        // read stays "outputReadFailed", whatever the exit code.
        record["status"] = "unavailable";
        record["reason"] = "commandFailed";
    } else {
        set_read_outcome(record, read);
    }
    record["durationMs"] = ms_since(t0);
    record["data"] = utf8_replace(read.bytes);
    return record;
}

json read_file(std::string_view path) {
    auto t0 = Clock::now();
    auto failure = [&](const char* status, const char* reason, int error) {
        return json{{"status", status},
                    {"reason", reason},
                    {"commandStarted", false},
                    {"osCode", error == 0 ? json(nullptr) : json(error)},
                    {"durationMs", ms_since(t0)}};
    };
    std::string resolved;
    try {
        resolved = platform::toolPath(path).string();
    } catch (const std::exception&) {
        return failure("unavailable", "openFailed", 0);
    }
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the check for a
    // regular file can turn it away.
    platform::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        int error = errno;
        const char* status = (error == ENOENT || error == ENOTDIR) ? "notFound"
                             : (error == EACCES || error == EPERM) ? "permissionDenied"
                                                                   : "unavailable";
        return failure(status, "openFailed", error);
    }
    struct stat info {};
    // Asks the open descriptor rather than the path, so the check concerns the same file that is
    // then read.
    if (::fstat(fd.get(), &info) != 0) return failure("unavailable", "openFailed", errno);
    if (!S_ISREG(info.st_mode)) return failure("unavailable", "notRegularFile", 0);
    LimitedRead read = read_limited(fd.get());
    // Half a file is not passed on: after a read error, data is empty.
    if (!read.ok) read.bytes.clear();
    json record{{"commandStarted", false}};
    set_read_outcome(record, read);
    record["durationMs"] = ms_since(t0);
    record["data"] = utf8_replace(read.bytes);
    return record;
}

}  // namespace pindle::sources
