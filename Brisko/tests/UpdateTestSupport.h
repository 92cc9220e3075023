/*
 * Provides the material for signed update feeds. goodManifest dates a manifest around a given
 * time, and FeedSigner serializes it, signs those bytes and encodes document and signature in
 * base64. Each FeedSigner makes its own key, so a signature verifies only against publicKey from
 * the same object.
 */
#pragma once
// An Ed25519 signing key made at test time and a manifest that passes every
// rule, for the update feed and download tests.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "Brisko/Brand.h"
#include "Brisko/SignedUpdate.h"

namespace Brisko::testing {

class FeedSigner {
public:
    // The key is owned from the start, and a failed generation gives null, which is turned into an
    // exception.
    FeedSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        if (!key_) throw std::runtime_error("no Ed25519 key");
    }
    std::string publicKey() const {
        std::string raw(32, '\0');
        // Goes in as the buffer's capacity and comes back as the bytes written; a raw Ed25519
        // public key has 32.
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
        return encodeBase64(raw);
    }
    // Returns the 64 raw signature bytes; signedDocument does the base64 step.
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        // The digest stays null because Ed25519 does its own hashing, and the message must go in
        // with one EVP_DigestSign call, not in pieces.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return signature;
    }
    SignedUpdate signedDocument(const std::string& document) const {
        // The signature covers the document itself, not its base64 text.
        return SignedUpdate{encodeBase64(document), encodeBase64(sign(document))};
    }
    SignedUpdate signedManifest(const UpdateManifest& manifest) const {
        return signedDocument(nlohmann::json(manifest).dump());
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

inline std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(UpdateClock::now().time_since_epoch()).count();
}

// The default time is read anew at each call. Tests of exact limits pass their own now.
inline UpdateManifest goodManifest(std::int64_t now = unixNow()) {
    UpdateManifest manifest;
    manifest.version = "1.2.3";
    manifest.minimumVersion = "1.0.0";
    manifest.platform = "macos-universal";
    manifest.url = UpdateTrust::downloadPrefix() + "1.2.3/VelkoVPN.zip";
    manifest.size = 5000;
    // Has the right form only, 64 lower-case hex digits; it is not computed from a file.
    manifest.sha256 = std::string(64, 'a');
    manifest.publishedAt = now - 100;
    manifest.expiresAt = now + 86'400;
    manifest.notes = {{"en", "Fixes"}, {"ru", "Исправления"}};
    return manifest;
}

}  // namespace Brisko::testing
