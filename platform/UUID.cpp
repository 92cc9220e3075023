#include "platform/UUID.h"

#include <uuid/uuid.h>

#include <nlohmann/json.hpp>

#include "platform/Random.h"

namespace platform {

UUID UUID::random() {
    // Not uuid_generate_random: it falls back to a predictable generator when
    // the kernel's cannot deliver, where fillRandom fails instead.
    Bytes bytes{};
    fillRandom(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    if (::uuid_parse_range(text.data(), text.data() + text.size(), bytes.data()) != 0) return std::nullopt;
    return UUID(bytes);
}

std::string UUID::toString() const {
    char text[37];
    ::uuid_unparse_upper(bytes_.data(), text);
    return text;
}

std::string UUID::toLowerString() const {
    char text[37];
    ::uuid_unparse_lower(bytes_.data(), text);
    return text;
}

void to_json(nlohmann::json& json, const UUID& uuid) { json = uuid.toString(); }
void to_json(nlohmann::ordered_json& json, const UUID& uuid) { json = uuid.toString(); }

}  // namespace platform

std::size_t std::hash<platform::UUID>::operator()(const platform::UUID& uuid) const noexcept {
    // FNV-1a over the bytes: random UUIDs are already uniform, this only
    // folds them into a size_t.
    std::size_t hash = 1469598103934665603ull;
    for (const auto byte : uuid.bytes()) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}
