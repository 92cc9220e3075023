/*
 * Turns the time left into a poll() timeout, rounding up so that 0.4 ms gives 1.
 */
#include "platform/Deadline.h"

#include <climits>

namespace platform {

int Deadline::remainingMilliseconds() const {
    if (point_ == Clock::time_point::max()) return INT_MAX;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(remaining()).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace platform
