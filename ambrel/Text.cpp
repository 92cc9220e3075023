/*
 * Checks that bytes are well-formed UTF-8 and trims Unicode white space from both ends of a text.
 * The trimming decodes characters without checking them, so its input must already have passed a
 * check such as the one here; a cut-off character would make it read past the end. Its result is a
 * view into the caller's text.
 */
#include "ambrel/Text.h"

#include <cstdint>
#include <cstring>

namespace ambrel::text {

bool isUtf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // ASCII, the bulk of every name and path, eight bytes at a time.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // The mask tests the top bit of all eight bytes, so byte order does not matter. One
            // non-ASCII byte sends the word to the steps below, a character at a time.
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        // Leads start at C2 because C0 and C1 could only spell values below 0x80: C1 BF would be
        // 7F.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;   // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;   // overlong
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // Must come before the later bytes are read; it also refuses a character cut off by the
        // end.
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

namespace {

bool isWhiteSpace(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character that starts at `at`; the text is known to be UTF-8.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char c = byte(0);
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0xE0) {
        length = 2;
        // For example, C2 A0 gives 2 << 6 | 0x20, which is A0, the no-break space.
        return (char32_t(c & 0x1F) << 6) | (byte(1) & 0x3F);
    }
    if (c < 0xF0) {
        length = 3;
        return (char32_t(c & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    }
    length = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
           (byte(3) & 0x3F);
}

}  // namespace

// A text of nothing but white space ends the first loop at its size, so the second never runs and
// the view is empty.
std::string_view trimWhiteSpace(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!isWhiteSpace(decodeAt(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        if (!isWhiteSpace(decodeAt(text, start, length))) break;
        // For "a" followed by E2 80 83 (U+2003), start moves from 3 back to 1 and end becomes 1,
        // leaving "a".
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace ambrel::text
