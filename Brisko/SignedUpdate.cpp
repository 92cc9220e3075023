/*
 * Verifies a signed update manifest and supplies the base64 conversion it relies on. verify()
 * decodes payload, signature and key, checks the signature over the decoded bytes, and only then
 * parses those bytes and validates the manifest. That order must stay: nothing is read as JSON
 * before its signature holds. The base64 functions are also used outside the update feed.
 */
#include "Brisko/SignedUpdate.h"

#include <openssl/evp.h>

#include <memory>

#include "Brisko/Brand.h"

namespace Brisko {
namespace {

// Limits the base64 text, not the document: 24,000 characters decode to at most 18,000 bytes.
constexpr std::size_t maximumPayloadBytes = 24'000;

[[noreturn]] void invalid(const std::string& detail) { throw UpdateError(UpdateFailure::updateInvalid, detail); }

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool verifyEd25519(const std::string& key, const std::string& message, const std::string& signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named, and the message is passed whole in one
    // call.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a match; 0 is a wrong signature and a negative value an error.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<std::string> decodeBase64Text(std::string_view text) {
    // Padded base64 comes in groups of four characters, so any other length is refused at once.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            // Padding only in the last two places, and nothing after it.
            if (i + 2 < text.size()) return std::nullopt;
            ++padding;
        } else if (!isBase64Char(c) || padding > 0) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    // Empty text is valid and gives an empty string, not nullopt; callers that need a certain
    // length check it themselves.
    if (text.empty()) return out;
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes. "QQ==" reports 3 bytes, and taking off 2
    // leaves the single byte "A".
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    // The extra byte is for the NUL that EVP_EncodeBlock writes but does not count. 32 bytes need
    // 44 characters, so 45 are reserved and the resize drops the last.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

UpdateManifest SignedUpdate::verify(std::string_view publicKey, UpdateClock::time_point now) const {
    return verify(publicKey, now, UpdateTrust::downloadPrefix());
}

UpdateManifest SignedUpdate::verify(std::string_view publicKey, UpdateClock::time_point now,
                                    std::string_view downloadPrefix) const {
    if (payload.size() > maximumPayloadBytes) invalid("payload is longer than 24,000 bytes");
    auto document = decodeBase64Text(payload);
    if (!document) invalid("payload is not base64");
    auto signatureBytes = decodeBase64Text(signature);
    // Sizes are checked after decoding, so text that is proper base64 but of another length is
    // refused too.
    if (!signatureBytes || signatureBytes->size() != 64) invalid("signature is not 64 bytes of base64");
    auto key = decodeBase64Text(publicKey);
    if (!key || key->size() != 32) invalid("public key is not 32 bytes of base64");
    if (!verifyEd25519(*key, *document, *signatureBytes)) invalid("signature does not verify");
    UpdateManifest manifest = nlohmann::json::parse(*document).get<UpdateManifest>();
    // A valid signature is not enough: the manifest must also pass its own rules for the given
    // time and download prefix.
    manifest.validate(now, downloadPrefix);
    return manifest;
}

void to_json(nlohmann::json& json, const SignedUpdate& update) {
    json = nlohmann::json{{"payload", update.payload}, {"signature", update.signature}};
}

// A missing member or one that is not a string throws nlohmann's own exception, not UpdateError.
// Other members are ignored.
void from_json(const nlohmann::json& json, SignedUpdate& update) {
    update.payload = json.at("payload").get<std::string>();
    update.signature = json.at("signature").get<std::string>();
}

}  // namespace Brisko
