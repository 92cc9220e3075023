#pragma once
// The frame of the agent socket and of the helper exchanges: a 4-byte
// big-endian length of 1 to 131,072 bytes, then exactly that many bytes of
// UTF-8 JSON, one document. One connection carries one frame each way.
//
// `read` and `write` are Asio coroutines over any stream (a Unix-domain
// socket in the product, a socket pair in tests). They have no time limit of
// their own: callers bound them with a deadline and cancel on expiry, which
// both honour (the operation ends with asio::error::operation_aborted).
// The reader checks the length before it allocates or reads the body, so a
// peer cannot make it hold more than 131,072 bytes. Both raise FrameError;
// neither keeps state between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <nlohmann/json.hpp>

#include "desktop/agent/FrameCodec.h"

namespace kestrow_agent::transport {

namespace detail {
[[noreturn]] void raise_stream_error(const std::error_code& error);
}  // namespace detail

// One frame in, its body as the bytes that arrived, for a decoder of its own.
template <class Stream>
asio::awaitable<std::string> read_body(Stream& stream) {
    std::array<std::uint8_t, 4> header{};
    // No structured bindings in coroutines: g++ 12 miscompiles them.
    auto headerRead =
        co_await asio::async_read(stream, asio::buffer(header), asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(headerRead)) detail::raise_stream_error(std::get<0>(headerRead));
    std::string body(frame_length(header), '\0');
    auto bodyRead =
        co_await asio::async_read(stream, asio::buffer(body), asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(bodyRead)) detail::raise_stream_error(std::get<0>(bodyRead));
    co_return body;
}

// One frame out, the body as given. Nothing is sent when it is empty or
// longer than 131,072 bytes.
template <class Stream>
asio::awaitable<void> write_body(Stream& stream, std::string_view body) {
    std::string frame = encode_frame(body);
    auto written =
        co_await asio::async_write(stream, asio::buffer(frame), asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(written)) detail::raise_stream_error(std::get<0>(written));
}

// One frame in, as a JSON value.
template <class Stream>
asio::awaitable<nlohmann::json> read(Stream& stream) {
    std::array<std::uint8_t, 4> header{};
    // No structured bindings in coroutines: g++ 12 miscompiles them.
    auto headerRead =
        co_await asio::async_read(stream, asio::buffer(header), asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(headerRead)) detail::raise_stream_error(std::get<0>(headerRead));
    std::string body(frame_length(header), '\0');
    auto bodyRead =
        co_await asio::async_read(stream, asio::buffer(body), asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(bodyRead)) detail::raise_stream_error(std::get<0>(bodyRead));
    co_return decode_body(body);
}

// One frame in, decoded as Message through Message::fromJson (which raises
// its own decoding error for a document of the wrong shape).
template <class Message, class Stream>
asio::awaitable<Message> read(Stream& stream) {
    nlohmann::json document = co_await read(stream);
    co_return Message::fromJson(document);
}

// One frame out: the value as compact JSON. Nothing is sent when the body
// would be empty or longer than 131,072 bytes.
template <class Stream>
asio::awaitable<void> write(Stream& stream, const nlohmann::json& message) {
    std::string frame = encode_frame(message.dump());
    auto written =
        co_await asio::async_write(stream, asio::buffer(frame), asio::experimental::as_tuple(asio::use_awaitable));
    if (std::get<0>(written)) detail::raise_stream_error(std::get<0>(written));
}

}  // namespace kestrow_agent::transport
