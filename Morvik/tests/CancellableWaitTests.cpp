/*
 * Checks what a caller of CancellableWait::run sees when the operation succeeds, fails, or is
 * still going when the caller is cancelled. The fixture's operation counts its start and the end
 * of its sleep separately, and a third counter records the undo callback, so a test can tell an
 * operation that never began from one left behind by its caller. Tests end with a short pumped
 * wait where a wrong extra call would need time to show.
 */
#include "Morvik/CancellableWait.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Morvik/Cancelled.h"

namespace {

using namespace std::chrono_literals;
using Morvik::CancellableWait;

struct Wait : ::testing::Test {
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    int started = 0;
    int finished = 0;
    int lateSuccesses = 0;

    // An operation that takes `length` on a background timer, then succeeds or fails.
    CancellableWait::Operation operation(std::chrono::milliseconds length, bool fails = false) {
        return [this, length, fails]() -> asio::awaitable<void> {
            ++started;
            co_await runtime.sleep(length);
            // Counted before the throw, so a failing operation counts as finished too; the
            // late-failure test waits for both that way.
            ++finished;
            if (fails) throw std::runtime_error("the system said no");
        };
    }
    CancellableWait::Operation late() {
        return [this]() -> asio::awaitable<void> {
            ++lateSuccesses;
            co_return;
        };
    }
    // False after 30 s without an end, which the callers turn into a failed test instead of a
    // hang.
    bool settle(const Morvik::Task& task) {
        return loop.runUntil([&] { return task.ended(); }, 30s);
    }
};

TEST_F(Wait, TheOperationsOutcomeReachesTheCaller) {
    auto ok = runtime.spawn(
        [&]() -> asio::awaitable<void> { co_await CancellableWait::run(runtime, operation(10ms), late()); });
    ASSERT_TRUE(settle(ok));
    EXPECT_FALSE(ok.failure());
    auto failing = runtime.spawn(
        [&]() -> asio::awaitable<void> { co_await CancellableWait::run(runtime, operation(10ms, true), late()); });
    ASSERT_TRUE(settle(failing));
    ASSERT_TRUE(failing.failure());
    // The exception arrives with its own type, not wrapped or turned into a cancellation.
    EXPECT_THROW(std::rethrow_exception(failing.failure()), std::runtime_error);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(lateSuccesses, 0);
}

TEST_F(Wait, ACancelledCallerStopsAtOnceAndALateSuccessIsUndone) {
    auto task = runtime.spawn(
        [&]() -> asio::awaitable<void> { co_await CancellableWait::run(runtime, operation(1000ms), late()); });
    // The operation has to be under way before the cancel; cancelled earlier, the caller would
    // start nothing.
    ASSERT_TRUE(loop.runUntil([&] { return started == 1; }, 30s));
    task.cancel();
    ASSERT_TRUE(settle(task));
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
    EXPECT_EQ(finished, 0);  // the caller did not wait for the operation
    // The operation goes on; its success after the caller left runs the undo once.
    ASSERT_TRUE(loop.runUntil([&] { return lateSuccesses == 1; }, 30s));
    EXPECT_EQ(finished, 1);
    // Leaves time for a second undo, which the count of 1 below rules out.
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(lateSuccesses, 1);
}

TEST_F(Wait, ALateFailureOrALateSuccessWithoutUndoChangesNothing) {
    auto failing = runtime.spawn(
        [&]() -> asio::awaitable<void> { co_await CancellableWait::run(runtime, operation(200ms, true), late()); });
    // No undo is passed here, so a late success has nothing to call.
    auto plain =
        runtime.spawn([&]() -> asio::awaitable<void> { co_await CancellableWait::run(runtime, operation(200ms)); });
    ASSERT_TRUE(loop.runUntil([&] { return started == 2; }, 30s));
    failing.cancel();
    plain.cancel();
    ASSERT_TRUE(settle(failing));
    ASSERT_TRUE(settle(plain));
    EXPECT_TRUE(Morvik::isCancellation(failing.failure()));
    EXPECT_TRUE(Morvik::isCancellation(plain.failure()));
    ASSERT_TRUE(loop.runUntil([&] { return finished == 2; }, 30s));
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(lateSuccesses, 0);
}

TEST_F(Wait, AnAlreadyCancelledCallerStartsNothing) {
    // Exists to hold the waiter at a known point, before it reaches run().
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        co_await runtime.sleep(1h);  // cancelled here first
    });
    // Swallows the cancellation that ends its wait, so it enters run() with its own cancellation
    // already requested.
    auto waiter = runtime.spawn([&]() -> asio::awaitable<void> {
        try {
            co_await task.wait();
        } catch (const Morvik::Cancelled&) {}
        co_await CancellableWait::run(runtime, operation(10ms), late());
    });
    // Lets the waiter reach task.wait() before either task is cancelled.
    loop.runUntil([] { return false; }, 20ms);
    waiter.cancel();
    task.cancel();
    ASSERT_TRUE(settle(waiter));
    EXPECT_TRUE(Morvik::isCancellation(waiter.failure()));
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(started, 0);
}

}  // namespace
