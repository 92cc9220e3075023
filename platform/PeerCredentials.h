#pragma once
// Who is at the other end of a connected Unix-domain socket, as the kernel
// recorded it when the connection was made (SO_PEERCRED). Thread-safe and
// stateless. The pid names a process only while that process lives; to tie
// the pid to one process for its whole life, see platform::identifyPeer.
#include <sys/types.h>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Nothing when the descriptor is not a connected local socket or the kernel
// reports no peer.
std::optional<PeerCredentials> peerCredentials(int socketFd);

// Keeps other processes of this user out of this process's /proc entries
// (mem, environ, maps, fd, ns: they become root's) and out of ptrace
// (PR_SET_DUMPABLE 0), so that none can read or change what a peer check of
// this process judged. The helper and velko call it first thing in main.
// False when the kernel refuses.
bool markNotDumpable();

// Bounds the connections that one peer process holds open at once on a
// listener, so that one process of the served user cannot take every permit
// or slot of the others. A process is its pid as the kernel gave it at
// connect (SO_PEERCRED): a fork keeps the parent's pid on the connections it
// inherited. Thread-safe.
class ConnectionsPerPeer {
public:
    explicit ConnectionsPerPeer(std::size_t limit);

    // Held for as long as the connection is open; dropping it gives the place
    // back, from any thread.
    using Hold = std::shared_ptr<void>;

    // A hold for one more connection of `pid`, or nothing when that process
    // already holds `limit`.
    Hold take(pid_t pid);

    std::size_t limit() const { return limit_; }

private:
    struct Counts {
        std::mutex lock;
        std::map<pid_t, std::size_t> open;
    };
    std::size_t limit_;
    std::shared_ptr<Counts> counts_;
};

}  // namespace platform
