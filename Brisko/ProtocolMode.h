#pragma once
// The user's choice of tunnel transport. It travels in JSON as its raw value.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Brisko/ModelJson.h"

namespace Brisko {

// `automatic` is the case whose raw value is "auto" (a C++ keyword).
enum class ProtocolMode { automatic, wireguard, vless };

std::string_view toString(ProtocolMode mode);
// No value for any text other than "auto", "wireguard" and "vless".
std::optional<ProtocolMode> protocolModeFromString(std::string_view text);

void to_json(nlohmann::json& json, ProtocolMode mode);
void to_json(nlohmann::ordered_json& json, ProtocolMode mode);

namespace modeljson {
// An unknown raw value fails decoding as corrupted data.
template <>
struct ValueDecoder<ProtocolMode> {
    static ProtocolMode decode(const nlohmann::json& value);
};
}  // namespace modeljson

}  // namespace Brisko
