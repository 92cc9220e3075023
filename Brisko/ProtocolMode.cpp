#include "Brisko/ProtocolMode.h"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Brisko/ModelJson.h"

namespace Brisko {
namespace {

constexpr std::array<std::pair<ProtocolMode, std::string_view>, 3> rawValues{{
    {ProtocolMode::automatic, "auto"},
    {ProtocolMode::wireguard, "wireguard"},
    {ProtocolMode::vless, "vless"},
}};

}  // namespace

std::string_view toString(ProtocolMode mode) {
    for (const auto& [value, text] : rawValues) {
        if (value == mode) return text;
    }
    return "auto";
}

std::optional<ProtocolMode> protocolModeFromString(std::string_view text) {
    for (const auto& [value, raw] : rawValues) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, ProtocolMode mode) { json = std::string(toString(mode)); }
void to_json(nlohmann::ordered_json& json, ProtocolMode mode) { json = std::string(toString(mode)); }

namespace modeljson {

ProtocolMode ValueDecoder<ProtocolMode>::decode(const nlohmann::json& value) {
    if (!value.is_string()) throwTypeMismatch("a string", value);
    const auto& text = value.get_ref<const std::string&>();
    const auto mode = protocolModeFromString(text);
    if (!mode) throwDataCorrupted("Cannot initialize ProtocolMode from invalid String value " + text);
    return *mode;
}

}  // namespace modeljson
}  // namespace Brisko
