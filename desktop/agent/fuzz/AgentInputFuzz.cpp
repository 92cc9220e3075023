// Frames and replies from the helper's socket and trace pages from the
// network are outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/agent/FrameCodec.h"
#include "desktop/agent/NetworkSection.h"
#include "desktop/agent/TraceTag.h"

// Gives one input to three decoders in turn: its first four bytes as a frame header, the whole as
// a reply body, and the whole again as trace text. A FrameError is a proper refusal and the run
// goes on. A trap means a decoder returned what it must not, such as a length of 0 or a tag of 5
// bytes for "loc=", whose limit is 4.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A shorter input has no full header.
    if (size >= 4) {
        std::array<std::uint8_t, 4> header{data[0], data[1], data[2], data[3]};
        try {
            std::size_t length = kestrow_agent::transport::frame_length(header);
            if (length == 0 || length > kestrow_agent::transport::maximum_frame) __builtin_trap();
        } catch (const kestrow_agent::transport::FrameError&) {}
    }
    try {
        auto reply = kestrow_agent::transport::decode_body(bytes);
        auto section = kestrow_agent::diagnostics::network_section(reply);
        if (!section.is_object() || !section.contains("available")) __builtin_trap();
    } catch (const kestrow_agent::transport::FrameError&) {}
    auto text = kestrow_agent::diagnostics::decode_utf8_lossy(bytes);
    for (auto [prefix, limit] : {std::pair<std::string_view, std::size_t>{"loc=", 4}, {"colo=", 6}}) {
        auto tag = kestrow_agent::diagnostics::parse_trace_tag(text, prefix, limit);
        if (tag && (tag->empty() || tag->size() > limit)) __builtin_trap();
    }
    return 0;
}
