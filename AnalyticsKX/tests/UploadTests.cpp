/*
 * Tests how EventQueue forms a batch and what it does with the outcome. Rows are written straight
 * into the events table, nextUpload reads a batch from them, and acknowledge or recordFailure then
 * changes the rows and the retry state in the identity. Both take the upload back, because its
 * generation ties an outcome to the state it was read from. Time is passed in as an argument, so
 * waits are checked against baseTime without sleeping.
 */
#include <gtest/gtest.h>

#include "AnalyticsKX/EventQueue.h"
#include "Support.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;

namespace {

// Fixture with an empty queue in a folder of its own. Its store helper bypasses capturing, so
// payloads can be filler of a chosen size; its receipts helper answers the first so many ids of a
// batch.
class AnalyticsBatches : public ::testing::Test {
protected:
    AnalyticsBatches() : queue(testConfiguration(folder.path()), baseTime()) {}

    // Stores events with payloads of `bytes` bytes, one second apart, ids in the order given.
    std::vector<std::string> store(int count, std::size_t bytes = 100, double start = 0) {
        std::vector<std::string> ids;
        // One transaction for all rows, so a test does not commit once per event.
        queue.database().transaction([&] {
            for (int i = 0; i < count; ++i) {
                // The text is 24 fixed characters plus 12 digits, 36 in all and 37 with the
                // terminator. Zero padding makes the ids sort in the order of their numbers. The
                // start value shifts both the id and the capture time, so a second call with start
                // 10 does not reuse ids 0 and 1.
                char id[40];
                std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", static_cast<int>(start) + i);
                ids.push_back(id);
                queue.database().execute("INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,0,?,?)",
                                         {SQLite::Text{id}, SQLite::Number{1740830000.0 + start + i},
                                          SQLite::Blob{std::string(bytes, 'x')}, SQLite::Number{double(bytes)}});
            }
        });
        return ids;
    }

    std::vector<Receipt> receipts(const Upload& upload, std::size_t count, const char* status = "accepted",
                                  bool retryable = false) {
        // Follows the order of upload.ids and stops at the count, so a smaller count leaves some
        // events unanswered.
        std::vector<Receipt> result;
        for (const auto& id : upload.ids) {
            if (result.size() == count) break;
            result.push_back({id, status, retryable});
        }
        return result;
    }

    // Declared before the queue because the queue's constructor uses its path; it is also
    // destroyed after the queue.
    TempFolder folder;
    EventQueue queue;
};

}  // namespace

TEST_F(AnalyticsBatches, NoBatchWhileWaitingDisabledOrExpired) {
    store(3);
    // The two limits differ at equality: a retry time equal to now allows a batch, an expiry equal
    // to now does not.
    queue.identity().nextRetry = at(1740830400 + 1);
    EXPECT_FALSE(queue.nextUpload(baseTime()));
    queue.identity().nextRetry = baseTime();
    EXPECT_TRUE(queue.nextUpload(baseTime()));
    queue.identity().enabled = false;
    EXPECT_FALSE(queue.nextUpload(baseTime()));
    queue.identity().enabled = true;
    EXPECT_FALSE(queue.nextUpload(queue.configuration().expiresAt));
}

TEST_F(AnalyticsBatches, EarliestFiftyInCaptureThenIdOrder) {
    // Ten more than a batch takes, so ids 0 to 49 go and id 50 is the first left behind.
    auto ids = store(60);
    auto upload = queue.nextUpload(baseTime());
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->events.size(), 50u);
    EXPECT_TRUE(upload->ids.contains(ids[0]));
    EXPECT_TRUE(upload->ids.contains(ids[49]));
    EXPECT_FALSE(upload->ids.contains(ids[50]));
    EXPECT_EQ(upload->generation, queue.identity().generation);
}

TEST_F(AnalyticsBatches, ByteBudget) {
    // Forty events are below the limit of fifty, so only their size can cut the batch short.
    store(40, 2048);
    auto upload = queue.nextUpload(baseTime());
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->events.size(), 30u);  // 512 + 30 * 2049 = 61,982; a 31st would make 64,030
}

TEST_F(AnalyticsBatches, AStoredEventWithoutPayloadIsCorrupt) {
    store(2);
    // Empties the payload but leaves the bytes column at 100.
    queue.database().execute("UPDATE events SET payload=x''");
    try {
        queue.nextUpload(baseTime());
        FAIL();
    } catch (const QueueError& error) {
        EXPECT_EQ(error.kind(), QueueErrorKind::corrupt);
    }
}

TEST_F(AnalyticsBatches, FullyAnsweredBatchReturnsToReady) {
    store(50);
    // Starts above zero to show that a full answer clears the count, and the waiting time with it.
    queue.identity().failures = 4;
    auto upload = *queue.nextUpload(baseTime());
    EXPECT_EQ(queue.acknowledge(receipts(upload, 50), upload, baseTime()), 50);
    EXPECT_EQ(countRows(queue, "events"), 0);
    EXPECT_EQ(queue.identity().failures, 0);
    EXPECT_EQ(queue.identity().nextRetry, distantPast());
}

TEST_F(AnalyticsBatches, PartlyAnsweredBatchBacksOff) {
    store(5);
    // The count goes from 1 to 2, and the wait is 2 to the power 2, exactly 4 seconds: no jitter
    // is applied here, unlike in recordFailure.
    queue.identity().failures = 1;
    auto upload = *queue.nextUpload(baseTime());
    EXPECT_EQ(queue.acknowledge(receipts(upload, 3), upload, baseTime()), 3);
    EXPECT_EQ(countRows(queue, "events"), 2);
    EXPECT_EQ(queue.identity().failures, 2);
    EXPECT_EQ(queue.identity().nextRetry, at(1740830400 + 4));
}

TEST_F(AnalyticsBatches, RejectionsAndDuplicates) {
    store(3);
    auto upload = *queue.nextUpload(baseTime());
    std::vector<std::string> ids(upload.ids.begin(), upload.ids.end());
    // Two of the three rows leave, yet the call returns 1. The final rejection is counted in the
    // diagnostics, and the retryable one leaves the batch partly answered, which adds a failure.
    std::vector<Receipt> answers{{ids[0], "rejected", false}, {ids[1], "duplicate", false}, {ids[2], "rejected", true}};
    EXPECT_EQ(queue.acknowledge(answers, upload, baseTime()), 1);
    EXPECT_EQ(queue.identity().diagnostics.rejected, 1);
    EXPECT_EQ(countRows(queue, "events"), 1);  // the retryable rejection stays
    EXPECT_EQ(queue.identity().failures, 1);
}

TEST_F(AnalyticsBatches, ReceiptsThatDoNotFitAreRefusedBeforeAnyChange) {
    // One event more than a batch holds, so ids[50] is stored in the table but is not part of the
    // upload.
    auto ids = store(51);
    auto upload = *queue.nextUpload(baseTime());
    std::string inside = *upload.ids.begin();
    // In turn: accepted yet retryable, an id outside the batch, the same id twice, and an unknown
    // status. Added below is a list of 51 receipts for a batch of 50.
    std::vector<std::vector<Receipt>> cases = {
        {{inside, "accepted", true}},
        {{ids[50], "accepted", false}},
        {{inside, "accepted", false}, {inside, "duplicate", false}},
        {{inside, "SECRET-queued", false}},
    };
    auto tooMany = receipts(upload, 50);
    tooMany.push_back({ids[50], "accepted", false});
    cases.push_back(tooMany);
    for (const auto& answer : cases) {
        try {
            queue.acknowledge(answer, upload, baseTime());
            ADD_FAILURE() << "accepted " << answer.size() << " receipts";
        } catch (const QueueError& error) {
            EXPECT_EQ(error.kind(), QueueErrorKind::invalid);
            // A receipt is the service's answer: none of it reaches the text.
            EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
        }
        // Checked after each case: a list with one bad receipt must not remove the events its good
        // receipts name.
        EXPECT_EQ(countRows(queue, "events"), 51);
    }
}

TEST_F(AnalyticsBatches, AnswersForABatchReadBeforeAResetCountForNothing) {
    store(2);
    auto upload = *queue.nextUpload(baseTime());
    // The reset makes the upload's generation stale, so neither its receipts nor its failure may
    // touch the new state.
    queue.reset(true);
    store(2, 100, 10);
    EXPECT_EQ(queue.acknowledge(receipts(upload, 2), upload, baseTime()), 0);
    queue.recordFailure(upload, baseTime(), 0);
    EXPECT_EQ(queue.identity().failures, 0);
    EXPECT_EQ(countRows(queue, "events"), 2);
}

TEST_F(AnalyticsBatches, FailureBackOffAndHints) {
    store(1);
    auto upload = *queue.nextUpload(baseTime());
    // Each call also raises the failure count, so the steps below set the count before they rely
    // on it.
    auto delayAfter = [&](double hint) {
        queue.recordFailure(upload, baseTime(), hint);
        return secondsBetween(baseTime(), queue.identity().nextRetry);
    };
    double first = delayAfter(0);
    // One failure gives 2 seconds, spread by a factor from 0.8 to 1.2.
    EXPECT_GE(first, 1.6);
    EXPECT_LE(first, 2.4);
    queue.identity().failures = 0;
    // The hint replaces the shorter wait of about 2 seconds and gets no jitter.
    EXPECT_DOUBLE_EQ(delayAfter(120), 120);
    queue.identity().failures = 8;
    // The hint of 1000 is cut to 300, and the failure count does not go beyond 8.
    EXPECT_DOUBLE_EQ(delayAfter(1000), 300);
    EXPECT_EQ(queue.identity().failures, 8);
    queue.setJitterSource([] { return 0.8; });
    queue.identity().failures = 6;  // 2^7 * 0.8
    EXPECT_NEAR(delayAfter(0), 102.4, 1e-6);
    // Applies while disabled too, as long as the generation matches.
    queue.identity().enabled = false;
    EXPECT_NO_THROW(queue.recordFailure(upload, baseTime(), 0));
    // The count went from 6 to 7 and now to 8. Reading the stored entry shows that the change was
    // saved, not just held in memory.
    EXPECT_EQ(Identity::fromJson(*queue.readEntry("identity")).failures, 8);
}
