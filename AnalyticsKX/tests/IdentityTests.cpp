/*
 * Checks when a journal keeps its identity and when it replaces it. Most tests open an EventQueue
 * in a scope, change or damage what is stored, close it and open the folder again, because
 * decisions about enrolment and unfinished resets are taken at opening. A reset is judged by the
 * subject, the event rows and the "purge" entry together. Further tests cover the limit on stored
 * operations and the JSON form of the identity.
 */
#include <gtest/gtest.h>

#include "AnalyticsKX/EventQueue.h"
#include "Support.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;

namespace {

// Writes rows straight into the table, past the admission rules and without a readable record.
// That is enough where a test only counts what a reset removes.
void addEvents(EventQueue& queue, int count) {
    queue.database().transaction([&] {
        for (int i = 0; i < count; ++i) {
            queue.database().execute("INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,0,?,1)",
                                     {SQLite::Text{platform::UUID::random().toLowerString()},
                                      SQLite::Number{1740830400.0 + i}, SQLite::Blob{"{}"}});
        }
    });
}

// Ties the operation to the queue's current subject and session; `started` is what makes one
// operation older than another.
Operation operationAt(EventQueue& queue, Date started) {
    return Operation{Context{queue.identity().subject, queue.identity().session, queue.configuration().release},
                     started,
                     AnalyticsActionId::vpnConnectionConnect,
                     AnalyticsTrigger::user,
                     {},
                     std::nullopt};
}

}  // namespace

TEST(AnalyticsIdentity, OpenWithCollectionOffResetsEveryTime) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    configuration.enabled = false;
    platform::UUID first;
    {
        EventQueue queue(configuration, baseTime());
        EXPECT_FALSE(queue.identity().enabled);
        first = queue.identity().subject;
        // Rows go in even though collection is off, to give the second opening something to
        // delete.
        addEvents(queue, 3);
    }
    EventQueue again(configuration, baseTime());
    EXPECT_NE(again.identity().subject, first);
    EXPECT_EQ(countRows(again, "events"), 0);
}

TEST(AnalyticsIdentity, AnInterruptedResetIsFinishedAtTheNextOpen) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    // Both rounds use the same folder, so the second starts from the journal that the first one
    // finished resetting.
    for (bool allowedNow : {true, false}) {
        {
            auto writer = configuration;
            writer.enabled = true;
            EventQueue queue(writer, baseTime());
            addEvents(queue, 5);
            // What the first transaction of a reset leaves behind.
            queue.writeEntry("purge", Tolvane::Json(true));
        }
        auto reader = configuration;
        // The pending reset must be completed either way; the configuration at this opening
        // decides whether collection is on afterwards.
        reader.enabled = allowedNow;
        EventQueue queue(reader, baseTime());
        EXPECT_EQ(queue.identity().enabled, allowedNow);
        EXPECT_FALSE(queue.readEntry("purge").has_value());
        EXPECT_EQ(countRows(queue, "events"), 0);
    }
}

TEST(AnalyticsIdentity, ReEnrolmentNeedsANewerExpiryByMoreThanADay) {
    const double expiry = 4070908800;
    struct Case {
        double laterBy;
        // The new expiry must be later by more than 86400 seconds: two days re-enrols, while
        // twelve hours and exactly one day do not.
        bool reEnrolled;
    } cases[] = {{2 * 86400, true}, {12 * 3600, false}, {86400, false}};
    for (const auto& c : cases) {
        TempFolder folder;
        auto configuration = testConfiguration(folder.path());
        configuration.expiresAt = at(expiry);
        platform::UUID subject;
        {
            EventQueue queue(configuration, baseTime());
            // Turns collection off but keeps the expiry it was enrolled under, which the next
            // opening compares with the configured one.
            queue.reset(false);
            subject = queue.identity().subject;
            EXPECT_EQ(queue.identity().enrolledExpiresAt, at(expiry));
        }
        configuration.expiresAt = at(expiry + c.laterBy);
        EventQueue queue(configuration, baseTime());
        EXPECT_EQ(queue.identity().enabled, c.reEnrolled) << c.laterBy;
        // Re-enrolling brings a new subject; staying off keeps the old one.
        EXPECT_EQ(queue.identity().subject != subject, c.reEnrolled) << c.laterBy;
    }
}

TEST(AnalyticsIdentity, AnOlderIdentityWithoutEnrolmentGetsItWithoutAReset) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    platform::UUID subject;
    {
        EventQueue queue(configuration, baseTime());
        subject = queue.identity().subject;
        Tolvane::Json stored = queue.identity().toJson();
        // Imitates an identity stored without this field. The next opening must fill it from the
        // configuration and leave the subject alone.
        stored.erase("enrolledExpiresAt");
        queue.writeEntry("identity", stored);
        EXPECT_FALSE(Identity::fromJson(stored).enrolledExpiresAt.has_value());
    }
    EventQueue queue(configuration, baseTime());
    EXPECT_EQ(queue.identity().subject, subject);
    EXPECT_EQ(queue.identity().enrolledExpiresAt, configuration.expiresAt);
}

TEST(AnalyticsIdentity, ResetStartsOverButKeepsTheCounters) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    addEvents(queue, 150);
    queue.storeOperation({platform::UUID::random()}, operationAt(queue, baseTime()));
    queue.writeEntry("release", queue.configuration().release.toJson());
    queue.identity().diagnostics.overflow = 7;
    queue.identity().failures = 3;
    // This has to be a copy, because the reset changes the queue's identity in place.
    Identity before = queue.identity();

    queue.reset(true);
    const Identity& after = queue.identity();
    EXPECT_NE(after.generation, before.generation);
    EXPECT_NE(after.subject, before.subject);
    EXPECT_NE(after.session, before.session);
    EXPECT_TRUE(after.enabled);
    EXPECT_EQ(after.failures, 0);
    EXPECT_EQ(after.nextRetry, distantPast());
    // The diagnostics outlive the reset, while the failure count and the retry time start again.
    EXPECT_EQ(after.diagnostics.overflow, 7);
    EXPECT_EQ(countRows(queue, "events"), 0);
    EXPECT_EQ(countRows(queue, "operations"), 0);
    EXPECT_FALSE(queue.readEntry("release").has_value());
    EXPECT_FALSE(queue.readEntry("purge").has_value());
    // The stored identity must match the one in memory, or the next opening would bring back
    // another subject.
    EXPECT_EQ(Identity::fromJson(*queue.readEntry("identity")).subject, after.subject);
}

TEST(AnalyticsIdentity, OperationsJournalKeepsAtMost256) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    AnalyticsOperationID earliest{platform::UUID::random()};
    // Starts before the 255 operations added below, the first of which is at 1740830101, so it is
    // the one to go when room is needed.
    queue.storeOperation(earliest, operationAt(queue, at(1740830000)));
    queue.database().transaction([&] {
        for (int i = 1; i < 256; ++i)
            queue.storeOperation({platform::UUID::random()}, operationAt(queue, at(1740830100 + i)));
    });
    EXPECT_EQ(countRows(queue, "operations"), 256);
    AnalyticsOperationID latest{platform::UUID::random()};
    queue.storeOperation(latest, operationAt(queue, baseTime()));
    // The 257th operation is admitted at the cost of the earliest, and the loss is counted once.
    EXPECT_EQ(countRows(queue, "operations"), 256);
    EXPECT_EQ(queue.identity().diagnostics.journalOverflow, 1);
    EXPECT_FALSE(queue.operation(earliest).has_value());

    Operation replaced = operationAt(queue, baseTime());
    replaced.observed = {"command_accepted"};
    // Storing under an id that is already there replaces the entry, so a full journal evicts
    // nothing and the counter stays at 1.
    queue.storeOperation(latest, replaced);
    EXPECT_EQ(queue.identity().diagnostics.journalOverflow, 1);
    EXPECT_EQ(queue.operation(latest), replaced);
}

TEST(AnalyticsIdentity, StoredFormsRoundTrip) {
    Identity identity = Identity::fresh(true, at(4070908800));
    identity.lastActivity = at(1740830400.123456);
    // Goes through text and not just the JSON object, so a loss of the fractional seconds in
    // printing or parsing would show.
    Identity read = Identity::fromJson(Tolvane::Json::parse(identity.toJson().dump()));
    EXPECT_EQ(read.lastActivity, identity.lastActivity);
    EXPECT_EQ(read.highWater, distantPast());
    EXPECT_EQ(read.generation, identity.generation);
    std::string text = identity.toJson()["subject"];
    // The identity keeps the subject in the toString form, whereas captured events carry the
    // lower-case one.
    EXPECT_EQ(text, identity.subject.toString());
}

// A damaged stored time far outside the clock's range reads as a time at the
// edge of that range instead of overflowing it.
TEST(AnalyticsIdentity, StoredTimesOutsideTheClockRangeAreHeldAtItsEdge) {
    for (double seconds : {1e10, 5e10, 1e300, -1e10, -5e10, -1e300}) {
        SCOPED_TRACE(seconds);
        Identity identity = Identity::fresh(true, at(4070908800));
        auto json = Tolvane::Json::parse(identity.toJson().dump());
        // The damage is done in the JSON, as it would be found in a stored identity.
        json["nextRetry"] = seconds;
        json["enrolledExpiresAt"] = seconds;
        Identity read = Identity::fromJson(json);
        // Only the side is checked: a huge value must stay later than a real expiry, and a hugely
        // negative one earlier than distantPast. An overflow could land on the wrong side.
        if (seconds > 0) {
            EXPECT_GT(read.nextRetry, at(4070908800));
            EXPECT_GT(*read.enrolledExpiresAt, at(4070908800));
        } else {
            EXPECT_LT(read.nextRetry, distantPast());
        }
        // What was read stores and reads back unchanged.
        EXPECT_EQ(Identity::fromJson(Tolvane::Json::parse(read.toJson().dump())).nextRetry, read.nextRetry);
    }
}
