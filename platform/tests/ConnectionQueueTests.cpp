/*
 * Checks that a queue hands out no more places than its limit, and hands freed ones to waiters in
 * the order they came. One test drives it from a single thread, mixing blocking waits with
 * enqueued callbacks, so the order can be compared exactly. The other lets twenty threads compete
 * for four places and records the highest number inside at once.
 */
#include "platform/ConnectionQueue.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::ConnectionQueue;
using namespace std::chrono_literals;

TEST(ConnectionQueue, PlacesGoToWaitersInTheirOrderAndNoneIsLost) {
    ConnectionQueue queue(2);
    auto first = queue.wait(platform::Deadline::after(1s));
    auto second = queue.wait(platform::Deadline::after(1s));
    ASSERT_TRUE(first && second);
    // Full: a blocking waiter gives up at its deadline, holding nothing.
    EXPECT_FALSE(queue.wait(platform::Deadline::after(20ms)));
    std::vector<int> order;
    std::vector<ConnectionQueue::Place> given;
    auto waiter = [&](int name) {
        return queue.enqueue([&, name](ConnectionQueue::Place place) {
            order.push_back(name);
            given.push_back(std::move(place));
        });
    };
    waiter(1);
    const auto withdrawn = waiter(2);
    waiter(3);
    EXPECT_TRUE(queue.withdraw(withdrawn));
    EXPECT_TRUE(order.empty());
    // Each reset frees one place: the first goes to waiter 1, the second to waiter 3, as 2 has
    // withdrawn. The callbacks must have run by the time reset returns, since order is read right
    // after.
    first.reset();
    second.reset();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(queue.held(), 2u);
    // Once given, a waiter can no longer leave: its place is its own.
    EXPECT_FALSE(queue.withdraw(withdrawn + 1));
    given.clear();
    EXPECT_EQ(queue.held(), 0u);
}

TEST(ConnectionQueue, ManyThreadsNeverHoldMoreThanTheLimit) {
    ConnectionQueue queue(4);
    std::atomic<int> inside{0}, most{0}, served{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                auto place = queue.wait(platform::Deadline::after(30s));
                if (!place) continue;
                const int now = ++inside;
                int seen = most.load();
                // A failed exchange reloads seen, so the loop ends once this thread's count is
                // stored or another has stored one at least as high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                std::this_thread::sleep_for(50us);
                --inside;
                ++served;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served.load(), 20 * 50);
    EXPECT_LE(most.load(), 4);
    EXPECT_EQ(queue.held(), 0u);
}

}  // namespace
