#pragma once
// Secure random bytes from the kernel's generator (getrandom, which waits
// only until it is first seeded at boot). Random UUIDs are platform/UUID.h's.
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

}  // namespace platform
