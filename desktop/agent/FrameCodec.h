#pragma once
// The codec of the agent transport's frame, apart from any stream: a 4-byte
// big-endian length of 1 to 131,072 bytes, then that many bytes of UTF-8
// JSON, one document. Pure functions, thread-safe; each raises FrameError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kestrow_agent::transport {

inline constexpr std::size_t maximum_frame = 131072;

enum class FrameFailure {
    end_of_stream,    // the peer closed before the length or the whole body
    invalid_message,  // a length of 0 or above 131,072, read or to be written
    invalid_json,     // the body is not one JSON document
    io,               // the stream failed or the operation was cancelled
};

std::string_view toString(FrameFailure failure);

class FrameError : public std::runtime_error {
public:
    FrameError(FrameFailure failure, std::error_code code = {});
    FrameFailure failure() const noexcept { return failure_; }
    // The stream's error for io and end_of_stream; empty otherwise.
    std::error_code code() const noexcept { return code_; }

private:
    FrameFailure failure_;
    std::error_code code_;
};

// The length of a header; throws FrameError(invalid_message) outside 1 to 131,072.
std::size_t frame_length(const std::array<std::uint8_t, 4>& header);
// Header and body of a frame for the body; throws FrameError(invalid_message)
// for an empty body or one above 131,072 bytes.
std::string encode_frame(std::string_view body);
// The document of a frame body; throws FrameError(invalid_json).
nlohmann::json decode_body(std::string_view body);

}  // namespace kestrow_agent::transport
