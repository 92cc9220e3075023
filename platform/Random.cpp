#include "platform/Random.h"

#include <openssl/rand.h>
#include <climits>
#include <stdexcept>

namespace platform {

void fillRandom(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        std::size_t chunk = out.size() > INT_MAX ? INT_MAX : out.size();
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            throw std::runtime_error("the secure random generator failed");
        }
        out = out.subspan(chunk);
    }
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    fillRandom(bytes);
    return bytes;
}

}  // namespace platform
