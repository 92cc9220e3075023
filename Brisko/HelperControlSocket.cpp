#include "Brisko/HelperControlSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/time.h>
#include <tuple>
#include <unistd.h>

#include "Brisko/HelperControlError.h"
#include "Brisko/SetupIdentity.h"
#include "platform/CodeSignature.h"

namespace Brisko::HelperControlSocket {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto signatureLifetime = std::chrono::seconds(60);
constexpr std::size_t requirementCacheLimit = 16;
constexpr std::size_t peerSignatureCacheLimit = 64;

[[noreturn]] void raise(HelperControlError error) { throw HelperControlException(error); }

struct RequirementCacheKey {
    std::vector<std::string> identifiers;
    std::string team;
    friend bool operator<(const RequirementCacheKey& a, const RequirementCacheKey& b) {
        return std::tie(a.identifiers, a.team) < std::tie(b.identifiers, b.team);
    }
};

struct PeerSignatureCacheKey {
    std::array<std::uint8_t, 32> token;
    std::vector<std::string> identifiers;
    std::string team;
    friend bool operator<(const PeerSignatureCacheKey& a, const PeerSignatureCacheKey& b) {
        return std::tie(a.token, a.identifiers, a.team) < std::tie(b.token, b.identifiers, b.team);
    }
};

// Each cache sits behind its own lock, held only to look up, prune or
// store, never across socket input or output or a signature check.
std::mutex requirementLock;
std::map<RequirementCacheKey, std::shared_ptr<const platform::CodeRequirement>> requirementCache;

std::mutex peerSignatureLock;
std::map<PeerSignatureCacheKey, Clock::time_point> peerSignatureCache;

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
    if (!parsed) raise(HelperControlError::untrustedPeer);
    auto compiled = std::make_shared<const platform::CodeRequirement>(std::move(*parsed));
    std::lock_guard lock(requirementLock);
    if (requirementCache.size() >= requirementCacheLimit) requirementCache.clear();
    requirementCache[std::move(key)] = compiled;
    return compiled;
}

// Reads exactly `count` bytes.
void receive(int fd, char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::recv(fd, out + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise(HelperControlError::unavailable);
        }
        // The peer closed before the count was complete.
        if (got == 0) raise(HelperControlError::unavailable);
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace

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

void configure(int fd, std::int64_t seconds) {
    struct timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_usec = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) raise(HelperControlError::unavailable);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) raise(HelperControlError::unavailable);
}

void authenticate(int fd, std::uint32_t expectedUID) {
    struct ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        raise(HelperControlError::untrustedPeer);
    }
    if (credentials.uid != expectedUID) raise(HelperControlError::untrustedPeer);
}

std::array<std::uint8_t, 32> peerAuditToken(int fd) {
    auto peer = platform::identifyPeer(fd);
    if (!peer) raise(HelperControlError::untrustedPeer);
    return peer->token();
}

std::int32_t peerPID(int fd) {
    struct ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        raise(HelperControlError::untrustedPeer);
    }
    if (credentials.pid <= 1) raise(HelperControlError::untrustedPeer);
    return credentials.pid;
}

void authenticatePeerSignature(int fd, const std::vector<std::string>& allowedIdentifiers, std::string_view team) {
    if (allowedIdentifiers.empty()) raise(HelperControlError::untrustedPeer);
    auto token = peerAuditToken(fd);
    auto now = Clock::now();
    PeerSignatureCacheKey key{token, allowedIdentifiers, std::string(team)};
    {
        std::lock_guard lock(peerSignatureLock);
        auto it = peerSignatureCache.find(key);
        if (it != peerSignatureCache.end() && now - it->second < signatureLifetime) return;
    }

    auto requirement = compiledRequirement(allowedIdentifiers, team);
    auto keys = platform::trustedTeamKeys();
    platform::PeerProcess checked;
    auto verdict = platform::verifyPeer(fd, *requirement, *keys, &checked);
    if (!verdict.satisfied()) raise(HelperControlError::untrustedPeer);
    // The process whose executable was checked must be the one the token names.
    if (checked.token() != token) raise(HelperControlError::untrustedPeer);

    std::lock_guard lock(peerSignatureLock);
    if (peerSignatureCache.size() >= peerSignatureCacheLimit) {
        std::erase_if(peerSignatureCache, [&](const auto& entry) { return now - entry.second >= signatureLifetime; });
        if (peerSignatureCache.size() >= peerSignatureCacheLimit) peerSignatureCache.clear();
    }
    peerSignatureCache[std::move(key)] = now;
}

void write(int fd, std::string_view body) {
    if (body.empty() || body.size() > maximumMessage) raise(HelperControlError::tooLarge);
    std::string frame(4, '\0');
    auto length = static_cast<std::uint32_t>(body.size());
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
    frame.append(body);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t count = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) continue;
            raise(HelperControlError::unavailable);
        }
        if (count == 0) raise(HelperControlError::unavailable);
        sent += static_cast<std::size_t>(count);
    }
}

std::string read(int fd) {
    unsigned char prefix[4];
    receive(fd, reinterpret_cast<char*>(prefix), sizeof prefix);
    std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                           (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length == 0 || length > maximumMessage) raise(HelperControlError::tooLarge);
    std::string body(length, '\0');
    receive(fd, body.data(), body.size());
    return body;
}

}  // namespace Brisko::HelperControlSocket
