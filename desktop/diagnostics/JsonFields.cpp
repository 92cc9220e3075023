/*
 * Looks up members and reads unsigned numbers in JSON of unknown shape.
 */
#include "desktop/diagnostics/JsonFields.h"

namespace pindle {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    // One shared null, so the reference stays valid after return; a found member lives only as
    // long as object.
    static const nlohmann::json absent;
    if (!object.is_object()) return absent;
    auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

std::optional<std::uint64_t> unsigned_number(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace pindle
