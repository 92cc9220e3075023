/*
 * Picks a short tag out of untrusted text and repairs text that is not valid UTF-8. Both public
 * functions rest on sequenceAt, which judges one sequence at a time: the tag parser reaches it
 * through trim, the decoder calls it directly. There is no shared state, and a result is a copy
 * that does not depend on the input's lifetime.
 */
#include "desktop/agent/TraceTag.h"

#include <array>
#include <cstdint>

namespace kestrow_agent::diagnostics {

namespace {

// The length of the valid UTF-8 sequence at `at` and its code point, or 0.
std::size_t sequenceAt(std::string_view text, std::size_t at, char32_t& code) {
    // Through uint8_t, because a plain char may be signed and bytes from 0x80 up would compare as
    // negative.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::uint8_t first = byte(at);
    std::size_t length = first < 0x80           ? 1
                         : (first >> 5) == 0x6  ? 2
                         : (first >> 4) == 0xE  ? 3
                         : (first >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || at + length > text.size()) return 0;
    // Keeps the payload bits of the first byte. For E2 82 AC the mask is 0xFF >> 4 = 0x0F, leaving
    // 2, and the loop builds 0x20AC.
    code = length == 1 ? first : first & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + k) & 0x3F);
    }
    // Indexed by length, to refuse overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two
    // bytes must reach.
    static constexpr std::array<char32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t code = 0;
        std::size_t length = sequenceAt(text, begin, code);
        if (length == 0 || !isWhiteSpace(code)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t code = 0;
        // The sequence must end exactly at `end`; a space followed by a stray 0x80 has length 1,
        // not 2, and stops the trimming.
        if (sequenceAt(text, start, code) != end - start || !isWhiteSpace(code)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool isAsciiAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> parse_trace_tag(std::string_view body, std::string_view prefix, std::size_t max_len) {
    while (!body.empty()) {
        auto feed = body.find('\n');
        std::string_view line = body.substr(0, feed);
        body = feed == std::string_view::npos ? std::string_view() : body.substr(feed + 1);
        if (!line.starts_with(prefix)) continue;
        std::string_view value = trim(line.substr(prefix.size()));
        // An unsuitable line is skipped, not fatal, so a later one can still match. The carriage
        // return of "loc=DE\r\n" is already trimmed, leaving "DE".
        if (value.empty() || value.size() > max_len) continue;
        bool plain = true;
        for (char c : value) plain = plain && isAsciiAlphanumeric(c);
        if (plain) return std::string(value);
    }
    return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t code = 0;
        std::size_t length = sequenceAt(bytes, i, code);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Advances one byte only, so E2 82 before an "A" gives two replacements and keeps the
            // "A".
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace kestrow_agent::diagnostics
