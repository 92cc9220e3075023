/*
 * Talks to a local store over a Unix stream socket, in JSON bodies that each follow a 4-byte
 * length in network byte order. The operations take mutex_, check their arguments and go through
 * request, which sends one frame and reads until a reply comes; change notices met on the way wait
 * in notified_ for copyNotifiedKeys. When the stream breaks or a reply is late, lose closes the
 * socket for good: nothing here reconnects, so the caller must open a new store.
 */
#include "platform/DynamicStore.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/Deadline.h"
#include "platform/SocketAddress.h"
#include "platform/SystemRoot.h"

namespace platform {
namespace {

// The timeout is worked out afresh on each turn, so a signal does not start the wait over. POLLHUP
// and POLLERR count as ready: the send or recv that follows then meets the failure itself.
bool waitFor(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, deadline.remainingMilliseconds());
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// One deadline covers the whole buffer. If 60 of 100 bytes go out at first, the next turn sends
// the other 40 from offset 60.
bool sendAll(int fd, const std::string& bytes, const Deadline& deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE; MSG_DONTWAIT leaves the
        // waiting to poll, which knows the deadline.
        ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (wrote <= 0) return false;
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool receiveAll(int fd, char* out, std::size_t count, const Deadline& deadline) {
    std::size_t got = 0;
    while (got < count) {
        if (!waitFor(fd, POLLIN, deadline)) return false;
        ssize_t read = ::recv(fd, out + got, count - got, MSG_DONTWAIT);
        if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 means that the peer closed the stream before count bytes came.
        if (read <= 0) return false;
        got += static_cast<std::size_t>(read);
    }
    return true;
}

bool validKey(std::string_view key) {
    return !key.empty() && key.size() <= DynamicStore::maximumKey && key.find('\0') == std::string_view::npos;
}

}  // namespace

std::filesystem::path dynamicStoreSocketPath() { return systemPath("/var/run/dynamic-store.sock"); }

std::unique_ptr<DynamicStore> DynamicStore::open(std::string_view name, std::filesystem::path socketPath,
                                                 std::chrono::milliseconds timeout) {
    if (name.empty() || name.size() > maximumName) return nullptr;
    if (socketPath.empty()) socketPath = dynamicStoreSocketPath();
    std::error_code unaddressable;
    const auto address = SocketAddress::of(socketPath, unaddressable);
    if (!address) return nullptr;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::connect(fd, address->address(), address->length()) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Whoever can bind the path could otherwise play the store and hand out
    // network facts; only root's store or one of our own user is believed.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
        ::close(fd);
        return nullptr;
    }
    // The store owns fd from here on, so a null return below closes it through the destructor.
    std::unique_ptr<DynamicStore> store(new DynamicStore(fd, timeout));
    auto reply = store->request({{"op", "open"}, {"name", std::string(name)}});
    if (!reply || store->lastError_ != DynamicStoreStatus::ok) return nullptr;
    return store;
}

DynamicStore::~DynamicStore() {
    if (fd_ >= 0) ::close(fd_);
}

int DynamicStore::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

// Callers hold mutex_. Later requests find fd_ at -1 and report noStoreSession, while this first
// loss reports noStoreServer.
void DynamicStore::lose() {
    // A session whose stream lost its place cannot be trusted again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    notified_.clear();
    lastError_ = DynamicStoreStatus::noStoreServer;
}

// Header bytes 00 00 01 00 announce a body of 256 bytes. The size is checked before memory is set
// aside for it. After false the place in the stream is unknown, so both callers give up the
// session.
bool DynamicStore::receiveFrame(std::string& body, const Deadline& deadline) {
    char header[4];
    if (!receiveAll(fd_, header, 4, deadline)) return false;
    std::uint32_t size;
    std::memcpy(&size, header, 4);
    size = ntohl(size);
    if (size == 0 || size > maximumBody) return false;
    body.assign(size, '\0');
    return receiveAll(fd_, body.data(), size, deadline);
}

// Tells a change notice from a reply: a frame with a status is never a notice, and a body that
// failed to parse is no object. The answer is true even when notified_ is full and the key is
// dropped, since the frame itself was in order.
bool DynamicStore::noted(const nlohmann::json& frame) {
    if (!frame.is_object() || frame.contains("status")) return false;
    auto changed = frame.find("changed");
    if (changed == frame.end() || !changed->is_string()) return false;
    // The store names only watched keys, and those are few.
    if (notified_.size() < maximumWatchedKeys) notified_.insert(changed->get<std::string>());
    return true;
}

std::optional<nlohmann::json> DynamicStore::request(const nlohmann::json& message) {
    // Callers hold mutex_ (or own the object alone, in open()).
    if (fd_ < 0) {
        lastError_ = DynamicStoreStatus::noStoreSession;
        return std::nullopt;
    }
    // dump would throw on text that is not UTF-8; the replace handler substitutes the bad bytes.
    std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Checked before a byte is sent, so an oversized message costs an error but not the session.
    if (body.size() > maximumBody) {
        lastError_ = DynamicStoreStatus::invalidArgument;
        return std::nullopt;
    }
    // Spans the send and the reply together and is not renewed when a notice comes in between.
    Deadline deadline = Deadline::after(timeout_);
    std::uint32_t size = htonl(static_cast<std::uint32_t>(body.size()));
    std::string frame(reinterpret_cast<const char*>(&size), 4);
    frame += body;
    // Part of the frame may be out already, and the store would read the next request as its
    // remainder.
    if (!sendAll(fd_, frame, deadline)) {
        lose();
        return std::nullopt;
    }
    // Notifications that arrive first are kept for copyNotifiedKeys.
    for (;;) {
        std::string replyBody;
        // The session cannot go on after a timeout: the late reply would be taken for the answer
        // to the next request.
        if (!receiveFrame(replyBody, deadline)) {
            lose();
            return std::nullopt;
        }
        // With false, bad JSON gives a discarded value instead of an exception, and the object
        // test below refuses it.
        auto reply = nlohmann::json::parse(replyBody, nullptr, false);
        if (noted(reply)) continue;
        if (!reply.is_object() || !reply.contains("status") || !reply["status"].is_number_integer()) {
            lose();
            return std::nullopt;
        }
        // A status other than ok is still a proper reply and keeps the session; callers compare
        // lastError_ themselves.
        lastError_ = reply["status"].get<int>();
        return reply;
    }
}

bool DynamicStore::setNotificationKeys(const std::vector<std::string>& keys) {
    std::lock_guard lock(mutex_);
    if (keys.size() > maximumWatchedKeys) {
        lastError_ = DynamicStoreStatus::invalidArgument;
        return false;
    }
    // One bad key refuses the whole list before anything is sent.
    for (const auto& key : keys) {
        if (!validKey(key)) {
            lastError_ = DynamicStoreStatus::invalidArgument;
            return false;
        }
    }
    auto reply = request({{"op", "notify"}, {"keys", keys}});
    return reply && lastError_ == DynamicStoreStatus::ok;
}

std::vector<std::string> DynamicStore::copyNotifiedKeys() {
    std::lock_guard lock(mutex_);
    while (fd_ >= 0) {
        char peek[4];
        // Takes only what has already arrived. MSG_PEEK leaves the bytes in the socket, so
        // receiveFrame still finds the header whole.
        const ssize_t ready = ::recv(fd_, peek, sizeof peek, MSG_DONTWAIT | MSG_PEEK);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (ready <= 0) {
            lose();
            break;
        }
        // A frame the store has begun to send it sends whole at once.
        std::string body;
        // request reads its reply before it lets mutex_ go, so no reply is due here and a frame
        // other than a notice means the stream is out of step.
        if (!receiveFrame(body, Deadline::after(timeout_)) || !noted(nlohmann::json::parse(body, nullptr, false))) {
            lose();
            break;
        }
    }
    // lose empties notified_, so an empty result can mean a lost session as well as no change;
    // connected tells the two apart.
    std::vector<std::string> keys(notified_.begin(), notified_.end());
    notified_.clear();
    return keys;
}

bool DynamicStore::connected() const {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

std::optional<nlohmann::json> DynamicStore::copyValue(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (!validKey(key)) {
        lastError_ = DynamicStoreStatus::invalidArgument;
        return std::nullopt;
    }
    auto reply = request({{"op", "copy"}, {"key", std::string(key)}});
    // An ok reply without a value also gives nothing, and lastError_ then stays ok.
    if (!reply || lastError_ != DynamicStoreStatus::ok || !reply->contains("value")) return std::nullopt;
    return (*reply)["value"];
}

bool DynamicStore::addTemporaryValue(std::string_view key, const nlohmann::json& value) {
    std::lock_guard lock(mutex_);
    if (!validKey(key)) {
        lastError_ = DynamicStoreStatus::invalidArgument;
        return false;
    }
    auto reply = request({{"op", "addTemporary"}, {"key", std::string(key)}, {"value", value}});
    return reply && lastError_ == DynamicStoreStatus::ok;
}

bool DynamicStore::setValue(std::string_view key, const nlohmann::json& value) {
    std::lock_guard lock(mutex_);
    if (!validKey(key)) {
        lastError_ = DynamicStoreStatus::invalidArgument;
        return false;
    }
    auto reply = request({{"op", "set"}, {"key", std::string(key)}, {"value", value}});
    return reply && lastError_ == DynamicStoreStatus::ok;
}

bool DynamicStore::removeValue(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (!validKey(key)) {
        lastError_ = DynamicStoreStatus::invalidArgument;
        return false;
    }
    auto reply = request({{"op", "remove"}, {"key", std::string(key)}});
    return reply && lastError_ == DynamicStoreStatus::ok;
}

std::optional<ConsoleUser> DynamicStore::consoleUser() { return consoleUserFrom(copyValue(consoleUserKey)); }

std::optional<ConsoleUser> DynamicStore::consoleUserFrom(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_object()) return std::nullopt;
    auto name = value->find("Name");
    auto uid = value->find("UID");
    // A parsed UID of -1 or 501.0 is not an unsigned number and is refused.
    if (name == value->end() || !name->is_string() || uid == value->end() || !uid->is_number_unsigned()) {
        return std::nullopt;
    }
    auto number = uid->get<std::uint64_t>();
    // Without this, 4294967296 would wrap to 0 in the cast below and name root.
    if (number > 0xFFFFFFFFu) return std::nullopt;
    ConsoleUser user;
    user.name = name->get<std::string>();
    user.uid = static_cast<uid_t>(number);
    auto gid = value->find("GID");
    // The GID is optional: a missing or unfit one leaves user.gid as it was, and the user still
    // counts.
    if (gid != value->end() && gid->is_number_unsigned() && gid->get<std::uint64_t>() <= 0xFFFFFFFFu) {
        user.gid = static_cast<gid_t>(gid->get<std::uint64_t>());
    }
    return user;
}

}  // namespace platform
