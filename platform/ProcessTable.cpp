/*
 * Lists processes by walking the numeric folders of /proc, and ends those that run a given program
 * as a given user. namedProcesses is the one walk; the two public listings differ only in the
 * naming function they pass to it. endProcessesRunning uses the executable listing as a first
 * selection, and for each match takes a process descriptor, checks path and users again, and only
 * then signals. That order must stay, because a pid from the listing may have passed to another
 * process. Matches are handled one after another, so their waits add up.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::string> executableOf(pid_t pid) {
    char path[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminator, so the string is built from the returned length. Once the
    // program's file is unlinked, Linux adds " (deleted)" to this path, and it no longer equals
    // the plain one.
    ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    if (length <= 0) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(length));
}

// The first bytes of a small /proc file; nothing when it cannot be read.
std::optional<std::string> procFile(pid_t pid, const char* name) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string bytes(4096, '\0');
    ssize_t length;
    // A signal can interrupt the read before any byte arrives; that is no failure of the file.
    while ((length = ::read(fd.get(), bytes.data(), bytes.size())) < 0 && errno == EINTR) {}
    if (length < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

// What the process calls itself: its first argument, else the kernel's name.
std::optional<std::string> selfNameOf(pid_t pid) {
    if (auto command = procFile(pid, "cmdline")) {
        // Arguments in cmdline are separated by NUL bytes. Kernel threads have an empty cmdline,
        // which leads on to comm below.
        std::string first = command->substr(0, command->find('\0'));
        if (!first.empty()) return first;
    }
    if (auto comm = procFile(pid, "comm")) {
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        if (!comm->empty()) return comm;
    }
    return std::nullopt;
}

// Whether the process's real and effective users are both `user`.
bool runsAs(pid_t pid, uid_t user) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        // The line reads like "Uid: 1000 1000 1000 1000": real, effective, saved and file system
        // user. Only the first two are compared, and a line that does not parse counts as no
        // match.
        std::istringstream fields(line.substr(4));
        long real = -1, effective = -1;
        fields >> real >> effective;
        return fields && real == static_cast<long>(user) && effective == static_cast<long>(user);
    }
    return false;
}

// Whether the process behind the descriptor ended within `wait`.
bool endedWithin(int pidfd, std::chrono::milliseconds wait) {
    // A fixed end time, so interrupted polls do not lengthen the wait. Once it has passed, the
    // time left is clamped to 0 and poll takes one last look without blocking.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd item{pidfd, POLLIN, 0};
        int ready = ::poll(&item, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        // A process descriptor becomes readable when its process terminates.
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        return false;
    }
}

bool signal(int pidfd, int number) {
    // ESRCH means the process is already gone, which is the wanted state; endedWithin then
    // confirms it at once. errno is read only when the call failed.
    return ::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0 || errno == ESRCH;
}

}  // namespace

std::size_t endProcessesRunning(const std::filesystem::path& executable, uid_t user, std::chrono::milliseconds grace) {
    std::size_t ended = 0;
    for (const auto& [pid, path] : processExecutables()) {
        // The calling process may run the same executable and must not end itself.
        if (path != executable.native() || pid == ::getpid()) continue;
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // No descriptor, for instance because the process has exited since the listing: it is
        // skipped and not counted.
        if (!pidfd) continue;
        // The descriptor names this process for good: read what it runs again.
        if (executableOf(pid) != executable.native() || !runsAs(pid, user)) continue;
        if (!signal(pidfd.get(), SIGTERM)) continue;
        if (!endedWithin(pidfd.get(), grace)) {
            // The result is not needed: the wait that follows decides whether the process counts
            // as ended. One process can thus take up to twice `grace`.
            signal(pidfd.get(), SIGKILL);
            if (!endedWithin(pidfd.get(), grace)) continue;
        }
        ++ended;
    }
    return ended;
}

namespace {

// The name each of the first `limit` processes in /proc gets from `name`,
// for those it names at all.
template <typename Name>
std::vector<std::pair<pid_t, std::string>> namedProcesses(std::size_t limit, Name name) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::unique_ptr<DIR, DirClose> proc(::opendir("/proc"));
    if (!proc) return out;
    std::size_t seen = 0;
    while (dirent* entry = ::readdir(proc.get())) {
        std::string_view folder = entry->d_name;
        pid_t pid = 0;
        auto [end, error] = std::from_chars(folder.data(), folder.data() + folder.size(), pid);
        // The whole name must be a positive number, so "self" and "sys" are passed over.
        if (error != std::errc() || end != folder.data() + folder.size() || pid <= 0) continue;
        // Counted before naming, so a process that gets no name still uses up part of the limit.
        if (seen++ >= limit) break;
        if (auto found = name(pid)) out.emplace_back(pid, std::move(*found));
    }
    return out;
}

}  // namespace

std::vector<std::pair<pid_t, std::string>> processExecutables(std::size_t limit) {
    return namedProcesses(limit, [](pid_t pid) { return executableOf(pid); });
}

std::vector<std::pair<pid_t, std::string>> processNames(std::size_t limit) {
    return namedProcesses(limit, [](pid_t pid) {
        auto found = executableOf(pid);
        // The link comes first because the kernel sets it; the process's own words only fill the
        // gap.
        return found ? found : selfNameOf(pid);
    });
}

}  // namespace platform
