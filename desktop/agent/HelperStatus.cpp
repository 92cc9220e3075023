/*
 * Asks the helper for its status over one connection and turns the outcome into a JSON section.
 * exchange connects, writes one frame, reads one frame and hands the decoded reply to
 * network_section; a step that fails gives network_failure a code instead. network runs exchange
 * against a timer, so the limit covers the wait for a connection place as well as the socket work.
 */
#include "desktop/agent/HelperStatus.h"

#include <array>
#include <cstdint>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "desktop/agent/Frame.h"
#include "desktop/agent/FrameCodec.h"

namespace kestrow_agent::diagnostics {

namespace {

using nlohmann::json;

bool closedByPeer(const std::error_code& error) {
    return error == asio::error::eof || error == asio::error::broken_pipe || error == asio::error::connection_reset;
}

asio::awaitable<json> exchange(std::filesystem::path path) {
    auto connection = co_await connect_helper(path);
    if (connection.failure)
        co_return network_failure(*connection.failure == HelperConnectFailure::unavailable ? "helper_unavailable"
                                                                                           : "permission_denied");
    auto& socket = *connection.socket;
    std::string frame = transport::encode_frame(helper_status_request);
    auto written =
        co_await asio::async_write(socket, asio::buffer(frame), asio::experimental::as_tuple(asio::use_awaitable));
    // The helper closes at once, with no answer, on a client it does not
    // trust (an unsigned velko): that is a refusal, not a missing helper.
    if (closedByPeer(std::get<0>(written))) co_return network_failure("permission_denied");
    if (std::get<0>(written)) co_return network_failure("helper_unavailable");
    std::array<std::uint8_t, 4> header{};
    auto headerRead =
        co_await asio::async_read(socket, asio::buffer(header), asio::experimental::as_tuple(asio::use_awaitable));
    // Only a close before the first header byte counts as a refusal; after 1 to 3 bytes the reply
    // was cut short, which is invalid_response.
    if (closedByPeer(std::get<0>(headerRead)) && std::get<1>(headerRead) == 0)
        co_return network_failure("permission_denied");
    if (std::get<0>(headerRead)) co_return network_failure("invalid_response");
    json reply;
    try {
        // A length out of range throws before the body is allocated; the catch below reports it
        // like a body that is not JSON.
        std::string body(transport::frame_length(header), '\0');
        auto bodyRead =
            co_await asio::async_read(socket, asio::buffer(body), asio::experimental::as_tuple(asio::use_awaitable));
        if (std::get<0>(bodyRead)) co_return network_failure("invalid_response");
        reply = transport::decode_body(body);
        // As the host's exchanges do: this process's place goes back once
        // the helper, which counts the connection until then, has closed it.
        using namespace asio::experimental::awaitable_operators;
        std::array<char, 1> more{};
        asio::steady_timer linger(co_await asio::this_coro::executor, std::chrono::seconds(1));
        // Ends on the helper's close, on stray data or after 1 s; the results are ignored because
        // the reply is already decoded. This wait counts against the caller's limit too.
        co_await (socket.async_read_some(asio::buffer(more), asio::experimental::as_tuple(asio::use_awaitable)) ||
                  linger.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    } catch (const transport::FrameError&) {
        co_return network_failure("invalid_response");
    }
    co_return network_section(reply);
}

}  // namespace

asio::awaitable<json> network() {
    NetworkProbeSettings settings;
    co_return co_await network(std::move(settings));
}

asio::awaitable<json> network(NetworkProbeSettings settings) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, settings.limit);
    // Whichever finishes first cancels the other: expiry ends the operation that exchange is
    // waiting on, and its connection goes with it.
    auto outcome =
        co_await (exchange(settings.socket) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer won.
    if (outcome.index() != 0) co_return network_failure("helper_unavailable");
    co_return std::get<0>(std::move(outcome));
}

}  // namespace kestrow_agent::diagnostics
