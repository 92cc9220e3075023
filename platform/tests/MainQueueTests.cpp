/*
 * Exercises the queue as an asio executor: handlers are posted to loop.queue() and run when the
 * test thread drives runUntil with a condition. The tests cover order and thread, deferral of
 * dispatched work, coroutine resumption, comparison of queues, and the fate of handlers that never
 * ran. Variables that handlers share with the test need no lock as long as handlers run on the
 * thread that calls runUntil, which the first test checks.
 */
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using platform::MainQueue;
using platform::MainQueueLoop;

TEST(MainQueue, RunsWorkPostedFromOtherThreadsOnTheLoopThreadInOrder) {
    MainQueueLoop loop;
    std::vector<int> seen;
    std::atomic<int> wrongThread = 0;
    auto loopThread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                asio::post(loop.queue(), [&, t, i] {
                    if (std::this_thread::get_id() != loopThread) ++wrongThread;
                    // The value carries poster and position: t = 2 and i = 37 give 2037, which the
                    // check below splits into 2037 / 1000 = 2 and 2037 % 1000 = 37.
                    seen.push_back(t * 1000 + i);
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 400; }));
    EXPECT_EQ(wrongThread, 0);
    // Each poster's work keeps its order.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (int value : seen) {
            if (value / 1000 != t) continue;
            EXPECT_GT(value % 1000, last);
            last = value % 1000;
        }
    }
}

TEST(MainQueue, NeverRunsWorkInline) {
    MainQueueLoop loop;
    // ranInline starts as true, so the last check passes only if the inner handler really ran
    // after inside went back to false.
    bool ran = false, ranInline = true, inside = false;
    asio::post(loop.queue(), [&] {
        // Dispatch from the loop's own thread still defers.
        inside = true;
        asio::dispatch(loop.queue(), [&] {
            ranInline = inside;
            ran = true;
        });
        inside = false;
    });
    asio::execution::execute(loop.queue(), [&] {});
    // Neither post nor execute may run anything before runUntil is called.
    EXPECT_FALSE(ran);
    ASSERT_TRUE(loop.runUntil([&] { return ran; }));
    EXPECT_FALSE(ranInline);
}

TEST(MainQueue, ResumesCoroutinesOnTheLoopAfterBackgroundTimers) {
    MainQueueLoop loop;
    asio::io_context background;
    // Keeps background.run() from returning while no timer is pending, such as before the
    // coroutine starts its first one.
    auto guard = asio::make_work_guard(background);
    std::thread worker([&] { background.run(); });
    auto loopThread = std::this_thread::get_id();
    std::vector<bool> onLoop;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(
        loop.queue(),
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                asio::steady_timer timer(background, std::chrono::milliseconds(5));
                // The timer completes on the worker's context, but the coroutine was spawned on
                // loop.queue() and has to resume there.
                co_await timer.async_wait(asio::use_awaitable);
                onLoop.push_back(std::this_thread::get_id() == loopThread);
            }
        },
        [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    EXPECT_FALSE(failure);
    EXPECT_EQ(onLoop, (std::vector<bool>{true, true, true}));
    // Without the guard run() can finish, so this has to come before the join, which would
    // otherwise wait forever.
    guard.reset();
    worker.join();
}

TEST(MainQueue, CopiesCompareEqualAndQueuesOfOtherContextsDoNot) {
    MainQueueLoop a, b;
    EXPECT_EQ(a.queue(), a.queue());
    EXPECT_NE(a.queue(), b.queue());
    EXPECT_EQ(MainQueue::main(), MainQueue::main());
    EXPECT_FALSE(a.queue().runningInThisThread());
    bool inside = false;
    asio::post(a.queue(), [&] { inside = a.queue().runningInThisThread(); });
    ASSERT_TRUE(a.runUntil([&] { return inside; }));
}

TEST(MainQueue, DestroysUnrunWorkWithTheContext) {
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    {
        MainQueueLoop loop;
        // The handler takes over the only strong reference, so watch expires only once the handler
        // itself is destroyed; the loop is never run here.
        asio::post(loop.queue(), [token = std::move(token)] {});
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
