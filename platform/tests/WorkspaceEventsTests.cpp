/*
 * Runs WorkspaceEvents against a private bus with a logind that the tests control. Everything is
 * dispatched on one GLib context that the test thread iterates itself, so handlers run only while
 * pumpUntil or settle is turning it. The fixture's handlers append a word per notification to one
 * shared list, and tests compare that list, order included. Expected events are awaited by count;
 * for events that must not come, a test lets the context settle or sends a later event as a
 * marker.
 */
#include "platform/WorkspaceEvents.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/LogindBus.h"
#include "platform/tests/TempFolder.h"

namespace {

using Notification = platform::WorkspaceEvents::Notification;
using Lines = std::vector<std::string>;

// The condition is tested before the first turn, so one that already holds dispatches nothing.
// Turns do not block, which lets the time limit work on a silent bus; the short sleep avoids
// spinning when nothing was ready.
bool pumpUntil(GMainContext* context, const std::function<bool()>& done,
               std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Iterates for a while so that anything already sent has been delivered.
void settle(GMainContext* context) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    pumpUntil(context, [&] { return std::chrono::steady_clock::now() > end; });
}

class WorkspaceEventsTest : public ::testing::Test {
protected:
    // The bus comes before the events object, which needs its address.
    void SetUp() override {
        context = g_main_context_new();
        bus = std::make_unique<platform::testing::LogindBus>(temp.path());
        events =
            std::make_unique<platform::WorkspaceEvents>(platform::WorkspaceEvents::Settings{bus->address(), context});
        const std::pair<Notification, const char*> names[] = {
            {Notification::sessionDidResignActive, "resign"},
            {Notification::sessionDidBecomeActive, "active"},
            {Notification::willSleep, "sleep"},
            {Notification::didWake, "wake"},
        };
        for (const auto& [notification, name] : names) {
            // The token's index follows the table: 0 resign, 1 active, 2 sleep, 3 wake. A later
            // test drops the wake handler by index 3.
            tokens.push_back(events->observe(notification, [this, name = name] { seen.push_back(name); }));
        }
        // Signals sent before the watches are in place could be missed, so no test body starts
        // until both are.
        ASSERT_TRUE(pumpUntil(context, [&] { return events->watchingSleep() && events->watchingSession(); }));
    }
    // Tokens and events go while the context still exists, and the context is released last, after
    // the turns that free the subscriptions.
    void TearDown() override {
        tokens.clear();
        events.reset();
        // GLib frees what the subscriptions held on the context's next turns.
        settle(context);
        bus.reset();
        g_main_context_unref(context);
    }
    // Returns once at least this many words arrived; comparing the list afterwards catches extra
    // ones.
    bool seenAll(std::size_t count) {
        return pumpUntil(context, [&] { return seen.size() >= count; });
    }

    platform::testing::TempFolder temp;
    GMainContext* context = nullptr;
    std::unique_ptr<platform::testing::LogindBus> bus;
    std::unique_ptr<platform::WorkspaceEvents> events;
    std::vector<std::shared_ptr<void>> tokens;
    Lines seen;
};

TEST_F(WorkspaceEventsTest, SleepWakeAndSessionChangesReachTheirHandlers) {
    // All four changes are sent before the context turns, so their order must survive queueing.
    bus->sleep(true);
    bus->sleep(false);
    bus->setActive(false);
    // Announced only as invalidated: the value is read back from logind.
    bus->setActive(true, true);
    ASSERT_TRUE(seenAll(4)) << seen.size();
    EXPECT_EQ(seen, (Lines{"sleep", "wake", "resign", "active"}));
}

TEST_F(WorkspaceEventsTest, SignalsFromAnotherClientOfTheBusAreNeverDelivered) {
    bus->forgeSleep(true);
    bus->forgeActive(false);
    // Absence cannot be awaited, so the forged signals get time to arrive; delivered, they would
    // have added "sleep" and "resign".
    settle(context);
    EXPECT_TRUE(seen.empty());
    // The real ones still arrive, after the forged ones were routed.
    bus->sleep(false);
    ASSERT_TRUE(seenAll(1));
    EXPECT_EQ(seen, Lines{"wake"});
}

TEST_F(WorkspaceEventsTest, ARestartedLogindIsFollowedAndItsPredecessorsNameIsNotTrusted) {
    bus->stopLogind();
    // Waiting for the loss first matters: otherwise the next wait could succeed on the old watch.
    ASSERT_TRUE(pumpUntil(context, [&] { return !events->watchingSleep(); }));
    bus->startLogind();
    ASSERT_TRUE(pumpUntil(context, [&] { return events->watchingSleep() && events->watchingSession(); }));
    bus->sleep(true);
    ASSERT_TRUE(seenAll(1));
    // The list holds the one signal alone, so the restart itself must raise no notification.
    EXPECT_EQ(seen, Lines{"sleep"});
}

TEST_F(WorkspaceEventsTest, ADroppedTokenStopsItsHandlerAtOnceAlsoFromInsideAHandler) {
    // A sleep handler drops the one after it and the wake handler.
    std::shared_ptr<void> later;
    // Registered after the fixture's sleep handler and before the one it drops. It takes the token
    // by reference because that is assigned only afterwards.
    auto first = events->observe(Notification::willSleep, [this, &later] {
        later.reset();
        tokens[3].reset();
    });
    later = events->observe(Notification::willSleep, [this] { seen.push_back("later"); });
    bus->sleep(true);
    ASSERT_TRUE(seenAll(1));
    bus->sleep(false);
    // Serves as the marker: a wake that was still delivered would stand before "resign" in the
    // list.
    bus->setActive(false);
    ASSERT_TRUE(seenAll(2));
    EXPECT_EQ(seen, (Lines{"sleep", "resign"}));
}

TEST(WorkspaceEvents, WithoutABusNothingIsRaisedAndNothingFails) {
    platform::testing::TempFolder temp;
    GMainContext* context = g_main_context_new();
    {
        // The address names a socket path in an empty folder, so connecting must fail. The inner
        // scope ends the object before the context's last turns and release.
        platform::WorkspaceEvents events({"unix:path=" + (temp.path() / "nobody").string(), context});
        bool called = false;
        auto token = events.observe(Notification::didWake, [&] { called = true; });
        settle(context);
        EXPECT_FALSE(events.watchingSleep());
        EXPECT_FALSE(called);
    }
    settle(context);
    g_main_context_unref(context);
}

}  // namespace
