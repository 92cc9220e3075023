/*
 * Converts identifiers between 16 bytes and 36 characters of text, and makes random ones. Both
 * directions put the hyphens at the same points, so parsing accepts what either output method
 * writes.
 */
#include "AnalyticsKX/Uuid.h"

#include "platform/Random.h"

namespace AnalyticsKX {

namespace {

std::string format(const UUID& uuid, const char* digits) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        // Hyphens go before these bytes: 32 digits and 4 hyphens make the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[uuid.bytes[i] >> 4]);
        text.push_back(digits[uuid.bytes[i] & 0x0f]);
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random() {
    UUID uuid;
    platform::fillRandom(uuid.bytes);
    // Sets version 4 in the high half of byte 6 (a7 becomes 47) and the variant in the top two
    // bits of byte 8 (ff becomes bf).
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        // The groups have even lengths and the size is 36, so i + 1 stays inside the text.
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string UUID::lowerText() const { return format(*this, "0123456789abcdef"); }
std::string UUID::upperText() const { return format(*this, "0123456789ABCDEF"); }

}  // namespace AnalyticsKX
