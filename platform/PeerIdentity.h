#pragma once
// Who is at the other end of a local socket, and whether that process runs
// the signed code it claims to.
//
// What a peer check on Linux promises, and what it does not. Linux has no
// token that names one program image of a process (an audit token that
// changes on exec), so the check is built from what the kernel offers:
//   - The user id is the boundary. Every listener names the one user it
//     serves and refuses any other before reading a byte (FramedListener).
//     Nothing below defends against root, or against the peer's own user
//     tracing a process that did not make itself non-dumpable.
//   - The peer is the process that connected (SO_PEERCRED, pidfd, start
//     time), re-identified after its executable is hashed, so a pid reused or
//     a process replaced meanwhile is refused (peerChanged).
//   - Its running executable (/proc/<pid>/exe, opened and hashed from the
//     descriptor) must carry a valid signature of an allowed identifier.
//   - It must not run with LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH set in
//     its starting environment, nor map executable code from a file that is
//     neither root-owned nor inside the checked code's own bundle
//     (peerInjected). Anonymous executable memory is not judged.
//   - No process other than the checked one may hold the peer's end of the
//     socket (peerShared): a process that
//     connects, forks, and lets the parent exec a signed program while the
//     child writes the request is refused. Run this again after the request
//     is read and before it is answered. A verifier sees only the processes
//     whose /proc entries it may read: root sees all (and reads the kernel's
//     descriptor tables directly, SocketHolders), a user its own user's
//     dumpable ones. A descriptor in flight inside another socket's queue is
//     held by no process and is not seen.
//   - A verified peer may be remembered (VerifiedPeers), keyed by the process
//     (pid, user, and its pidfd's inode where the kernel's pid file system
//     gives each process its own, else its start time) and by its
//     executable's identity (device, inode, size, modification time) read
//     again at each use, so an exec after a cached check misses the cache.
//
// Non-dumpable processes (markNotDumpable) keep other processes of their
// user out of /proc/<pid>/{environ,maps,fd} and out of ptrace. A process
// whose peers check it must stay dumpable: the helper (root, checked by no
// peer of its user) marks itself; the app and velko stay dumpable because
// the agent endpoint and velko check each other through those entries.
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
// a pid of 1 or less, or when the process behind the pid is not the one that
// connected (it exited and the pid was given to another).
std::optional<PeerProcess> identifyPeer(int socketFd);

// The file a process runs, as it is now: an exec changes it.
struct ExecutableIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNanoseconds = 0;
    friend auto operator<=>(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};
std::optional<ExecutableIdentity> executableIdentity(pid_t pid);

// Where peerEndHeldOnlyBy learns who holds a socket.
enum class HolderSource {
    // The kernel's descriptor tables through BPF where this process may
    // load it (SocketHolders), else /proc.
    automatic,
    // Only /proc: one directory per process and one link per descriptor.
    procfs,
};

// Whether no process other than `pid` that this one can see holds the
// peer's end of the socket. The end may be held by nobody yet: a service's
// end waits in its listening queue until accepted. False when the peer's
// end cannot be found.
//
// Through the kernel's tables, the peer's own table is read first. When it
// holds the end, is used by one task only, and the file has no reference
// but its descriptors there and the peer's own poll (counted only when the
// peer stayed blocked in that one poll from before the table was read until
// after, and never run meanwhile), nothing else can hold it, nor a copy in
// flight, and the answer is yes. Otherwise (a copy elsewhere, a peer with
// threads, a call on it by someone else, a peer that ran) every table is
// walked, with the same meaning as the walk of /proc: the cheap answer is
// only ever a yes the walk would also give.
//
// When `pid` is the process that connected, a yes also needs that process
// to run still once the tables are read: a pid names a process only while
// it lives, and a pid given again may be a process that kept the end the
// peer left behind. What is read of a connecting process checked often (its
// proc files, the walk of its table) is set up once and found again only
// under that process's pidfd inode, never under its pid alone.
bool peerEndHeldOnlyBy(int socketFd, pid_t pid, HolderSource source = HolderSource::automatic);

// The preload and mapped-code checks on a running process whose executable
// is `executable`: peerInjected when they fail (or cannot be read).
std::optional<SignatureFailure> injectedCode(pid_t pid, const std::filesystem::path& executable);

// Where the check that nobody else holds the peer's end runs. Scanning
// every process's descriptors is the dearest step of a peer check, so a
// caller that must run it after the request anyway may run it only there.
enum class SoleHolderCheck {
    // In every verification, remembered or not.
    always,
    // In a fresh verification; a remembered one skips it because the caller
    // saw the kernel record the peer process as the writer of every byte it
    // read from this connection (FramedRequest::writer, readFrame's writer),
    // which a process that merely holds the socket cannot fake.
    unlessWrittenByPeer,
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

// Verified peers remembered for a while, so a peer that calls often is
// hashed once. The sole-holder check is never remembered: on a remembered
// peer it runs again unless `holders` says otherwise. At most `limit`
// entries: when full, expired ones go, and if that is not enough, all.
// Thread-safe; the lock is never held across a check.
class VerifiedPeers {
public:
    explicit VerifiedPeers(std::chrono::steady_clock::duration lifetime = std::chrono::seconds(60),
                           std::size_t limit = 64);

    // verifyPeer, or a remembered success for the same process, executable
    // and requirement, with the sole-holder check where `holders` puts it.
    SignatureVerdict verify(int socketFd, const CodeRequirement& requirement, const TeamKeys& keys,
                            PeerProcess* checked = nullptr, SoleHolderCheck holders = SoleHolderCheck::always);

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

// Keeps other processes of this user out of this process's /proc entries
// and out of ptrace (PR_SET_DUMPABLE 0). False when the kernel refuses.
bool markNotDumpable();

}  // namespace platform
