#pragma once
// Who is at the other end of a local socket, and whether that process runs
// the signed code it claims to.
//
// What a peer check on Linux promises, and what it does not. Against
// another user: everything, since the user id is the boundary and every
// listener refuses another user's peer before reading a byte. Against an
// unsigned process of the same user: it cannot pass as signed code by
// connecting and then exec'ing, forking, sharing or passing the connection,
// by naming another process as the writer from a namespace of its own, by a
// preload or audit library (also one that moves its code into a private copy
// of a system library's pages), by tracing a signed program after it made
// itself non-dumpable, or by writing into a signed program that is still
// dumpable (through /proc/<pid>/mem, no tracer needed): such a peer is
// refused. Against a signed program that the same user controls (started by
// the user, with the user's environment): a start under a preload library, a
// tracer, foreign or anonymous executable code and a foreign namespace are
// refused, at every connection; what no check here can see is code that the
// user puts into it before it marks itself non-dumpable (a tracer that
// attaches at exec and leaves before the check, code injected before main
// that hides itself and leaves no page of its own). Root is trusted
// throughout: a root peer may stay dumpable, since only root may trace it.
//
// Linux has no token that names one program image of a process (an audit
// token that changes on exec), so the check is built from what the kernel
// offers and nothing the peer says of itself:
//   - The peer is the process that connected (SO_PEERCRED, the socket's
//     pidfd where the kernel gives one, else the start time read again after
//     the checks), re-identified after its executable is hashed, so a pid
//     reused or a process replaced meanwhile is refused (peerChanged).
//     A listener looks at its peer once per connection (ConnectedPeer) and
//     hands that look to every later check of the connection. The /proc
//     files of one check are read relative to one open /proc/<pid> folder:
//     they all name the process that had the pid when it was opened (a
//     process gone reads as nothing, whoever gets its pid), and no file
//     costs a lookup of the whole path.
//   - It must run in this process's own user and pid namespaces (the device
//     and inode of /proc/<pid>/ns/user and ns/pid). In a pid namespace of
//     its own a process may name any process of it as the writer of what it
//     sends (SCM_CREDENTIALS), so there the writer means nothing.
//   - Its running executable (/proc/<pid>/exe, opened and hashed from the
//     descriptor) must carry a valid signature of an allowed identifier.
//     The verification is remembered per file for every process that runs
//     it (verifyRunningExecutable, CodeSignature.h): keyed by the file's and
//     its signature file's identity, read again at each check, and only for
//     files that only root can replace or write, so a new process of a known
//     program costs no hash and no Ed25519 check, and a file or signature
//     changed in any way is verified afresh. After the product's update
//     renamed a new executable over the one a peer runs, the peer is
//     accepted on the verification remembered for the very file it runs
//     (still held under /proc/<pid>/exe), never on its successor's
//     signature; a checker that never verified that file refuses it.
//   - It must not be traced (TracerPid), nor map executable memory that is
//     not a file (the kernel's vdso aside; a program that writes code at run
//     time, as the app's web view does, is allowed it when the requirement
//     names it in writesCode), nor map executable code from a
//     file other than its executable, one inside the checked code's bundle,
//     or a root-owned one that only root can write in the system's library
//     folders (/usr/lib, /lib and their 32/64-bit siblings; a development
//     build adds its own build tree) (peerInjected). A mapped file that has
//     no name any more (a package upgrade renamed its successor over it) is
//     judged by the file the mapping holds (/proc/<pid>/map_files, which
//     only a root checker may follow; any other fails closed), never by what
//     its path names now: the peer's own executable, or a file of the bundle
//     or those folders that root owns and nobody else can write, mapped from
//     a folder (as the peer sees its file system) that root owns and nobody
//     else can write, is the library as it was when the process started;
//     one that a user owns or could write, or that lay in a folder a user
//     could write, is refused. Every page of an
//     executable mapping that is in memory or swapped out must be a page of
//     that file (its page map: /proc/<pid>/pagemap): a private copy the
//     process wrote (code copied into a private mapping of a system library,
//     then moved over its own with mremap) is anonymous memory under the
//     file's name and inode, and is refused. What that cannot see: code that
//     is the file's own bytes used otherwise (a mapping of the file at an
//     offset no segment gives, read-only data made executable), and a page
//     written, run and then given back (MADV_DONTNEED) before the check.
//     A breakpoint a root debugger or a uprobe sets is such a private page
//     too, and refused.
//     A LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH in its environment is
//     refused too, though the process can rewrite that: the maps are the
//     check.
//   - A peer of a user other than root must have made itself non-dumpable
//     (markNotDumpable) by the time it is checked (peerInjected): while a
//     process is dumpable, every process of its user may write its memory
//     through /proc/<pid>/mem without tracing it. The kernel tells by giving
//     such a process's private /proc entries to root, which any checker may
//     see. The product's signed programs mark themselves first thing in
//     main, before they read their arguments.
//   - No process other than the checked one may hold the peer's end of the
//     socket (peerShared). The end is found in the peer's own table, through
//     copies of its socket descriptors (pidfd_getfd): every stream whose
//     other end this process made (the kernel's peer credentials name this
//     process) with the connection's addresses the other way round; a second
//     connection of the peer with this process is held to the same rules.
//     The checked one must hold it under
//     descriptors its running image made: each must close on exec (a
//     descriptor that came through an exec could not), so a process that
//     connects and execs a signed program, holding the connection or handing
//     it to a child, is refused; no descendant of the peer may hold it (a
//     fork keeps every descriptor); and where this process may read the
//     kernel's descriptor tables (root, SocketHolders), the file may have no
//     reference beyond the peer's own descriptors and its poll, so a copy
//     the peer passed on or that is in flight is refused. The cost is bounded
//     by the peer (its table, its descendants), never by the number of
//     processes on the machine: no other process's table is read. A peer
//     that runs while its count is read (the moment after it wrote its
//     request, before it waits for the reply) is looked at again until it
//     waits, and refused if it never does within a tenth of a second while
//     its end has more references than descriptors. What it no longer looks
//     at: a process outside the peer's tree that holds a copy the peer itself
//     passed on, where the peer's table is shared by several threads, where
//     this process cannot read the kernel's tables, or before their walk has
//     loaded (preparePeerChecks starts it). Only the
//     peer's own code can pass its descriptors, and a non-dumpable peer's
//     table is closed to the rest of its user (pidfd_getfd, ptrace). Who
//     wrote each request is the kernel's word (SCM_CREDENTIALS filled in by
//     the kernel for a sender in this process's namespaces, which may name
//     only itself there), so a process that holds a copy cannot write one;
//     the listeners refuse any other writer than the peer.
//     Run this again after the request is read and before it is answered.
//     A connection that carries one request after another (platform/Xpc.h)
//     runs it once, at its first request: what it promises holds at that
//     moment. Afterwards each request counts only when the kernel names the
//     proved process as its writer and that process, known by its pidfd,
//     still runs once the request is read (so no other process had its pid
//     when it wrote). A copy of the end made after the proof (a fork, a
//     descriptor passed on, both only the proved process's own code can make
//     once it is non-dumpable) writes as another process: refused, and the
//     connection closed. What that no longer looks at: such a copy may read
//     what is sent on the connection until it writes, and what the proved
//     process changes in itself after the proof (tracer, mapped code,
//     environment, dumpability) waits for its next connection. Nothing of it
//     walks any table: its cost is a pid compared and a signal 0.
//   - A verified peer may be remembered (VerifiedPeers), keyed by the process
//     (pid, user, and its pidfd's inode where the kernel's pid file system
//     gives each process its own, else its start time) and by its
//     executable's identity (device, inode, size, modification time) read
//     again at each use, so an exec after a cached check misses the cache.
//     Only the signature's verification is remembered: what a process may
//     change while it runs (its tracer, environment, mapped code,
//     dumpability, who holds its end) is looked at on every connection.
//
// Non-dumpable processes (markNotDumpable, PeerCredentials.h) keep other
// processes of their user out of ptrace and of /proc/<pid>/{mem,environ,
// maps,fd,ns}. Every signed program of the product marks itself at start.
// Their checkers still see them: the helper and the root services are root;
// the app and velko check each other only by user (the agent socket), which
// /proc does not take part in. A user process cannot check a non-dumpable
// peer of its own user through /proc: such a check fails closed
// (peerUnknown or peerInjected); a user's process knows a root service by
// its user and socket instead (platform/Xpc.h).
//
// Every function is thread-safe. Every refusal is a SignatureVerdict or an
// empty optional; nothing throws.
#include <sys/types.h>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/PeerCredentials.h"
#include "platform/UniqueFd.h"

namespace platform {

// The process at the other end of a connected Unix-domain socket, as the
// kernel reported it when the connection was made. startTime is the
// process's start in clock ticks after boot, so (pid, startTime) names one
// process for its whole life, and a reused pid never matches an old entry.
struct PeerProcess {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint64_t startTime = 0;

    // The 32-byte token (uid, gid, pid, start time) under which a verified
    // peer may be remembered.
    std::array<std::uint8_t, 32> token() const;
};

// Identifies the socket's peer. Fails when the kernel reports no process,
// a pid of 1 or less, a process outside this process's own user and pid
// namespaces, or when the process behind the pid is not the one that
// connected (it exited and the pid was given to another).
std::optional<PeerProcess> identifyPeer(int socketFd);

// The connecting process's handle, as the kernel recorded it for the
// connection (SO_PEERPIDFD): it keeps naming that process, whatever becomes
// of its pid. Invalid where the kernel gives none.
UniqueFd peerPidfd(int socketFd);

// Whether the process behind `pidfd` still runs: a signal 0 through it is
// only checked, never sent (another user's live process is refused it, a
// gone one is not found).
bool stillRuns(int pidfd);
inline bool stillRuns(const UniqueFd& pidfd) { return stillRuns(pidfd.get()); }

// One look at a connection's peer, taken once when the connection is
// accepted and carried with it, so that every later check of the connection
// names the same process without asking the kernel again: the credentials
// the kernel recorded at connect (SO_PEERCRED), the connecting process's own
// handle (the socket's pidfd) where the kernel gives one, else its start
// time, and that it runs in this process's own user and pid namespaces (read
// under its pid and tied to it by the handle: it still ran afterwards).
//
// The look says who connected, not who runs now: the checks that follow read
// more under the pid and end with stillRuns(), so that what they read was the
// connecting process's. What a process may change while it runs (its
// executable, its maps, its user namespace, who holds its socket) is never
// carried: each connection looks afresh. Its pid namespace, which no process
// leaves, is read at its first look only: later looks at the same process
// (known by its pidfd's inode) read its user namespace alone.
//
// Move-only (it owns the pidfd). Its const members may be called from any
// thread; they never throw.
class ConnectedPeer {
public:
    // Nothing when the kernel reports no process or a pid of 1 or less, when
    // `onlyUser` is given and the peer runs as another user (then nothing of
    // it is read beyond the socket's credentials), when it runs outside this
    // process's own namespaces, or when it is gone already (its pid may name
    // another process by now).
    static std::optional<ConnectedPeer> look(int socketFd, std::optional<uid_t> onlyUser = std::nullopt);

    pid_t pid() const { return credentials_.pid; }
    uid_t uid() const { return credentials_.uid; }
    gid_t gid() const { return credentials_.gid; }

    // Whether the connecting process still runs under its pid: a signal 0
    // through its pidfd, else its start time read again and unchanged.
    bool stillRuns() const;

    // The process among all that had its pid: its pidfd's inode where the
    // kernel's pid file system gives each process its own (never given again
    // while the system runs), else nothing and startTime() names it.
    std::optional<std::uint64_t> processInode() const { return inode_; }
    // Its start in clock ticks after boot, read at the look where no pidfd
    // inode names the process; 0 otherwise.
    std::uint64_t startTime() const { return startTime_; }
    // Invalid where the kernel gives none.
    const UniqueFd& pidfd() const { return pidfd_; }

    ConnectedPeer(ConnectedPeer&&) = default;
    ConnectedPeer& operator=(ConnectedPeer&&) = default;

private:
    ConnectedPeer() = default;

    PeerCredentials credentials_;
    UniqueFd pidfd_;
    std::optional<std::uint64_t> inode_;
    std::uint64_t startTime_ = 0;
};

// The file a process runs, as it is now: an exec changes it.
struct ExecutableIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNanoseconds = 0;
    friend auto operator<=>(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};
std::optional<ExecutableIdentity> executableIdentity(pid_t pid);

// Whether the process `pid` runs in this process's own user and pid
// namespaces. Read under the pid: a caller ties it to one process with a
// pidfd that still runs afterwards, or a start time that did not change.
bool inOwnNamespaces(pid_t pid);

// The cheap check a listener runs before a connection takes a permit or a
// slot: ConnectedPeer::look succeeds (a live process in this process's own
// namespaces). A few system calls, no file read. A listener that checks the
// connection further keeps the look instead.
bool peerInOwnNamespaces(int socketFd);

// Sets up at once what the first peer check would set up on its way: this
// process's own namespaces and whether the kernel gives pidfds. It starts
// loading the kernel's descriptor walk (SocketHolders, whose load reads the
// kernel's type information: tens of milliseconds) on a thread of its own
// and does not wait for it: until it is loaded, peerEndHeldOnlyBy goes on
// without it. A listener calls it while it starts, so that its early peers
// are counted too. What cannot be set up stays as the first check would
// find it.
void preparePeerChecks();

// Whether peerEndHeldOnlyBy also counts the file's references in the
// kernel's descriptor tables.
enum class HolderSource {
    // Where this process may load the kernel's descriptor walk
    // (SocketHolders) and its load, begun on a thread of its own at the first
    // need, has ended: until then a check goes on without it.
    automatic,
    // Never: /proc alone (the peer's table and its descendants').
    procfs,
};

// Whether no process other than `pid` that this one can see holds the
// peer's end of the socket, as the header's contract says: `pid` holds it
// under descriptors that close on exec, none of its descendants holds it,
// and (automatic, where the kernel's tables can be read and `pid`'s table is
// one task's) the file has no reference beyond those descriptors and the
// peer's own poll, judged where the peer stayed blocked in one call from
// before its table was read until after (a peer that ran meanwhile is looked
// at again, for at most a tenth of a second, and refused if it never waits
// while its end has more references). The end may be held by nobody yet: a
// service's end waits in its listening queue until accepted. False when the
// peer's end cannot be found, when `pid` does not hold it, or when a table
// that must be read cannot be; a peer with more than 256 descendants is
// refused. The cost is bounded by `pid`'s table and its descendants'.
//
// When `pid` is the process that connected, a yes also needs that process
// to run still once the tables are read: a pid names a process only while
// it lives, and a pid given again may be a process that kept the end the
// peer left behind. What is read of a connecting process checked often (its
// proc files, the walk of its table) is set up once and found again only
// under that process's pidfd inode, never under its pid alone.
bool peerEndHeldOnlyBy(int socketFd, pid_t pid, HolderSource source = HolderSource::automatic);
// The same for the connecting process of a look at this socket's peer: its
// pidfd and inode are the look's, and a yes needs it to run still.
bool peerEndHeldOnlyBy(int socketFd, const ConnectedPeer& peer, HolderSource source = HolderSource::automatic);

// The tracer, preload and mapped-code checks on a running process whose
// executable is `executable`: peerInjected when they fail (or cannot be
// read). `writesCode`: the program writes code at run time (its signed
// identifier is among the requirement's writesCode), so anonymous
// executable memory is its own.
std::optional<SignatureFailure> injectedCode(pid_t pid, const std::filesystem::path& executable,
                                             bool writesCode = false);

// Where the check that nobody else holds the peer's end runs: a caller that
// must run it after the request anyway may run it only there. The writer
// the kernel records (SCM_CREDENTIALS) never stands in for it on a new
// connection: it refuses a request that another process wrote, not one that
// another could read the reply of. Only on a connection proved at an
// earlier request does the writer hold later ones to that proof (above).
enum class SoleHolderCheck {
    // In every verification, remembered or not.
    always,
    // Never here: the caller reads the request with its writer recorded,
    // refuses any writer but the peer, and calls peerEndHeldOnlyBy once
    // after the read and before it answers.
    byCallerAfterRead,
};

// The full check of a socket's peer against the requirement: identity,
// injected code, the signature of its running executable, the sole holder
// (unless `holders` leaves it to the caller), and identity again. On
// success `checked` (when given) receives the identity that was verified.
SignatureVerdict verifyPeer(int socketFd, const CodeRequirement& requirement, const TeamKeys& keys,
                            PeerProcess* checked = nullptr, SoleHolderCheck holders = SoleHolderCheck::always);
// The same on a look at the socket's peer, taken before (the identity is the
// look's, and "identity again" is that its process still runs).
SignatureVerdict verifyPeer(const ConnectedPeer& peer, int socketFd, const CodeRequirement& requirement,
                            const TeamKeys& keys, PeerProcess* checked = nullptr,
                            SoleHolderCheck holders = SoleHolderCheck::always);

// Verified signatures remembered for a while, so a peer that calls often is
// hashed once. Only the verification of the executable is remembered: on a
// remembered peer the tracer, environment, mapped code, dumpability and
// (unless `holders` says otherwise) sole-holder checks run again, as they do
// for a new one. At most `limit` entries: when full, expired ones go, and if
// that is not enough, all. Thread-safe; the lock is never held across a
// check.
class VerifiedPeers {
public:
    explicit VerifiedPeers(std::chrono::steady_clock::duration lifetime = std::chrono::seconds(60),
                           std::size_t limit = 64);

    // verifyPeer, or a remembered success for the same process, executable
    // and requirement, with the sole-holder check where `holders` puts it.
    SignatureVerdict verify(int socketFd, const CodeRequirement& requirement, const TeamKeys& keys,
                            PeerProcess* checked = nullptr, SoleHolderCheck holders = SoleHolderCheck::always);
    // The same on a look at the socket's peer, taken before: the process is
    // the look's.
    SignatureVerdict verify(const ConnectedPeer& peer, int socketFd, const CodeRequirement& requirement,
                            const TeamKeys& keys, PeerProcess* checked = nullptr,
                            SoleHolderCheck holders = SoleHolderCheck::always);

private:
    struct Key {
        pid_t pid = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        // The process among those that had its pid: its pidfd's inode, else
        // its start time.
        bool byProcessInode = false;
        std::uint64_t process = 0;
        ExecutableIdentity executable;
        std::vector<std::string> identifiers;
        std::string team;
        std::vector<std::string> writesCode;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    struct Entry {
        std::chrono::steady_clock::time_point verified;
        CodeSignature signature;
        std::uint64_t startTime = 0;
    };
    std::chrono::steady_clock::duration lifetime_;
    std::size_t limit_;
    std::mutex lock_;
    std::map<Key, Entry> entries_;
};

}  // namespace platform
