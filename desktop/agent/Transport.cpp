#include "desktop/agent/Transport.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "desktop/agent/Frame.h"
#include "platform/DevelopmentSettings.h"
#include "platform/FramedSocket.h"
#include "platform/LocalEndpoint.h"
#include "platform/PeerCredentials.h"
#include "platform/SecurePath.h"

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
    explicit Slot(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
    ~Slot() {
        slots_->try_receive([](std::error_code, bool) {});
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<Slots> slots_;
};

void writeLine(const ServeOptions& options, std::string_view line) {
    if (options.log) {
        options.log(line);
        return;
    }
    std::cerr << line << '\n' << std::flush;
}

// One request frame's body; empty on any failure (a short frame, a length
// refused before the body, a cancelled read).
asio::awaitable<std::optional<std::string>> readRequest(stream_protocol::socket& socket) {
    try {
        co_return co_await read_body(socket);
    } catch (const FrameError&) {
        co_return std::nullopt;
    } catch (const std::system_error&) {
        co_return std::nullopt;
    }
}

asio::awaitable<bool> writeReply(stream_protocol::socket& socket, std::string body) {
    try {
        co_await write_body(socket, body);
        co_return true;
    } catch (const FrameError&) {
        co_return false;
    } catch (const std::system_error&) {
        co_return false;
    }
}

asio::awaitable<void> connection(stream_protocol::socket socket, std::shared_ptr<Slot> slot,
                                 std::shared_ptr<controller::Controller> controller, ServeOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    std::optional<std::string> body;
    {
        // One deadline for the whole request, however it trickles in.
        asio::steady_timer limit(executor, options.read_limit);
        auto read = co_await (readRequest(socket) || limit.async_wait(tuple));
        if (read.index() == 0) body = std::get<0>(std::move(read));
    }
    Reply reply = Reply::failure("invalid_request", nullptr);
    if (body) {
        if (auto request = protocol::decode_request(*body)) reply = co_await controller->handle(std::move(*request));
    }
    std::string text = reply.toText();
    if (!text.empty() && text.size() <= maximum_frame) {
        asio::steady_timer limit(executor, options.write_limit);
        co_await (writeReply(socket, std::move(text)) || limit.async_wait(tuple));
    }
    std::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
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
    for (;;) {
        // Waits while every slot is held; the client waits in the backlog.
        co_await slots->async_send(std::error_code{}, true, tuple);
        auto slot = std::make_shared<Slot>(slots);
        auto accepted = co_await listener.acceptor().async_accept(asio::make_strand(executor), tuple);
        std::error_code error = std::get<0>(accepted);
        stream_protocol::socket socket = std::move(std::get<1>(accepted));
        if (!error) {
            auto peer = ::platform::peerCredentials(socket.native_handle());
            if (!peer) {
                error = std::make_error_code(std::errc::not_connected);
            } else if (peer->uid != user) {
                error = make_error_code(EndpointError::untrusted_local_endpoint);
            }
            if (error) {
                // Closed before any byte either way.
                std::error_code ignored;
                socket.close(ignored);
            }
        }
        if (!error) {
            failures = 0;
            auto strand = socket.get_executor();
            asio::co_spawn(strand, connection(std::move(socket), std::move(slot), controller, options), asio::detached);
            continue;
        }
        slot.reset();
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

std::filesystem::path socket_folder() {
    // Tests run many endpoints at once, each in a folder of its own.
    if (auto folder = ::platform::developmentSetting(::platform::DevelopmentSetting::agentFolder))
        return std::filesystem::path(*folder);
    return std::filesystem::path("/tmp/velko-agent-" + std::to_string(::platform::effectiveUser()));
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

    asio::local::stream_protocol::acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(asio::local::stream_protocol(), error);
    if (!error) acceptor.bind(asio::local::stream_protocol::endpoint(path.native()), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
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
