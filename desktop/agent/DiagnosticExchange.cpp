/*
 * Carries one JSON request to the helper's control socket and returns either its reply or one of
 * three error values. The short overload picks the default socket path and passes on to the full
 * one, which connects, serialises, writes one length-prefixed frame, reads one frame back and
 * checks its version. Each step ends the exchange on failure, so a peer refused while connecting
 * never receives a byte.
 */
#include "desktop/agent/DiagnosticExchange.h"

#include <array>

#include <asio/experimental/as_tuple.hpp>

#include "desktop/agent/Frame.h"

namespace kestrow_agent::diagnostics {

namespace {

// Indexed by the numeric value of ExchangeError, so the order must follow the enum:
// "permissionDenied" is index 1 in both conversions.
constexpr std::array<std::string_view, 3> errorNames = {"unavailable", "permissionDenied", "invalidMessage"};

}  // namespace

std::string_view toString(ExchangeError error) { return errorNames.at(static_cast<std::size_t>(error)); }

std::optional<ExchangeError> exchangeErrorFromString(std::string_view text) {
    for (std::size_t i = 0; i < errorNames.size(); ++i)
        if (errorNames[i] == text) return static_cast<ExchangeError>(i);
    return std::nullopt;
}

asio::awaitable<ExchangeResult> diagnostic_exchange(nlohmann::json request) {
    std::filesystem::path socket = helper_socket_path();  // named: see EgressCheck.cpp on temporaries
    co_return co_await diagnostic_exchange(std::move(request), std::move(socket));
}

asio::awaitable<ExchangeResult> diagnostic_exchange(nlohmann::json request, std::filesystem::path socket,
                                                    PeerReader read_peer) {
    auto connection = co_await connect_helper(socket, std::move(read_peer));
    if (connection.failure)
        co_return *connection.failure == HelperConnectFailure::not_root ? ExchangeError::permissionDenied
                                                                        : ExchangeError::unavailable;
    std::string body;
    try {
        body = request.dump();
    } catch (const nlohmann::json::exception&) {
        co_return ExchangeError::invalidMessage;  // text that is not UTF-8
    }
    // The request is not held to the frame limit: the helper refuses what it cannot take.
    std::string frame(4, '\0');
    // The prefix is big-endian: a body of 300 bytes gives 00 00 01 2C.
    auto length = std::uint32_t(body.size());
    for (int i = 0; i < 4; ++i) frame[std::size_t(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    frame += body;
    auto written = co_await asio::async_write(*connection.socket, asio::buffer(frame),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(written) || std::get<1>(written) != frame.size()) co_return ExchangeError::unavailable;
    nlohmann::json reply;
    try {
        reply = co_await transport::read(*connection.socket);
    } catch (const transport::FrameError&) {
        co_return ExchangeError::unavailable;
    }
    // The object test comes first in both expressions, and the integer test comes before the value
    // is read; a version of 1.0 is a float and is refused.
    auto version = reply.is_object() ? reply.find("version") : reply.end();
    if (!reply.is_object() || version == reply.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != 1)
        co_return ExchangeError::invalidMessage;
    co_return reply;
}

}  // namespace kestrow_agent::diagnostics
