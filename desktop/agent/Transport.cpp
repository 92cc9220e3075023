#include "desktop/agent/Transport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "Brisko/Brand.h"
#include "desktop/agent/Frame.h"
#include "platform/DevelopmentSettings.h"
#include "platform/FramedSocket.h"
#include "platform/LocalEndpoint.h"
#include "platform/PeerCredentials.h"
#include "platform/SecurePath.h"
#include "platform/SocketAddress.h"
#include "platform/UserRuntimeFolder.h"

namespace kestrow_agent::transport {

namespace {

using asio::local::stream_protocol;
using protocol::Reply;

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

class EndpointCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "kestrow_agent.endpoint"; }
    std::string message(int value) const override {
        switch (static_cast<EndpointError>(value)) {
            case EndpointError::untrusted_local_endpoint:
                return "untrusted_local_endpoint";
            case EndpointError::agent_already_running:
                return "agent_already_running";
        }
        return "unknown";
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<EndpointError>(value)) {
            case EndpointError::untrusted_local_endpoint:
                return std::errc::permission_denied;
            case EndpointError::agent_already_running:
                return std::errc::address_in_use;
        }
        return {value, *this};
    }
};

// A connection slot, given back when the connection's task ends.
using Slots = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
class Slot {
public:
    Slot(std::shared_ptr<Slots> slots, ::platform::ConnectionsPerPeer::Hold hold)
        : slots_(std::move(slots)), hold_(std::move(hold)) {}
    ~Slot() {
        slots_->try_receive([](std::error_code, bool) {});
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<Slots> slots_;
    // The peer process's share, given back with the slot.
    ::platform::ConnectionsPerPeer::Hold hold_;
};

void writeLine(const ServeOptions& options, std::string_view line) {
    if (options.log) {
        options.log(line);
        return;
    }
    std::cerr << line << '\n' << std::flush;
}

bool wouldBlock(const std::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

// The time limit of one step of a connection (reading the request, writing
// the reply): when it passes first, the socket's pending wait is cancelled.
// The timer is armed only before the step's first wait, for the step's own
// expiry: a step that the kernel's buffers complete at once (the usual
// request and reply) schedules and cancels no timer, which would each wake
// another thread of the context for nothing.
// Lives on the connection's strand, as the connection does, so the flag
// needs no lock; the socket outlives every deadline made on it.
class StepDeadline {
public:
    StepDeadline(stream_protocol::socket& socket, std::chrono::milliseconds limit)
        : socket_(socket), expiry_(std::chrono::steady_clock::now() + limit) {}
    ~StepDeadline() {
        if (!timer_) return;
        *finished_ = true;
        timer_->cancel();
    }
    StepDeadline(const StepDeadline&) = delete;
    StepDeadline& operator=(const StepDeadline&) = delete;

    // Before each wait: a readiness that arrived together with the deadline
    // must not start a wait that nothing would end.
    bool passed() const { return std::chrono::steady_clock::now() >= expiry_; }

    // Before each wait, so the wait ends by the step's expiry.
    void arm() {
        if (timer_) return;
        timer_.emplace(socket_.get_executor(), expiry_);
        finished_ = std::make_shared<bool>(false);
        timer_->async_wait([&socket = socket_, finished = finished_](std::error_code error) {
            if (error || *finished) return;
            std::error_code ignored;
            socket.cancel(ignored);
        });
    }

private:
    stream_protocol::socket& socket_;
    std::chrono::steady_clock::time_point expiry_;
    std::optional<asio::steady_timer> timer_;
    std::shared_ptr<bool> finished_;
};

// The socket is non-blocking: each step first takes what the kernel already
// holds (a client writes its request right after connecting, and a reply
// fits the socket's buffer) and waits for readiness only when it must, so a
// request costs no hand-over between threads beyond its own task.
asio::awaitable<bool> fill(stream_protocol::socket& socket, asio::mutable_buffer buffer, StepDeadline& deadline) {
    while (buffer.size() > 0) {
        std::error_code error;
        const std::size_t n = socket.read_some(buffer, error);
        if (!error) {
            buffer += n;
            continue;
        }
        if (!wouldBlock(error) || deadline.passed()) co_return false;
        deadline.arm();
        auto waited = co_await socket.async_wait(stream_protocol::socket::wait_read, tuple);
        if (std::get<0>(waited)) co_return false;
    }
    co_return true;
}

// One request frame's body within one deadline, however it trickles in;
// empty on any failure (a short frame, a length refused before the body,
// the deadline).
asio::awaitable<std::optional<std::string>> readRequest(stream_protocol::socket& socket,
                                                        std::chrono::milliseconds limit) {
    StepDeadline deadline(socket, limit);
    std::array<std::uint8_t, 4> header{};
    const bool headed = co_await fill(socket, asio::buffer(header), deadline);
    if (!headed) co_return std::nullopt;
    std::size_t length = 0;
    try {
        length = frame_length(header);
    } catch (const FrameError&) {
        co_return std::nullopt;
    }
    std::string body(length, '\0');
    const bool read = co_await fill(socket, asio::buffer(body), deadline);
    if (!read) co_return std::nullopt;
    co_return body;
}

// The reply's frame within its deadline; writes never raise SIGPIPE
// (MSG_NOSIGNAL).
asio::awaitable<void> writeReply(stream_protocol::socket& socket, const std::string& frame,
                                 std::chrono::milliseconds limit) {
    StepDeadline deadline(socket, limit);
    asio::const_buffer rest = asio::buffer(frame);
    while (rest.size() > 0) {
        std::error_code error;
        const std::size_t n = socket.write_some(rest, error);
        if (!error) {
            rest += n;
            continue;
        }
        if (!wouldBlock(error) || deadline.passed()) co_return;
        deadline.arm();
        auto waited = co_await socket.async_wait(stream_protocol::socket::wait_write, tuple);
        if (std::get<0>(waited)) co_return;
    }
}

// The slot is held until the connection ends.
asio::awaitable<void> connection(stream_protocol::socket socket, [[maybe_unused]] std::shared_ptr<Slot> slot,
                                 std::shared_ptr<controller::Controller> controller, ServeOptions options) {
    std::error_code ignored;
    socket.non_blocking(true, ignored);
    std::optional<std::string> body = co_await readRequest(socket, options.read_limit);
    Reply reply = Reply::failure("invalid_request", nullptr);
    if (body) {
        if (auto request = protocol::decode_request(*body)) reply = co_await controller->handle(std::move(*request));
    }
    std::string text = reply.toText();
    if (!text.empty() && text.size() <= maximum_frame) {
        const std::string frame = encode_frame(text);
        co_await writeReply(socket, frame, options.write_limit);
    }
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// One accepted connection, or the accept's error: what is already in the
// backlog is taken at once, otherwise the loop waits for the next client.
asio::awaitable<std::error_code> acceptOne(asio::local::stream_protocol::acceptor& acceptor,
                                           stream_protocol::socket& socket) {
    for (;;) {
        std::error_code error;
        acceptor.accept(socket, error);
        if (!wouldBlock(error)) co_return error;
        auto waited = co_await acceptor.async_wait(asio::socket_base::wait_read, tuple);
        if (std::get<0>(waited)) co_return std::get<0>(waited);
    }
}

}  // namespace

const std::error_category& endpoint_category() {
    static const EndpointCategory category;
    return category;
}

std::error_code make_error_code(EndpointError error) { return {static_cast<int>(error), endpoint_category()}; }

bool is_transient(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
           error == std::errc::connection_reset || error == std::errc::connection_aborted ||
           error == std::errc::not_connected || error == std::errc::broken_pipe ||
           error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again ||
           error == std::errc::interrupted;
}

asio::awaitable<std::error_code> serve(platform::Listener& listener, std::shared_ptr<controller::Controller> controller,
                                       ServeOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto slots = std::make_shared<Slots>(executor, options.slots);
    const uid_t user = ::platform::effectiveUser();
    std::uint32_t failures = 0;
    std::error_code blocking;
    listener.acceptor().non_blocking(true, blocking);
    if (blocking) co_return blocking;
    ::platform::ConnectionsPerPeer perPeer(std::max<std::size_t>(options.slots_per_peer, 1));
    for (;;) {
        // The peer is checked before it may wait for a slot, so that silent
        // connections of one process take at most its share of the slots.
        stream_protocol::socket socket(asio::make_strand(executor));
        std::error_code error = co_await acceptOne(listener.acceptor(), socket);
        ::platform::ConnectionsPerPeer::Hold hold;
        if (!error) {
            auto peer = ::platform::peerCredentials(socket.native_handle());
            if (!peer) {
                error = std::make_error_code(std::errc::not_connected);
            } else if (peer->uid != user) {
                error = make_error_code(EndpointError::untrusted_local_endpoint);
            } else if (hold = perPeer.take(peer->pid); !hold) {
                // Over its share: closed at once, and no pause for the
                // others, whose connections wait behind this one.
                std::error_code ignored;
                socket.close(ignored);
                continue;
            }
            if (error) {
                // Closed before any byte either way.
                std::error_code ignored;
                socket.close(ignored);
            }
        }
        if (!error) {
            failures = 0;
            // Waits while every slot is held; later clients wait in the backlog.
            if (!slots->try_send(std::error_code{}, true)) co_await slots->async_send(std::error_code{}, true, tuple);
            auto slot = std::make_shared<Slot>(slots, std::move(hold));
            auto strand = socket.get_executor();
            asio::co_spawn(strand, connection(std::move(socket), std::move(slot), controller, options), asio::detached);
            continue;
        }
        if (!is_transient(error)) co_return error;
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        if (failures >= 3) {
            writeLine(options, "agent transport transient accept error (attempt " + std::to_string(failures) +
                                   "): " + error.message());
            asio::steady_timer pause(executor,
                                     std::chrono::milliseconds(50 << std::min<std::uint32_t>(failures - 3, 4)));
            co_await pause.async_wait(tuple);
        }
    }
}

}  // namespace kestrow_agent::transport

namespace kestrow_agent::transport::platform {

namespace {

std::mutex activeLock;
std::optional<SocketRecord> activeSocket;

std::error_code pathError(::platform::PathCheckFailure failure) {
    switch (failure) {
        case ::platform::PathCheckFailure::missing:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ::platform::PathCheckFailure::unreadable:
            return std::make_error_code(std::errc::io_error);
        default:
            return make_error_code(EndpointError::untrusted_local_endpoint);
    }
}

}  // namespace

namespace {

std::filesystem::path sharedFolder(uid_t user) {
    return std::string(Brisko::Brand::agentUnixDirectoryPrefix) + std::to_string(user);
}

}  // namespace

std::filesystem::path socket_folder() {
    // Tests run many endpoints at once, each in a folder of its own.
    if (auto folder = ::platform::developmentSetting(::platform::DevelopmentSetting::agentFolder))
        return std::filesystem::path(*folder);
    const uid_t user = ::platform::effectiveUser();
    // Another user can make /tmp/velko-agent-<uid> first and so keep the
    // endpoint from binding; the user's own runtime folder nobody else can.
    if (auto runtime = ::platform::userRuntimeFolder(user)) return *runtime / "velko-agent";
    return sharedFolder(user);
}

bool shared_folder(const std::filesystem::path& folder) {
    return folder.lexically_normal() == sharedFolder(::platform::effectiveUser());
}

Listener::Listener(asio::local::stream_protocol::acceptor acceptor, SocketRecord record)
    : acceptor_(std::move(acceptor)), record_(std::move(record)) {}

Listener::Listener(Listener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)), record_(other.record_), owns_(std::exchange(other.owns_, false)) {}

Listener::~Listener() {
    if (!owns_) return;
    std::error_code ignored;
    acceptor_.close(ignored);
    remove_socket_if_owned(record_.path, record_.inode);
    std::lock_guard guard(activeLock);
    if (activeSocket && *activeSocket == record_) activeSocket.reset();
}

BindResult bind(asio::any_io_executor executor, const BindOptions& options) {
    BindResult result;
    const uid_t user = ::platform::effectiveUser();
    const std::filesystem::path& folder = options.folder;
    auto made = ::platform::createFolder(folder, 0700);
    if (made.error) {
        result.error = made.error;
        return result;
    }
    // Checked, never repaired: a folder someone else made or opened up is
    // not this endpoint's to fix.
    ::platform::PathRequirement folderRule{.type = ::platform::PathType::directory, .owner = user, .allowedMode = 0700};
    if (auto failure = ::platform::checkSecurePath(folder, folderRule)) {
        result.error = pathError(*failure);
        return result;
    }
    // Opened once and checked again on its descriptor, through which the
    // socket is then bound: a folder swapped for another after its check
    // cannot take the bind elsewhere, and a path of any length can be bound.
    ::platform::UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!opened || ::fstat(opened.get(), &held) != 0) {
        result.error = {errno, std::system_category()};
        return result;
    }
    if (held.st_uid != user || (held.st_mode & 07777 & ~mode_t{0700}) != 0) {
        result.error = make_error_code(EndpointError::untrusted_local_endpoint);
        return result;
    }
    std::error_code unaddressable;
    const auto address = ::platform::SocketAddress::in(opened.get(), socket_name, unaddressable);
    if (!address) {
        result.error = unaddressable;
        return result;
    }
    const std::filesystem::path path = folder / socket_name;
    ::platform::PathRequirement socketRule{.type = ::platform::PathType::socket, .owner = user};
    auto existing = ::platform::checkSecurePath(path, socketRule);
    if (!existing) {
        auto probe = ::platform::probeListener(path);
        switch (probe.probe) {
            case ::platform::ListenerProbe::live:
                result.error = make_error_code(EndpointError::agent_already_running);
                return result;
            case ::platform::ListenerProbe::failed:
                result.error = probe.error;
                return result;
            case ::platform::ListenerProbe::refused: {
                std::error_code removal;
                std::filesystem::remove(path, removal);
                if (removal) {
                    result.error = removal;
                    return result;
                }
                break;
            }
        }
    } else if (*existing != ::platform::PathCheckFailure::missing) {
        result.error = pathError(*existing);
        return result;
    }

    // Bound under a name of its own and given the endpoint's name only once
    // it listens: a client never meets the socket bound but not yet
    // listening, which refuses it, and another agent's probe would take it
    // for a dead one and remove it.
    static std::atomic<unsigned> binds{0};
    const std::string name(socket_name);
    const std::string pending = name + ".binding-" + std::to_string(::getpid()) + "-" + std::to_string(++binds);
    ::unlinkat(opened.get(), pending.c_str(), 0);
    const auto pendingAddress = ::platform::SocketAddress::in(opened.get(), pending, unaddressable);
    if (!pendingAddress) {
        result.error = unaddressable;
        return result;
    }
    asio::local::stream_protocol::acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(asio::local::stream_protocol(), error);
    if (!error) acceptor.bind(asio::local::stream_protocol::endpoint(std::string(pendingAddress->name())), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
        // Never over another agent's socket bound since the probe above.
        int named = ::renameat2(opened.get(), pending.c_str(), opened.get(), name.c_str(), RENAME_NOREPLACE);
        if (named != 0 && errno == EINVAL) {
            // A file system without the flag: the folder is the user's own.
            struct stat taken {};
            named = ::fstatat(opened.get(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0
                        ? (errno = EEXIST, -1)
                        : ::renameat(opened.get(), pending.c_str(), opened.get(), name.c_str());
        }
        if (named != 0) {
            error = errno == EEXIST ? make_error_code(EndpointError::agent_already_running)
                                    : std::error_code(errno, std::system_category());
        }
    }
    if (error) {
        ::unlinkat(opened.get(), pending.c_str(), 0);
        std::error_code ignored;
        acceptor.close(ignored);
        result.error = error;
        return result;
    }
    auto identity = ::platform::socketFileIdentity(path.native());
    if (!identity) {
        acceptor.close(error);
        result.error = std::make_error_code(std::errc::no_such_file_or_directory);
        return result;
    }
    SocketRecord record{path, identity->inode};
    {
        std::lock_guard guard(activeLock);
        activeSocket = record;
    }
    result.listener.emplace(std::move(acceptor), std::move(record));
    return result;
}

std::optional<SocketRecord> active_socket() {
    std::lock_guard guard(activeLock);
    return activeSocket;
}

void remove_socket_if_owned(const std::filesystem::path& path, std::uint64_t inode) {
    if (::platform::checkSecurePath(path, {.type = ::platform::PathType::socket})) return;
    auto identity = ::platform::socketFileIdentity(path.native());
    if (!identity || identity->inode != inode) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void cleanup() {
    std::optional<SocketRecord> record;
    {
        std::lock_guard guard(activeLock);
        record.swap(activeSocket);
    }
    if (record) remove_socket_if_owned(record->path, record->inode);
}

}  // namespace kestrow_agent::transport::platform
