// Verified signatures remembered for a while (VerifiedPeers).
#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/PeerChecks.h"
#include "platform/PeerIdentity.h"

namespace platform {

using namespace peerchecks;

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
