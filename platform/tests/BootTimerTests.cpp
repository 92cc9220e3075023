/*
 * Checks through poll on the timer's descriptor that it becomes readable once its time is up, and
 * that release hands the descriptor over.
 */
#include "platform/BootTimer.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace {

using namespace std::chrono_literals;

// Poll returns as soon as the descriptor is readable, so a long limit only bounds a failing run; a
// timeout gives 0.
bool readableWithin(const platform::BootTimer& timer, int milliseconds) {
    pollfd ready{timer.fd(), POLLIN, 0};
    return ::poll(&ready, 1, milliseconds) == 1 && (ready.revents & POLLIN) != 0;
}

TEST(BootTimer, FiresOnceItsTimeHasPassedAndNotBefore) {
    platform::BootTimer soon(20ms);
    EXPECT_TRUE(readableWithin(soon, 10'000));
    // Zero and negative lengths still fire, never disarm the timer.
    platform::BootTimer now(0ns);
    EXPECT_TRUE(readableWithin(now, 10'000));
    platform::BootTimer past(-5s);
    EXPECT_TRUE(readableWithin(past, 10'000));
    platform::BootTimer later(1h);
    EXPECT_FALSE(readableWithin(later, 50));
    auto owned = later.release();
    EXPECT_TRUE(owned.valid());
    EXPECT_EQ(later.fd(), -1);
}

}  // namespace
