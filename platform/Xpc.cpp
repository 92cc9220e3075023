#include "platform/Xpc.h"

#include <asio.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/Random.h"
#include "platform/SystemRoot.h"

namespace platform {
namespace {

constexpr std::size_t maximumBody = 65536;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(XpcFailure failure, const std::string& detail = {}) { throw XpcError(failure, detail); }

bool isBase64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

bool unsignedAtMost(const nlohmann::json& value, std::uint64_t maximum) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= maximum;
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) <= maximum;
    return false;
}

bool conformsOne(const nlohmann::json& value, XpcType type) {
    switch (type) {
        case XpcType::uint8:
            return unsignedAtMost(value, 0xFF);
        case XpcType::uint16:
            return unsignedAtMost(value, 0xFFFF);
        case XpcType::uint32:
            return unsignedAtMost(value, 0xFFFFFFFF);
        case XpcType::data:
            return value.is_string() && isBase64(value.get_ref<const std::string&>());
        case XpcType::uint16Array:
            return value.is_array() &&
                   std::all_of(value.begin(), value.end(), [](const auto& v) { return unsignedAtMost(v, 0xFFFF); });
        case XpcType::uuid:
            return value.is_string() && isUUID(value.get_ref<const std::string&>());
        case XpcType::string:
            return value.is_string();
        case XpcType::optionalString:
            return value.is_null() || value.is_string();
        case XpcType::boolean:
            return value.is_boolean();
    }
    return false;
}

void setTimeouts(int fd, std::chrono::milliseconds timeout) {
    struct timeval value {};
    auto count = std::max<std::int64_t>(timeout.count(), 1);
    value.tv_sec = static_cast<time_t>(count / 1000);
    value.tv_usec = static_cast<suseconds_t>((count % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
        fail(XpcFailure::unavailable, "cannot set socket timeouts");
    }
}

void sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) fail(XpcFailure::unavailable, "send failed");
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

void receiveAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail(XpcFailure::unavailable, "receive failed or the peer closed");
        data += got;
        size -= static_cast<std::size_t>(got);
    }
}

void sendFrame(int fd, const std::string& body) {
    if (body.empty() || body.size() > maximumBody) fail(XpcFailure::tooLarge);
    auto length = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    frame += body;
    sendAll(fd, frame.data(), frame.size());
}

std::string receiveFrame(int fd) {
    unsigned char prefix[4];
    receiveAll(fd, reinterpret_cast<char*>(prefix), 4);
    std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                           (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length == 0 || length > maximumBody) fail(XpcFailure::tooLarge);
    std::string body(length, '\0');
    receiveAll(fd, body.data(), body.size());
    return body;
}

// An object with exactly these keys, or nothing.
std::optional<nlohmann::json> parseObject(const std::string& body, std::initializer_list<std::string_view> keys) {
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object() || document.size() != keys.size()) return std::nullopt;
    for (auto key : keys) {
        if (!document.contains(key)) return std::nullopt;
    }
    return document;
}

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() + 1 > sizeof address.sun_path)
        fail(XpcFailure::invalidMessage, "socket path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

CodeRequirement requirementOf(const std::string& text) {
    auto requirement = CodeRequirement::parse(text);
    if (!requirement) fail(XpcFailure::invalidMessage, "unknown requirement text");
    return *requirement;
}

// The other end's code signature and user, as the rule asks.
bool peerAllowed(int fd, const CodeRequirement& requirement, std::optional<uid_t> uid) {
    PeerProcess peer;
    if (!verifyPeer(fd, requirement, *trustedTeamKeys(), &peer).satisfied()) return false;
    return !uid || peer.uid == *uid;
}

}  // namespace

const XpcMethod* XpcInterface::find(std::string_view selector) const {
    for (const auto& method : methods) {
        if (method.selector == selector) return &method;
    }
    return nullptr;
}

bool conforms(const nlohmann::json& values, const std::vector<XpcType>& types) {
    if (!values.is_array() || values.size() != types.size()) return false;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (!conformsOne(values[i], types[i])) return false;
    }
    return true;
}

XpcError::XpcError(XpcFailure failure, const std::string& detail)
    : std::runtime_error(detail.empty() ? "xpc call failed" : detail), failure_(failure) {}

std::filesystem::path xpcSocketPath(std::string_view service) {
    if (!isSigningIdentifier(service) || service.front() == '.')
        fail(XpcFailure::invalidMessage, "unusable service name");
    return systemPath("/var/run/xpc/" + std::string(service));
}

// ---- client ----

XpcClient::XpcClient(const XpcInterface& interface, std::filesystem::path socketPath, XpcPeerRule service,
                     std::chrono::milliseconds timeout)
    : interface_(interface),
      socketPath_(std::move(socketPath)),
      requirement_(requirementOf(service.requirement)),
      uid_(service.uid),
      timeout_(timeout) {}

nlohmann::json XpcClient::call(std::string_view selector, const nlohmann::json& arguments) const {
    const XpcMethod* method = interface_.find(selector);
    if (method == nullptr) fail(XpcFailure::invalidMessage, "unknown selector");
    if (!conforms(arguments, method->arguments)) fail(XpcFailure::invalidMessage, "arguments outside the interface");
    nlohmann::json request = {{"selector", std::string(selector)}, {"arguments", arguments}};
    std::string body = request.dump();
    if (body.size() > maximumBody) fail(XpcFailure::tooLarge);

    auto address = addressOf(socketPath_);
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) fail(XpcFailure::unavailable, "cannot open a socket");
    setTimeouts(fd.get(), timeout_);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(XpcFailure::unavailable, "service not running");
    }
    if (!peerAllowed(fd.get(), requirement_, uid_)) fail(XpcFailure::untrustedPeer, "service not trusted");
    sendFrame(fd.get(), body);
    auto reply = parseObject(receiveFrame(fd.get()), {"reply"});
    if (!reply || !conforms((*reply)["reply"], method->reply))
        fail(XpcFailure::invalidMessage, "reply outside the interface");
    return (*reply)["reply"];
}

// ---- listener ----

struct XpcListener::State : std::enable_shared_from_this<XpcListener::State> {
    const XpcInterface& interface;
    std::filesystem::path socketPath;
    CodeRequirement requirement;
    std::optional<uid_t> uid;
    Handler handler;
    std::chrono::milliseconds timeout;
    asio::io_context context;
    asio::local::stream_protocol::acceptor acceptor{context};
    asio::thread_pool workers{4};
    std::thread thread;
    bool stopped = false;

    State(const XpcInterface& i, std::filesystem::path path, XpcPeerRule caller, Handler h, std::chrono::milliseconds t)
        : interface(i),
          socketPath(std::move(path)),
          requirement(requirementOf(caller.requirement)),
          uid(caller.uid),
          handler(std::move(h)),
          timeout(t) {}

    void accept() {
        auto self = shared_from_this();
        acceptor.async_accept([self](const asio::error_code& error, asio::local::stream_protocol::socket socket) {
            if (error) {
                if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
                // Out of descriptors or the like: try again shortly rather than spin.
                auto timer = std::make_shared<asio::steady_timer>(self->context, std::chrono::milliseconds(100));
                timer->async_wait([self, timer](const asio::error_code&) {
                    if (self->acceptor.is_open()) self->accept();
                });
                return;
            }
            int fd = socket.release();
            asio::post(self->workers, [self, fd] { self->serve(fd); });
            self->accept();
        });
    }

    void serve(int raw) {
        Descriptor fd(raw);
        try {
            setTimeouts(fd.get(), timeout);
            if (!peerAllowed(fd.get(), requirement, uid)) return;
            auto request = parseObject(receiveFrame(fd.get()), {"selector", "arguments"});
            if (!request || !(*request)["selector"].is_string()) return;
            const XpcMethod* method = interface.find((*request)["selector"].get_ref<const std::string&>());
            if (method == nullptr || !conforms((*request)["arguments"], method->arguments)) return;
            nlohmann::json reply = handler(*method, (*request)["arguments"]);
            if (!conforms(reply, method->reply)) return;
            sendFrame(fd.get(), nlohmann::json{{"reply", reply}}.dump());
        } catch (const std::exception&) {
            // A refused or failed call ends without a reply.
        }
    }
};

XpcListener::XpcListener(const XpcInterface& interface, std::filesystem::path socketPath, XpcPeerRule caller,
                         Handler handler, std::chrono::milliseconds timeout)
    : state_(
          std::make_shared<State>(interface, std::move(socketPath), std::move(caller), std::move(handler), timeout)) {
    auto& path = state_->socketPath;
    createDirectories(path.parent_path(), 0755);
    // Only a stale socket is replaced; any other file at the path is left
    // alone and the listener does not start.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) fail(XpcFailure::invalidMessage, "a file that is not a socket holds the path");
        ::unlink(path.c_str());
    }
    addressOf(path);
    asio::local::stream_protocol::endpoint endpoint(path.string());
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    // Anyone may connect; every caller is then held to the peer rule.
    ::chmod(path.c_str(), 0666);
    state_->acceptor.listen();
    state_->accept();
    // The accept loop holds the state; it ends when stop() closes the acceptor.
    state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

XpcListener::~XpcListener() { stop(); }

void XpcListener::stop() {
    if (!state_ || state_->stopped) return;
    state_->stopped = true;
    auto state = state_;
    asio::post(state->context, [state] {
        asio::error_code ignored;
        state->acceptor.close(ignored);
    });
    if (state->thread.joinable()) state->thread.join();
    state->workers.join();
    ::unlink(state->socketPath.c_str());
}

}  // namespace platform
