/*
 * Drives the analytics client through its public calls and checks what is left in its journal and
 * what reached the transport. Captures go to the client's worker, so the tests wait on a future or
 * on the fake transport's send count before they look at results. To inspect stored rows or retry
 * state they destroy the client first and then open an EventQueue on the same directory. Tests
 * that need an action to fall in the middle of a step stop the worker through a blocking clock, or
 * stop a send with hold() and let it go with release().
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "AnalyticsKX/AnalyticsClient.h"
#include "Support.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;
using E = AnalyticsEvent;

namespace {

// A transport that answers as the test says and can hold a send until released.
class FakeTransport : public AnalyticsTransport {
public:
    bool fetchPolicy() override {
        std::lock_guard guard(mutex_);
        ++policyFetches;
        return policy;
    }

    // The call is counted and the batch copied before the notification, so once waitForSends()
    // returns, lastBatch already holds that send's events. A held send then waits with the mutex
    // released, which lets the test call the other methods meanwhile.
    std::vector<Receipt> send(const Upload& upload) override {
        std::unique_lock lock(mutex_);
        ++sends;
        lastBatch = upload;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holdSends; });
        // The outcome is chosen after the hold ends. A positive retryDelay wins over failSends;
        // with neither set, each id in the batch gets an accepted receipt.
        if (retryDelay > 0) throw RetryDelay(retryDelay);
        if (failSends) throw std::runtime_error("no connection");
        std::vector<Receipt> receipts;
        for (const auto& id : upload.ids) receipts.push_back({id, "accepted", false});
        return receipts;
    }

    // Must come before the call that starts the upload, or the send may already have passed the
    // wait.
    void hold() {
        std::lock_guard guard(mutex_);
        holdSends = true;
    }
    void release() {
        std::lock_guard guard(mutex_);
        holdSends = false;
        changed_.notify_all();
    }
    // The count runs over the transport's whole life and is never reset, so a total already
    // reached returns at once.
    void waitForSends(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sends >= count; });
    }
    int sendCount() {
        std::lock_guard guard(mutex_);
        return sends;
    }

    bool policy = true;
    double retryDelay = 0;
    bool failSends = false;
    int policyFetches = 0;
    std::optional<Upload> lastBatch;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdSends = false;
    int sends = 0;
};

class AnalyticsClientFacade : public ::testing::Test {
protected:
    AnalyticsClientFacade() : configuration(testConfiguration(folder.path())) {}

    // Builds the client from the fixture's configuration as it stands now, so a test changes
    // configuration before calling this.
    std::unique_ptr<AnalyticsClient> make(AnalyticsClient::Options options = {}) {
        options.timerPeriod = std::chrono::hours(1);  // passes only when a test asks for them
        return std::make_unique<AnalyticsClient>(configuration, transport, options);
    }

    // Waits for persisted() first, so that captures made earlier are included in the counts.
    AnalyticsDiagnostics diagnosticsOf(AnalyticsClient& client) {
        client.persisted().get();
        return client.diagnostics().get();
    }

    static E screen() { return E::ScreenViewed{AnalyticsScreenId::settings}; }

    // The folder is declared before configuration because the constructor derives the
    // configuration from its path, and members are initialized in declaration order.
    TempFolder folder;
    AnalyticsConfiguration configuration;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
};

}  // namespace

TEST_F(AnalyticsClientFacade, CapturesBeforeTheJournalOpensAreRecorded) {
    auto client = make();
    auto result = client->capture(screen());
    ASSERT_TRUE(result.isSubmitted());
    EXPECT_EQ(diagnosticsOf(*client).queued, 2);  // the session start and the screen
    // The client goes before the queue opens, so the journal is read after its owner has let go of
    // it.
    client.reset();
    EventQueue queue(configuration, currentTime());
    const auto& id = std::get<AnalyticsCaptureResult::Submitted>(result.value).id;
    EXPECT_EQ(queue.database().query("SELECT count(*) FROM events WHERE id=?", {SQLite::Text{id.toLowerString()}}),
              "1");
}

TEST_F(AnalyticsClientFacade, PendingCapturesAreBounded) {
    // The gate's variables are declared before the client, so they outlive the worker that waits
    // on them.
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    const auto caller = std::this_thread::get_id();
    AnalyticsClient::Options options;
    // The worker's first step reads the clock: holding it there holds the worker.
    options.clock = [&] {
        // Clock reads on the test's own thread pass straight through; otherwise a capture that
        // reads the clock would block before the gate could be opened.
        if (std::this_thread::get_id() != caller) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return open; });
        }
        return currentTime();
    };
    auto client = make(options);
    // With the worker held nothing drains: 200 captures are taken and the next is skipped. Once
    // the gate opens and persisted() completes, there is room again.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(client->capture(screen()).isSubmitted()) << i;
    EXPECT_TRUE(client->capture(screen()).isSkipped());
    {
        std::lock_guard guard(mutex);
        open = true;
    }
    released.notify_all();
    client->persisted().get();
    EXPECT_TRUE(client->capture(screen()).isSubmitted());
}

TEST_F(AnalyticsClientFacade, ProjectFilterAndReleasePattern) {
    configuration.project = AnalyticsProject::tarnwick;
    // With collection off, an event that the project admits comes back skipped while a foreign one
    // is still rejected, which shows that the project filter does not depend on the switch.
    configuration.enabled = false;
    auto client = make();
    EXPECT_TRUE(client->capture(E::ScreenViewed{AnalyticsScreenId::account}).isRejected());
    EXPECT_TRUE(client->capture(E::ScreenViewed{AnalyticsScreenId::practice}).isSkipped());
    EXPECT_TRUE(
        client->capture(E::ControlActivated{AnalyticsActionId::tarnwickPracticeStart, AnalyticsPlacement::entry})
            .isRejected());
    EXPECT_TRUE(client->beginUpdate({platform::UUID::random()}, {"1.2 3", "567", AnalyticsReleaseChannel::stable})
                    .isRejected());

    EXPECT_TRUE(admits(AnalyticsProject::mossgrove, E::ScreenViewed{AnalyticsScreenId::history}));
    EXPECT_FALSE(admits(AnalyticsProject::mossgrove, E::ScreenViewed{AnalyticsScreenId::practice}));
    EXPECT_TRUE(admits(AnalyticsProject::mossgrove, E::ReleaseObserved{}));
    EXPECT_FALSE(admits(AnalyticsProject::tarnwick, E::OnboardingViewed{AnalyticsOnboardingStep::welcome}));
}

TEST_F(AnalyticsClientFacade, BeginUpdateStartsAnUpdateAction) {
    auto client = make();
    AnalyticsOperationID operation{platform::UUID::random()};
    EXPECT_TRUE(client->beginUpdate(operation, {"1.2.3+4", "567", AnalyticsReleaseChannel::beta}).isSubmitted());
    client->persisted().get();
    client.reset();
    EventQueue queue(configuration, currentTime());
    auto stored = queue.operation(operation);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->action, AnalyticsActionId::vpnUpdate);
    EXPECT_EQ(stored->expectedRelease, (AnalyticsRelease{"1.2.3+4", "567", AnalyticsReleaseChannel::beta}));
}

TEST_F(AnalyticsClientFacade, CloseIsFinal) {
    auto client = make();
    client->capture(screen());
    // Futures requested after close() must still complete: the flush reports zeros and the
    // diagnostics report a journal that is not durable, instead of leaving the caller waiting.
    client->close();
    EXPECT_TRUE(client->capture(screen()).isSkipped());
    auto flushed = client->flush().get();
    EXPECT_EQ(flushed.acknowledged, 0);
    EXPECT_EQ(flushed.remaining, 0);
    EXPECT_FALSE(client->diagnostics().get().durable);
}

TEST_F(AnalyticsClientFacade, ExpiredConfigurations) {
    configuration.expiresAt = currentTime() - std::chrono::seconds(1);
    EXPECT_TRUE(make()->capture(screen()).isSkipped());

    TempFolder other;
    configuration = testConfiguration(other.path());
    Date now = currentTime();
    configuration.expiresAt = now + std::chrono::hours(1);
    // Atomic because the worker reads the clock while the test moves it.
    std::atomic<long long> shift{0};
    AnalyticsClient::Options options;
    options.clock = [&] { return now + std::chrono::seconds(shift.load()); };
    auto client = make(options);
    client->capture(screen());
    EXPECT_EQ(diagnosticsOf(*client).queued, 2);
    // The configuration expires 3,600 seconds after now, so a shift of 7,200 puts the clock an
    // hour past it. The flush then empties the journal without sending anything.
    shift = 7200;  // the configuration has expired meanwhile
    client->flush().get();
    EXPECT_EQ(diagnosticsOf(*client).queued, 0);
    EXPECT_TRUE(client->capture(screen()).isSkipped());
    EXPECT_EQ(transport->sendCount(), 0);
}

TEST_F(AnalyticsClientFacade, AFullJournalStartsAnUpload) {
    auto client = make();
    // 17 controls, one screen and the session start make 19, one short of the threshold; the next
    // capture makes 20 and starts the upload without a flush.
    for (int i = 0; i < 17; ++i)
        client->capture(E::ControlActivated{AnalyticsActionId::vpnSupport, AnalyticsPlacement::settings});
    client->capture(screen());  // 19 stored with the session start
    EXPECT_EQ(diagnosticsOf(*client).queued, 19);
    EXPECT_EQ(transport->sendCount(), 0);
    client->capture(screen());
    transport->waitForSends(1);
    EXPECT_EQ(transport->lastBatch->events.size(), 20u);
}

TEST_F(AnalyticsClientFacade, FlushSendsOneBatchAndAppliesItsReceipts) {
    auto client = make();
    for (int i = 0; i < 5; ++i) client->capture(screen());
    client->persisted().get();
    auto result = client->flush().get();
    // Five screens plus the session start give six receipts.
    EXPECT_EQ(result.acknowledged, 6);
    EXPECT_EQ(result.remaining, 0);
    EXPECT_EQ(transport->policyFetches, 1);
    client->capture(screen());
    client->flush().get();
    EXPECT_EQ(transport->policyFetches, 1);  // asked again only after a minute
}

TEST_F(AnalyticsClientFacade, FlushDuringAnUploadReturnsAtOnce) {
    auto client = make();
    client->capture(screen());
    client->persisted().get();
    transport->hold();
    auto first = client->flush();
    transport->waitForSends(1);
    // The first send is still held, so this flush can finish only by not waiting for it. It
    // acknowledges nothing and still counts the session start and the screen as remaining.
    auto second = client->flush().get();
    EXPECT_EQ(second.acknowledged, 0);
    EXPECT_EQ(second.remaining, 2);
    transport->release();
    EXPECT_EQ(first.get().acknowledged, 2);
}

TEST_F(AnalyticsClientFacade, FailedSendsBackOffWithTheServiceHint) {
    auto client = make();
    client->capture(screen());
    client->persisted().get();
    transport->retryDelay = 120;
    client->flush().get();
    client.reset();
    EventQueue queue(configuration, currentTime());
    EXPECT_EQ(queue.identity().failures, 1);
    // The hint is 120 seconds; checking for more than 100 leaves room for the time that passes
    // between the failure and this line.
    EXPECT_GT(secondsBetween(currentTime(), queue.identity().nextRetry), 100);
    EXPECT_EQ(countRows(queue, "events"), 2);
}

TEST_F(AnalyticsClientFacade, ActivationReportsTheReleaseOnce) {
    auto client = make();
    client->setApplicationActive(true);  // already active after creation: nothing
    EXPECT_EQ(diagnosticsOf(*client).queued, 0);
    transport->hold();
    // Only the change from inactive to active reports the release; the repeated activation after
    // it must add nothing.
    client->setApplicationActive(false);
    client->setApplicationActive(true);
    client->setApplicationActive(true);
    transport->waitForSends(1);  // activation also starts an upload pass
    // The send is still held here, so lastBatch cannot be replaced while its events are searched.
    int releases = 0;
    for (const auto& event : transport->lastBatch->events) {
        if (event.find("\"release_observed\"") != std::string::npos) ++releases;
    }
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(diagnosticsOf(*client).queued, 2);
    transport->release();
}

TEST_F(AnalyticsClientFacade, APolicyThatForbidsCollectionSwitchesItOff) {
    auto client = make();
    client->capture(screen());
    client->persisted().get();
    transport->policy = false;
    // A refused policy empties the journal and stops the pass before any send. Collection then
    // stays off until setEnabled(true) turns it on again.
    client->flush().get();
    EXPECT_EQ(diagnosticsOf(*client).queued, 0);
    EXPECT_EQ(transport->sendCount(), 0);
    EXPECT_TRUE(client->capture(screen()).isSkipped());
    client->setEnabled(true);
    EXPECT_TRUE(client->capture(screen()).isSubmitted());
}

TEST_F(AnalyticsClientFacade, AJournalThatCannotOpenLeavesCollectionOff) {
    std::filesystem::create_directories(configuration.directory.parent_path());
    // A plain file takes the journal directory's path, so the directory cannot be created. The
    // parent must exist first for the file to be written, and the temporary stream closes it
    // before the client starts.
    std::ofstream(configuration.directory.string()) << "a file where the folder should be";
    auto client = make();
    auto diagnostics = diagnosticsOf(*client);
    EXPECT_FALSE(diagnostics.durable);
    EXPECT_EQ(diagnostics.storageFailures, 1);
    EXPECT_EQ(diagnostics.queued + diagnostics.expired + diagnostics.overflow + diagnostics.rejected, 0);
    EXPECT_TRUE(client->capture(screen()).isSkipped());
}

TEST_F(AnalyticsClientFacade, SwitchingDuringAnUploadDropsItsOutcome) {
    auto client = make();
    client->capture(screen());
    client->persisted().get();
    transport->hold();
    auto flushed = client->flush();
    transport->waitForSends(1);
    // Collection was already on, yet the call still clears the journal. The receipts that arrive
    // afterwards belong to discarded events, so they count neither as acknowledged nor as a
    // failure.
    client->setEnabled(true);
    transport->release();
    auto result = flushed.get();
    EXPECT_EQ(result.acknowledged, 0);
    client.reset();
    EventQueue queue(configuration, currentTime());
    EXPECT_EQ(countRows(queue, "events"), 0);
    EXPECT_EQ(queue.identity().failures, 0);
    EXPECT_TRUE(queue.identity().enabled);
}

TEST_F(AnalyticsClientFacade, GoingInactiveDuringASendCountsAFailedAttempt) {
    auto client = make();
    client->capture(screen());
    client->persisted().get();
    transport->hold();
    auto flushed = client->flush();
    transport->waitForSends(1);
    // The transport still answers with accepted receipts, but they are not applied: both events
    // stay stored for a later attempt and the failure count rises to one.
    client->setApplicationActive(false);
    transport->release();
    EXPECT_EQ(flushed.get().acknowledged, 0);
    client.reset();
    EventQueue queue(configuration, currentTime());
    EXPECT_EQ(countRows(queue, "events"), 2);  // nothing acknowledged
    EXPECT_EQ(queue.identity().failures, 1);
}

TEST_F(AnalyticsClientFacade, TheHostSwitchCannotOverrideTheConfiguration) {
    configuration.enabled = false;
    auto client = make();
    client->setEnabled(true);
    EXPECT_TRUE(client->capture(screen()).isSkipped());
    // The journal opens even with collection off, so off and not durable are separate states.
    EXPECT_TRUE(diagnosticsOf(*client).durable);
}

TEST_F(AnalyticsClientFacade, CapturesAdmittedJustBeforeCloseAreDropped) {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    const auto caller = std::this_thread::get_id();
    AnalyticsClient::Options options;
    options.clock = [&] {
        if (std::this_thread::get_id() != caller) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return open; });
        }
        return currentTime();
    };
    auto client = make(options);
    EXPECT_TRUE(client->capture(screen()).isSubmitted());
    // The capture was admitted but the worker has not passed its first clock read, so close()
    // overtakes it. Not even a session start may reach the journal.
    client->close();
    {
        std::lock_guard guard(mutex);
        open = true;
    }
    released.notify_all();
    client->persisted().get();
    client.reset();
    EventQueue queue(configuration, currentTime());
    EXPECT_EQ(countRows(queue, "events"), 0);
}

TEST_F(AnalyticsClientFacade, TheTimerRunsUploadPasses) {
    // Built directly because make() would replace the period with an hour. Two events are far
    // below the 20 that start an upload and nothing calls flush(), so the send has to come from
    // the 50 ms timer.
    auto client = std::make_unique<AnalyticsClient>(
        configuration, transport, AnalyticsClient::Options{currentTime, std::chrono::milliseconds(50)});
    client->capture(screen());
    transport->waitForSends(1);
    EXPECT_EQ(transport->lastBatch->events.size(), 2u);
}
