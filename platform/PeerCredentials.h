#pragma once
// Who is at the other end of a connected Unix-domain socket, as the kernel
// recorded it when the connection was made (SO_PEERCRED). Thread-safe and
// stateless. The pid names a process only while that process lives; to tie
// the pid to one process for its whole life, see platform::identifyPeer.
#include <sys/types.h>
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

}  // namespace platform
