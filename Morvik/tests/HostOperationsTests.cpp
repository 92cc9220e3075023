/*
 * Checks the phase table and the rule that picks a resting phase, then drives command admission on
 * a real loop. In the admission tests a command first passes run(), which may admit it, refuse it
 * as busy or cancel it, and only then hands its body to runIfIdle(); a background step goes to
 * runIfIdle() directly. The spawned coroutines write what happened to them into shared records
 * keyed by name. The tests start work, turn the loop until a record or the tasks reach the wanted
 * state, and then compare the records.
 */
#include "Morvik/HostOperations.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"

namespace {

using namespace std::chrono_literals;
using Morvik::HostPhase;
using Morvik::Task;

TEST(HostPhase, NamesFlagsAndTheirOrder) {
    const std::map<std::string, int> flagsByName = {
        {"loading", 6},  {"signedOut", 4},    {"signingIn", 4},   {"access", 4},    {"setup", 4},
        {"update", 4},   {"disconnected", 4}, {"connecting", 6},  {"connected", 0}, {"disconnecting", 6},
        {"updating", 3}, {"restarting", 3},   {"uninstalled", 2},
    };
    // The map sorts its keys, so the order of the phases needs a list of its own.
    const char* order[] = {"loading",  "signedOut",    "signingIn",  "access",    "setup",
                           "update",   "disconnected", "connecting", "connected", "disconnecting",
                           "updating", "restarting",   "uninstalled"};
    // Stops the test on a wrong size, since the loop below indexes thirteen entries.
    ASSERT_EQ(Morvik::allHostPhases().size(), 13u);
    for (std::size_t i = 0; i < 13; ++i) {
        auto phase = Morvik::allHostPhases()[i];
        EXPECT_EQ(Morvik::toString(phase), order[i]);
        EXPECT_EQ(Morvik::hostPhaseFromString(order[i]), phase);
        EXPECT_EQ(Morvik::flags(phase), flagsByName.at(order[i])) << order[i];
    }
    // Names match by exact case, so the capital C yields no phase, and neither does an empty name.
    EXPECT_FALSE(Morvik::hostPhaseFromString("Connected"));
    EXPECT_FALSE(Morvik::hostPhaseFromString(""));
}

TEST(HostPhase, SettledFollowsTheCoreRules) {
    struct Row {
        HostPhase current;
        bool signedIn;
        std::optional<std::string> access;
        bool setupComplete, updateRequired, connected;
        HostPhase expected;
    };
    // The rows pin precedence. Being signed out beats active access and a live connection, and a
    // required update beats unfinished setup. With access unknown, setup decides: unfinished gives
    // access even when an update is required, while finished lets the update or the connection
    // show.
    const Row rows[] = {
        {HostPhase::uninstalled, false, std::nullopt, false, false, false, HostPhase::uninstalled},
        {HostPhase::connected, false, "active", true, false, true, HostPhase::signedOut},
        {HostPhase::loading, true, "paused", true, false, false, HostPhase::access},
        {HostPhase::loading, true, "active", false, true, false, HostPhase::update},
        {HostPhase::loading, true, "active", false, false, false, HostPhase::setup},
        {HostPhase::loading, true, "active", true, false, true, HostPhase::connected},
        {HostPhase::connecting, true, "active", true, false, false, HostPhase::disconnected},
        {HostPhase::loading, true, std::nullopt, false, true, false, HostPhase::access},
        {HostPhase::loading, true, std::nullopt, true, true, false, HostPhase::update},
        {HostPhase::loading, true, std::nullopt, true, false, true, HostPhase::connected},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Morvik::settled(row.current, row.signedIn, row.access, row.setupComplete, row.updateRequired,
                                  row.connected),
                  row.expected)
            << Morvik::toString(row.current) << " " << row.access.value_or("-");
    }
}

// Commands and background steps as the coordinator runs them, on a real
// loop with real tasks.
struct Admission : ::testing::Test {
    // Order matters: the runtime takes the loop's queue and the operations take the runtime, so
    // each is built after, and destroyed before, what it refers to.
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    Morvik::HostOperations operations{runtime};
    std::vector<Task> tasks;

    struct Record {
        std::string admission;  // "", "admitted", "busy", "cancelled"
        bool started = false;
        std::string body;  // "", "ended", "cancelled"
        bool sawItselfRecorded = false;
    };
    // A map keeps references to its entries valid while others are added, which lets a coroutine
    // hold its record across a suspension.
    std::map<std::string, Record> records;

    Task::Body body(const std::string& name, std::chrono::milliseconds length, bool userBusy) {
        // Captures by value, because body() has returned before the coroutine runs.
        return [this, name, length, userBusy]() -> asio::awaitable<void> {
            auto& record = records[name];
            record.started = true;
            // Read before the first suspension: the operation must already be recorded, with the
            // right user flag, when its body begins.
            record.sawItselfRecorded = operations.task().has_value() && operations.userBusy() == userBusy;
            try {
                co_await runtime.sleep(length);
                record.body = "ended";
            } catch (const Morvik::Cancelled&) {
                record.body = "cancelled";
                // Rethrown so that runIfIdle sees a cancelled body and not a normal end.
                throw;
            }
        };
    }

    // A user command: admission, then the body, as the coordinator does.
    void command(const std::string& name, const std::string& operation, std::chrono::milliseconds length = 20ms) {
        tasks.push_back(runtime.spawn([this, name, operation, length]() -> asio::awaitable<void> {
            auto& record = records[name];
            try {
                co_await operations.run(operation);
            } catch (const Morvik::NativeException& e) {
                record.admission = e.what();
                co_return;
            } catch (const Morvik::Cancelled&) {
                record.admission = "cancelled";
                co_return;
            }
            // Written before the body runs, so a command cancelled later still reads "admitted";
            // its body field tells how it ended.
            record.admission = "admitted";
            try {
                // The body has noted its own outcome, so the exception is dropped. A refusal by
                // runIfIdle is dropped too and shows only as a body that never started.
                co_await operations.runIfIdle(true, body(name, length, true));
            } catch (...) {}
        }));
    }

    // Admission is written only once runIfIdle finishes, so it stays empty while the step runs.
    // The default of one hour means a step has to be cancelled for the test to finish.
    void background(const std::string& name, std::chrono::milliseconds length = 1h) {
        tasks.push_back(runtime.spawn([this, name, length]() -> asio::awaitable<void> {
            try {
                co_await operations.runIfIdle(false, body(name, length, false));
                records[name].admission = "admitted";
            } catch (const Morvik::NativeException& e) {
                records[name].admission = e.what();
            } catch (...) {
                // Cancellation lands here: the step was let in and then stopped, which is not a
                // refusal.
                records[name].admission = "admitted";
            }
        }));
    }

    bool started(const std::string& name) {
        // Looking up a name not yet recorded adds an empty record, which reads as not started.
        return loop.runUntil([&] { return records[name].started; });
    }
    bool settle() {
        return loop.runUntil([&] {
            for (auto& task : tasks)
                if (!task.ended()) return false;
            return true;
        });
    }
};

TEST_F(Admission, ConnectWaitsForABackgroundStepWithoutCancellingIt) {
    background("tick", 50ms);
    ASSERT_TRUE(started("tick"));
    command("connect", "connect");
    ASSERT_TRUE(settle());
    EXPECT_EQ(records["tick"].body, "ended");
    EXPECT_EQ(records["connect"].admission, "admitted");
    EXPECT_EQ(records["connect"].body, "ended");
    EXPECT_TRUE(records["connect"].sawItselfRecorded);
    EXPECT_TRUE(records["tick"].sawItselfRecorded);
}

TEST_F(Admission, AWaitingConnectOvertakenByDisconnectIsNotPerformed) {
    command("signIn", "signIn", 3600s);
    ASSERT_TRUE(started("signIn"));
    command("connect", "connect");
    // The condition is never true, so this just turns the loop for 10 ms, letting connect begin
    // its wait before disconnect arrives.
    loop.runUntil([] { return false; }, 10ms);
    command("disconnect", "disconnect");
    ASSERT_TRUE(settle());
    EXPECT_EQ(records["signIn"].body, "cancelled");
    EXPECT_EQ(records["connect"].admission, "cancelled");
    EXPECT_FALSE(records["connect"].started);
    EXPECT_EQ(records["disconnect"].body, "ended");
}

TEST_F(Admission, ARefusingCommandIsBusyWhileAUserCommandRunsAndCancelsABackgroundStep) {
    command("connect", "connect", 50ms);
    ASSERT_TRUE(started("connect"));
    command("settings", "settings");
    // Waits for the refusal alone and not for all tasks, so that connect is still running when the
    // next lines look at it.
    ASSERT_TRUE(loop.runUntil([&] { return !records["settings"].admission.empty(); }));
    EXPECT_EQ(records["settings"].admission, "busy");
    EXPECT_TRUE(operations.task().has_value());
    ASSERT_TRUE(settle());
    EXPECT_EQ(records["connect"].body, "ended");

    background("tick");
    ASSERT_TRUE(started("tick"));
    // A new record name, because the earlier "settings" record already holds its outcome.
    command("settings again", "settings");
    ASSERT_TRUE(settle());
    EXPECT_EQ(records["tick"].body, "cancelled");
    EXPECT_EQ(records["settings again"].body, "ended");
    // An unknown name is treated as refuse-while-busy.
    command("connect 2", "connect", 50ms);
    ASSERT_TRUE(started("connect 2"));
    // The capital matters: "connect" would wait for the running command and be admitted, so "busy"
    // shows that the name was not recognised.
    command("bogus", "Connect");
    ASSERT_TRUE(settle());
    EXPECT_EQ(records["bogus"].admission, "busy");
}

TEST_F(Admission, QuitCancelsARunningConnectAndRuns) {
    command("connect", "connect", 3600s);
    ASSERT_TRUE(started("connect"));
    command("quit", "quit");
    ASSERT_TRUE(settle());
    // Connect would sleep for an hour, so settling at all depends on quit cancelling it.
    EXPECT_EQ(records["connect"].body, "cancelled");
    EXPECT_EQ(records["quit"].admission, "admitted");
    EXPECT_EQ(records["quit"].body, "ended");
}

TEST_F(Admission, OfTwoQuickSupersedingCommandsTheFirstIsBusyAndTheSecondRuns) {
    command("connect", "connect", 3600s);
    ASSERT_TRUE(started("connect"));
    command("signOut", "signOut");
    command("uninstall", "uninstall");
    ASSERT_TRUE(settle());
    // An overtaken signOut reads "busy", whereas the overtaken connect in the earlier test reads
    // "cancelled".
    EXPECT_EQ(records["signOut"].admission, "busy");
    EXPECT_FALSE(records["signOut"].started);
    EXPECT_EQ(records["uninstall"].body, "ended");
    // Three commands were issued but the generation is 2, so it is not a plain count of commands.
    EXPECT_EQ(operations.generation(), 2u);
}

TEST_F(Admission, TwoWaitersWokenByTheSameEndRunOneAfterTheOther) {
    background("tick", 30ms);
    ASSERT_TRUE(started("tick"));
    command("connect A", "connect", 30ms);
    command("connect B", "connect", 30ms);
    ASSERT_TRUE(settle());
    EXPECT_EQ(records["tick"].body, "ended");
    // Tick's end wakes both, yet one must wait again. If both went on, runIfIdle would refuse the
    // second, command() would drop that error, and its body would stay empty here.
    EXPECT_EQ(records["connect A"].body, "ended");
    EXPECT_EQ(records["connect B"].body, "ended");
    EXPECT_TRUE(records["connect A"].sawItselfRecorded);
    EXPECT_TRUE(records["connect B"].sawItselfRecorded);
}

TEST_F(Admission, RunIfIdleIsBusyWhileAnythingRunsAndLeavesTheTaskAlone) {
    background("tick");
    ASSERT_TRUE(started("tick"));
    // Keeps a handle to the running step, to compare after the refusal and to cancel it at the
    // end.
    auto running = *operations.task();
    background("second");
    ASSERT_TRUE(loop.runUntil([&] { return !records["second"].admission.empty(); }));
    EXPECT_EQ(records["second"].admission, "busy");
    EXPECT_FALSE(records["second"].started);
    EXPECT_TRUE(operations.task() == running);
    EXPECT_FALSE(operations.userBusy());
    running.cancel();
    ASSERT_TRUE(settle());
    // A cancelled step must also clear the recorded task, or later work would find it busy.
    EXPECT_FALSE(operations.task());
}

TEST_F(Admission, CancelBackgroundLeavesUserCommandsAloneAndEndsBackgroundSteps) {
    command("connect", "connect", 50ms);
    ASSERT_TRUE(started("connect"));
    tasks.push_back(runtime.spawn([&]() -> asio::awaitable<void> { co_await operations.cancelBackground(); }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(records["connect"].body, "ended");

    background("tick");
    ASSERT_TRUE(started("tick"));
    bool returned = false;
    tasks.push_back(runtime.spawn([&]() -> asio::awaitable<void> {
        co_await operations.cancelBackground();
        returned = true;
        // Checked right after the await: cancelBackground may return only when the step has ended
        // and its record is gone.
        EXPECT_FALSE(operations.task());
    }));
    ASSERT_TRUE(settle());
    // Without this, an await that threw would skip the check inside the coroutine unnoticed.
    EXPECT_TRUE(returned);
    EXPECT_EQ(records["tick"].body, "cancelled");
}

TEST_F(Admission, TheBodysFailureIsRunIfIdlesOutcome) {
    std::string seen;
    tasks.push_back(runtime.spawn([&]() -> asio::awaitable<void> {
        try {
            co_await operations.runIfIdle(true, []() -> asio::awaitable<void> {
                throw Morvik::NativeException(Morvik::NativeError::dnsUnavailable);
                // Never reached, but it makes the lambda a coroutine, so the error surfaces when
                // awaited and not at the call.
                co_return;
            });
        } catch (const Morvik::NativeException& e) {
            seen = e.what();
        }
    }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(seen, "dnsUnavailable");
    // A failing body must free the slot just as a finished one does.
    EXPECT_FALSE(operations.task());
    EXPECT_FALSE(operations.userBusy());
}

}  // namespace
