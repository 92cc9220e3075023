#pragma once
// The scanning that every hand-written JSON reader of the project shares: the
// plain run of a string, its escapes and \uXXXX forms, its UTF-8 sequences,
// and the grammar of a number. Each reader keeps its own idea of what to do
// with a value; these say only what the text holds and where it ends, as
// RFC 8259 and the JSON library the readers agree with have it: no lone
// surrogates, no overlong or surrogate UTF-8, nothing above U+10FFFF.
//
// Every function reads from `at` up to `end`, never past it, and moves `at`
// over what it read; on false `at` is left somewhere inside the refused
// text. Decoded text is appended to `out` when it is not null, so a reader
// that only checks pays for no copy. Pure functions: safe from any thread.
// Inline, because they sit in the readers' innermost loops.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ambrel::jsonscan {

using Byte = unsigned char;

// The end of the run of bytes a JSON string carries unchanged: printable
// ASCII other than '"' and '\\' (and '/', when slashes are escaped). Eight
// bytes are looked at a time, so long strings stop only where a byte needs a
// look of its own.
inline const Byte* plainRunEnd(const Byte* at, const Byte* end, bool slashes = false) noexcept {
#if defined(__SSE2__)
    // Sixteen at a time where the machine has the vector unit: as signed
    // bytes, everything from 0x80 up is negative, so one comparison finds
    // both the control bytes and the bytes of UTF-8 sequences.
    while (end - at >= 16) {
        const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i stops = _mm_or_si128(
            _mm_cmplt_epi8(word, _mm_set1_epi8(0x20)),
            _mm_or_si128(_mm_cmpeq_epi8(word, _mm_set1_epi8('"')), _mm_cmpeq_epi8(word, _mm_set1_epi8('\\'))));
        if (slashes) stops = _mm_or_si128(stops, _mm_cmpeq_epi8(word, _mm_set1_epi8('/')));
        const int flagged = _mm_movemask_epi8(stops);
        if (flagged != 0) return at + std::countr_zero(static_cast<unsigned>(flagged));
        at += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto hasZero = [](std::uint64_t word) { return (word - ones) & ~word & highs; };
    while (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        // A byte of 0x80 or more, below 0x20, or one of the quoted bytes.
        std::uint64_t stops = (word & highs) | ((word - ones * 0x20) & ~word & highs) | hasZero(word ^ (ones * '"')) |
                              hasZero(word ^ (ones * '\\'));
        if (slashes) stops |= hasZero(word ^ (ones * '/'));
        if (stops != 0) {
            // The lowest flagged byte is the first that stops the run.
            if constexpr (std::endian::native == std::endian::little) at += std::countr_zero(stops) / 8;
            break;
        }
        at += 8;
    }
    while (at != end) {
        const Byte c = *at;
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (slashes && c == '/')) break;
        ++at;
    }
    return at;
}

// Four hexadecimal digits of either case.
inline bool hex4(const Byte*& at, const Byte* end, std::uint32_t& value) noexcept {
    if (end - at < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i, ++at) {
        const Byte c = *at;
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
    }
    return true;
}

// A code point of at most U+10FFFF as UTF-8.
inline void appendUtf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// One escape from its backslash: a two-letter form, or \uXXXX with a high
// surrogate only as the first half of a pair.
inline bool escape(const Byte*& at, const Byte* end, std::string* out) {
    ++at;  // '\\'
    if (at == end) return false;
    char plain = 0;
    switch (*at++) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            std::uint32_t point = 0;
            if (!hex4(at, end, point)) return false;
            if (point >= 0xDC00 && point <= 0xDFFF) return false;  // a low surrogate alone
            if (point >= 0xD800 && point <= 0xDBFF) {
                if (end - at < 2 || at[0] != '\\' || at[1] != 'u') return false;
                at += 2;
                std::uint32_t low = 0;
                if (!hex4(at, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
                point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) appendUtf8(*out, point);
            return true;
        }
        default:
            return false;
    }
    if (out != nullptr) *out += plain;
    return true;
}

// One well-formed sequence of two to four bytes from its lead byte.
inline bool utf8Sequence(const Byte*& at, const Byte* end, std::string* out) {
    const auto continuation = [&](std::ptrdiff_t offset, Byte low = 0x80, Byte high = 0xBF) {
        return end - at > offset && at[offset] >= low && at[offset] <= high;
    };
    const Byte lead = *at;
    std::ptrdiff_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = continuation(1) ? 2 : 0;
    } else if (lead == 0xE0) {
        length = continuation(1, 0xA0) && continuation(2) ? 3 : 0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        length = continuation(1) && continuation(2) ? 3 : 0;
    } else if (lead == 0xED) {
        length = continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
    } else if (lead == 0xF0) {
        length = continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    } else if (lead == 0xF4) {
        length = continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
    }
    if (length == 0) return false;
    if (out != nullptr) out->append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(length));
    at += length;
    return true;
}

// The rest of a string after its opening quote, through the closing quote.
// Plain runs are taken whole; no control byte may stand unescaped.
inline bool stringRest(const Byte*& at, const Byte* end, std::string* out) {
    while (true) {
        const Byte* start = at;
        at = plainRunEnd(at, end);
        if (out != nullptr) out->append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at - start));
        if (at == end) return false;
        const Byte c = *at;
        if (c == '"') {
            ++at;
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            if (!escape(at, end, out)) return false;
        } else if (!utf8Sequence(at, end, out)) {
            return false;
        }
    }
}

// A run of one or more decimal digits.
inline bool digits(const Byte*& at, const Byte* end) noexcept {
    const Byte* start = at;
    while (at != end && *at >= '0' && *at <= '9') ++at;
    return at != start;
}

// A number's text from its first byte: an optional minus, an integer part
// without leading zeros, an optional fraction and exponent. `integer` tells
// whether it has neither fraction nor exponent. What the number is worth
// (and whether it fits) is the reader's to decide.
inline bool number(const Byte*& at, const Byte* end, bool& integer) noexcept {
    if (at != end && *at == '-') ++at;
    if (at == end || *at < '0' || *at > '9') return false;
    if (*at == '0') {
        ++at;
    } else {
        digits(at, end);
    }
    integer = true;
    if (at != end && *at == '.') {
        ++at;
        integer = false;
        if (!digits(at, end)) return false;
    }
    if (at != end && (*at == 'e' || *at == 'E')) {
        ++at;
        integer = false;
        if (at != end && (*at == '+' || *at == '-')) ++at;
        if (!digits(at, end)) return false;
    }
    return true;
}

}  // namespace ambrel::jsonscan
