/*
 * Encodes the private key as base64 text in JSON and computes the public one on each call, so a
 * changed privateKey leaves no cached value to update.
 */
#include "Morvik/DeviceIdentity.h"

#include "Brisko/ModelJson.h"
#include "platform/Curve25519.h"

namespace Morvik {

std::array<std::uint8_t, 32> DeviceIdentity::publicKey() const { return platform::Curve25519::publicKey(privateKey); }

// Goes through publicKey(), so it throws for the same keys.
std::string DeviceIdentity::publicKeyBase64() const {
    auto key = publicKey();
    return Brisko::encodeBase64(key);
}

nlohmann::ordered_json DeviceIdentity::toJson() const {
    return {{"id", id.toString()}, {"privateKey", Brisko::encodeBase64(privateKey)}};
}

DeviceIdentity DeviceIdentity::fromJson(const nlohmann::json& json) {
    Brisko::modeljson::ObjectReader reader(json);
    DeviceIdentity identity;
    identity.id = reader.required<platform::UUID>("id");
    identity.privateKey = reader.required<std::vector<std::uint8_t>>("privateKey");
    return identity;
}

}  // namespace Morvik
