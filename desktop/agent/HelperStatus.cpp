#include "desktop/agent/HelperStatus.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "desktop/agent/Frame.h"

namespace kestrow_agent::diagnostics {

namespace {

using nlohmann::json;

asio::awaitable<json> exchange(std::filesystem::path path) {
    auto connection = co_await connect_helper(path);
    if (connection.failure)
        co_return network_failure(*connection.failure == HelperConnectFailure::unavailable ? "helper_unavailable"
                                                                                           : "permission_denied");
    auto& socket = *connection.socket;
    std::string frame = transport::encode_frame(helper_status_request);
    auto written =
        co_await asio::async_write(socket, asio::buffer(frame), asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(written)) co_return network_failure("helper_unavailable");
    json reply;
    try {
        reply = co_await transport::read(socket);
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
    auto outcome =
        co_await (exchange(settings.socket) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return network_failure("helper_unavailable");
    co_return std::get<0>(std::move(outcome));
}

}  // namespace kestrow_agent::diagnostics
