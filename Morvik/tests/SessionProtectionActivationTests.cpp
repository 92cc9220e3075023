/*
 * Plays the system's side of an activation by hand. The injected submitter puts each handle into
 * requests, and a test later reports the outcome through that handle as finished, failed or
 * needing approval. The usual order is start, spin, outcome, finish: until the loop has turned,
 * the call has not begun and requests is empty.
 */
#include "Morvik/SessionProtectionActivation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/Runtime.h"
#include "Morvik/tests/NativeFailure.h"

namespace {

using Morvik::testing::nativeError;
using namespace std::chrono_literals;
using Activation = Morvik::SessionProtectionActivation;

struct ActivationTest : ::testing::Test {
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    // Shared handles let a test report an outcome after the submit has returned, even when the
    // caller has already failed or been cancelled.
    std::vector<std::shared_ptr<Activation::Handle>> requests;
    int settingsOpened = 0;
    int approvedCalls = 0;
    // What a request does the moment it is submitted, before submit returns.
    std::function<void(Activation::Handle&)> atSubmit;
    // The pointer returned here is the token that retainedCount counts while a request is open;
    // its contents do not matter, so an int will do.
    Activation activation{[this](std::shared_ptr<Activation::Handle> handle) -> std::shared_ptr<void> {
                              requests.push_back(handle);
                              if (atSubmit) atSubmit(*handle);
                              return std::make_shared<int>(0);
                          },
                          [this] { ++settingsOpened; }};

    void SetUp() override {
        activation.onApproved = [this] { ++approvedCalls; };
    }
    Morvik::Task start() {
        return runtime.spawn([this]() -> asio::awaitable<void> { co_await activation.activate(); });
    }
    std::exception_ptr finish(const Morvik::Task& task) {
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
        return task.failure();
    }
    // Turns the loop for 20 ms so that a spawned call can submit and suspend.
    void spin() {
        loop.runUntil([] { return false; }, 20ms);
    }
};

TEST_F(ActivationTest, ApprovalFailsTheCallAndALaterCompletionActivatesAndCallsOnApprovedOnce) {
    auto task = start();
    spin();
    ASSERT_EQ(requests.size(), 1u);
    // This ends the caller but not the request: the token stays retained, so the count below is 1
    // although the task is over.
    requests[0]->needsUserApproval();
    EXPECT_EQ(nativeError(finish(task)), Morvik::NativeError::approvalRequired);
    EXPECT_TRUE(activation.approvalPending);
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_FALSE(activation.activated);
    EXPECT_EQ(activation.retainedCount(), 1u);
    // The user approves: the request that stayed submitted completes.
    requests[0]->finished(0);
    // No loop turn lies between the outcome and these checks, so finished has to change the state
    // and call onApproved before it returns.
    EXPECT_TRUE(activation.activated);
    EXPECT_FALSE(activation.approvalPending);
    EXPECT_EQ(approvedCalls, 1);
    EXPECT_EQ(activation.retainedCount(), 0u);
    requests[0]->finished(0);  // a stray repeat changes nothing for the caller
    // From now on nothing is submitted.
    EXPECT_FALSE(finish(start()));
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(ActivationTest, ACompletionWithoutApprovalActivatesQuietly) {
    auto task = start();
    spin();
    requests.at(0)->finished(0);
    EXPECT_FALSE(finish(task));
    EXPECT_TRUE(activation.activated);
    // The callback belongs to completions that follow an approval; here the waiting caller learns
    // of the success directly.
    EXPECT_EQ(approvedCalls, 0);
    EXPECT_EQ(settingsOpened, 0);
}

TEST_F(ActivationTest, ARestartOrAFailureLeavesItInactiveAndTheNextCallSubmitsAgain) {
    auto task = start();
    spin();
    // A result of 1 is no activation: the caller gets the same error as for an open approval, and
    // nothing is marked active.
    requests.at(0)->finished(1);
    EXPECT_EQ(nativeError(finish(task)), Morvik::NativeError::approvalRequired);
    EXPECT_FALSE(activation.activated);
    task = start();
    spin();
    // The first request is over, so the second call submits its own and does not wait on the old
    // one.
    ASSERT_EQ(requests.size(), 2u);
    requests[1]->failed(std::make_exception_ptr(std::runtime_error("extension refused")));
    auto failure = finish(task);
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
    EXPECT_FALSE(activation.activated);
}

TEST_F(ActivationTest, AnOutcomeBeforeSubmitReturnsKeepsNoTokenAndACancelledCallerStopsAtOnce) {
    // The outcome arrives before the activation has been given the token. If it stored the token
    // afterwards, no later outcome would release it.
    atSubmit = [](Activation::Handle& handle) { handle.finished(0); };
    EXPECT_FALSE(finish(start()));
    EXPECT_EQ(activation.retainedCount(), 0u);

    // A second activation is needed because the first is now active and would submit nothing.
    Activation fresh{[this](std::shared_ptr<Activation::Handle> handle) -> std::shared_ptr<void> {
                         requests.push_back(handle);
                         return std::make_shared<int>(0);
                     },
                     [] {}};
    // Drops the first part's handle, so that index 0 below is the request of fresh.
    requests.clear();
    auto task = runtime.spawn([&]() -> asio::awaitable<void> { co_await fresh.activate(); });
    spin();
    task.cancel();
    EXPECT_TRUE(Morvik::isCancellation(finish(task)));
    // Its request still counts when it completes later.
    requests.at(0)->finished(0);
    EXPECT_TRUE(fresh.activated);
}

TEST_F(ActivationTest, AnAlreadyCancelledCallerChangesNothing) {
    auto blocker = runtime.spawn([&]() -> asio::awaitable<void> { co_await runtime.sleep(1h); });
    auto task = runtime.spawn([&]() -> asio::awaitable<void> {
        // Swallowing the exception carries the task on into activate with its cancellation still
        // pending. The exception is the task's own, since wait does not pass on the blocker's
        // failure.
        try {
            co_await blocker.wait();
        } catch (const Morvik::Cancelled&) {}
        co_await activation.activate();
    });
    spin();
    task.cancel();
    blocker.cancel();
    EXPECT_TRUE(Morvik::isCancellation(finish(task)));
    // The cancellation has to be noticed before anything is recorded or submitted.
    EXPECT_FALSE(activation.currentOperation);
    EXPECT_TRUE(requests.empty());
}

}  // namespace
