#pragma once
// X25519 key agreement keys (Curve25519), as raw 32-byte values, through
// OpenSSL.
//
// Thread safety: pure functions, any thread. Failures: a private key that is
// not exactly 32 bytes raises Curve25519Error and nothing is derived; an
// OpenSSL failure (no random source) raises it too.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace platform::Curve25519 {

using Key = std::array<std::uint8_t, 32>;

class Curve25519Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A fresh random private key.
Key generatePrivateKey();
// The public key of a raw private key.
Key publicKey(std::span<const std::uint8_t> privateKey);

}  // namespace platform::Curve25519
