/*
 * Makes X25519 keys through OpenSSL's EVP calls and copies them out as raw 32-byte arrays. Both
 * functions keep the OpenSSL objects in unique_ptrs, so a throw at a later step still frees them.
 */
#include "platform/Curve25519.h"

#include <openssl/evp.h>

#include <memory>

namespace platform::Curve25519 {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Context = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

}  // namespace

Key generatePrivateKey() {
    Context context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &raw) != 1) {
        throw Curve25519Error("cannot generate a Curve25519 key");
    }
    PKey key(raw, EVP_PKEY_free);
    Key out{};
    std::size_t length = out.size();
    // length goes in as the buffer's size and comes back as the bytes written.
    if (EVP_PKEY_get_raw_private_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
        throw Curve25519Error("cannot read a Curve25519 key");
    }
    return out;
}

Key publicKey(std::span<const std::uint8_t> privateKey) {
    if (privateKey.size() != 32) throw Curve25519Error("a Curve25519 private key has 32 bytes");
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()),
             EVP_PKEY_free);
    Key out{};
    std::size_t length = out.size();
    // A failed import leaves key null, and testing that first keeps the null from the read.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) {
        throw Curve25519Error("the Curve25519 private key is not usable");
    }
    return out;
}

}  // namespace platform::Curve25519
