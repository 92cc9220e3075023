/*
 * Connects to the agent's local socket and carries one request and reply over it. connect checks
 * the folder, then the socket file, then the user behind the live connection, and hands back
 * either an open socket or an error code. exchange_connected takes over such a socket, races the
 * conversation against a deadline and closes it afterwards. System errors and refused frames come
 * back as values, so callers branch on the result instead of catching them.
 */
#include "desktop/agent/AgentClient.h"

#include <sys/un.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "desktop/agent/Frame.h"
#include "desktop/agent/Transport.h"
#include "platform/LocalEndpoint.h"
#include "platform/PeerCredentials.h"
#include "platform/SecurePath.h"
#include "platform/SocketAddress.h"

namespace kestrow_agent::transport::platform {

namespace {

std::error_code untrusted() { return make_error_code(EndpointError::untrusted_local_endpoint); }

// Keeps a missing path and an unreadable one apart from a failed check, so a caller can tell an
// absent endpoint from a refused one. All other failures, including kinds added later, fall to the
// default and count as untrusted.
std::error_code readError(::platform::PathCheckFailure failure) {
    switch (failure) {
        case ::platform::PathCheckFailure::missing:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ::platform::PathCheckFailure::unreadable:
            return std::make_error_code(std::errc::io_error);
        default:
            return untrusted();
    }
}

}  // namespace

asio::awaitable<ClientConnection> connect() { co_return co_await connect(socket_folder()); }

// The folder is taken by value because the coroutine suspends: the copy lives in its frame,
// whatever the caller does with its own.
asio::awaitable<ClientConnection> connect(std::filesystem::path folder) {
    ClientConnection connection;
    const uid_t user = ::platform::effectiveUser();
    // Joining an empty folder with the socket name would give a relative path, looked up in the
    // current directory.
    if (folder.empty()) {
        connection.error = untrusted();
        co_return connection;
    }
    ::platform::PathRequirement folderRule{.type = ::platform::PathType::directory, .owner = user, .allowedMode = 0700};
    if (auto failure = ::platform::checkSecurePath(folder, folderRule)) {
        connection.error = readError(*failure);
        co_return connection;
    }
    // Checked only after the folder: with mode 0700 no other ordinary user can replace entries
    // inside it.
    std::filesystem::path path = folder / socket_name;
    ::platform::PathRequirement socketRule{.type = ::platform::PathType::socket, .owner = user};
    if (auto failure = ::platform::checkSecurePath(path, socketRule)) {
        connection.error = readError(*failure);
        co_return connection;
    }
    // A path longer than sun_path holds is reached through its folder.
    std::error_code unaddressable;
    const auto address = ::platform::SocketAddress::of(path, unaddressable);
    if (!address) {
        connection.error = unaddressable;
        co_return connection;
    }
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    // as_tuple delivers the error code as a value; plain use_awaitable would throw on a refused
    // connection.
    auto connected = co_await socket.async_connect(asio::local::stream_protocol::endpoint(std::string(address->name())),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(connected)) {
        connection.error = std::get<0>(connected);
        co_return connection;
    }
    // The path checks looked at a name before connecting; this asks about the process actually at
    // the other end, so it has to come after the connect and before the socket is handed out.
    auto peer = ::platform::peerCredentials(socket.native_handle());
    if (!peer) {
        connection.error = std::make_error_code(std::errc::not_connected);
        co_return connection;
    }
    if (peer->uid != user) {
        connection.error = untrusted();
        co_return connection;
    }
    // The only place that fills the socket. On the earlier returns the local one is destroyed,
    // which closes it.
    connection.socket.emplace(std::move(socket));
    co_return connection;
}

}  // namespace kestrow_agent::transport::platform

namespace kestrow_agent::transport {

namespace {

// Wrapped: the || operator would flatten a variant into its own.
struct Talked {
    ExchangeResult result;
};

// Writes the request, reads the reply and turns each outcome into an ExchangeResult. The socket is
// borrowed from exchange_connected, whose frame outlives this call.
asio::awaitable<ExchangeResult> talkUnwrapped(asio::local::stream_protocol::socket& socket, std::string body) {
    std::string reply;
    try {
        co_await write_body(socket, body);
        reply = co_await read_body(socket);
    } catch (const FrameError&) {
        // Once writing has begun the agent may already have acted on the request, so a failure on
        // either side reports an unknown outcome, not a refusal.
        co_return std::string("transport_uncertain");
    } catch (const std::system_error&) {
        co_return std::string("transport_uncertain");
    }
    auto decoded = protocol::decode_reply(reply);
    if (!decoded) co_return std::string("transport_uncertain");
    // Reached only for a reply that decoded: one from another version that does not decode at all
    // is reported as uncertain instead.
    if (decoded->schema_version != protocol::protocol_version) co_return std::string("incompatible_protocol");
    co_return std::move(*decoded);
}

asio::awaitable<Talked> talk(asio::local::stream_protocol::socket& socket, std::string body) {
    ExchangeResult result = co_await talkUnwrapped(socket, std::move(body));
    co_return Talked{std::move(result)};
}

}  // namespace

// Socket and request are taken by value, so both stay in this frame for as long as the two raced
// operations need them.
asio::awaitable<ExchangeResult> exchange_connected(asio::local::stream_protocol::socket socket,
                                                   protocol::Request request) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    // With wait_seconds = 5 the limit is 13 s for writing and reading together. A steady timer is
    // unaffected by changes to the wall clock.
    asio::steady_timer deadline(executor, std::chrono::seconds(request.wait_seconds) + std::chrono::seconds(8));
    std::string body = request.toText();
    // The first to succeed cancels the other, and the await resumes only when both have ended, so
    // talk no longer uses the socket when it is closed below.
    auto outcome = co_await (talk(socket, std::move(body)) ||
                             deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    std::error_code ignored;
    socket.close(ignored);
    // Index 1 is the timer. A talk cancelled by it ends with a result of its own, which is dropped
    // here.
    if (outcome.index() == 1) co_return std::string("transport_timeout");
    co_return std::get<0>(std::move(outcome)).result;
}

}  // namespace kestrow_agent::transport
