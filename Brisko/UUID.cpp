/*
 * Converts UUIDs between 16 bytes, text and JSON, and hashes them for unordered containers. The
 * JSON functions go through fromString and toString, so the text rules are kept in those two.
 * Comparison and hashing work on the bytes, so the letter case of the source text has no effect.
 */
#include "Brisko/UUID.h"

#include <nlohmann/json.hpp>

#include "Brisko/ModelJson.h"

namespace Brisko {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

// The length check also protects the array: 36 characters less 4 hyphens leave 32 digits, so
// nibble / 2 ends at 15.
std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0) return std::nullopt;
        // The first digit of a pair fills the high half: "7f" stores 0x70, then ORs in 0x0f to
        // give 0x7f.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 ? value : value << 4));
        ++nibble;
    }
    return UUID(bytes);
}

std::string UUID::toString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // These are byte indexes: 4, 6, 8 and 10 bytes written put the hyphens at text positions
        // 8, 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes_[i] >> 4]);
        text.push_back(digits[bytes_[i] & 0x0f]);
    }
    return text;
}

UUID UUID::fromJson(const nlohmann::json& value) {
    if (!value.is_string()) modeljson::throwTypeMismatch("a UUID string", value);
    const auto uuid = fromString(value.get_ref<const std::string&>());
    // This call must not return, because the next line dereferences the optional.
    if (!uuid) modeljson::throwDataCorrupted("Attempted to decode UUID from invalid UUID string.");
    return *uuid;
}

void to_json(nlohmann::json& json, const UUID& uuid) { json = uuid.toString(); }
void to_json(nlohmann::ordered_json& json, const UUID& uuid) { json = uuid.toString(); }

}  // namespace Brisko

std::size_t std::hash<Brisko::UUID>::operator()(const Brisko::UUID& uuid) const noexcept {
    // FNV-1a over the bytes: the bytes are already uniformly distributed for
    // random UUIDs, this only folds them into a size_t.
    std::size_t hash = 1469598103934665603ull;
    // The result depends on byte order, and the unsigned multiplication wraps on overflow by
    // definition.
    for (const auto byte : uuid.bytes()) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}
