/*
 * Builds and takes apart length-prefixed frames in memory; both directions hold the length to the
 * same bounds, so a frame encoded here passes frame_length.
 */
#include "desktop/agent/FrameCodec.h"

#include <array>

namespace kestrow_agent::transport {

namespace {

// Indexed by the value of FrameFailure, so the order must match the enum; at() throws for a value
// with no name.
constexpr std::array<std::string_view, 4> failureNames = {"end_of_stream", "invalid_message", "invalid_json", "io"};

}  // namespace

std::string_view toString(FrameFailure failure) { return failureNames.at(static_cast<std::size_t>(failure)); }

FrameError::FrameError(FrameFailure failure, std::error_code code)
    : std::runtime_error(code ? std::string(toString(failure)) + ": " + code.message()
                              : std::string(toString(failure))),
      failure_(failure),
      code_(code) {}

std::size_t frame_length(const std::array<std::uint8_t, 4>& header) {
    std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                           (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (length == 0 || length > maximum_frame) throw FrameError(FrameFailure::invalid_message);
    return length;
}

std::string encode_frame(std::string_view body) {
    if (body.empty() || body.size() > maximum_frame) throw FrameError(FrameFailure::invalid_message);
    std::string frame(4, '\0');
    auto length = std::uint32_t(body.size());
    // Highest byte first: a 300-byte body (0x012C) gets the header 00 00 01 2C.
    for (int i = 0; i < 4; ++i) frame[std::size_t(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    frame.append(body);
    return frame;
}

nlohmann::json decode_body(std::string_view body) {
    // With exceptions off, a parse failure gives a discarded value, so callers meet FrameError and
    // not the JSON library's own exception.
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded()) throw FrameError(FrameFailure::invalid_json);
    return document;
}

}  // namespace kestrow_agent::transport
