/*
 * Checks which rows an event queue stores for a given sequence of events, and which events it
 * drops or counts as rejected. Each test gets a new fixture with its own folder and database,
 * feeds events through one helper that records inside a transaction, and inspects just the rows
 * that call added. Time is passed in as seconds after a fixed base, so session gaps and durations
 * are exact. Calls within a test build on one another: sessions, started operations and the
 * rejected count carry over from one capture to the next, so reordering them changes the expected
 * results.
 */
#include <gtest/gtest.h>

#include "AnalyticsKX/EventQueue.h"
#include "Support.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;
using E = AnalyticsEvent;

namespace {

class AnalyticsRecording : public ::testing::Test {
protected:
    AnalyticsRecording() : configuration(testConfiguration(folder.path())) { open(); }

    // The old queue is destroyed before the new one is built, so two queues never have the same
    // folder open at once; a plain assignment would construct the new one first. Calling this
    // again mid-test acts as a restart: stored data stays in the folder, while the current value
    // of configuration is picked up.
    void open() {
        queue.reset();
        queue = std::make_unique<EventQueue>(configuration, baseTime());
    }

    // Records one event the way the client does, and returns the records it added.
    std::vector<CapturedEvent> capture(const AnalyticsEvent& event, double secondsAfterBase = 0, bool active = true,
                                       std::optional<AnalyticsRelease> expected = std::nullopt) {
        // Remembers the highest rowid so that the query below can pick out the new rows. On an
        // empty table max() is null, and coalesce turns that into 0, which every new row exceeds.
        long long before = parseCount(queue->database().query("SELECT coalesce(max(rowid),0) FROM events"));
        Date now = at(1740830400 + secondsAfterBase);
        // The event is recorded in a transaction of its own, so one call may add no row, one row,
        // or several that belong together.
        queue->database().transaction([&] { queue->record(event, platform::UUID::random(), now, active, expected); });
        std::vector<CapturedEvent> records;
        for (const auto& row : queue->database().execute("SELECT payload FROM events WHERE rowid > ? ORDER BY rowid",
                                                         {SQLite::Number{static_cast<double>(before)}})) {
            records.push_back(CapturedEvent::fromJsonText(*row[0]));
        }
        return records;
    }

    // A running total for the current identity, not a count for the last capture. Tests therefore
    // compare it with the sum so far, and an unchanged value shows that an event was dropped
    // without being counted.
    std::int64_t rejected() { return queue->identity().diagnostics.rejected; }

    // Must stay declared before configuration and queue: members are initialised in this order,
    // and the constructor reads folder.path() to build the configuration. Destruction runs in
    // reverse, so the queue is gone before the folder.
    TempFolder folder;
    AnalyticsConfiguration configuration;
    std::unique_ptr<EventQueue> queue;
    AnalyticsOperationID operation{platform::UUID::random()};
};

// Keeps the order of the records, so a comparison checks the sequence as well as the content.
std::vector<AnalyticsEventName> names(const std::vector<CapturedEvent>& records) {
    std::vector<AnalyticsEventName> result;
    for (const auto& record : records) result.push_back(record.eventName);
    return result;
}

}  // namespace

TEST_F(AnalyticsRecording, FirstEventOfAnIdentityStartsASession) {
    // The event is passed as inactive, yet a session still starts because the identity has none so
    // far.
    auto records = capture(E::ScreenViewed{AnalyticsScreenId::settings}, 0, false);
    // ASSERT rather than EXPECT, since the indexing below would read past the end if a record were
    // missing.
    ASSERT_EQ(names(records), (std::vector{AnalyticsEventName::sessionStarted, AnalyticsEventName::screenViewed}));
    EXPECT_EQ(records[0].occurredAt, records[1].occurredAt);
    EXPECT_EQ(records[0].occurredAt, "2025-03-01T12:00:00.000Z");
    // Both records come from a single record() call that was given one UUID, but they still need
    // distinct event ids.
    EXPECT_NE(records[0].eventId, records[1].eventId);
    EXPECT_EQ(records[1].screenId, AnalyticsScreenId::settings);
    EXPECT_EQ(records[1].component, AnalyticsComponent::desktop);
    EXPECT_EQ(records[1].subjectId, queue->identity().subject.toLowerString());
    EXPECT_EQ(records[1].appVersion, "1.2.3");
    // An absent field must be left out of the JSON altogether, not written as null.
    EXPECT_EQ(records[1].toJsonText().find("\"operation_id\""), std::string::npos);
}

TEST_F(AnalyticsRecording, SessionsFollowActivity) {
    capture(E::ControlActivated{AnalyticsActionId::vpnSupport, AnalyticsPlacement::settings});
    // Passive screens two hours later neither start nor extend the session.
    EXPECT_EQ(names(capture(E::ScreenViewed{AnalyticsScreenId::account}, 7200, false)),
              std::vector{AnalyticsEventName::screenViewed});
    EXPECT_EQ(queue->identity().lastActivity, baseTime());
    // Two records mean a new session: the gap is measured from the last activity at 0, not from
    // the passive screen at 7200, which would have given one record.
    EXPECT_EQ(capture(E::ControlActivated{AnalyticsActionId::vpnSupport, AnalyticsPlacement::settings}, 7200).size(),
              2u);

    // Gaps in seconds from the previous event. A session ends at exactly 1800 seconds, and a clock
    // that moves back is tolerated by 299 seconds but not by 301.
    struct Case {
        double gap;
        bool newSession;
    } cases[] = {{1799, false}, {1800, true}, {-299, false}, {-301, true}};
    double last = 7200;
    for (const auto& c : cases) {
        auto records =
            capture(E::ControlActivated{AnalyticsActionId::vpnSupport, AnalyticsPlacement::settings}, last + c.gap);
        EXPECT_EQ(records.size(), c.newSession ? 2u : 1u) << c.gap;
        // The offsets accumulate: starting from 7200, the events fall at 8999, 10799, 10500 and
        // 10199.
        last += c.gap;
    }
}

TEST_F(AnalyticsRecording, OnboardingAndControls) {
    // Uses up the session start, so the captures below hold one record each.
    capture(E::ReleaseObserved{});
    auto onboarding = capture(E::OnboardingViewed{AnalyticsOnboardingStep::connectionFailed});
    ASSERT_EQ(onboarding.size(), 1u);
    EXPECT_EQ(onboarding[0].eventName, AnalyticsEventName::screenViewed);
    EXPECT_EQ(onboarding[0].screenId, AnalyticsScreenId::onboarding);
    EXPECT_EQ(onboarding[0].onboardingStep, AnalyticsOnboardingStep::connectionFailed);

    auto changed = capture(E::ControlChanged{AnalyticsActionId::vpnTabSelect, AnalyticsPlacement::settings,
                                             AnalyticsControlState::on, AnalyticsScreenId::routing});
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].eventName, AnalyticsEventName::controlActivated);
    EXPECT_EQ(changed[0].controlState, AnalyticsControlState::on);
    EXPECT_EQ(changed[0].screenId, AnalyticsScreenId::routing);
}

TEST_F(AnalyticsRecording, ActionStartsAreTrackedOnlyForConnectDisconnectAndUpdate) {
    capture(E::ReleaseObserved{});
    EXPECT_TRUE(capture(E::ActionStarted{operation, AnalyticsActionId::vpnSupport, AnalyticsTrigger::user}).empty());
    EXPECT_EQ(rejected(), 1);
    auto started =
        capture(E::ActionStarted{operation, AnalyticsActionId::vpnConnectionConnect, AnalyticsTrigger::user});
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].operationId, operation.value.toLowerString());
    EXPECT_EQ(started[0].trigger, AnalyticsTrigger::user);
    // Repeating a start for the same operation adds no row and, unlike the unsupported action
    // above, leaves the rejected count at 1.
    EXPECT_TRUE(
        capture(E::ActionStarted{operation, AnalyticsActionId::vpnConnectionConnect, AnalyticsTrigger::user}).empty());
    EXPECT_EQ(rejected(), 1);
}

TEST_F(AnalyticsRecording, ConnectOperationThroughItsStages) {
    capture(E::ActionStarted{operation, AnalyticsActionId::vpnConnectionConnect, AnalyticsTrigger::automatic});
    auto accepted = capture(E::ActionAccepted{operation}, 1.5);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].eventName, AnalyticsEventName::actionAccepted);
    EXPECT_EQ(accepted[0].stage, AnalyticsStage::commandAccepted);
    // The duration runs from the start at 0 to 1.5 seconds, giving 1500 ms. The action and trigger
    // checked below are not part of ActionAccepted; they come from the stored start.
    EXPECT_EQ(accepted[0].durationMs, 1500);
    EXPECT_EQ(accepted[0].actionId, AnalyticsActionId::vpnConnectionConnect);
    EXPECT_EQ(accepted[0].trigger, AnalyticsTrigger::automatic);

    // For a connect, reaching engineReady is what produces the successful completion record.
    auto ready = capture(E::ConnectionObserved{operation, AnalyticsStage::engineReady}, 2);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].eventName, AnalyticsEventName::actionCompleted);
    EXPECT_EQ(ready[0].outcome, AnalyticsOutcome::succeeded);
    EXPECT_TRUE(capture(E::ConnectionObserved{operation, AnalyticsStage::engineReady}, 3).empty());
    EXPECT_TRUE(capture(E::ConnectionObserved{operation, AnalyticsStage::commandAccepted}, 3).empty());
    // Of the two dropped observations above, just one adds to the count.
    EXPECT_EQ(rejected(), 1);

    // A connect can't be reported as succeeded directly, so this is counted as rejected.
    EXPECT_TRUE(capture(E::ActionCompleted{operation, AnalyticsOutcome::succeeded, std::nullopt}, 3).empty());
    EXPECT_EQ(rejected(), 2);
    // The path confirmation is still recorded after the operation has completed, whereas the late
    // failure below is dropped without a count.
    EXPECT_EQ(capture(E::ConnectionObserved{operation, AnalyticsStage::vpnPathConfirmed}, 4).size(), 1u);
    EXPECT_TRUE(
        capture(E::ActionCompleted{operation, AnalyticsOutcome::failed, AnalyticsFailureCategory::network}, 5).empty());
    EXPECT_EQ(rejected(), 2);
}

TEST_F(AnalyticsRecording, CompletionRules) {
    AnalyticsOperationID disconnect{platform::UUID::random()};
    capture(E::ActionStarted{disconnect, AnalyticsActionId::vpnConnectionDisconnect, AnalyticsTrigger::user});
    // Connection stages don't apply to a disconnect, so this is rejected.
    EXPECT_TRUE(capture(E::ConnectionObserved{disconnect, AnalyticsStage::engineReady}).empty());
    EXPECT_EQ(rejected(), 1);
    // A cancelled outcome can't carry a failure category. Neither rejection closes the operation,
    // which is why the success below is still recorded.
    EXPECT_TRUE(capture(E::ActionCompleted{disconnect, AnalyticsOutcome::cancelled, AnalyticsFailureCategory::network})
                    .empty());
    EXPECT_EQ(rejected(), 2);
    EXPECT_EQ(capture(E::ActionCompleted{disconnect, AnalyticsOutcome::succeeded, std::nullopt}).size(), 1u);
    EXPECT_TRUE(capture(E::ActionCompleted{disconnect, AnalyticsOutcome::failed, std::nullopt}).empty());

    capture(E::ActionStarted{operation, AnalyticsActionId::vpnConnectionConnect, AnalyticsTrigger::user});
    auto failed = capture(E::ActionCompleted{operation, AnalyticsOutcome::failed, AnalyticsFailureCategory::network});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].toJsonText().find(R"("failure_category":"network")"), std::string::npos);
}

TEST_F(AnalyticsRecording, OperationsLastADay) {
    capture(E::ActionStarted{operation, AnalyticsActionId::vpnConnectionConnect, AnalyticsTrigger::user});
    // One millisecond past the day. This comes before the in-time case to show that a late event
    // is ignored without discarding the stored operation.
    EXPECT_TRUE(capture(E::ActionAccepted{operation}, 86400.001).empty());
    EXPECT_EQ(rejected(), 0);
    auto recorded = capture(E::ActionAccepted{operation}, 86400);
    ASSERT_EQ(recorded.size(), 1u);
    // The limit is inclusive: 86400 seconds give 86400000 ms.
    EXPECT_EQ(recorded[0].durationMs, 86400000);
    // Unknown operations are ignored without a count.
    EXPECT_TRUE(capture(E::ActionAccepted{AnalyticsOperationID{platform::UUID::random()}}).empty());
    EXPECT_EQ(rejected(), 0);
}

TEST_F(AnalyticsRecording, ReleaseRecordsAndPendingUpdates) {
    EXPECT_EQ(names(capture(E::ReleaseObserved{})),
              (std::vector{AnalyticsEventName::sessionStarted, AnalyticsEventName::releaseObserved}));
    EXPECT_TRUE(capture(E::ReleaseObserved{}).empty());

    AnalyticsRelease next{"1.3.0", "130", AnalyticsReleaseChannel::stable};
    AnalyticsOperationID second{platform::UUID::random()};
    // Both updates name the release they expect to lead to, which is what a later report of that
    // release is matched against.
    capture(E::ActionStarted{operation, AnalyticsActionId::vpnUpdate, AnalyticsTrigger::user}, 10, true, next);
    capture(E::ActionStarted{second, AnalyticsActionId::vpnUpdate, AnalyticsTrigger::user}, 11, true, next);

    // A later run of the expected release.
    configuration.release = next;
    // Reopens on the same folder with the new release, so the pending updates have to come from
    // the database.
    open();
    auto records = capture(E::ReleaseObserved{}, 60);
    ASSERT_EQ(names(records), (std::vector{AnalyticsEventName::releaseObserved, AnalyticsEventName::actionCompleted}));
    EXPECT_EQ(records[1].outcome, AnalyticsOutcome::succeeded);
    // The completion carries the version that started the update, while the release record carries
    // the one now running.
    EXPECT_EQ(records[1].appVersion, "1.2.3");
    EXPECT_EQ(records[0].appVersion, "1.3.0");
    EXPECT_NE(records[1].eventId, records[0].eventId);
    // The other pending update completes at the next report of the release.
    auto later = capture(E::ReleaseObserved{}, 70);
    ASSERT_EQ(names(later), std::vector{AnalyticsEventName::actionCompleted});
    EXPECT_NE(later[0].operationId, records[1].operationId);
    // Each report completed one update, at 60 and at 70 seconds, so nothing is left to record.
    EXPECT_TRUE(capture(E::ReleaseObserved{}, 80).empty());
}

TEST_F(AnalyticsRecording, OperationsOfAnEarlierIdentityAreIgnored) {
    capture(E::ActionStarted{operation, AnalyticsActionId::vpnConnectionConnect, AnalyticsTrigger::user});
    // Copied before the reset so that it can be put back afterwards; otherwise the test might
    // merely repeat the unknown operation case.
    Operation kept = *queue->operation(operation);
    queue->reset(true);
    queue->storeOperation(operation, kept);  // as if left by an earlier identity
    EXPECT_TRUE(capture(E::ActionAccepted{operation}).empty());
    EXPECT_EQ(rejected(), 0);
}

TEST_F(AnalyticsRecording, AFailedRecordingLeavesNothing) {
    capture(E::ReleaseObserved{});
    long long before = countRows(*queue, "events");
    // Stored outside the transaction below, this value is a string that can't be decoded as a
    // release, which makes observing a release throw.
    queue->writeEntry("release", Tolvane::Json("not a release"));
    configuration.release.version = "9";
    EXPECT_THROW(queue->database().transaction([&] {
        // Recorded first so that the transaction already holds work when the second call throws.
        // Both calls share one transaction, which capture() can't do, and the unchanged row count
        // shows that the whole of it was rolled back.
        queue->record(E::ControlActivated{AnalyticsActionId::vpnSupport, AnalyticsPlacement::settings},
                      platform::UUID::random(), baseTime(), true, std::nullopt);
        queue->record(E::ReleaseObserved{}, platform::UUID::random(), baseTime(), true, std::nullopt);
    }),
                 Tolvane::DecodingError);
    EXPECT_EQ(countRows(*queue, "events"), before);
}
