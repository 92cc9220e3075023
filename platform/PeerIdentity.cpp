#include "platform/PeerIdentity.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/ProcessStat.h"
#include "platform/SocketHolders.h"
#include "platform/UniqueFd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {
namespace {

constexpr std::size_t maximumProcFile = 4 * 1024 * 1024;

// A proc file read whole, `name` relative to the folder `folder` (AT_FDCWD:
// an absolute path).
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

// The /proc folder of process `pid`, open: what is read through it names
// that process only, whoever gets its pid later (a process gone reads as
// nothing), and each file costs no lookup of the folder again.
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

// A zombie keeps its start time here: whether the process still runs is
// judged where it matters.
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
    const auto stat = processStat(pid);
    if (!stat) return std::nullopt;
    return stat->startTime;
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

// A socket a process holds: its descriptor there and its inode.
struct HeldSocket {
    int fd = -1;
    std::uint64_t inode = 0;
};

// Calls `each` with every socket in the table of process `pid` (until it
// answers false). False when the table cannot be read; true for a process
// that is gone (its descriptors went with it).
// `folder` is the process's /proc folder, open (processFolder); -1 reads as
// a process that is gone.
template <typename Each>
bool forEachSocket(int folder, Each each) {
    if (folder < 0) return errno == ENOENT || errno == ESRCH;
    int raw = ::openat(folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return errno == ENOENT || errno == ESRCH;
    DIR* dir = ::fdopendir(raw);
    if (dir == nullptr) {
        ::close(raw);
        return false;
    }
    bool readable = true;
    char link[64];
    constexpr std::string_view prefix = "socket:[";
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t length = ::readlinkat(raw, entry->d_name, link, sizeof link);
        // A table this process may list but not read is unreadable as a
        // whole: asking for each of its entries would only cost time.
        if (length < 0 && (errno == EACCES || errno == EPERM)) {
            readable = false;
            break;
        }
        const std::string_view text(link, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (text.size() <= prefix.size() + 1 || text.substr(0, prefix.size()) != prefix || text.back() != ']') continue;
        HeldSocket socket;
        const char* first = text.data() + prefix.size();
        if (std::from_chars(first, text.data() + text.size() - 1, socket.inode).ec != std::errc()) continue;
        if (std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), socket.fd).ec != std::errc())
            continue;
        if (!each(socket)) break;
    }
    ::closedir(dir);
    return readable;
}

// A local socket's own address or its peer's, as bytes.
std::optional<std::string> socketAddress(int fd, bool peer) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0 || address.sun_family != AF_UNIX || length > sizeof address) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(&address), length);
}

// The two addresses of a connection as one end sees them.
struct Ends {
    std::string own;
    std::string peer;
};

std::optional<Ends> endsOf(int fd) {
    auto own = socketAddress(fd, false);
    auto peer = socketAddress(fd, true);
    if (!own || !peer) return std::nullopt;
    return Ends{std::move(*own), std::move(*peer)};
}

// The sockets in the table of process `pid` that may be the other end of the
// connection `ours`: each a stream the kernel says this process made the
// other end of (its peer's credentials name this process: a connection it
// accepted, or one made to a listener of this process), with the two
// addresses of `ours` the other way round. The peer's end is among them
// while the peer holds it; its other connections of the same kind with this
// process are too, and are held to the same rules, but for those whose other
// end this process has closed already. Read through copies of
// its descriptors (pidfd_getfd on `pidfd`): no walk of any other socket, so
// the cost is the peer's own sockets. Nothing when its table or a socket of
// it cannot be read.
std::optional<std::vector<HeldSocket>> connectionsWithThisProcess(int folder, int pidfd, const Ends& ours) {
    if (pidfd < 0) return std::nullopt;
    const pid_t self = ::getpid();
    std::vector<HeldSocket> found;
    bool failed = false;
    const bool read = forEachSocket(folder, [&](const HeldSocket& socket) {
        UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, socket.fd, 0)));
        if (!copy) {
            // Closed meanwhile: no longer held. Any other failure: unknown.
            failed = errno != EBADF;
            return !failed;
        }
        int type = 0;
        socklen_t typeLength = sizeof type;
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(copy.get(), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
            ::getsockopt(copy.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid != self)
            return true;
        auto theirs = endsOf(copy.get());
        if (!theirs || theirs->own != ours.peer || theirs->peer != ours.own) return true;
        // One whose other end has closed is an earlier connection that this
        // process has left (the peer has yet to see it), never the one being
        // checked, whose end this process holds open: it may vanish at any
        // moment, and is not counted.
        pollfd hungUp{copy.get(), 0, 0};
        if (::poll(&hungUp, 1, 0) == 1 && (hungUp.revents & POLLHUP) != 0) return true;
        found.push_back(socket);
        return true;
    });
    if (!read || failed) return std::nullopt;
    return found;
}

// Whether process `pid` holds one of `sockets`. Nothing when its table
// cannot be read.
std::optional<bool> holdsAny(pid_t pid, const std::vector<HeldSocket>& sockets) {
    bool held = false;
    const UniqueFd folder = processFolder(pid);
    const bool read = forEachSocket(folder.get(), [&](const HeldSocket& socket) {
        held = std::any_of(sockets.begin(), sockets.end(), [&](const auto& one) { return one.inode == socket.inode; });
        return !held;
    });
    if (!read) return std::nullopt;
    return held;
}

// Whether descriptor `fd` of process `pid` closes on exec. One that came
// through an exec would have closed there had it the flag, so one that has
// it was made, or taken, by the image the process runs now, never by the
// program it was before. False when it cannot be read. `gone` is set for a
// descriptor the process closed since its table was read (an earlier
// connection with this process that its other end just left): it holds it
// no longer, which counts only while the process still runs, since a
// process that has ended lists no descriptor at all.
bool closesOnExec(int folder, int fd, bool& gone) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "fdinfo/%d", fd);
    UniqueFd info(::openat(folder, entry, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!info) {
        if (errno != ENOENT) return false;
        gone = true;
        return true;
    }
    char text[512];
    const ssize_t count = ::read(info.get(), text, sizeof text - 1);
    if (count <= 0) return false;
    const std::string_view lines(text, static_cast<std::size_t>(count));
    constexpr std::string_view name = "\nflags:\t";
    const auto at = lines.find(name);
    if (at == std::string_view::npos) return false;
    const char* first = lines.data() + at + name.size();
    unsigned long flags = 0;
    if (std::from_chars(first, lines.data() + lines.size(), flags, 8).ec != std::errc()) return false;
    return (flags & O_CLOEXEC) != 0;
}

// The most descendants of a peer that a check reads; a peer with more is
// refused. The product's programs start a handful.
constexpr std::size_t maximumDescendants = 256;

// The processes descended from `pid`, as the kernel lists each thread's
// children: bounded by the peer's own tree, never by the machine's. Nothing
// when the tree is larger than maximumDescendants or cannot be read.
std::optional<std::vector<pid_t>> descendantsOf(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> parents{pid};
    while (!parents.empty()) {
        const std::string tasks = "/proc/" + std::to_string(parents.back()) + "/task";
        parents.pop_back();
        DIR* dir = ::opendir(tasks.c_str());
        // Gone meanwhile: its children are the reaper's, and it holds nothing.
        if (dir == nullptr) continue;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            auto children = readProcFile(tasks + "/" + entry->d_name + "/children", 64 * 1024);
            if (!children) continue;
            std::string_view rest(*children);
            while (!rest.empty()) {
                while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
                pid_t child = 0;
                auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), child);
                if (error != std::errc()) break;
                rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
                if (found.size() == maximumDescendants) {
                    ::closedir(dir);
                    return std::nullopt;
                }
                found.push_back(child);
                parents.push_back(child);
            }
        }
        ::closedir(dir);
    }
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

// The system's libraries found to be root's own, by device, inode and path
// as the maps name them: only root may change such a file, or put another
// under its name, so a file once found so stays so for as long as it keeps
// that inode (a library replaced gets a new one, and is looked at afresh).
// What a peer's pages hold is looked at every time. Thread-safe.
class SystemLibraries {
public:
    bool contains(const std::string& library) {
        std::lock_guard guard(lock_);
        return known_.contains(library);
    }
    void add(const std::string& library) {
        std::lock_guard guard(lock_);
        if (known_.size() >= limit) known_.clear();
        known_.insert(library);
    }

private:
    static constexpr std::size_t limit = 1024;
    std::mutex lock_;
    std::unordered_set<std::string> known_;
};

SystemLibraries& systemLibraries() {
    static SystemLibraries libraries;
    return libraries;
}

bool isPreloadVariable(std::string_view entry) {
    for (std::string_view name : {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="}) {
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name) return true;
    }
    return false;
}

// An executable mapping of a process: its range, the file's device
// ("major:minor", hexadecimal, as the maps write it), inode and path (with
// " (deleted)" for a file gone), or the kernel's name of memory of no file
// ("[vdso]", "[anon:...]", empty for plain anonymous memory).
struct ExecutableMapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::string device;
    std::uint64_t inode = 0;
    std::string path;
};

// The kernel's question about one mapping of a process (PROCMAP_QUERY on its
// maps file, Linux 6.11): the executable one at or after an address.
struct MappingQuery {
    std::uint64_t size;
    std::uint64_t flags;
    std::uint64_t address;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t vmaFlags;
    std::uint64_t pageSize;
    std::uint64_t offset;
    std::uint64_t inode;
    std::uint32_t deviceMajor;
    std::uint32_t deviceMinor;
    std::uint32_t nameSize;
    std::uint32_t buildIdSize;
    std::uint64_t nameAddress;
    std::uint64_t buildIdAddress;
};
constexpr unsigned long mappingQuery = _IOWR('f', 17, MappingQuery);
constexpr std::uint64_t executableOnly = 0x04, coveringOrNext = 0x10;

std::string deviceName(std::uint32_t major, std::uint32_t minor) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x", major, minor);
    return text;
}

// The executable mappings of the process whose /proc folder is `folder`:
// asked of the kernel one by one where it answers such questions (it then
// describes only those, not every mapping), else read from its maps.
// Nothing when they cannot be read.
std::optional<std::vector<ExecutableMapping>> executableMappings(int folder) {
    UniqueFd maps(::openat(folder, "maps", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!maps) return std::nullopt;
    std::vector<ExecutableMapping> found;
    char name[PATH_MAX + 1];
    for (std::uint64_t address = 0;;) {
        MappingQuery query{};
        query.size = sizeof query;
        query.flags = executableOnly | coveringOrNext;
        query.address = address;
        query.nameAddress = reinterpret_cast<std::uintptr_t>(name);
        query.nameSize = sizeof name;
        if (::ioctl(maps.get(), mappingQuery, &query) != 0) {
            if (errno == ENOENT) return found;
            if (address == 0 && (errno == ENOTTY || errno == EINVAL)) break;
            return std::nullopt;
        }
        if (query.end <= address) return std::nullopt;
        found.push_back({query.start, query.end, deviceName(query.deviceMajor, query.deviceMinor), query.inode,
                         query.nameSize > 0 ? std::string(name, ::strnlen(name, query.nameSize)) : std::string()});
        address = query.end;
    }
    auto text = readProcFileAt(folder, "maps", maximumProcFile);
    if (!text) return std::nullopt;
    for (auto line : splitLines(*text)) {
        // address perms offset device inode [path]
        std::size_t field = 0, position = 0;
        std::string_view range, perms, device, inode, path;
        while (position < line.size() && field < 6) {
            while (position < line.size() && line[position] == ' ') ++position;
            if (field == 5) {
                path = line.substr(position);
                break;
            }
            auto end = line.find(' ', position);
            if (end == std::string_view::npos) end = line.size();
            if (field == 0) range = line.substr(position, end - position);
            if (field == 1) perms = line.substr(position, end - position);
            if (field == 3) device = line.substr(position, end - position);
            if (field == 4) inode = line.substr(position, end - position);
            position = end;
            ++field;
        }
        if (perms.size() < 3 || perms[2] != 'x') continue;
        ExecutableMapping mapping;
        const auto dash = range.find('-');
        if (dash == std::string_view::npos ||
            std::from_chars(range.data(), range.data() + dash, mapping.start, 16).ec != std::errc() ||
            std::from_chars(range.data() + dash + 1, range.data() + range.size(), mapping.end, 16).ec != std::errc() ||
            std::from_chars(inode.data(), inode.data() + inode.size(), mapping.inode).ec != std::errc())
            return std::nullopt;
        mapping.device = std::string(device);
        mapping.path = std::string(path);
        found.push_back(std::move(mapping));
    }
    return found;
}

// The kernel's scan of a range of a page map (PAGEMAP_SCAN) and the regions
// it reports.
struct PageScan {
    std::uint64_t size;
    std::uint64_t flags;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t walkEnd;
    std::uint64_t regions;
    std::uint64_t regionCount;
    std::uint64_t maximumPages;
    std::uint64_t inverted;
    std::uint64_t all;
    std::uint64_t any;
    std::uint64_t returned;
};
struct PageRegion {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t categories;
};
constexpr unsigned long pageScan = _IOWR('f', 16, PageScan);
constexpr std::uint64_t pageIsFile = 1 << 2, pageIsPresent = 1 << 3, pageIsSwapped = 1 << 4;

// Whether [start, end) holds a page in memory or in swap that is not a page
// of a file, as the kernel's own scan says; nothing where it cannot scan.
std::optional<bool> foreignPageIn(int pagemap, std::uint64_t start, std::uint64_t end) {
    static std::atomic<bool> unsupported{false};
    if (unsupported.load(std::memory_order_relaxed)) return std::nullopt;
    PageRegion region{};
    PageScan scan{};
    scan.size = sizeof scan;
    scan.start = start;
    scan.end = end;
    scan.regions = reinterpret_cast<std::uintptr_t>(&region);
    scan.regionCount = 1;
    scan.maximumPages = 1;
    scan.inverted = pageIsFile;
    scan.all = pageIsFile;
    scan.any = pageIsPresent | pageIsSwapped;
    scan.returned = pageIsPresent | pageIsSwapped;
    const int found = ::ioctl(pagemap, pageScan, &scan);
    if (found < 0) {
        if (errno == ENOTTY || errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
        return std::nullopt;
    }
    return found > 0;
}

// Whether every page of the mapping [start, end) that
// is in memory or swapped out is a page of its file, as the process's page
// map (`pagemap`, open) reports it: a page the process wrote to (a private
// copy) is anonymous memory, whatever the mapping's file, in memory or in
// swap. Pages not yet read in come from the file when touched. False when
// the map cannot be read.
bool pagesAreTheFiles(int pagemap, std::uint64_t start, std::uint64_t end) {
    constexpr std::uint64_t present = 1ULL << 63, swapped = 1ULL << 62, filePage = 1ULL << 61;
    if (pagemap < 0 || end <= start) return false;
    // Where the kernel scans a range itself (PAGEMAP_SCAN, Linux 6.7), it is
    // asked only for the first such page: none is the answer.
    if (auto foreign = foreignPageIn(pagemap, start, end)) return !*foreign;
    static const std::uint64_t pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::array<std::uint64_t, 512> entries{};
    for (std::uint64_t page = start / pageSize; page < end / pageSize;) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(entries.size(), end / pageSize - page));
        const ssize_t got = ::pread(pagemap, entries.data(), wanted * sizeof(std::uint64_t),
                                    static_cast<off_t>(page * sizeof(std::uint64_t)));
        if (got <= 0 || got % static_cast<ssize_t>(sizeof(std::uint64_t)) != 0) return false;
        const auto count = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
        // A page of the file that is being moved (migration) reads as
        // swapped out, but still as the file's.
        for (std::size_t i = 0; i < count; ++i) {
            if ((entries[i] & (present | swapped)) != 0 && (entries[i] & filePage) == 0) return false;
        }
        page += count;
    }
    return true;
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

namespace {

// executableIdentity of the process whose /proc folder is `folder` (open).
std::optional<ExecutableIdentity> executableIdentityAt(int folder) {
    struct stat info {};
    if (folder < 0 || ::fstatat(folder, "exe", &info, 0) != 0) return std::nullopt;
    return ExecutableIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                              static_cast<std::uint64_t>(info.st_size),
                              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace

std::optional<ExecutableIdentity> executableIdentity(pid_t pid) {
    return executableIdentityAt(processFolder(pid).get());
}

namespace {

// Through the kernel's tables: whether the peer's end has no reference
// beyond the peer's own descriptors (and its own poll for the reply), so no
// copy of it was passed to another process or is in flight. A table of one
// task takes no reference for a call in progress, so every other reference is
// someone else's, or the peer's poll: one for each entry on the socket. The
// count is judged only where the peer stayed blocked in one call from before
// its table was read until after (it was given no CPU meanwhile): a peer
// that ran may have entered or left a poll, and is not waited for, nor is a
// table that several tasks share, which takes a reference for each call in
// progress on it that no count can tell from a copy. There, and where the
// walk fails, the answer is yes: the rest of the check still holds.
bool noCopyBeyond(SocketHolders& kernel, pid_t pid, const UniqueFd* connecting,
                  std::optional<std::uint64_t> connectingInode, std::uint64_t inode) {
    // Only the connecting process, known by its pidfd, is set up once.
    std::shared_ptr<WatchedProcess> process;
    if (connectingInode) process = watchedProcesses().find(pid, *connectingInode);
    if (!process) {
        process = watch(pid, kernel);
        // Opened under its pid while it ran: they are that process's.
        if (connectingInode && connecting != nullptr && process->table && stillRuns(*connecting))
            watchedProcesses().keep(*connectingInode, process);
    }
    if (!process->table) return true;
    const auto runsBefore = timesRun(process->schedule.get());
    const auto call = readAgain(process->syscall.get());
    const auto poll = blockedPoll(*process);
    auto own = kernel.inProcess(*process->table, inode);
    if (!own) return true;
    if (own->empty()) return false;
    if (!heldByOneTask(*own, pid)) return true;
    const std::size_t descriptors = own->size();
    const std::uint64_t references = own->front().references;
    if (references == descriptors) return true;
    const auto runsAfter = timesRun(process->schedule.get());
    const bool blocked = call && call->rfind("running", 0) != 0 && runsBefore && runsAfter && *runsBefore == *runsAfter;
    if (!blocked) return true;
    return poll && references == descriptors + pollEntriesOn(*poll, *own);
}

// peerEndHeldOnlyBy, where `connecting` is the connecting process's pidfd
// when `pid` is that process (and its inode, when it has one).
bool endHeldOnlyBy(int socketFd, pid_t pid, const UniqueFd* connecting, std::optional<std::uint64_t> connectingInode,
                   HolderSource source) {
    const auto alone = [&](bool held) { return held && (connecting == nullptr || stillRuns(*connecting)); };
    auto ours = endsOf(socketFd);
    if (!ours) return false;
    UniqueFd opened;
    int pidfd = connecting != nullptr ? connecting->get() : -1;
    if (pidfd < 0) {
        opened = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        pidfd = opened.get();
    }
    // Its table and flags are read under one folder: they name one process.
    const UniqueFd folder = processFolder(pid);
    auto candidates = connectionsWithThisProcess(folder.get(), pidfd, *ours);
    if (!candidates) return false;
    if (candidates->empty()) {
        // A service's end waits in its listening queue, held by no process,
        // until it is accepted: only the end that connected sees that (its
        // peer's address is the listener's). An accepted end whose peer
        // holds nothing of it passed it on.
        constexpr std::size_t unnamed = sizeof(sa_family_t);
        return ours->peer.size() > unnamed && alone(true);
    }
    // The peer holds its end only under descriptors that its running image
    // made: a connection made before an exec (connect, fork, exec a signed
    // program) came through the exec without close-on-exec.
    bool closedMeanwhile = false;
    if (!std::all_of(candidates->begin(), candidates->end(),
                     [&](const HeldSocket& socket) { return closesOnExec(folder.get(), socket.fd, closedMeanwhile); }))
        return false;
    if (closedMeanwhile && !stillRuns(pidfd)) return false;
    // No process that it started holds it (a fork keeps every descriptor).
    auto tree = descendantsOf(pid);
    if (!tree) return false;
    for (pid_t descendant : *tree) {
        auto held = holdsAny(descendant, *candidates);
        if (!held || *held) return false;
    }
    // Where this process may read the kernel's tables, the file's references
    // say whether a copy was passed on or is in flight, for a peer whose
    // table is one task's. (A process that checks its own socket, as a test
    // does, counts the references its own check takes meanwhile: not there.)
    if (source == HolderSource::automatic && pid != ::getpid()) {
        SocketHolders* loaded = SocketHolders::ifLoaded();
        if (loaded != nullptr && loaded->available()) {
            for (const auto& socket : *candidates) {
                if (!noCopyBeyond(*loaded, pid, connecting, connectingInode, socket.inode)) return false;
            }
        }
    }
    return alone(true);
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

namespace {

// injectedCode on the process whose /proc folder is `folder` (open).
std::optional<SignatureFailure> injectedCodeIn(int folder, const std::filesystem::path& executable, bool writesCode) {
    if (folder < 0) return SignatureFailure::peerInjected;
    // A tracer may write any code into the process and run it.
    auto status = readProcFileAt(folder, "status", maximumStatusFile);
    if (!status) return SignatureFailure::peerInjected;
    auto tracer = statusField(*status, "TracerPid:");
    if (!tracer || *tracer != "0") return SignatureFailure::peerInjected;
    // The process may rewrite this; it only catches a preload that does not
    // hide. The maps below are what the kernel keeps.
    auto environment = readProcFileAt(folder, "environ", maximumProcFile);
    if (!environment) return SignatureFailure::peerInjected;
    std::string_view rest(*environment);
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (isPreloadVariable(rest.substr(0, end))) return SignatureFailure::peerInjected;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    struct stat running {};
    if (::fstatat(folder, "exe", &running, 0) != 0) return SignatureFailure::peerInjected;
    auto mappings = executableMappings(folder);
    if (!mappings) return SignatureFailure::peerInjected;
    std::optional<std::filesystem::path> bundle;
    // Opened on first need: most processes map code from a few files only.
    UniqueFd pages;
    std::string checked;
    for (const auto& mapping : *mappings) {
        const std::string_view path = mapping.path;
        // Executable memory of no file: code written at run time (or moved
        // out of the file it came from). Only the kernel's own pages are
        // expected.
        if (path.empty() || path.front() != '/') {
            if (path == "[vdso]" || path == "[vsyscall]") continue;
            if (writesCode && (path.empty() || path.substr(0, 6) == "[anon:")) continue;
            return SignatureFailure::peerInjected;
        }
        // The file's name and inode say which file was mapped, not what the
        // pages hold now: a private mapping written to (or code moved over
        // it with mremap) keeps both. Every mapping, also of a file seen.
        if (!pages) pages = UniqueFd(::openat(folder, "pagemap", O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!pagesAreTheFiles(pages.get(), mapping.start, mapping.end)) return SignatureFailure::peerInjected;
        if (path == checked) continue;
        checked = std::string(path);
        const std::string library = mapping.device + " " + std::to_string(mapping.inode) + " " + checked;
        if (systemLibraries().contains(library)) continue;
        constexpr std::string_view deleted = " (deleted)";
        if (path.size() >= deleted.size() && path.substr(path.size() - deleted.size()) == deleted)
            return SignatureFailure::peerInjected;
        const std::uint64_t mappedInode = mapping.inode;
        struct stat info {};
        // The path must still name the file that is mapped.
        if (::lstat(checked.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_ino) != mappedInode)
            return SignatureFailure::peerInjected;
        if (info.st_dev == running.st_dev && info.st_ino == running.st_ino) continue;
        if (!bundle) bundle = bundleOf(executable);
        if (inside(checked, *bundle)) continue;
        if ((inSystemLibraryFolder(checked) || inBuildTree(checked)) && info.st_uid == 0 &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            systemLibraries().add(library);
            continue;
        }
        return SignatureFailure::peerInjected;
    }
    return std::nullopt;
}

}  // namespace

std::optional<SignatureFailure> injectedCode(pid_t pid, const std::filesystem::path& executable, bool writesCode) {
    return injectedCodeIn(processFolder(pid).get(), executable, writesCode);
}

SignatureVerdict verifyPeer(int socketFd, const CodeRequirement& requirement, const TeamKeys& keys,
                            PeerProcess* checked, SoleHolderCheck holders) {
    auto peer = ConnectedPeer::look(socketFd);
    if (!peer) return SignatureVerdict::refuse(SignatureFailure::peerUnknown);
    return verifyPeer(*peer, socketFd, requirement, keys, checked, holders);
}

namespace {

// Whether a process of `uid` marked itself non-dumpable: the kernel then
// gives its private /proc/<pid> entries (mem, environ, fd; not the folder) to
// root, which every process may see (the same for a checker of its own user,
// which can read no more of it). Root's own processes are root's either way,
// and only root may trace them.
bool markedNotDumpable(int folder, uid_t uid) {
    if (uid == 0) return true;
    struct stat info {};
    if (folder < 0 || ::fstatat(folder, "mem", &info, 0) != 0) return false;
    return info.st_uid == 0;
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

// The path a process runs, as the kernel names it.
std::optional<std::filesystem::path> runningExecutable(int folder) {
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlinkat(folder, "exe", buffer, PATH_MAX);
    if (length <= 0 || length >= PATH_MAX || buffer[0] != '/') return std::nullopt;
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

}  // namespace

SignatureVerdict verifyPeer(const ConnectedPeer& peer, int socketFd, const CodeRequirement& requirement,
                            const TeamKeys& keys, PeerProcess* checked, SoleHolderCheck holders) {
    const pid_t pid = peer.pid();
    UniqueFd fd;
    auto path = openProcessExecutable(pid, fd);
    if (!path) return SignatureVerdict::refuse(SignatureFailure::peerUnknown);
    auto verdict = verifyOpenExecutable(fd.get(), *path, &requirement, keys);
    if (!verdict.satisfied()) return verdict;
    const UniqueFd folder = processFolder(pid);
    if (auto refusal =
            runningPeerRefusal(peer, folder.get(), socketFd, *path, requirement, *verdict.signature(), holders))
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
    // Every file below is read under the one folder, so all of it names one
    // process, which must still be the connecting one at the end.
    const UniqueFd folder = processFolder(peer.pid());
    auto executable = executableIdentityAt(folder.get());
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
        // Only the signature of that executable is remembered: what the
        // process may change while it runs is looked at again.
        auto path = runningExecutable(folder.get());
        if (!path) return SignatureVerdict::refuse(SignatureFailure::peerUnknown);
        if (auto refusal =
                runningPeerRefusal(peer, folder.get(), socketFd, *path, requirement, remembered->signature, holders))
            return SignatureVerdict::refuse(*refusal);
        // The process that connected must still run under its pid and the
        // executable be the one the key names, so that what was read under
        // that pid was its own. The socket's credentials never change, so
        // this is all that a second identification would add.
        if (executableIdentityAt(folder.get()) != executable)
            return SignatureVerdict::refuse(SignatureFailure::peerChanged);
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
    if (executableIdentityAt(folder.get()) != executable)
        return SignatureVerdict::refuse(SignatureFailure::peerChanged);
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
