/*
 * Pins the timing and connection rules of the policy core to exact values, calling them through
 * the C interface. The tests share no state, since the rules read only their arguments; only the
 * failure sequence feeds one result into the next call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ambrel/vpn_client.h"

namespace {

constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();

TEST(Timing, RetryDelayDoublesWithinTwoToSixty) {
    // Doubling 2^63, the entry u64max / 2 + 1, would wrap to 0 and come out as the floor of 2, so
    // the cap has to hold before any overflow.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 2}, {1, 2}, {2, 4}, {16, 32}, {29, 58}, {30, 60}, {31, 60}, {60, 60}, {u64max / 2 + 1, 60}, {u64max, 60},
    };
    for (auto [previous, expected] : cases) EXPECT_EQ(vpn_client_next_retry_delay(previous), expected) << previous;
    // A caller that holds a signed delay casts it; a negative one becomes huge.
    EXPECT_EQ(vpn_client_next_retry_delay(static_cast<std::uint64_t>(std::int64_t{-1})), 60u);
}

TEST(Timing, RetryDelaysAfterConsecutiveFailures) {
    std::uint64_t delay = 2;
    // 32 doubles to 64 and is cut to 60; the second 60 shows that the delay then stays there.
    const std::uint64_t expected[] = {4, 8, 16, 32, 60, 60};
    for (auto next : expected) {
        delay = vpn_client_next_retry_delay(delay);
        EXPECT_EQ(delay, next);
    }
}

TEST(Timing, UpdateCheckDelayByFailures) {
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {0, 21600}, {1, 120},  {2, 300},     {3, 900},
        {4, 1800},  {5, 3600}, {1000, 3600}, {std::numeric_limits<std::uint32_t>::max(), 3600},
    };
    for (auto [failures, expected] : cases) {
        EXPECT_EQ(vpn_client_update_check_retry_delay(failures), expected) << failures;
    }
}

TEST(Timing, AccountRefreshDue) {
    struct Case {
        std::uint64_t now, lastCheck;
        // A last check of 0 is due at any time. Otherwise 60 must have passed: 1059 - 1000 is 59,
        // not yet due. For 999 against 1000 an unsigned difference would wrap to a huge age, yet
        // the answer must be false.
        bool expected;
    } cases[] = {
        {0, 0, true},        {1'700'000'000, 0, true}, {u64max, 0, true},  {1059, 1000, false}, {1060, 1000, true},
        {1000, 1000, false}, {999, 1000, false},       {0, u64max, false}, {u64max, 1, true},
    };
    for (auto c : cases)
        EXPECT_EQ(vpn_client_account_refresh_due(c.now, c.lastCheck), c.expected) << c.now << " " << c.lastCheck;
}

TEST(Timing, WantsConnectionOverAllInputs) {
    for (int bits = 0; bits < 16; ++bits) {
        bool signedIn = bits & 1, keep = bits & 2, desired = bits & 4, resume = bits & 8;
        bool expected = signedIn && ((keep && desired) || resume);
        EXPECT_EQ(vpn_client_wants_connection(signedIn, keep, desired, resume), expected) << bits;
    }
    // Literal cases 9 and 5 of the loop, independent of its formula: resuming needs neither
    // preference, while a desired connection without keep is not enough.
    EXPECT_TRUE(vpn_client_wants_connection(true, false, false, true));
    EXPECT_FALSE(vpn_client_wants_connection(true, false, true, false));
}

}  // namespace
