#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace platform {

// The kernel's generator itself: OpenSSL's would first load its
// configuration and providers, milliseconds that every short-lived process
// (a `velko` run wants one request id) paid for a few bytes.
void fillRandom(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // Waits only until the kernel's generator is first seeded, at boot;
        // a large request may come back in parts.
        const ssize_t got = ::getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the secure random generator failed");
        }
        out = out.subspan(static_cast<std::size_t>(got));
    }
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    fillRandom(bytes);
    return bytes;
}

}  // namespace platform
