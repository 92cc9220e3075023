#include "platform/PeerIdentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/SocketHolders.h"
#include "platform/UniqueFd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {
namespace {

constexpr std::size_t maximumProcFile = 4 * 1024 * 1024;

std::optional<std::string> readProcFile(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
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

std::optional<std::uint64_t> processStartTime(pid_t pid) {
    auto text = readProcFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    // The command name may hold spaces and parentheses; the fields that
    // follow start after its last ")". The start time is field 22, the 20th
    // after the name.
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(*text);
    rest.remove_prefix(close + 1);
    int field = 2;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto end = rest.find(' ');
        std::string_view value = rest.substr(0, end);
        if (++field == 22) {
            std::uint64_t start = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
            if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
            return start;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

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

// The inode of the socket at the other end of a connected local socket (0
// for an end not yet accepted, which has none),
// from the kernel's socket diagnostics.
// The thread's own diagnostics socket, kept open between questions: a new
// one per question costs more than the question. Only the kernel writes to
// it; every question carries a number of its own, and an answer to another
// is skipped.
struct DiagnosticsSocket {
    UniqueFd fd;
    std::uint32_t sequence = 0;
};

std::optional<std::uint64_t> askPeerSocketInode(DiagnosticsSocket& diagnostics, const struct stat& own);

std::optional<std::uint64_t> peerSocketInode(int socketFd) {
    struct stat own {};
    if (::fstat(socketFd, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
    thread_local DiagnosticsSocket diagnostics;
    // A kept socket answers only for the network namespace it was made in,
    // and its thread may since have moved to another (setns, unshare), where
    // the socket asked about lies: a kept one that finds nothing is asked
    // once more afresh. A socket that failed may also hold a broken answer.
    for (bool kept = diagnostics.fd.valid();; kept = false) {
        if (!diagnostics.fd) {
            diagnostics.fd = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
            if (!diagnostics.fd) return std::nullopt;
        }
        if (auto answer = askPeerSocketInode(diagnostics, own)) return answer;
        diagnostics.fd.reset();
        if (!kept) return std::nullopt;
    }
}

std::optional<std::uint64_t> askPeerSocketInode(DiagnosticsSocket& diagnostics, const struct stat& own) {
    const int netlink = diagnostics.fd.get();
    const std::uint32_t sequence = ++diagnostics.sequence;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0U;
    message.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    message.request.udiag_cookie[0] = ~0U;
    message.request.udiag_cookie[1] = ~0U;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        ssize_t got = ::recv(netlink, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        auto length = static_cast<std::size_t>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != sequence) continue;
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            auto* diag = reinterpret_cast<unix_diag_msg*>(NLMSG_DATA(header));
            if (diag->udiag_ino != own.st_ino) continue;
            std::size_t attributes = header->nlmsg_len - NLMSG_LENGTH(sizeof *diag);
            for (auto* attribute = reinterpret_cast<rtattr*>(diag + 1); RTA_OK(attribute, attributes);
                 attribute = RTA_NEXT(attribute, attributes)) {
                if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
                    std::uint32_t peer = 0;
                    std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
                    // 0: the peer's end is not accepted yet and has no inode.
                    return peer;
                }
            }
            return std::nullopt;
        }
    }
}

// Whether the process's descriptor table holds the socket named `target`
// ("socket:[inode]"). Nothing when the table cannot be read.
std::optional<bool> holds(int procFd, const char* pid, std::string_view target) {
    std::string folder = std::string(pid) + "/fd";
    int raw = ::openat(procFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return std::nullopt;
    DIR* dir = ::fdopendir(raw);
    if (dir == nullptr) {
        ::close(raw);
        return std::nullopt;
    }
    bool found = false;
    char link[64];
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ssize_t length = ::readlinkat(raw, entry->d_name, link, sizeof link);
        if (length == static_cast<ssize_t>(target.size()) && std::string_view(link, target.size()) == target) {
            found = true;
            break;
        }
        // A table this process may list but not read is unreadable as a
        // whole: asking for each of its entries would only cost time.
        if (length < 0 && (errno == EACCES || errno == EPERM)) {
            ::closedir(dir);
            return std::nullopt;
        }
    }
    ::closedir(dir);
    return found;
}

// Whether every descriptor is in the peer's table, a table of one task,
// and all agree on the file's references.
bool heldByOneTask(const std::vector<SocketHolders::Descriptor>& descriptors, pid_t pid) {
    return std::all_of(descriptors.begin(), descriptors.end(), [&](const auto& descriptor) {
        return descriptor.process == pid && descriptor.tableUsers == 1 &&
               descriptor.references == descriptors.front().references;
    });
}

// What the check reads of a process that may hold the peer's end: its
// schedstat and syscall files, and a walk of its table in the kernel. A
// process checked often (the app asks for the status every few seconds) is
// set up once: its files keep naming that process for its whole life (they
// fail once it is gone, whoever gets its pid), and the walk names a pid,
// which is that process's while it runs, as the check confirms each time.
struct WatchedProcess {
    pid_t pid = 0;
    UniqueFd schedule;
    UniqueFd syscall;
    std::optional<SocketHolders::ProcessWalk> table;
};

std::shared_ptr<WatchedProcess> watch(pid_t pid, SocketHolders& kernel) {
    auto watched = std::make_shared<WatchedProcess>();
    watched->pid = pid;
    const std::string folder = "/proc/" + std::to_string(pid);
    watched->schedule = UniqueFd(::open((folder + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    watched->syscall = UniqueFd(::open((folder + "/syscall").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    watched->table = kernel.processWalk(pid);
    return watched;
}

// The processes set up lately, by their pidfd's inode (never another
// process's), so a process that is gone is never found again.
class WatchedProcesses {
public:
    std::shared_ptr<WatchedProcess> find(pid_t pid, std::uint64_t processInode) {
        std::lock_guard guard(lock_);
        for (auto& [inode, watched] : recent_) {
            if (inode == processInode && watched->pid == pid) return watched;
        }
        return nullptr;
    }
    void keep(std::uint64_t processInode, std::shared_ptr<WatchedProcess> watched) {
        std::lock_guard guard(lock_);
        if (recent_.size() >= limit) recent_.erase(recent_.begin());
        recent_.emplace_back(processInode, std::move(watched));
    }

private:
    static constexpr std::size_t limit = 8;
    std::mutex lock_;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<WatchedProcess>>> recent_;
};

WatchedProcesses& watchedProcesses() {
    static WatchedProcesses processes;
    return processes;
}

// A process blocked in poll, as the kernel reports it: how often it has
// been given a CPU, and the entries it waits on.
struct BlockedPoll {
    std::string runs;
    std::vector<pollfd> entries;
};

// A proc file of one process read afresh from its start.
std::optional<std::string> readAgain(int fd) {
    if (fd < 0) return std::nullopt;
    char text[512];
    ssize_t count = ::pread(fd, text, sizeof text, 0);
    if (count <= 0 || static_cast<std::size_t>(count) == sizeof text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(count));
}

// The last field of "time on a CPU, time waiting, times given a CPU".
std::optional<std::string> timesRun(int schedule) {
    auto text = readAgain(schedule);
    if (!text) return std::nullopt;
    std::string_view line(*text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    auto last = line.rfind(' ');
    if (last == std::string_view::npos) return std::nullopt;
    std::string runs(line.substr(last + 1));
    // A process blocked in a call it made has been given a CPU: a count of
    // 0 is a kernel that does not count, which proves nothing.
    if (runs.empty() || runs == "0") return std::nullopt;
    return runs;
}

std::optional<BlockedPoll> blockedPoll(const WatchedProcess& process) {
    constexpr unsigned long maximumEntries = 64;
    BlockedPoll blocked;
    auto runs = timesRun(process.schedule.get());
    // "number arg1 arg2 … sp pc" of the call the process is blocked in; a
    // process that is running reads "running".
    auto call = readAgain(process.syscall.get());
    if (!runs || !call) return std::nullopt;
    blocked.runs = std::move(*runs);
    unsigned long numbers[3] = {};
    std::string_view rest(*call);
    for (auto& number : numbers) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        int base = 10;
        if (rest.substr(0, 2) == "0x") {
            base = 16;
            rest.remove_prefix(2);
        }
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number, base);
        if (error != std::errc()) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    bool poll = false;
#ifdef SYS_poll
    poll = poll || numbers[0] == SYS_poll;
#endif
#ifdef SYS_ppoll
    poll = poll || numbers[0] == SYS_ppoll;
#endif
    if (!poll || numbers[2] == 0 || numbers[2] > maximumEntries) return std::nullopt;
    blocked.entries.resize(numbers[2]);
    const std::size_t bytes = blocked.entries.size() * sizeof(pollfd);
    iovec local{blocked.entries.data(), bytes};
    iovec remote{reinterpret_cast<void*>(numbers[1]), bytes};
    if (::process_vm_readv(process.pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(bytes)) return std::nullopt;
    return blocked;
}

// Whether the process was given no CPU since `before` was read. It was
// seen blocked in its poll in between (the kernel reads a call only of a
// process that is not running), and leaving that poll takes a CPU, so its
// poll held the same references all along. A poll left and entered again
// (a signal, a retry) has run.
bool stillBlocked(const WatchedProcess& process, const BlockedPoll& before) {
    auto runs = timesRun(process.schedule.get());
    return runs && *runs == before.runs;
}

// The references a blocked poll holds on the descriptors: one per entry.
std::size_t pollEntriesOn(const BlockedPoll& poll, const std::vector<SocketHolders::Descriptor>& descriptors) {
    return static_cast<std::size_t>(std::count_if(poll.entries.begin(), poll.entries.end(), [&](const pollfd& entry) {
        return std::any_of(descriptors.begin(), descriptors.end(),
                           [&](const auto& descriptor) { return descriptor.fd == entry.fd; });
    }));
}

constexpr std::size_t maximumStatusFile = 64 * 1024;

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::optional<std::string_view> statusField(std::string_view status, std::string_view name) {
    for (auto line : splitLines(status)) {
        if (line.substr(0, name.size()) != name) continue;
        line.remove_prefix(name.size());
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
        return line;
    }
    return std::nullopt;
}

// The folders the dynamic loader takes the system's libraries from.
bool inSystemLibraryFolder(std::string_view path) {
    for (std::string_view folder :
         {"/usr/lib/", "/usr/lib64/", "/usr/lib32/", "/usr/libx32/", "/lib/", "/lib64/", "/lib32/", "/libx32/"}) {
        if (path.size() > folder.size() && path.substr(0, folder.size()) == folder) return true;
    }
    return false;
}

// A development build's own tree: its test programs map their libraries
// (the host library of a test app) from there. Never in a release build.
bool inBuildTree([[maybe_unused]] std::string_view path) {
#if defined(VELKO_BUILD_TREE) && !defined(VELKO_RELEASE)
    constexpr std::string_view tree = VELKO_BUILD_TREE "/";
    return path.size() > tree.size() && path.substr(0, tree.size()) == tree;
#else
    return false;
#endif
}

bool isPreloadVariable(std::string_view entry) {
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="}) {
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name) return true;
    }
    return false;
}

// The folder whose files count as the checked code's own: the bundle the
// executable lies in (the nearest folder named "*.app"), else its folder.
std::filesystem::path bundleOf(const std::filesystem::path& executable) {
    for (auto folder = executable.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
        auto name = folder.filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return folder;
    }
    return executable.parent_path();
}

bool inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
    auto relative = file.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

std::optional<ucred> socketPeer(int socketFd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return std::nullopt;
    return credentials;
}

// A pidfd of the process that connected (invalid when the kernel gives
// none): it keeps naming that process, whatever becomes of its pid.
UniqueFd peerPidfd(int socketFd) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) return UniqueFd();
    return UniqueFd(pidfd);
}

// Whether this kernel gives a pidfd of a live peer at all: where it does, a
// peer without one is gone.
bool kernelGivesPeerPidfd() {
    static const bool gives = [] {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        UniqueFd first(pair[0]), second(pair[1]);
        return peerPidfd(first.get()).valid();
    }();
    return gives;
}

// A signal 0 through the pidfd is only checked, never sent: ESRCH once the
// process is gone, EPERM for one that lives on under another user.
bool stillRuns(const UniqueFd& pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0 || errno == EPERM;
}

// The inode of a pidfd in the kernel's pid file system: there, a number of
// its own for each process, never given to another while the system runs
// (64-bit systems). Nothing elsewhere (an older kernel's anonymous inode).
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

    auto start = processStartTime(credentials.pid);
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
        auto again = processStartTime(credentials.pid);
        if (!again || *again != *start) return std::nullopt;
    }
    return PeerProcess{credentials.pid, credentials.uid, credentials.gid, *start};
}

}  // namespace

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
        auto start = processStartTime(credentials->pid);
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
    auto again = processStartTime(credentials_.pid);
    return again && *again == startTime_;
}

bool peerInOwnNamespaces(int socketFd) { return ConnectedPeer::look(socketFd).has_value(); }

std::optional<ExecutableIdentity> executableIdentity(pid_t pid) {
    struct stat info {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(link.c_str(), &info) != 0) return std::nullopt;
    return ExecutableIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                              static_cast<std::uint64_t>(info.st_size),
                              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

namespace {

// peerEndHeldOnlyBy, where `connecting` is the connecting process's pidfd
// when `pid` is that process (and its inode, when it has one).
bool endHeldOnlyBy(int socketFd, pid_t pid, const UniqueFd* connecting, std::optional<std::uint64_t> connectingInode,
                   HolderSource source) {
    auto peer = peerSocketInode(socketFd);
    if (!peer) return false;
    // An end still waiting in a listening queue is held by no process yet.
    if (*peer == 0) return true;
    const auto alone = [&](bool held) { return held && (connecting == nullptr || stillRuns(*connecting)); };
    // While the kernel's walk still loads, /proc answers: a first peer
    // waits for no load.
    SocketHolders* loaded = source == HolderSource::automatic ? SocketHolders::unlessLoading() : nullptr;
    if (loaded != nullptr && loaded->available()) {
        auto& kernel = *loaded;
        // Only the connecting process, known by its pidfd, is set up once.
        std::shared_ptr<WatchedProcess> process;
        if (connectingInode) process = watchedProcesses().find(pid, *connectingInode);
        if (!process) {
            process = watch(pid, kernel);
            // Opened under its pid while it ran: they are that process's.
            if (connectingInode && connecting != nullptr && process->table && stillRuns(*connecting))
                watchedProcesses().keep(*connectingInode, process);
        }
        // A table of one task takes no reference for a call in progress,
        // so every reference beyond its own descriptors is someone else's,
        // or the peer's own poll for the reply: one for each entry on the
        // socket, counted only if the peer stayed blocked in that one call
        // from before the table was read until after.
        auto before = blockedPoll(*process);
        auto own = process->table ? kernel.inProcess(*process->table, *peer) : std::nullopt;
        if (own && !own->empty() && heldByOneTask(*own, pid)) {
            const std::size_t descriptors = own->size();
            const std::uint64_t references = own->front().references;
            if (references == descriptors) return alone(true);
            if (before && references == descriptors + pollEntriesOn(*before, *own) && stillBlocked(*process, *before))
                return alone(true);
        }
        if (auto all = kernel.everywhere(*peer)) {
            return alone(std::all_of(all->begin(), all->end(),
                                     [&](const auto& descriptor) { return descriptor.process == pid; }));
        }
    }
    std::string target = "socket:[" + std::to_string(*peer) + "]";
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return false;
    // The checked process itself may not hold it yet: a service's end waits
    // in its listening socket's queue until it is accepted.
    int copy = ::dup(proc.get());
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return false;
    }
    bool nobodyElse = true;
    while (const dirent* entry = ::readdir(dir)) {
        pid_t other = 0;
        auto [end, error] = std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), other);
        if (error != std::errc() || *end != '\0' || other == pid) continue;
        auto held = holds(proc.get(), entry->d_name, target);
        if (held && *held) {
            nobodyElse = false;
            break;
        }
    }
    ::closedir(dir);
    return alone(nobodyElse);
}

}  // namespace

bool peerEndHeldOnlyBy(int socketFd, pid_t pid, HolderSource source) {
    // When `pid` is the process that connected, the tables are read under
    // its pid, which names it only while it runs: once it is gone the pid may
    // be another process's, holding the end it left behind. So the
    // connecting process must still run after they are read.
    std::optional<UniqueFd> connecting;
    if (auto credentials = socketPeer(socketFd); credentials && credentials->pid == pid && kernelGivesPeerPidfd()) {
        connecting = peerPidfd(socketFd);
        if (!connecting->valid()) return false;
    }
    const UniqueFd* pidfd = connecting ? &*connecting : nullptr;
    return endHeldOnlyBy(socketFd, pid, pidfd, pidfd != nullptr ? processInode(*pidfd) : std::nullopt, source);
}

bool peerEndHeldOnlyBy(int socketFd, const ConnectedPeer& peer, HolderSource source) {
    const UniqueFd* pidfd = peer.pidfd().valid() ? &peer.pidfd() : nullptr;
    if (!endHeldOnlyBy(socketFd, peer.pid(), pidfd, peer.processInode(), source)) return false;
    // Without a pidfd, its start time says the same.
    return pidfd != nullptr || peer.stillRuns();
}

std::optional<SignatureFailure> injectedCode(pid_t pid, const std::filesystem::path& executable, bool writesCode) {
    std::string folder = "/proc/" + std::to_string(pid);
    // A tracer may write any code into the process and run it.
    auto status = readProcFile(folder + "/status", maximumStatusFile);
    if (!status) return SignatureFailure::peerInjected;
    auto tracer = statusField(*status, "TracerPid:");
    if (!tracer || *tracer != "0") return SignatureFailure::peerInjected;
    // The process may rewrite this; it only catches a preload that does not
    // hide. The maps below are what the kernel keeps.
    auto environment = readProcFile(folder + "/environ", maximumProcFile);
    if (!environment) return SignatureFailure::peerInjected;
    std::string_view rest(*environment);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (isPreloadVariable(rest.substr(0, end))) return SignatureFailure::peerInjected;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    struct stat running {};
    if (::stat((folder + "/exe").c_str(), &running) != 0) return SignatureFailure::peerInjected;
    auto maps = readProcFile(folder + "/maps", maximumProcFile);
    if (!maps) return SignatureFailure::peerInjected;
    auto bundle = bundleOf(executable);
    std::string checked;
    for (auto line : splitLines(*maps)) {
        // address perms offset device inode [path]
        std::size_t field = 0, position = 0;
        std::string_view perms, inodeText, path;
        while (position < line.size() && field < 6) {
            while (position < line.size() && line[position] == ' ') ++position;
            if (field == 5) {
                path = line.substr(position);
                break;
            }
            auto end = line.find(' ', position);
            if (end == std::string_view::npos) end = line.size();
            if (field == 1) perms = line.substr(position, end - position);
            if (field == 4) inodeText = line.substr(position, end - position);
            position = end;
            ++field;
        }
        if (perms.size() < 3 || perms[2] != 'x') continue;
        // Executable memory of no file: code written at run time (or moved
        // out of the file it came from). Only the kernel's own pages are
        // expected.
        if (path.empty() || path.front() != '/') {
            if (path == "[vdso]" || path == "[vsyscall]") continue;
            if (writesCode && (path.empty() || path.substr(0, 6) == "[anon:")) continue;
            return SignatureFailure::peerInjected;
        }
        if (path == checked) continue;
        checked = std::string(path);
        constexpr std::string_view deleted = " (deleted)";
        if (path.size() >= deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
            return SignatureFailure::peerInjected;
        std::uint64_t mappedInode = 0;
        auto [end, error] = std::from_chars(inodeText.data(), inodeText.data() + inodeText.size(), mappedInode);
        if (error != std::errc() || end != inodeText.data() + inodeText.size()) return SignatureFailure::peerInjected;
        struct stat info {};
        // The path must still name the file that is mapped.
        if (::lstat(checked.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_ino) != mappedInode)
            return SignatureFailure::peerInjected;
        if (info.st_dev == running.st_dev && info.st_ino == running.st_ino) continue;
        if (inside(checked, bundle)) continue;
        if ((inSystemLibraryFolder(checked) || inBuildTree(checked)) && info.st_uid == 0 &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            continue;
        return SignatureFailure::peerInjected;
    }
    return std::nullopt;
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
    UniqueFd fd;
    auto path = openProcessExecutable(pid, fd);
    if (!path) return SignatureVerdict::refuse(SignatureFailure::peerUnknown);
    auto verdict = verifyOpenExecutable(fd.get(), *path, &requirement, keys);
    if (!verdict.satisfied()) return verdict;
    // Whether it may write code itself is a matter of the identifier it is
    // signed with, so the signature comes first.
    const auto& writers = requirement.writesCode;
    const bool writesCode = std::find(writers.begin(), writers.end(), verdict.signature()->identifier) != writers.end();
    if (auto injected = injectedCode(pid, *path, writesCode)) return SignatureVerdict::refuse(*injected);
    if (holders != SoleHolderCheck::byCallerAfterRead && !peerEndHeldOnlyBy(socketFd, peer))
        return SignatureVerdict::refuse(SignatureFailure::peerShared);
    // The token names the process by its start time; a look that kept a
    // pidfd inode did not read it.
    std::uint64_t startTime = peer.startTime();
    if (checked != nullptr && peer.processInode()) {
        auto start = processStartTime(pid);
        if (!start) return SignatureVerdict::refuse(SignatureFailure::peerChanged);
        startTime = *start;
    }
    // Identity again: everything above was read under the pid, so the
    // process that connected must still be the one that has it.
    if (!peer.stillRuns()) return SignatureVerdict::refuse(SignatureFailure::peerChanged);
    if (checked != nullptr) *checked = PeerProcess{pid, peer.uid(), peer.gid(), startTime};
    return verdict;
}

VerifiedPeers::VerifiedPeers(std::chrono::steady_clock::duration lifetime, std::size_t limit)
    : lifetime_(lifetime), limit_(limit) {}

SignatureVerdict VerifiedPeers::verify(int socketFd, const CodeRequirement& requirement, const TeamKeys& keys,
                                       PeerProcess* checked, SoleHolderCheck holders) {
    auto peer = ConnectedPeer::look(socketFd);
    if (!peer) return SignatureVerdict::refuse(SignatureFailure::peerUnknown);
    return verify(*peer, socketFd, requirement, keys, checked, holders);
}

SignatureVerdict VerifiedPeers::verify(const ConnectedPeer& peer, int socketFd, const CodeRequirement& requirement,
                                       const TeamKeys& keys, PeerProcess* checked, SoleHolderCheck holders) {
    // The process is named by its pidfd's inode where the kernel gives each
    // process one of its own (never given again while the system runs),
    // else by its start time: both are the look's.
    Key key;
    key.pid = peer.pid();
    key.uid = peer.uid();
    key.gid = peer.gid();
    key.byProcessInode = peer.processInode().has_value();
    key.process = key.byProcessInode ? *peer.processInode() : peer.startTime();
    auto executable = executableIdentity(peer.pid());
    if (!executable) return SignatureVerdict::refuse(SignatureFailure::peerUnknown);
    key.executable = *executable;
    key.identifiers = requirement.identifiers;
    key.team = requirement.team;
    key.writesCode = requirement.writesCode;
    auto now = std::chrono::steady_clock::now();
    std::optional<Entry> remembered;
    {
        std::lock_guard lock(lock_);
        auto it = entries_.find(key);
        if (it != entries_.end() && now - it->second.verified < lifetime_) remembered = it->second;
    }
    if (remembered) {
        // Who holds the socket is a property of this connection, never remembered.
        if (holders == SoleHolderCheck::always && !peerEndHeldOnlyBy(socketFd, peer))
            return SignatureVerdict::refuse(SignatureFailure::peerShared);
        // The process that connected must still run under its pid, so that
        // the executable read under that pid was its own. The socket's
        // credentials never change, so this is all that a second
        // identification would add.
        if (!peer.stillRuns()) return SignatureVerdict::refuse(SignatureFailure::peerChanged);
        if (checked != nullptr) *checked = PeerProcess{peer.pid(), peer.uid(), peer.gid(), remembered->startTime};
        return SignatureVerdict::accept(std::move(remembered->signature));
    }
    PeerProcess verified;
    auto verdict = verifyPeer(peer, socketFd, requirement, keys, &verified,
                              holders == SoleHolderCheck::byCallerAfterRead ? holders : SoleHolderCheck::always);
    if (!verdict.satisfied()) return verdict;
    // The executable must still be the one the key names, and the process
    // the one the key names: while it runs, the verification just made under
    // its pid was of it.
    if (executableIdentity(peer.pid()) != executable) return SignatureVerdict::refuse(SignatureFailure::peerChanged);
    if (!peer.stillRuns()) return SignatureVerdict::refuse(SignatureFailure::peerChanged);
    {
        std::lock_guard lock(lock_);
        if (entries_.size() >= limit_) {
            std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.verified >= lifetime_; });
            if (entries_.size() >= limit_) entries_.clear();
        }
        entries_[std::move(key)] = Entry{now, *verdict.signature(), verified.startTime};
    }
    if (checked != nullptr) *checked = verified;
    return verdict;
}

}  // namespace platform
