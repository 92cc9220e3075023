#include "Brisko/HelperControlSocket.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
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

namespace Brisko::HelperControlSocket {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto signatureLifetime = std::chrono::seconds(60);
constexpr std::size_t requirementCacheLimit = 16;
constexpr std::size_t peerSignatureCacheLimit = 64;
constexpr std::size_t traceSupportCacheLimit = 16;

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

// A helper is known by its socket file: a helper that re-creates its socket,
// or a newly installed one, counts as another server.
struct TraceCacheKey {
    std::string path;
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
    struct stat info {};
    std::string text(socketPath);
    if (text.find('\0') != std::string::npos || ::lstat(text.c_str(), &info) != 0) return std::nullopt;
    return TraceCacheKey{text, uid, static_cast<std::int64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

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

class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

HelperReply socketExchange(const HelperCommand& command, std::string_view socketPath, std::uint32_t expectedServerUID) {
    auto key = traceKey(socketPath, expectedServerUID);
    auto address = socketAddress(socketPath);
    int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw < 0) raise(HelperControlError::unavailable);
    Connection connection(raw);
    configure(connection.fd(), command.operation == HelperCommand::Operation::siteCheck ? 15 : 6);
    if (::connect(connection.fd(), reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
        raise(HelperControlError::unavailable);
    }
    authenticate(connection.fd(), expectedServerUID);
    write(connection.fd(), command.encode());
    HelperReply reply = HelperReply::decode(read(connection.fd()));
    if (reply.version != 1) raise(HelperControlError::invalidMessage);
    if (key) {
        std::lock_guard lock(traceSupportLock);
        if (traceSupportCache.size() >= traceSupportCacheLimit) traceSupportCache.clear();
        traceSupportCache[std::move(*key)] = reply.supportsDiagnosticTrace;
    }
    return reply;
}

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
    command.validate();
    using Operation = HelperCommand::Operation;
    bool traced = command.operation == Operation::connect || command.operation == Operation::disconnect ||
                  command.operation == Operation::policy;
    if (traced) {
        auto operationID = DiagnosticContext::operationID();
        auto traceID = operationID ? UUID::fromString(*operationID) : std::nullopt;
        if (traceID && supportsDiagnosticTrace(socketPath, expectedServerUID)) {
            HelperCommand rebuilt(command.operation, command.request, command.deviceID, command.policy, command.update,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt, traceID);
            return socketExchange(rebuilt, socketPath, expectedServerUID);
        }
    }
    return socketExchange(command, socketPath, expectedServerUID);
}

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
    struct timeval timeout {};
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_usec = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        raise(HelperControlError::unavailable);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        raise(HelperControlError::unavailable);
}

void authenticate(int fd, std::uint32_t expectedUID) {
    struct ucred credentials {};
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
    struct ucred credentials {};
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
