#include "platform/PeerIdentity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/PeerChecks.h"
#include "platform/ProcessStat.h"
#include "platform/SocketHolders.h"
#include "platform/UniqueFd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {
namespace peerchecks {

std::optional<std::string> readProcFileAt(int folder, const char* name, std::size_t limit) {
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > limit) return std::nullopt;
    }
}

std::optional<std::string> readProcFile(const std::string& path, std::size_t limit) {
    return readProcFileAt(AT_FDCWD, path.c_str(), limit);
}

UniqueFd processFolder(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    return UniqueFd(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::uint64_t> startTimeOf(pid_t pid) {
    const auto stat = processStat(pid);
    if (!stat) return std::nullopt;
    return stat->startTime;
}

std::optional<ucred> socketPeer(int socketFd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials;
}

bool kernelGivesPeerPidfd() {
    static const bool gives = [] {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        UniqueFd first(pair[0]), second(pair[1]);
        return peerPidfd(first.get()).valid();
    }();
    return gives;
}

// Which of the two a pidfd is depends on the running kernel alone, the same
// for every pidfd it gives, so the first one answers for all.
std::optional<std::uint64_t> processInode(const UniqueFd& pidfd) {
    constexpr long pidFileSystem = 0x50494446;  // "PIDF"
    if constexpr (sizeof(void*) < 8) return std::nullopt;
    if (!pidfd.valid()) return std::nullopt;
    enum : int { unknown, inPidFileSystem, anonymous };
    static std::atomic<int> kind{unknown};
    if (kind.load(std::memory_order_relaxed) == unknown) {
        struct statfs system {};
        if (::fstatfs(pidfd.get(), &system) != 0) return std::nullopt;
        kind.store(system.f_type == pidFileSystem ? inPidFileSystem : anonymous, std::memory_order_relaxed);
    }
    if (kind.load(std::memory_order_relaxed) != inPidFileSystem) return std::nullopt;
    struct stat info {};
    if (::fstat(pidfd.get(), &info) != 0 || info.st_ino == 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_ino);
}

// What a running process may change, looked at on every connection, its
// signature remembered or not: its tracer, environment and mapped code, that
// it is non-dumpable, and who holds its end (unless `holders` leaves that to
// the caller). `executable` is the path it runs, for the bundle its code
// may come from.
std::optional<SignatureFailure> runningPeerRefusal(const ConnectedPeer& peer, int folder, int socketFd,
                                                   const std::filesystem::path& executable,
                                                   const CodeRequirement& requirement, const CodeSignature& signature,
                                                   SoleHolderCheck holders) {
    // Whether it may write code itself is a matter of the identifier it is
    // signed with, so the signature comes first.
    const auto& writers = requirement.writesCode;
    const bool writesCode = std::find(writers.begin(), writers.end(), signature.identifier) != writers.end();
    if (auto injected = injectedCodeIn(folder, executable, writesCode)) return injected;
    // A dumpable process of the user is open to every other process of the
    // user, tracer or not: /proc/<pid>/mem writes into it.
    if (!markedNotDumpable(folder, peer.uid())) return SignatureFailure::peerInjected;
    if (holders != SoleHolderCheck::byCallerAfterRead && !peerEndHeldOnlyBy(socketFd, peer))
        return SignatureFailure::peerShared;
    return std::nullopt;
}

std::optional<std::filesystem::path> runningExecutable(int folder) {
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlinkat(folder, "exe", buffer, PATH_MAX);
    if (length <= 0 || length >= PATH_MAX || buffer[0] != '/') return std::nullopt;
    std::string_view path(buffer, static_cast<std::size_t>(length));
    // A file replaced since it was started: where it was started from.
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
        path.remove_suffix(deleted.size());
    return std::filesystem::path(std::string(path));
}

}  // namespace peerchecks

using namespace peerchecks;

namespace {

std::uint64_t bootTicksNow() {
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    return static_cast<std::uint64_t>(now.tv_sec) * static_cast<std::uint64_t>(ticks) +
           static_cast<std::uint64_t>(now.tv_nsec) * static_cast<std::uint64_t>(ticks) / 1000000000ULL;
}

// A namespace as the kernel names it: the device and inode of its file.
struct NamespaceFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool valid = false;
};

NamespaceFile namespaceFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {info.st_dev, info.st_ino, true};
}

// This process's own namespace, read once (a checker never moves to
// others) and kept open: while one file of a namespace is open the kernel
// keeps its inode, so a peer's namespace file that is this one is found,
// not made anew, at every check.
NamespaceFile ownNamespaceFile(const char* path) {
    static std::vector<UniqueFd> kept;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) return {};
    kept.push_back(std::move(fd));
    return {info.st_dev, info.st_ino, true};
}

const std::array<NamespaceFile, 2>& ownNamespaces() {
    static const std::array<NamespaceFile, 2> own{ownNamespaceFile("/proc/self/ns/user"),
                                                  ownNamespaceFile("/proc/self/ns/pid")};
    return own;
}

}  // namespace

std::array<std::uint8_t, 32> PeerProcess::token() const {
    std::array<std::uint8_t, 32> token{};
    auto put = [&](std::size_t offset, std::uint64_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i)
            token[offset + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    };
    put(0, uid, 4);
    put(4, gid, 4);
    put(8, static_cast<std::uint32_t>(pid), 4);
    put(16, startTime, 8);
    return token;
}

namespace {

// identifyPeer, leaving in `pidfd` the socket's pidfd of the peer when the
// kernel gives one.
std::optional<PeerProcess> identifyPeerKeepingPidfd(int socketFd, UniqueFd& pidfd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    if (credentials.pid <= 1) return std::nullopt;
    std::uint64_t startedBefore = bootTicksNow();

    // A pidfd taken from the socket refers to the process that connected,
    // whatever happens to its pid later.
    int rawPidfd = -1;
    socklen_t pidfdLength = sizeof rawPidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &rawPidfd, &pidfdLength) != 0) rawPidfd = -1;
    pidfd = UniqueFd(rawPidfd);

    auto start = startTimeOf(credentials.pid);
    if (!start) return std::nullopt;
    // Without a pidfd: a process that started after this check began cannot
    // be the one that connected.
    if (!pidfd.valid() && *start > startedBefore) return std::nullopt;
    // A process of other namespaces may name another as the writer of what
    // it sends, so it is nobody this process can identify.
    if (!inOwnNamespaces(credentials.pid)) return std::nullopt;
    if (pidfd.valid()) {
        // Still alive after the start time and the namespaces were read, so
        // its pid was never given to another and both are the connecting
        // process's own.
        if (!stillRuns(pidfd)) return std::nullopt;
    } else {
        // Without a pidfd, the same start time read again says the same.
        auto again = startTimeOf(credentials.pid);
        if (!again || *again != *start) return std::nullopt;
    }
    return PeerProcess{credentials.pid, credentials.uid, credentials.gid, *start};
}

}  // namespace

UniqueFd peerPidfd(int socketFd) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) return UniqueFd();
    return UniqueFd(pidfd);
}

// ESRCH once the process is gone, EPERM for one that lives on under another
// user.
bool stillRuns(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM; }

std::optional<PeerProcess> identifyPeer(int socketFd) {
    UniqueFd pidfd;
    return identifyPeerKeepingPidfd(socketFd, pidfd);
}

void preparePeerChecks() {
    ownNamespaces();
    kernelGivesPeerPidfd();
    SocketHolders::loadInBackground();
}

namespace {

// Whether `pid` runs in this process's own user namespace and, unless
// `knownPidNamespace`, its own pid namespace: read under the pid.
bool inOwnNamespaces(pid_t pid, bool knownPidNamespace) {
    const auto& own = ownNamespaces();
    if (!own[0].valid || !own[1].valid) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/ns/";
    auto user = namespaceFile(folder + "user");
    if (!user.valid || user.device != own[0].device || user.inode != own[0].inode) return false;
    if (knownPidNamespace) return true;
    auto pids = namespaceFile(folder + "pid");
    return pids.valid && pids.device == own[1].device && pids.inode == own[1].inode;
}

// The processes lately found in this process's own pid namespace, by their
// pidfd's inode (never another process's). A process stays in the pid
// namespace it started in for its whole life (setns and unshare move only
// the children it makes later), so for a process seen there once only its
// user namespace, which it may leave at any time, is read again.
class InOwnPidNamespace {
public:
    bool contains(std::uint64_t processInode) {
        std::lock_guard guard(lock_);
        return std::find(recent_.begin(), recent_.end(), processInode) != recent_.end();
    }
    void add(std::uint64_t processInode) {
        std::lock_guard guard(lock_);
        recent_[next_] = processInode;
        next_ = (next_ + 1) % recent_.size();
    }

private:
    std::mutex lock_;
    // 0 is no pidfd's inode.
    std::array<std::uint64_t, 32> recent_{};
    std::size_t next_ = 0;
};

InOwnPidNamespace& inOwnPidNamespace() {
    static InOwnPidNamespace processes;
    return processes;
}

}  // namespace

bool inOwnNamespaces(pid_t pid) { return inOwnNamespaces(pid, false); }

std::optional<ConnectedPeer> ConnectedPeer::look(int socketFd, std::optional<uid_t> onlyUser) {
    auto credentials = socketPeer(socketFd);
    if (!credentials || credentials->pid <= 1) return std::nullopt;
    if (onlyUser && credentials->uid != *onlyUser) return std::nullopt;
    const std::uint64_t lookStarted = bootTicksNow();
    ConnectedPeer peer;
    peer.credentials_ = PeerCredentials{credentials->pid, credentials->uid, credentials->gid};
    // A pidfd taken from the socket refers to the process that connected,
    // whatever happens to its pid later.
    peer.pidfd_ = peerPidfd(socketFd);
    if (!peer.pidfd_.valid() && kernelGivesPeerPidfd()) return std::nullopt;  // the peer is gone
    peer.inode_ = platform::processInode(peer.pidfd_);
    if (!peer.inode_) {
        auto start = startTimeOf(credentials->pid);
        if (!start) return std::nullopt;
        // Without a pidfd: a process that started after the look began
        // cannot be the one that connected.
        if (!peer.pidfd_.valid() && *start > lookStarted) return std::nullopt;
        peer.startTime_ = *start;
    }
    // A process of other namespaces may name another as the writer of what
    // it sends, so it is nobody this process can identify.
    const bool knownPidNamespace = peer.inode_ && inOwnPidNamespace().contains(*peer.inode_);
    if (!inOwnNamespaces(credentials->pid, knownPidNamespace)) return std::nullopt;
    // Still the connecting process after its namespaces (and start time)
    // were read under its pid, so they are its own.
    if (!peer.stillRuns()) return std::nullopt;
    if (peer.inode_ && !knownPidNamespace) inOwnPidNamespace().add(*peer.inode_);
    return peer;
}

bool ConnectedPeer::stillRuns() const {
    if (pidfd_.valid()) return platform::stillRuns(pidfd_);
    auto again = startTimeOf(credentials_.pid);
    return again && *again == startTime_;
}

bool peerInOwnNamespaces(int socketFd) { return ConnectedPeer::look(socketFd).has_value(); }

namespace peerchecks {

std::optional<ExecutableIdentity> executableIdentityAt(int folder) {
    struct stat info {};
    if (folder < 0 || ::fstatat(folder, "exe", &info, 0) != 0) return std::nullopt;
    return ExecutableIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                              static_cast<std::uint64_t>(info.st_size),
                              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace peerchecks

std::optional<ExecutableIdentity> executableIdentity(pid_t pid) {
    return executableIdentityAt(processFolder(pid).get());
}
SignatureVerdict verifyPeer(int socketFd, const CodeRequirement& requirement, const TeamKeys& keys,
                            PeerProcess* checked, SoleHolderCheck holders) {
    auto peer = ConnectedPeer::look(socketFd);
    if (!peer) return SignatureVerdict::refuse(SignatureFailure::peerUnknown);
    return verifyPeer(*peer, socketFd, requirement, keys, checked, holders);
}

SignatureVerdict verifyPeer(const ConnectedPeer& peer, int socketFd, const CodeRequirement& requirement,
                            const TeamKeys& keys, PeerProcess* checked, SoleHolderCheck holders) {
    const pid_t pid = peer.pid();
    auto running = openRunningExecutable(pid);
    if (!running) return SignatureVerdict::refuse(SignatureFailure::peerUnknown);
    // Remembered per file across processes: a new process of a known
    // program costs no hash and no signature check.
    auto verdict = verifyRunningExecutable(*running, requirement, keys);
    if (!verdict.satisfied()) return verdict;
    const UniqueFd folder = processFolder(pid);
    if (auto refusal =
            runningPeerRefusal(peer, folder.get(), socketFd, running->path, requirement, *verdict.signature(), holders))
        return SignatureVerdict::refuse(*refusal);
    // The token names the process by its start time; a look that kept a
    // pidfd inode did not read it.
    std::uint64_t startTime = peer.startTime();
    if (checked != nullptr && peer.processInode()) {
        auto start = startTimeOf(pid);
        if (!start) return SignatureVerdict::refuse(SignatureFailure::peerChanged);
        startTime = *start;
    }
    // Identity again: everything above was read under the pid, so the
    // process that connected must still be the one that has it.
    if (!peer.stillRuns()) return SignatureVerdict::refuse(SignatureFailure::peerChanged);
    if (checked != nullptr) *checked = PeerProcess{pid, peer.uid(), peer.gid(), startTime};
    return verdict;
}

}  // namespace platform
