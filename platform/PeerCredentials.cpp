/*
 * Reads a socket peer's credentials from the kernel and counts open connections per pid: take()
 * raises a count under the lock, and the returned hold's deleter lowers it.
 */
#include "platform/PeerCredentials.h"

#include <sys/prctl.h>
#include <sys/socket.h>

#include <utility>

namespace platform {

std::optional<PeerCredentials> peerCredentials(int socketFd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A shorter answer would leave zeroed fields, and uid 0 reads as root.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

bool markNotDumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

ConnectionsPerPeer::ConnectionsPerPeer(std::size_t limit) : limit_(limit), counts_(std::make_shared<Counts>()) {}

ConnectionsPerPeer::Hold ConnectionsPerPeer::take(pid_t pid) {
    {
        std::lock_guard guard(counts_->lock);
        auto& open = counts_->open[pid];
        if (open >= limit_) {
            // Reached only with a limit of 0: the lookup above has just inserted this pid, and a
            // refusal leaves no entry behind.
            if (open == 0) counts_->open.erase(pid);
            return nullptr;
        }
        ++open;
    }
    // The counts outlive the listener while a hold is out. The pointer only
    // makes the hold non-empty; nothing is deleted through it.
    return Hold(static_cast<void*>(counts_.get()), [counts = counts_, pid](void*) {
        std::lock_guard guard(counts->lock);
        auto entry = counts->open.find(pid);
        // From 2 open connections, the first drop leaves 1 and the second erases the entry, so the
        // map doesn't grow with pids long gone.
        if (entry != counts->open.end() && --entry->second == 0) counts->open.erase(entry);
    });
}

}  // namespace platform
