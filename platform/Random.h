#pragma once
// Secure random bytes from the operating system's generator (OpenSSL's
// RAND_bytes, seeded by the kernel) and UUIDs made from them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Throws std::runtime_error if the generator cannot deliver; callers never
// get predictable bytes.
void fillRandom(std::span<std::uint8_t> out);
std::vector<std::uint8_t> randomBytes(std::size_t count);

// A random (version 4) UUID in canonical upper-case text form.
std::string randomUUID();

// True for a canonical UUID text (8-4-4-4-12 hex digits, either case).
bool isUUID(std::string_view text);

}  // namespace platform
