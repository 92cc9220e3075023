/*
 * Carries one framed command and its reply over a Unix socket and checks who is at the other end.
 * On the client's side exchange validates, may probe for trace support, and hands over to
 * socketExchange, which takes a place in line, connects, checks the server's user, writes, reads
 * and waits for the close. A listener combines the building blocks itself: signature check,
 * readFromPeer, then authenticateSoleHolder before it answers. Compiled requirements, verified
 * peers and each helper's trace support are remembered process-wide. Transport failures pass
 * through framed and come out as HelperControlException.
 */
#include "Brisko/HelperControlSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "Brisko/DiagnosticRecord.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlError.h"
#include "Brisko/HelperReply.h"
#include "Brisko/SetupIdentity.h"
#include "platform/CodeSignature.h"
#include "platform/FramedSocket.h"
#include "platform/PeerCredentials.h"
#include "platform/PeerIdentity.h"
#include "platform/UniqueFd.h"

namespace Brisko::HelperControlSocket {
namespace {

constexpr auto signatureLifetime = std::chrono::seconds(60);
constexpr std::size_t requirementCacheLimit = 16;
constexpr std::size_t peerSignatureCacheLimit = 64;
constexpr std::size_t traceSupportCacheLimit = 16;
// The helper closes at once after its reply; a peer that keeps the
// connection open costs an exchange no more than this.
constexpr auto closeWait = std::chrono::seconds(1);

[[noreturn]] void raise(HelperControlError error, const std::string& cause = {}) {
    throw HelperControlException(error, cause);
}

struct RequirementCacheKey {
    std::vector<std::string> identifiers;
    std::string team;
    friend bool operator<(const RequirementCacheKey& a, const RequirementCacheKey& b) {
        return std::tie(a.identifiers, a.team) < std::tie(b.identifiers, b.team);
    }
};

// Each cache sits behind its own lock, held only to look up, prune or
// store, never across socket input or output or a signature check.
std::mutex requirementLock;
std::map<RequirementCacheKey, std::shared_ptr<const platform::CodeRequirement>> requirementCache;

// Verified peers: keyed by the peer process, its executable as it is at each
// use, the identifiers and the team.
platform::VerifiedPeers& verifiedPeers() {
    // Built at the first call; the language runs a local static's initialization once even when
    // several threads arrive together.
    static platform::VerifiedPeers peers(signatureLifetime, peerSignatureCacheLimit);
    return peers;
}

// A helper is known by its socket file: a helper that re-creates its socket,
// or a newly installed one, counts as another server.
struct TraceCacheKey {
    std::string path;
    // Part of the key, so the same socket asked about under another expected server user keeps its
    // own entry.
    std::uint32_t uid;
    std::int64_t dev;
    std::uint64_t ino;
    friend bool operator<(const TraceCacheKey& a, const TraceCacheKey& b) {
        return std::tie(a.path, a.uid, a.dev, a.ino) < std::tie(b.path, b.uid, b.dev, b.ino);
    }
};

std::mutex traceSupportLock;
// A stored nullopt means the helper's reply did not say.
std::map<TraceCacheKey, std::optional<bool>> traceSupportCache;

std::optional<TraceCacheKey> traceKey(std::string_view socketPath, std::uint32_t uid) {
    auto identity = platform::socketFileIdentity(socketPath);
    if (!identity) return std::nullopt;
    return TraceCacheKey{std::string(socketPath), uid, static_cast<std::int64_t>(identity->device), identity->inode};
}

// The lock is let go between lookup and store, so two threads may compile the same requirement at
// once; the later store replaces an equal entry and both results stay usable. The key keeps the
// order of the identifiers: {a, b} and {b, a} are compiled and stored separately.
std::shared_ptr<const platform::CodeRequirement> compiledRequirement(const std::vector<std::string>& identifiers,
                                                                     std::string_view team) {
    RequirementCacheKey key{identifiers, std::string(team)};
    {
        std::lock_guard lock(requirementLock);
        auto it = requirementCache.find(key);
        if (it != requirementCache.end()) return it->second;
    }
    auto text = SetupIdentity::combinedRequirement(identifiers, team);
    auto parsed = platform::CodeRequirement::parse(text);
    // Raised before anything is stored, so a requirement that does not parse is tried afresh on
    // the next call.
    if (!parsed) raise(HelperControlError::untrustedPeer);
    auto compiled = std::make_shared<const platform::CodeRequirement>(std::move(*parsed));
    std::lock_guard lock(requirementLock);
    // A full cache is emptied whole rather than losing one entry: with 16 stored, the next one
    // leaves only itself. Requirements still in use live on through their shared pointers.
    if (requirementCache.size() >= requirementCacheLimit) requirementCache.clear();
    requirementCache[std::move(key)] = compiled;
    return compiled;
}

// The switch has no default, so a compiler can warn about a failure kind without a case; the
// return after it serves a value outside the enumerators.
HelperControlError errorOf(platform::FramedSocketFailure failure) {
    switch (failure) {
        case platform::FramedSocketFailure::invalidMessage:
            return HelperControlError::invalidMessage;
        case platform::FramedSocketFailure::unavailable:
            return HelperControlError::unavailable;
        case platform::FramedSocketFailure::untrustedPeer:
            return HelperControlError::untrustedPeer;
        case platform::FramedSocketFailure::tooLarge:
            return HelperControlError::tooLarge;
    }
    return HelperControlError::unavailable;
}

// Runs a transport step, raising its failure as the protocol's error with
// the cause kept for the log.
template <class Step>
auto framed(Step&& step) {
    // Only FramedSocketError is translated; any other exception passes through unchanged.
    try {
        return step();
    } catch (const platform::FramedSocketError& error) {
        throw HelperControlException(errorOf(error.failure()), error.cause());
    }
}

HelperReply socketExchange(const HelperCommand& command, std::string_view socketPath, std::uint32_t expectedServerUID) {
    // Taken before connecting: if the helper replaces its socket meanwhile, the answer is filed
    // under the old file's identity and not credited to the new one. Without an identity the
    // exchange still runs, and only the caching is skipped.
    auto key = traceKey(socketPath, expectedServerUID);
    checkSocketPath(socketPath);
    std::int64_t seconds = command.operation == HelperCommand::Operation::siteCheck ? 15 : 6;
    // Past its share the helper would close this connection unanswered; the
    // exchange waits its turn instead, and holds its place until it closes.
    auto place = connectionQueue().wait(platform::Deadline::after(placeWait));
    // The wait in line has its own limit, and the exchange's deadline starts only afterwards: a
    // status command may spend up to 60 s here and then 6 s on the socket.
    if (!place) raise(HelperControlError::unavailable, "every connection of this process to the helper stayed busy");
    // One deadline for the whole exchange: connect, command and reply.
    auto deadline = platform::Deadline::after(std::chrono::seconds(seconds));
    // Declared after place and so destroyed before it: on a return or a throw alike, the socket
    // closes first and the place goes back to the line second. Swapping the two would let the next
    // exchange connect while this one still counts at the helper.
    platform::UniqueFd connection = framed([&] { return platform::connectUnixSocket(socketPath, deadline); });
    configure(connection.get(), seconds);
    // Comes before the write, so a server running as another user receives nothing of the command.
    authenticate(connection.get(), expectedServerUID);
    framed([&] { platform::writeFrame(connection.get(), command.encode(), deadline, maximumMessage); });
    std::string body = framed([&] { return platform::readFrame(connection.get(), deadline, maximumMessage); });
    // The helper counts this connection until it has closed it, right after
    // the reply: the next in line for this place must not find it open.
    const auto closing = std::min(deadline.point(), platform::Deadline::after(closeWait).point());
    // The earlier limit wins: when the reply to a 6 s command arrives after 5.4 s, 0.6 s are left
    // for this wait, not the full second.
    platform::awaitPeerClose(connection.get(), platform::Deadline::at(closing));
    // Decoded only after the wait, so a malformed reply gives the helper the same time to close. A
    // reply that fails here or on its version leaves the trace cache untouched.
    HelperReply reply = HelperReply::decode(body);
    if (reply.version != 1) raise(HelperControlError::invalidMessage);
    if (key) {
        std::lock_guard lock(traceSupportLock);
        // Whether the key is already stored is not looked at, so at 16 entries even a known
        // helper's new answer empties the map first. The price is a new status probe before a
        // helper's next traced command.
        if (traceSupportCache.size() >= traceSupportCacheLimit) traceSupportCache.clear();
        traceSupportCache[std::move(*key)] = reply.supportsDiagnosticTrace;
    }
    return reply;
}

// Only a definite cached answer is used; a stored nullopt leads to another status exchange each
// time. socketExchange files that reply's answer itself, so nothing is stored here. The probe
// gives its place back before the caller waits for one for the real command, so one call never
// needs two places at once.
bool supportsDiagnosticTrace(std::string_view socketPath, std::uint32_t expectedServerUID) {
    if (auto key = traceKey(socketPath, expectedServerUID)) {
        std::lock_guard lock(traceSupportLock);
        auto it = traceSupportCache.find(*key);
        if (it != traceSupportCache.end() && it->second.has_value()) return *it->second;
    }
    try {
        auto reply = socketExchange(HelperCommand(HelperCommand::Operation::status), socketPath, expectedServerUID);
        return reply.supportsDiagnosticTrace.value_or(false);
    } catch (const std::exception&) {
        // A probe that fails in any way means traces count as unsupported.
        return false;
    }
}

}  // namespace

HelperReply exchange(const HelperCommand& command, std::string_view socketPath, std::uint32_t expectedServerUID) {
    // Comes before any socket work, so an invalid command neither probes the helper nor takes a
    // place.
    command.validate();
    using Operation = HelperCommand::Operation;
    bool traced = command.operation == Operation::connect || command.operation == Operation::disconnect ||
                  command.operation == Operation::policy;
    // A trace id is an extra: with no operation id, one that is not a UUID, or a helper without
    // trace support, the command goes out as the caller gave it. A traced command may thus cost
    // two exchanges, each with its own wait and deadline.
    if (traced) {
        auto operationID = DiagnosticContext::operationID();
        auto traceID = operationID ? platform::UUID::fromString(*operationID) : std::nullopt;
        if (traceID && supportsDiagnosticTrace(socketPath, expectedServerUID)) {
            // The caller's command is const, so the trace id goes into a copy.
            HelperCommand rebuilt(command.operation, command.request, command.deviceID, command.policy, command.update,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, traceID);
            return socketExchange(rebuilt, socketPath, expectedServerUID);
        }
    }
    return socketExchange(command, socketPath, expectedServerUID);
}

void checkSocketPath(std::string_view socketPath) {
    if (socketPath.empty() || socketPath.front() != '/' || socketPath.find('\0') != std::string_view::npos)
        raise(HelperControlError::invalidMessage);
}

// The size test counts the terminating zero: a 103-byte path needs 104 bytes and fits, a 104-byte
// path needs 105 and is refused. It has to precede the copy, which relies on it for its bounds.
sockaddr_un socketAddress(std::string_view socketPath) {
    if (socketPath.empty() || socketPath.front() != '/' || socketPath.find('\0') != std::string_view::npos ||
        socketPath.size() + 1 > pathField) {
        raise(HelperControlError::invalidMessage);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    address.sun_path[socketPath.size()] = '\0';
    return address;
}

// socketExchange bounds its steps by its own deadline as well; read, readFromPeer and write take
// theirs from the descriptor.
void configure(int fd, std::int64_t seconds) {
    framed([&] { platform::setSocketTimeouts(fd, std::chrono::seconds(seconds)); });
}

// Serves either end of a connection. It compares the user alone; which program the peer runs is
// left to the signature checks.
void authenticate(int fd, std::uint32_t expectedUID) {
    auto peer = platform::peerCredentials(fd);
    if (!peer) raise(HelperControlError::untrustedPeer, "the kernel reports no peer");
    if (peer->uid != expectedUID) {
        raise(HelperControlError::untrustedPeer,
              "the peer runs as uid " + std::to_string(peer->uid) + ", not " + std::to_string(expectedUID));
    }
}

std::array<std::uint8_t, 32> peerAuditToken(int fd) {
    auto peer = platform::identifyPeer(fd);
    if (!peer) raise(HelperControlError::untrustedPeer);
    return peer->token();
}

std::int32_t peerPID(int fd) {
    auto peer = platform::peerCredentials(fd);
    if (!peer || peer->pid <= 1) raise(HelperControlError::untrustedPeer, "the kernel reports no peer process");
    return peer->pid;
}

namespace {

// Shared by the public signature checks. A null peer means the caller has not looked at the
// connection's peer yet, and the verification then starts from the descriptor alone.
void checkPeerSignature(int fd, const platform::ConnectedPeer* peer, const std::vector<std::string>& allowedIdentifiers,
                        std::string_view team, platform::SoleHolderCheck holders) {
    // Refused before compiledRequirement, so an empty list never becomes a requirement or a cache
    // entry.
    if (allowedIdentifiers.empty()) raise(HelperControlError::untrustedPeer, "no identifiers are allowed");
    // This shared pointer keeps the requirement alive during the verification, which runs without
    // the lock, even if another thread empties the cache meanwhile.
    auto requirement = compiledRequirement(allowedIdentifiers, team);
    auto keys = platform::trustedTeamKeys();
    // The verification names the peer itself, from the socket's own
    // credentials, and refuses one that changed while it was checked.
    auto verdict = peer != nullptr ? verifiedPeers().verify(*peer, fd, *requirement, *keys, nullptr, holders)
                                   : verifiedPeers().verify(fd, *requirement, *keys, nullptr, holders);
    if (!verdict.satisfied()) {
        raise(HelperControlError::untrustedPeer,
              "peer signature refused: " + std::string(platform::toString(verdict.failure())));
    }
}

}  // namespace

void authenticatePeerSignature(int fd, const std::vector<std::string>& allowedIdentifiers, std::string_view team) {
    checkPeerSignature(fd, nullptr, allowedIdentifiers, team, platform::SoleHolderCheck::always);
}

void authenticatePeerSignatureBeforeRead(int fd, const std::vector<std::string>& allowedIdentifiers,
                                         std::string_view team) {
    // byCallerAfterRead hands the holder check to the caller: without a later
    // authenticateSoleHolder it does not happen at all.
    checkPeerSignature(fd, nullptr, allowedIdentifiers, team, platform::SoleHolderCheck::byCallerAfterRead);
}

void authenticatePeerSignatureBeforeRead(int fd, const platform::ConnectedPeer& peer,
                                         const std::vector<std::string>& allowedIdentifiers, std::string_view team) {
    checkPeerSignature(fd, &peer, allowedIdentifiers, team, platform::SoleHolderCheck::byCallerAfterRead);
}

// Works by filling the caches early: a requirement compiled here is found again by
// checkPeerSignature. An empty list is skipped, since that check refuses it without needing a
// requirement.
void prepareSignatureChecks(const std::vector<std::string>& allowedIdentifiers, std::string_view team) {
    platform::trustedTeamKeys();
    try {
        if (!allowedIdentifiers.empty()) compiledRequirement(allowedIdentifiers, team);
    } catch (const HelperControlException&) {
        // The first check refuses its peer for it.
    }
    platform::preparePeerChecks();
}

// Takes the pid from the descriptor again, so it needs nothing kept from the earlier checks.
void authenticateSoleHolder(int fd) {
    auto pid = peerPID(fd);
    if (!platform::peerEndHeldOnlyBy(fd, pid)) {
        raise(HelperControlError::untrustedPeer, "another process holds the peer's end of the connection");
    }
}

void write(int fd, std::string_view body) {
    framed([&] { platform::writeFrame(fd, body, platform::sendDeadlineOf(fd), maximumMessage); });
}

std::string read(int fd) {
    return framed([&] { return platform::readFrame(fd, platform::receiveDeadlineOf(fd), maximumMessage); });
}

std::string readFromPeer(int fd) {
    // Fetched before the read, so a connection without a usable peer pid fails before any of its
    // bytes are taken in.
    const std::int32_t peer = peerPID(fd);
    // Zero can never equal the peer, because peerPID refuses 1 and below; a frame with no writer
    // reported therefore fails the comparison.
    pid_t writer = 0;
    std::string body =
        framed([&] { return platform::readFrame(fd, platform::receiveDeadlineOf(fd), maximumMessage, &writer); });
    if (writer != peer) raise(HelperControlError::untrustedPeer, "another process wrote the command");
    return body;
}

}  // namespace Brisko::HelperControlSocket
