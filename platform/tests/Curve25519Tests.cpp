/*
 * Checks X25519 public key derivation against known vectors, in base64 and as raw bytes, then that
 * generated keys differ and that private keys of a wrong length are refused.
 */
#include "platform/Curve25519.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

namespace X = platform::Curve25519;

// A 32-byte key encodes to 44 characters, and EVP_EncodeBlock also writes a closing NUL, so 48
// leaves room. The resize to the returned length drops the NUL and the spare bytes.
std::string base64(const X::Key& key) {
    std::string out(48, '\0');
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), key.data(), static_cast<int>(key.size()))));
    return out;
}

// Takes two digits at a time, so "77" becomes 119. The text needs an even number of digits, or the
// last one would be read as a byte by itself.
std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Curve25519, DerivesTheKnownPublicKeysOfTheReferenceVectors) {
    // The two private keys of the key-agreement test vectors for X25519.
    auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    EXPECT_EQ(base64(X::publicKey(alice)), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    auto bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto bobPublic = X::publicKey(bob);
    EXPECT_EQ(std::vector<std::uint8_t>(bobPublic.begin(), bobPublic.end()),
              hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

TEST(Curve25519, GeneratesFreshKeysAndRefusesKeysOfAnotherLength) {
    auto first = X::generatePrivateKey();
    auto second = X::generatePrivateKey();
    EXPECT_NE(first, second);
    EXPECT_NE(X::publicKey(first), X::publicKey(second));
    // 31 and 33 sit just either side of the valid 32, and 0 covers an empty key.
    for (std::size_t size : {0u, 1u, 31u, 33u, 64u}) {
        std::vector<std::uint8_t> key(size, 7);
        EXPECT_THROW(X::publicKey(key), X::Curve25519Error) << size;
    }
}

}  // namespace
