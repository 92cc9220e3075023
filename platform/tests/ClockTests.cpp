/*
 * Compares the system clocks with direct clock_gettime readings, then drives the manual clock by
 * hand, also from two threads at once.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <time.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Clock, SystemClocksReadTheirKernelClocks) {
    auto read = [](clockid_t id) {
        timespec value{};
        clock_gettime(id, &value);
        return std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec);
    };
    struct Row {
        std::shared_ptr<platform::Clock> clock;
        clockid_t id;
    };
    for (const auto& row :
         {Row{platform::Clock::wall(), CLOCK_REALTIME}, Row{platform::Clock::monotonic(), CLOCK_MONOTONIC},
          Row{platform::Clock::boot(), CLOCK_BOOTTIME}}) {
        // Direct readings on both sides bracket the clock's own, so no tolerance is needed and a
        // clock reading the wrong kernel clock falls outside them.
        auto before = read(row.id);
        auto now = row.clock->now();
        auto after = read(row.id);
        EXPECT_LE(before, now);
        EXPECT_LE(now, after);
    }
    // The wall clock counts from the Unix epoch.
    EXPECT_GT(platform::Clock::wall()->seconds(), 1'700'000'000);
    // Comparing shared pointers compares addresses: both calls must return the same object.
    EXPECT_EQ(platform::Clock::boot(), platform::Clock::boot());
}

TEST(Clock, ManualClockMovesOnlyWhenToldAndRoundsSecondsDown) {
    platform::ManualClock clock(10s);
    EXPECT_EQ(clock.now(), 10s);
    clock.advance(1500ms);
    EXPECT_EQ(clock.seconds(), 11);
    // Half a second below zero must give -1, where plain integer division would give 0.
    clock.set(-500ms);
    EXPECT_EQ(clock.seconds(), -1);
    std::thread advancer([&] {
        for (int i = 0; i < 1000; ++i) clock.advance(1ms);
    });
    for (int i = 0; i < 1000; ++i) clock.now();
    advancer.join();
    // The start of -500 ms plus 1000 steps of 1 ms gives 500 ms only if no step is lost while the
    // other thread reads.
    EXPECT_EQ(clock.now(), 500ms);
}

}  // namespace
