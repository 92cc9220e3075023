/*
 * Converts the transport choice to and from its raw text by way of one table. Encoding writes the
 * text as a JSON string; decoding checks the JSON type first, then looks the text up.
 */
#include "Brisko/ProtocolMode.h"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Brisko/ModelJson.h"
#include "api/runtime/Coding.h"

template <>
struct api::EnumTable<Brisko::ProtocolMode> {
    using enum Brisko::ProtocolMode;
    static constexpr std::array<std::pair<Brisko::ProtocolMode, std::string_view>, 3> cases{{
        {automatic, "auto"},
        {wireguard, "wireguard"},
        {vless, "vless"},
    }};
};

namespace Brisko {

std::string_view toString(ProtocolMode mode) { return api::rawValue(mode); }

std::optional<ProtocolMode> protocolModeFromString(std::string_view text) {
    return api::fromRawValue<ProtocolMode>(text);
}

void to_json(nlohmann::json& json, ProtocolMode mode) { json = std::string(toString(mode)); }
void to_json(nlohmann::ordered_json& json, ProtocolMode mode) { json = std::string(toString(mode)); }

namespace modeljson {

ProtocolMode ValueDecoder<ProtocolMode>::decode(const nlohmann::json& value) {
    // This must come before get_ref, which on a non-string would raise the JSON library's own type
    // error instead of the decoder's.
    if (!value.is_string()) throwTypeMismatch("a string", value);
    const auto& text = value.get_ref<const std::string&>();
    const auto mode = protocolModeFromString(text);
    // There is no fallback to automatic: "vless" decodes, while "VLESS" or an empty string is
    // refused.
    if (!mode) throwDataCorrupted("Cannot initialize ProtocolMode from invalid String value " + text);
    return *mode;
}

}  // namespace modeljson
}  // namespace Brisko
