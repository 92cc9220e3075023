#include "ambrel/Timing.h"

namespace ambrel::timing {

std::uint64_t nextRetryDelay(std::uint64_t previousSeconds) noexcept {
    constexpr std::uint64_t minimum = 2, maximum = 60;
    // Anything from half the maximum on doubles past it; this also keeps the
    // doubling from overflowing.
    if (previousSeconds >= maximum / 2) return maximum;
    std::uint64_t doubled = previousSeconds * 2;
    return doubled < minimum ? minimum : doubled;
}

std::uint64_t updateCheckRetryDelay(std::uint32_t failures) noexcept {
    switch (failures) {
        case 0:
            return 21'600;
        case 1:
            return 120;
        case 2:
            return 300;
        case 3:
            return 900;
        case 4:
            return 1'800;
        default:
            return 3'600;
    }
}

bool accountRefreshDue(std::uint64_t now, std::uint64_t lastCheck) noexcept {
    if (lastCheck == 0) return true;
    std::uint64_t elapsed = now >= lastCheck ? now - lastCheck : 0;  // a clock that went back
    return elapsed >= 60;
}

bool wantsConnection(bool signedIn, bool keepConnected, bool desiredConnected, bool resumeAfterUpdate) noexcept {
    return signedIn && ((keepConnected && desiredConnected) || resumeAfterUpdate);
}

}  // namespace ambrel::timing
