/*
 * Checks a tunnel start request and converts it to and from JSON. Decoding only fills in the
 * members, so validate() has to be called on the result before its profiles or key are relied on.
 * validate() stops at the first rule that throws, so the caller learns of one problem at a time.
 */
#include "Brisko/TunnelStartRequest.h"

#include <algorithm>

#include "Brisko/ModelJson.h"

namespace Brisko {

void TunnelStartRequest::validate(std::chrono::system_clock::time_point now) const {
    policy.validate();
    profile.validate(now, false);
    if (vless) vless->validate(now, false);
    // The vector keeps whatever length it was given, so both rules are tested here: 31 bytes, or
    // 32 zero bytes, make the key unusable.
    const bool keyUsable = privateKey.size() == 32 &&
                           std::any_of(privateKey.begin(), privateKey.end(), [](std::uint8_t b) { return b != 0; });
    if (!keyUsable) throw TunnelProfileException(TunnelProfileError::invalid);
}

nlohmann::ordered_json TunnelStartRequest::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["profile"] = profile.toJson();
    // Base64 hides nothing: the returned JSON holds the secret key and must be kept out of logs.
    json["privateKey"] = encodeBase64(privateKey);
    modeljson::putIfPresent(json, "protection", protection);
    modeljson::putIfPresent(json, "handshakeSeed", handshakeSeed);
    json["policy"] = policy.toJson();
    if (vless) json["vless"] = vless->toJson();
    if (protocolMode) json["protocolMode"] = std::string(toString(*protocolMode));
    return json;
}

TunnelStartRequest TunnelStartRequest::fromJson(const nlohmann::json& json) {
    const modeljson::ObjectReader reader(json);
    TunnelStartRequest request;
    request.profile = reader.required<TunnelProfile>("profile");
    request.privateKey = reader.required<std::vector<std::uint8_t>>("privateKey");
    // An absent value stays distinct from false: wantsProtection() is false for both, but
    // operator== tells them apart.
    request.protection = reader.optional<bool>("protection");
    request.handshakeSeed = reader.optional<std::int64_t>("handshakeSeed");
    request.policy = reader.required<RoutingPolicy>("policy");
    request.vless = reader.optional<VlessProfile>("vless");
    request.protocolMode = reader.optional<ProtocolMode>("protocolMode");
    return request;
}

void to_json(nlohmann::json& json, const TunnelStartRequest& request) { json = request.toJson(); }
void to_json(nlohmann::ordered_json& json, const TunnelStartRequest& request) { json = request.toJson(); }

}  // namespace Brisko
