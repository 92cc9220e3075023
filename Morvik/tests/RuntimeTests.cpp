/*
 * Drives the runtime's tasks, cancellation, waits, pool jobs and task contexts on a real main
 * loop. A test spawns coroutines and then turns the loop until they end; no body runs before the
 * loop turns, so a test can change state or cancel between the spawn and the first turn. Bodies
 * write into the test's locals by reference, so the tasks have to end before those locals go out
 * of scope. The outcome is read from the ended task as a failure, which is empty on success.
 */
#include "Morvik/Runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Brisko/DiagnosticRecord.h"
#include "Morvik/Cancelled.h"

namespace {

using namespace std::chrono_literals;
using Morvik::Task;
using Morvik::TaskContext;

struct RuntimeTest : ::testing::Test {
    // Must stand before the runtime, which takes its queue: members are destroyed in reverse
    // order, so the runtime goes while the queue still exists.
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};

    bool runUntilEnded(const Task& task) {
        return loop.runUntil([&] { return task.ended(); });
    }
};

TEST_F(RuntimeTest, TasksStartOnTheLoopThreadAfterTheSpawnReturns) {
    bool started = false;
    auto loopThread = std::this_thread::get_id();
    std::thread::id ranOn;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        started = true;
        ranOn = std::this_thread::get_id();
        co_return;
    });
    // Spawn only queues the body. One that ran inside spawn would already have set the flag.
    EXPECT_FALSE(started);
    ASSERT_TRUE(runUntilEnded(task));
    EXPECT_EQ(ranOn, loopThread);
    EXPECT_FALSE(task.failure());
}

TEST_F(RuntimeTest, ACancelledSleepEndsAtOnceWithTheCancellation) {
    bool cancelledSeen = false;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        try {
            co_await runtime.sleep(1h);
        } catch (const Morvik::Cancelled&) {
            cancelledSeen = true;
            // Rethrown so that the task ends with the cancellation as its failure; swallowing it
            // here would let the body finish normally.
            throw;
        }
    });
    // Let the sleep begin, then cancel it.
    ASSERT_TRUE(loop.runUntil([&] { return false; }, 20ms) == false);
    task.cancel();
    ASSERT_TRUE(runUntilEnded(task));
    EXPECT_TRUE(cancelledSeen);
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
}

TEST_F(RuntimeTest, ACancellationBeforeTheFirstWaitIsRaisedByIt) {
    bool reachedSleep = false;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        reachedSleep = true;
        // The cancel comes before the first loop turn, yet the body still runs up to here: a
        // pending cancellation does not skip the body, it is raised by this wait, long before the
        // hour is over.
        co_await runtime.sleep(1h);
    });
    task.cancel();
    ASSERT_TRUE(runUntilEnded(task));
    EXPECT_TRUE(reachedSleep);
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
}

TEST_F(RuntimeTest, OneEndWakesEveryWaiterOnceInOrder) {
    auto worker = runtime.spawn([&]() -> asio::awaitable<void> {
        // The sleep keeps the worker alive until the waiters have begun to wait.
        co_await runtime.sleep(10ms);
        throw std::runtime_error("worker failed");
    });
    std::vector<int> woken;
    std::vector<std::string> failures;
    std::vector<Task> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(runtime.spawn([&, i]() -> asio::awaitable<void> {
            // Waiter 2 asks for the value and so gets the worker's exception; waiters 0 and 1 ask
            // only for the end, which throws nothing. The catch lets waiter 2 go on and record its
            // number like the others.
            if (i == 2) {
                try {
                    co_await worker.value();
                } catch (const std::runtime_error& e) {
                    failures.push_back(e.what());
                }
            } else {
                co_await worker.wait();
            }
            woken.push_back(i);
        }));
    }
    ASSERT_TRUE(loop.runUntil([&] {
        for (auto& w : waiters)
            if (!w.ended()) return false;
        return true;
    }));
    // Exactly three numbers in spawn order: a waiter woken twice or out of turn would change the
    // list.
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(failures, (std::vector<std::string>{"worker failed"}));
    // A wait after the end returns at once.
    auto late = runtime.spawn([&]() -> asio::awaitable<void> { co_await worker.wait(); });
    ASSERT_TRUE(runUntilEnded(late));
    // The worker had failed, so an empty failure here shows that wait reports the end and not the
    // outcome.
    EXPECT_FALSE(late.failure());
}

TEST_F(RuntimeTest, ACancelledWaiterStopsWaitingAndTheOthersStillWake) {
    auto worker = runtime.spawn([&]() -> asio::awaitable<void> { co_await runtime.sleep(100ms); });
    auto first = runtime.spawn([&]() -> asio::awaitable<void> { co_await worker.wait(); });
    auto second = runtime.spawn([&]() -> asio::awaitable<void> { co_await worker.wait(); });
    // Long enough for the bodies to reach their waits and far short of the worker's 100 ms, so the
    // cancel meets a waiter that is suspended.
    loop.runUntil([] { return false; }, 10ms);
    first.cancel();
    ASSERT_TRUE(runUntilEnded(first));
    EXPECT_TRUE(Morvik::isCancellation(first.failure()));
    // Cancelling a waiter must not reach the task it waits for, which is still asleep at this
    // point.
    EXPECT_FALSE(worker.ended());
    ASSERT_TRUE(runUntilEnded(second));
    EXPECT_TRUE(worker.ended());
    EXPECT_FALSE(second.failure());
}

TEST_F(RuntimeTest, BlockingWorkReturnsItsResultOrExceptionOnTheLoopThread) {
    auto loopThread = std::this_thread::get_id();
    std::thread::id jobThread, resumedOn;
    int result = 0;
    std::string failure;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        result = co_await runtime.blocking([&] {
            jobThread = std::this_thread::get_id();
            return 42;
        });
        resumedOn = std::this_thread::get_id();
        try {
            // The exception crosses from the pool thread into the coroutine and is caught there,
            // so the task itself ends without a failure.
            co_await runtime.blocking([]() -> void { throw std::runtime_error("job failed"); });
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
    });
    ASSERT_TRUE(runUntilEnded(task));
    EXPECT_FALSE(task.failure());
    EXPECT_EQ(result, 42);
    EXPECT_NE(jobThread, loopThread);
    EXPECT_EQ(resumedOn, loopThread);
    EXPECT_EQ(failure, "job failed");
}

TEST_F(RuntimeTest, ACancelledTaskStillGetsItsBlockingResult) {
    // Atomic because the loop thread sets it while the pool thread polls it.
    std::atomic<bool> release = false;
    std::optional<int> result;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        result = co_await runtime.blocking([&] {
            while (!release) std::this_thread::sleep_for(1ms);
            return 7;
        });
        // The await above still delivers 7 to a cancelled task, so the cancellation shows up only
        // at this check.
        co_await Morvik::checkCancellation();
    });
    loop.runUntil([] { return false; }, 10ms);
    task.cancel();
    // Set after the cancel, so the job cannot have finished before the task was cancelled.
    release = true;
    ASSERT_TRUE(runUntilEnded(task));
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
}

TEST_F(RuntimeTest, InterleavedTasksEachSeeTheirOwnOperationIDAlsoInPoolJobs) {
    const std::string ids[2] = {"11111111-1111-1111-1111-111111111111", "22222222-2222-2222-2222-222222222222"};
    std::vector<std::optional<std::string>> seen[2];
    std::vector<std::optional<std::string>> operations[2];
    std::vector<Task> tasks;
    for (int t = 0; t < 2; ++t) {
        auto context = std::make_shared<const TaskContext>(TaskContext{"connect", ids[t]});
        // The body takes t by value, since it first runs after this loop has ended.
        tasks.push_back(runtime.spawn(
            [&, t]() -> asio::awaitable<void> {
                for (int i = 0; i < 5; ++i) {
                    seen[t].push_back(Brisko::DiagnosticContext::operationID());
                    operations[t].push_back(TaskContext::current() ? TaskContext::current()->operation : std::nullopt);
                    // Gives the other task a turn. If the binding were not restored on resumption,
                    // the next reads could show the other task's id.
                    co_await runtime.sleep(1ms);
                    seen[t].push_back(
                        co_await runtime.blocking([] { return Brisko::DiagnosticContext::operationID(); }));
                    // A child task inherits the context.
                    auto child = runtime.spawn([&]() -> asio::awaitable<void> {
                        seen[t].push_back(Brisko::DiagnosticContext::operationID());
                        co_return;
                    });
                    co_await child.wait();
                }
            },
            context));
    }
    ASSERT_TRUE(loop.runUntil([&] { return tasks[0].ended() && tasks[1].ended(); }));
    for (int t = 0; t < 2; ++t) {
        // Three reads in a round (body, pool job, child) over five rounds: 3 * 5 = 15.
        ASSERT_EQ(seen[t].size(), 15u);
        for (const auto& id : seen[t]) EXPECT_EQ(id, ids[t]);
        for (const auto& op : operations[t]) EXPECT_EQ(op, "connect");
    }
    // Outside any task nothing is bound.
    EXPECT_FALSE(Brisko::DiagnosticContext::operationID());
    EXPECT_FALSE(TaskContext::current());
}

}  // namespace
