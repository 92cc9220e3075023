#pragma once
// The update feed: a manifest document in base64 and an Ed25519 signature
// over its bytes. Nothing in it is trusted before verify has passed.
#include <string>

#include <nlohmann/json.hpp>

#include "Brisko/UpdateManifest.h"

namespace Brisko {

struct SignedUpdate {
    std::string payload;    // standard base64 of the manifest's JSON bytes
    std::string signature;  // standard base64 of the 64-byte signature

    bool operator==(const SignedUpdate&) const = default;

    // Checks the signature with the given key (standard base64 of 32 bytes),
    // decodes the manifest and validates it. Throws UpdateError
    // (updateInvalid) for every refusal, except that a signed payload which
    // is no manifest throws its nlohmann::json decoding error.
    UpdateManifest verify(std::string_view publicKey, UpdateClock::time_point now) const;
    UpdateManifest verify(std::string_view publicKey, UpdateClock::time_point now,
                          std::string_view downloadPrefix) const;
};

void to_json(nlohmann::json& json, const SignedUpdate& update);
void from_json(const nlohmann::json& json, SignedUpdate& update);

// Strict standard base64 with padding; nothing for any other text.
std::optional<std::string> decodeBase64Text(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace Brisko
