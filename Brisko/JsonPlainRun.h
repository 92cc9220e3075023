#pragma once
// The end of the run of bytes that JSON text carries unchanged inside a
// string: printable ASCII other than '"' and '\\' (and '/', when slashes are
// escaped). Eight bytes are looked at a time, so the readers and writers of
// long strings stop only where a byte needs a look of its own.
// A pure function over the bytes from `at` to `end`.
#include <bit>
#include <cstdint>
#include <cstring>

namespace Brisko {

inline const unsigned char* plainJsonRunEnd(const unsigned char* at, const unsigned char* end, bool slashes) noexcept {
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
        const unsigned char c = *at;
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (slashes && c == '/')) break;
        ++at;
    }
    return at;
}

}  // namespace Brisko
