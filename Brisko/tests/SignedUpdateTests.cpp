/*
 * Tests the signed update envelope, a base64 payload with a signature over the decoded bytes, and
 * the strict base64 decoder beside it. A FeedSigner makes valid envelopes, which the tests then
 * damage one part at a time. Two kinds of failure are kept apart: a bad signature, key, encoding,
 * length or date gives updateInvalid, while correctly signed text that is no manifest raises the
 * JSON library's own exception.
 */
#include "Brisko/SignedUpdate.h"

#include <gtest/gtest.h>

#include "Brisko/tests/UpdateTestSupport.h"

namespace Brisko {
namespace {

using testing::FeedSigner;
using testing::goodManifest;

// Gives each test a fresh signer and one fixed time for verification. The signer must stay
// declared before the key, since members are initialised in that order and the key is read from
// it. failureOf catches only UpdateError, so a JSON exception escapes and fails the test.
class SignedUpdateTest : public ::testing::Test {
protected:
    FeedSigner signer;
    std::string key = signer.publicKey();
    UpdateClock::time_point now = UpdateClock::now();

    UpdateFailure failureOf(const SignedUpdate& update, const std::string& withKey) {
        try {
            update.verify(withKey, now);
        } catch (const UpdateError& error) {
            return error.failure();
        }
        ADD_FAILURE() << "accepted";
        return UpdateFailure::updateFailed;
    }
    UpdateFailure failureOf(const SignedUpdate& update) { return failureOf(update, key); }
};

TEST_F(SignedUpdateTest, VerifiesAndReturnsTheManifest) {
    auto manifest = goodManifest();
    auto update = signer.signedManifest(manifest);
    EXPECT_EQ(update.verify(key, now), manifest);
    nlohmann::json json = update;
    // An unknown member in the envelope is ignored when it is read back.
    json["ignored"] = 1;
    EXPECT_EQ(json.get<SignedUpdate>(), update);
}

TEST_F(SignedUpdateTest, RefusesEveryTamperedField) {
    auto update = signer.signedManifest(goodManifest());
    auto other = FeedSigner().publicKey();
    EXPECT_EQ(failureOf(update, other), UpdateFailure::updateInvalid);

    // Each signed member changed after signing.
    nlohmann::json document = goodManifest();
    for (auto& [key, value] : document.items()) {
        nlohmann::json changed = document;
        // Strings get a "0" appended, numbers grow by one and other values become an empty object,
        // so every member really differs. The loop's key hides the fixture's public key, but
        // failureOf still uses the fixture's.
        changed[key] = value.is_string()   ? nlohmann::json(value.get<std::string>() + "0")
                       : value.is_number() ? nlohmann::json(value.get<std::int64_t>() + 1)
                                           : nlohmann::json::object();
        SignedUpdate tampered{encodeBase64(changed.dump()), update.signature};
        EXPECT_EQ(failureOf(tampered), UpdateFailure::updateInvalid) << key;
    }

    auto signature = *decodeBase64Text(update.signature);
    // Flips one bit and keeps the length; the next two checks keep the bytes but make the
    // signature 63 and 65 bytes long.
    signature[7] = static_cast<char>(signature[7] ^ 1);
    EXPECT_EQ(failureOf({update.payload, encodeBase64(signature)}), UpdateFailure::updateInvalid);
    EXPECT_EQ(failureOf({update.payload, encodeBase64(signature.substr(0, 63))}), UpdateFailure::updateInvalid);
    EXPECT_EQ(failureOf({update.payload, encodeBase64(signature + "x")}), UpdateFailure::updateInvalid);
    // The public key must be 32 bytes: 31 and 33 are refused, and so is a newline after its base64
    // text.
    EXPECT_EQ(failureOf(update, encodeBase64(decodeBase64Text(key)->substr(0, 31))), UpdateFailure::updateInvalid);
    EXPECT_EQ(failureOf(update, encodeBase64(*decodeBase64Text(key) + "x")), UpdateFailure::updateInvalid);
    EXPECT_EQ(failureOf(update, key + "\n"), UpdateFailure::updateInvalid);

    // A signature over the base64 text instead of the bytes.
    EXPECT_EQ(failureOf({update.payload, encodeBase64(signer.sign(update.payload))}), UpdateFailure::updateInvalid);
}

TEST_F(SignedUpdateTest, RefusesPayloadsThatAreNotStrictBase64) {
    std::string document = nlohmann::json(goodManifest()).dump();
    auto update = signer.signedDocument(document);
    std::string broken = update.payload;
    // A decoder that skipped the newline would recover the signed bytes and accept them, so the
    // refusal must come from the strict decoding.
    broken.insert(8, "\n");
    EXPECT_EQ(failureOf({broken, update.signature}), UpdateFailure::updateInvalid);
    EXPECT_EQ(failureOf({" " + update.payload, update.signature}), UpdateFailure::updateInvalid);
    EXPECT_EQ(failureOf({update.payload + "=", update.signature}), UpdateFailure::updateInvalid);
}

TEST_F(SignedUpdateTest, PayloadLengthLimitComesFirst) {
    // 24,000 characters are decoded (and here fail later, as no manifest);
    // 24,001 are refused before any base64 work.
    std::string document(17'998, ' ');
    // 17,998 spaces and "[1]" make 18,001 bytes, cut to 18,000, which encode to 18,000 / 3 * 4 =
    // 24,000 characters without padding. Trailing spaces are valid JSON, so the text parses as an
    // array and fails only as a manifest.
    document.insert(0, "[1]");
    auto update = signer.signedDocument(document.substr(0, 18'000));
    ASSERT_EQ(update.payload.size(), 24'000u);
    EXPECT_THROW(update.verify(key, now), nlohmann::json::exception);
    EXPECT_EQ(failureOf({update.payload + "A", update.signature}), UpdateFailure::updateInvalid);
}

TEST_F(SignedUpdateTest, SignedDocumentsThatAreNoManifestGiveTheDecodingError) {
    nlohmann::json manifest = goodManifest();
    auto missing = manifest;
    missing.erase("sha256");
    auto textSize = manifest;
    textSize["size"] = "5000";
    // An array, a manifest lacking a member, one with text for a number, and unfinished JSON. Each
    // is properly signed, so the signature check passes and decoding is what fails.
    for (const std::string& document : {std::string("[1,2]"), missing.dump(), textSize.dump(), std::string("{")}) {
        auto update = signer.signedDocument(document);
        EXPECT_THROW(update.verify(key, now), nlohmann::json::exception) << document;
        try {
            update.verify(key, now);
        } catch (const UpdateError&) {
            ADD_FAILURE() << "an update error for " << document;
        } catch (...) {}
    }
}

TEST_F(SignedUpdateTest, ExpiredManifestIsInvalid) {
    auto manifest = goodManifest();
    manifest.publishedAt = testing::unixNow() - 1000;
    // Publication still lies before expiry and the signature is valid, which leaves the passed
    // expiry as the reason for refusal.
    manifest.expiresAt = testing::unixNow() - 1;
    EXPECT_EQ(failureOf(signer.signedManifest(manifest)), UpdateFailure::updateInvalid);
}

TEST(Base64Test, DecodesOnlyStrictStandardText) {
    EXPECT_EQ(decodeBase64Text(""), "");
    EXPECT_EQ(decodeBase64Text("YQ=="), "a");
    EXPECT_EQ(decodeBase64Text("YWI="), "ab");
    EXPECT_EQ(decodeBase64Text("YWJj"), "abc");
    // Covers missing, excess, misplaced and leading padding, the URL alphabet's '-' and '_', a
    // trailing newline, and data after the padding.
    for (const char* bad : {"YQ", "Y===", "YQ=A", "YW-j", "YW_j", "YWJj\n", "=YWJ", "YQ==YQ=="})
        EXPECT_FALSE(decodeBase64Text(bad)) << bad;
}

}  // namespace
}  // namespace Brisko
