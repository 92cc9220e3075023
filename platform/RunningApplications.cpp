#include "platform/RunningApplications.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "platform/ProcessStat.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A non-dumpable process of the user (the product's own signed programs)
// hides its executable link from the user: its first argument stands in,
// when it is an absolute path. Good enough to ask it to quit, which is all
// a user may do to its own process anyway; never an identity for a check.
std::optional<std::filesystem::path> firstArgument(const std::string& base) {
    std::ifstream cmdline(base + "/cmdline", std::ios::binary);
    std::string first;
    if (!std::getline(cmdline, first, '\0') || first.empty() || first.front() != '/') return std::nullopt;
    return std::filesystem::path(first);
}

std::optional<RunningApplication> describe(pid_t pid, uid_t user) {
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat owner {};
    if (::stat(base.c_str(), &owner) != 0 || owner.st_uid != user) return std::nullopt;
    const auto stat = processStat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    std::error_code error;
    auto executable = std::filesystem::read_symlink(base + "/exe", error);
    auto identity = error ? std::nullopt : fileIdentity(base + "/exe");
    if (error == std::errc::permission_denied && user != 0 && ::geteuid() != 0) {
        auto named = firstArgument(base);
        if (!named) return std::nullopt;
        executable = *named;
        identity = fileIdentity(executable);
    } else if (error) {
        return std::nullopt;
    }
    if (!identity) return std::nullopt;
    // The start time is read again: a process that ended and whose id was
    // taken meanwhile is not described by a mix of both.
    const auto again = processStat(pid);
    if (!again || again->startTime != stat->startTime) return std::nullopt;
    return RunningApplication{pid, stat->startTime, std::move(executable), *identity};
}

}  // namespace

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

std::vector<RunningApplication> runningApplications(uid_t user) {
    std::vector<RunningApplication> found;
    const std::unique_ptr<DIR, DirClose> proc(::opendir("/proc"));
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [end, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (failure != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
        if (auto application = describe(pid, user)) found.push_back(std::move(*application));
    }
    std::sort(found.begin(), found.end(),
              [](const RunningApplication& a, const RunningApplication& b) { return a.pid < b.pid; });
    return found;
}

bool hasTerminated(const RunningApplication& application) {
    const auto stat = processStat(application.pid);
    return !stat || stat->state == 'Z' || stat->state == 'X' || stat->startTime != application.startTime;
}

namespace {

bool sendSignal(const RunningApplication& application, int signal) {
    // A process descriptor pins the process: once it is open and the start
    // time still matches, the signal cannot reach another process that took
    // the id meanwhile.
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, application.pid, 0));
    if (descriptor < 0) {
        if (errno != ENOSYS) return false;
        return !hasTerminated(application) && ::kill(application.pid, signal) == 0;
    }
    const bool sent =
        !hasTerminated(application) && ::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0) == 0;
    ::close(descriptor);
    return sent;
}

}  // namespace

bool requestQuit(const RunningApplication& application) { return sendSignal(application, SIGTERM); }

bool forceQuit(const RunningApplication& application) {
    return sendSignal(application, SIGKILL) || hasTerminated(application);
}

bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool openDetached(const std::filesystem::path& executable) {
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself.
    std::string program = executable.string();
    gchar* argv[] = {program.data(), nullptr};
    GError* error = nullptr;
    const gboolean started = g_spawn_async(
        "/", argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return started != FALSE;
}

}  // namespace platform
