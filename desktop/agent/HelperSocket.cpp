#include "desktop/agent/HelperSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "Brisko/Brand.h"
#include "Brisko/HelperConnections.h"
#include "platform/PeerCredentials.h"
#include "platform/SocketAddress.h"

namespace kestrow_agent::diagnostics {

namespace {

using Place = platform::ConnectionQueue::Place;

// A place in the process's line for helper connections, waited for without
// holding a thread. A cancelled wait (a caller's deadline) leaves the line;
// a place given to it meanwhile goes straight back.
asio::awaitable<Place> wait_for_place() {
    struct Handoff {
        explicit Handoff(const asio::any_io_executor& executor) : given(executor, 1) {}
        std::mutex lock;
        Place place;
        bool abandoned = false;
        asio::experimental::concurrent_channel<void(std::error_code, bool)> given;
    };
    auto handoff = std::make_shared<Handoff>(co_await asio::this_coro::executor);
    auto& queue = Brisko::HelperControlSocket::connectionQueue();
    const auto ticket = queue.enqueue([handoff](Place place) {
        {
            std::lock_guard guard(handoff->lock);
            if (!handoff->abandoned) handoff->place = std::move(place);
        }
        // Abandoned: `place` is dropped here, outside the lock, for the next.
        handoff->given.try_send(std::error_code{}, true);
    });
    auto [error, given] = co_await handoff->given.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    Place place;
    {
        std::lock_guard guard(handoff->lock);
        handoff->abandoned = true;
        place = std::move(handoff->place);
    }
    if (!error && given) co_return place;
    queue.withdraw(ticket);
    co_return nullptr;
}

}  // namespace

std::filesystem::path helper_socket_path() { return Brisko::Brand::helperSocket(); }

asio::awaitable<HelperConnection> connect_helper(const std::filesystem::path& path, PeerReader read_peer) {
    HelperConnection connection;
    // The helper closes a process's fifth connection unanswered: wait for
    // one of this process's places, shared with every blocking exchange.
    connection.place = co_await wait_for_place();
    if (!connection.place) {
        connection.failure = HelperConnectFailure::unavailable;
        co_return connection;
    }
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    // A path longer than sun_path holds is reached through its folder.
    std::error_code unaddressable;
    const auto address = ::platform::SocketAddress::of(path, unaddressable);
    if (!address) {
        connection.failure = HelperConnectFailure::unavailable;
        co_return connection;
    }
    // Close-on-exec from the start (Asio's own sockets are not): the helper
    // refuses a connection whose end another process holds, and the app and
    // velko start programs (the diagnostics tools, the conflict scan) while
    // they talk to it; a child that inherited this end would get every
    // exchange refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::error_code assigned;
    if (fd >= 0) socket.assign(asio::local::stream_protocol(), fd, assigned);
    if (fd < 0 || assigned) {
        if (fd >= 0 && assigned) ::close(fd);
        connection.failure = HelperConnectFailure::unavailable;
        co_return connection;
    }
    auto connected = co_await socket.async_connect(asio::local::stream_protocol::endpoint(std::string(address->name())),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(connected)) {
        connection.failure = HelperConnectFailure::unavailable;
        co_return connection;
    }
    // The kernel's record of the peer at connect time (SO_PEERCRED).
    auto peer = read_peer(socket.native_handle());
    if (!peer || peer->uid != 0) {
        connection.failure = peer ? HelperConnectFailure::not_root : HelperConnectFailure::no_credentials;
        co_return connection;
    }
    connection.socket.emplace(std::move(socket));
    co_return connection;
}

}  // namespace kestrow_agent::diagnostics
