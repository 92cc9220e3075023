#pragma once
// This device's key pair for one user, as the vault keeps it under
// "device:<user id>": a UUID and a raw Curve25519 private key in base64. The
// public key is not stored; it is derived when needed.
//
// Decoding requires both members (Brisko::DecodingError otherwise) but does
// not check the key's length; publicKey() does, raising
// platform::Curve25519::Curve25519Error for a key that is not 32 bytes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/UUID.h"

namespace Morvik {

struct DeviceIdentity {
    platform::UUID id;
    std::vector<std::uint8_t> privateKey;

    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;

    std::array<std::uint8_t, 32> publicKey() const;
    // The public key in standard base64, as the service takes it.
    std::string publicKeyBase64() const;

    nlohmann::ordered_json toJson() const;
    static DeviceIdentity fromJson(const nlohmann::json& json);
};

}  // namespace Morvik
