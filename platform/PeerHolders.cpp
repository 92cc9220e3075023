// Who holds the peer's end of a connection (peerEndHeldOnlyBy): the peer's
// own table, its descendants' and, where this process may read them, the
// kernel's references to the file.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/PeerChecks.h"
#include "platform/PeerIdentity.h"
#include "platform/SocketHolders.h"
#include "platform/UniqueFd.h"

namespace platform {

using namespace peerchecks;

namespace {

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

// The entries a process blocked in poll waits on.
struct BlockedPoll {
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

// The poll the process is blocked in, from `call`, its syscall file as read
// ("number arg1 arg2 … sp pc" of the call it is blocked in; "running" for a
// process that runs): its entries read from its memory. Nothing for another
// call, or where they cannot be read.
std::optional<BlockedPoll> blockedPoll(const WatchedProcess& process, std::string_view call) {
    constexpr unsigned long maximumEntries = 64;
    BlockedPoll blocked;
    unsigned long numbers[3] = {};
    std::string_view rest(call);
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

// How long a peer whose end has more references than descriptors is
// looked at again until it waits in one call across a look: a client that
// wrote its request is in its poll for the reply within moments, while a
// copy it passed on lasts. On a loaded machine an honest client can wait
// for a CPU in the middle of entering its poll for a good part of a
// second, so the time is set by the load a user's machine may carry, not
// by how quickly a client gets there on a quiet one; the peer holds only
// its own permit meanwhile, well inside its frame's deadline.
constexpr auto settleTime = std::chrono::milliseconds(1000);

// Through the kernel's tables: whether the peer's end has no reference
// beyond the peer's own descriptors (and its own poll for the reply), so no
// copy of it was passed to another process or is in flight. A table of one
// task takes no reference for a call in progress, so every other reference is
// someone else's, or the peer's poll: one for each entry on the socket. The
// count is judged where the peer stayed blocked in one call from before its
// table was read until after (it was given no CPU meanwhile). A peer that
// ran meanwhile may have been entering or leaving a poll: it is looked at
// again, at growing pauses, until it waits so or holds no more references
// than descriptors; one that does neither within settleTime is refused, since
// a peer that keeps running beside a copy it passed on (the moment after its
// request, or on purpose) looks just so. A table that several tasks share
// takes a reference for each call in progress on it that no count can tell
// from a copy, and is not judged: there, and where the walk fails, the
// answer is yes, and the rest of the check still holds.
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
    const auto giveUp = std::chrono::steady_clock::now() + settleTime;
    for (auto pause = std::chrono::microseconds(20);; pause = std::min(pause * 2, std::chrono::microseconds(2000))) {
        const auto runsBefore = timesRun(process->schedule.get());
        const auto call = readAgain(process->syscall.get());
        auto own = kernel.inProcess(*process->table, inode);
        if (!own) return true;
        if (own->empty()) return false;
        if (!heldByOneTask(*own, pid)) return true;
        const std::size_t descriptors = own->size();
        const std::uint64_t references = own->front().references;
        if (references == descriptors) return true;
        // Read only when its count is to be judged, still before the second
        // look at its runs: a peer given no CPU from its first look to that
        // one waits in the call it named then, on these entries.
        const auto poll = call ? blockedPoll(*process, *call) : std::nullopt;
        const auto runsAfter = timesRun(process->schedule.get());
        const bool blocked =
            call && call->rfind("running", 0) != 0 && runsBefore && runsAfter && *runsBefore == *runsAfter;
        if (blocked) return poll && references == descriptors + pollEntriesOn(*poll, *own);
        // Gone: nothing it held is held any more, and the caller's own
        // look at whether it runs decides.
        if (connecting != nullptr && !stillRuns(*connecting)) return true;
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(pause);
    }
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

}  // namespace platform
