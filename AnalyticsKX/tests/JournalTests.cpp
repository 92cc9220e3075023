/*
 * Exercises the journal from the SQLite wrapper up to the capture step: statements and
 * transactions, opening under odd file conditions, admission limits, expiry and eviction. Records
 * mostly enter through EventQueue::insert with a chosen name, size and time, and are then checked
 * by row counts and by the diagnostics counters. Several tests also write SQL directly or through
 * a second connection, because totals and eviction must follow the table itself and not just the
 * queue's own inserts. Times are passed in explicitly, so age and clock changes need no waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "AnalyticsKX/EventQueue.h"
#include "Support.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;

namespace {

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
    // fails a comparison with 0700 as well.
    return info.st_mode & 07777;
}

// A record of the given event name whose JSON text is exactly `length` bytes (when given).
CapturedEvent recordOf(AnalyticsEventName name, std::size_t length = 0) {
    CapturedEvent record;
    record.eventId = platform::UUID::random().toLowerString();
    record.schemaVersion = 1;
    record.subjectId = "s";
    record.sessionId = "t";
    record.occurredAt = "2025-03-01T12:00:00.000Z";
    record.appVersion = "1";
    record.appBuild = "1";
    record.sdkVersion = AnalyticsSdkVersion::v010;
    record.eventName = name;
    if (length > 0) {
        // The padding makes up the difference to the unpadded text, one byte for each 'v'. A
        // `length` below the unpadded size would wrap around in the unsigned subtraction, so
        // callers must ask for more than that.
        std::size_t base = record.toJsonText().size();
        record.appVersion += std::string(length - base, 'v');
    }
    return record;
}

std::string oldestId(EventQueue& queue) {
    // Ignores the class, so it names the next event to be evicted only while the lowest class is
    // the only one stored.
    return queue.database().query("SELECT id FROM events ORDER BY captured,id LIMIT 1").value_or("");
}

}  // namespace

TEST(AnalyticsStatementRunner, ReadsAbsentValuesAndEmptyBlobs) {
    TempFolder folder;
    SQLite db((folder.path() / "queue.sqlite").string());
    // Opening the wrapper alone already creates the tables.
    EXPECT_EQ(db.query("SELECT count(*) FROM events"), "0");
    EXPECT_EQ(parseCount(db.query("SELECT count(*) FROM events")), 0);
    // NULL, an empty text and a result without rows all come back as no value, so a caller of
    // `query` cannot tell them apart.
    EXPECT_FALSE(db.query("SELECT NULL").has_value());
    EXPECT_FALSE(db.query("SELECT ''").has_value());
    EXPECT_FALSE(db.query("SELECT id FROM events").has_value());

    db.execute("INSERT INTO metadata(key,value) VALUES(?,?)", {SQLite::Text{"empty"}, SQLite::Blob{""}});
    // Asks SQLite for the type and length, since reading the value itself would give nothing for
    // both NULL and an empty blob. It must be a blob of length 0.
    EXPECT_EQ(
        db.query("SELECT typeof(value) || ':' || length(value) FROM metadata WHERE key=?", {SQLite::Text{"empty"}}),
        "blob:0");
    // Bound values never change what the statement does.
    db.execute("INSERT INTO metadata(key,value) VALUES(?,?)",
               {SQLite::Text{"x'); DROP TABLE events; --"}, SQLite::Blob{"v"}});
    EXPECT_EQ(db.query("SELECT count(*) FROM events"), "0");

    // The whole text has to be a number with at most one sign. Anything else, including a number
    // too large for the result type, gives 0.
    EXPECT_EQ(parseCount(std::string("-12")), -12);
    EXPECT_EQ(parseCount(std::string("12a")), 0);
    EXPECT_EQ(parseCount(std::string("+7")), 7);
    for (const char* text : {"--5", "+-5", "-+5", "-", " 5", "99999999999999999999"}) {
        EXPECT_EQ(parseCount(std::string(text)), 0) << text;
    }
}

TEST(AnalyticsStatementRunner, FailedStatementInsideTransactionRollsBack) {
    TempFolder folder;
    SQLite db((folder.path() / "queue.sqlite").string());
    try {
        db.transaction([&] {
            db.execute("INSERT INTO metadata(key,value) VALUES('a',x'01')");
            db.execute("INSERT INTO metadata(key,value) VALUES('b',NULL)");  // violates NOT NULL
        });
        FAIL() << "the transaction succeeded";
    } catch (const QueueError& error) {
        EXPECT_EQ(error.kind(), QueueErrorKind::storage);
    }
    // The first insert had succeeded, so a count of 0 shows that it was undone together with the
    // failed one.
    EXPECT_EQ(db.query("SELECT count(*) FROM metadata"), "0");
    // The connection is usable again: no transaction was left open.
    EXPECT_NO_THROW(db.transaction([&] { db.execute("INSERT INTO metadata(key,value) VALUES('a',x'01')"); }));
}

TEST(AnalyticsJournal, OpensWithPermissionsAndKeepsItsIdentity) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    platform::UUID subject;
    {
        EventQueue queue(configuration, baseTime());
        subject = queue.identity().subject;
        EXPECT_TRUE(queue.identity().enabled);
        EXPECT_EQ(queue.identity().enrolledExpiresAt, configuration.expiresAt);
    }
    EXPECT_EQ(modeOf(configuration.directory), 0700u);
    EXPECT_EQ(modeOf(EventQueue::journalPath(configuration)), 0600u);
    EventQueue again(configuration, baseTime());
    EXPECT_EQ(again.identity().subject, subject);
    // Opening the journal does not count as activity.
    EXPECT_EQ(again.identity().lastActivity, distantPast());
}

TEST(AnalyticsJournal, OpensUnderALinkedHomeButNotThroughLinksOfItsOwn) {
    namespace fs = std::filesystem;
    TempFolder folder;
    fs::create_directories(folder / "real-home");
    // A link in the path above the journal's folder is allowed here, as with a home directory that
    // lives elsewhere. The file must then appear under the real folder.
    fs::create_directory_symlink(folder / "real-home", folder / "home");
    auto configuration = testConfiguration(folder / "home" / "Library" / "Application Support");
    { EventQueue queue(configuration, baseTime()); }
    EXPECT_TRUE(fs::exists(folder / "real-home" / "Library" / "Application Support" / "analytics-kx" / "queue.sqlite"));

    // A link that leads through a folder others may write is not followed.
    fs::create_directories(folder / "shared" / "home");
    // With this folder writable by everyone, another user could exchange what the link leads to,
    // so opening has to fail.
    fs::permissions(folder / "shared", fs::perms::all);
    fs::create_directory_symlink(folder / "shared" / "home", folder / "loose-home");
    EXPECT_THROW(EventQueue(testConfiguration(folder / "loose-home" / "data"), baseTime()), std::system_error);

    // The journal's own folder and file stay free of links.
    fs::create_directories(folder / "elsewhere");
    fs::create_directories(folder / "linked");
    // Here the journal's own folder is the link, which is refused even though its target exists.
    fs::create_directory_symlink(folder / "elsewhere", folder / "linked" / "analytics-kx");
    EXPECT_ANY_THROW(EventQueue(testConfiguration(folder / "linked"), baseTime()));
    fs::create_directories(folder / "file-link" / "analytics-kx");
    // The link points at a file that does not exist. Following it would create the database in
    // "elsewhere", which the last check rules out.
    fs::create_symlink(folder / "elsewhere" / "queue.sqlite", folder / "file-link" / "analytics-kx" / "queue.sqlite");
    EXPECT_ANY_THROW(EventQueue(testConfiguration(folder / "file-link"), baseTime()));
    EXPECT_FALSE(fs::exists(folder / "elsewhere" / "queue.sqlite"));
}

TEST(AnalyticsJournal, TightensALooseFolderAndRefusesAnotherUsersFolder) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    std::filesystem::create_directories(configuration.directory);
    std::filesystem::permissions(configuration.directory, std::filesystem::perms::all);
    { EventQueue queue(configuration, baseTime()); }
    // An existing folder with mode 0777 is narrowed to 0700 at opening, not just accepted as
    // found.
    EXPECT_EQ(modeOf(configuration.directory), 0700u);

    // Only root may give a folder away, so for other users the test ends here with its first half
    // already checked.
    if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
    ASSERT_EQ(::chown(configuration.directory.c_str(), 4242, 4242), 0);
    EXPECT_THROW(EventQueue(configuration, baseTime()), std::system_error);
}

TEST(AnalyticsJournal, DamagedFileFailsTheOpenAndStaysAsItWas) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    {
        EventQueue queue(configuration, baseTime());
        // 200 records of 2000 bytes make the file at least 400,000 bytes long, well beyond the
        // part overwritten below.
        for (int i = 0; i < 200; ++i) queue.insert(recordOf(AnalyticsEventName::screenViewed, 2000), baseTime());
    }
    auto path = EventQueue::journalPath(configuration);
    {
        // Overwrite pages in the middle of the file, past the header.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // The damage covers bytes 12288 up to 28672. The header stays intact, so the file still
        // looks like a database.
        file.seekp(4096 * 3);
        std::string garbage(4096 * 4, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    auto before = std::filesystem::file_size(path);
    // The second attempt shows that the first neither repaired nor replaced the file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            EventQueue queue(configuration, baseTime());
            FAIL() << "a damaged journal opened";
        } catch (const QueueError& error) {
            EXPECT_EQ(error.kind(), QueueErrorKind::corrupt) << error.what();
        }
    }
    EXPECT_EQ(std::filesystem::file_size(path), before);

    // A file that is no database at all fails as well, without a crash.
    std::ofstream(path, std::ios::trunc) << std::string(8192, 'x');
    EXPECT_THROW(EventQueue(configuration, baseTime()), QueueError);
}

TEST(AnalyticsAdmission, SizeLimit) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    queue.insert(recordOf(AnalyticsEventName::screenViewed, 2048), baseTime());
    // One byte over the limit: 2048 is stored, 2049 is dropped and counted as rejected.
    queue.insert(recordOf(AnalyticsEventName::screenViewed, 2049), baseTime());
    EXPECT_EQ(countRows(queue, "events"), 1);
    EXPECT_EQ(queue.identity().diagnostics.rejected, 1);
    EXPECT_EQ(queue.database().query("SELECT bytes FROM events"), "2048");
}

TEST(AnalyticsAdmission, KeptTotalsFollowEveryChangeAndRollBackWithIt) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    // Compares the total that the queue reports with a fresh count of the rows.
    auto totalsMatch = [](EventQueue& queue) { return queue.diagnostics().queued == countRows(queue, "events"); };
    {
        EventQueue queue(configuration, baseTime());
        // The sizes run from 1000 to 1004, which lets the delete below pick exactly one row by its
        // size.
        for (int i = 0; i < 5; ++i) queue.insert(recordOf(AnalyticsEventName::screenViewed, 1000 + i), baseTime());
        EXPECT_EQ(queue.diagnostics().queued, 5);
        // A capture whose transaction fails leaves the totals as they were.
        EXPECT_THROW(queue.database().transaction([&] {
            queue.insert(recordOf(AnalyticsEventName::screenViewed, 900), baseTime());
            throw std::runtime_error("the recording failed");
        }),
                     std::runtime_error);
        EXPECT_EQ(queue.diagnostics().queued, 5);
        // Changes made past the journal, row by row, as a whole table, or by
        // another connection to the file.
        queue.database().execute("DELETE FROM events WHERE bytes=1002");
        EXPECT_TRUE(totalsMatch(queue));
        // SQLite can clear a whole table without visiting its rows when there is no WHERE, so
        // totals kept by watching single rows would miss this.
        queue.database().execute("DELETE FROM events");
        EXPECT_EQ(queue.diagnostics().queued, 0);
        {
            // A second connection writes while the queue is still open, and the queue must notice
            // the change without being reopened.
            SQLite other(EventQueue::journalPath(configuration).string());
            for (int i = 0; i < 3; ++i) {
                other.execute("INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,0,x'7b7d',2)",
                              {SQLite::Text{platform::UUID::random().toLowerString()},
                               SQLite::Number{secondsSince1970(baseTime())}});
            }
        }
        EXPECT_EQ(queue.diagnostics().queued, 3);
    }
    // A journal that still carries the totals table of an older release
    // loses it at the next open, and its totals come from the events.
    {
        SQLite old(EventQueue::journalPath(configuration).string());
        old.execute(
            "CREATE TABLE event_totals(id INTEGER PRIMARY KEY CHECK(id=0), count INTEGER NOT NULL, "
            "bytes INTEGER NOT NULL)");
        // The numbers are deliberately wrong for the three stored events, so a total taken from
        // this table would show.
        old.execute("INSERT INTO event_totals VALUES(0,99,7)");
        old.execute(
            "CREATE TRIGGER event_totals_insert AFTER INSERT ON events BEGIN "
            "UPDATE event_totals SET count=count+1, bytes=bytes+NEW.bytes WHERE id=0; END");
    }
    EventQueue reopened(configuration, baseTime());
    EXPECT_EQ(reopened.diagnostics().queued, 3);
    // The text goes into the query after FROM, so it can carry a condition. The pattern matches
    // both the table and its trigger.
    EXPECT_EQ(countRows(reopened, "sqlite_schema WHERE name LIKE 'event_totals%'"), 0);
}

// The caps are decided on the totals as the table holds them, also after a
// change made past the journal's own inserts.
TEST(AnalyticsAdmission, CapsFollowChangesMadePastTheJournal) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    queue.database().transaction([&] {
        // 4500 events are exactly what class 0 may fill, so nothing has been evicted yet.
        for (int i = 0; i < 4500; ++i) queue.insert(recordOf(AnalyticsEventName::screenViewed), at(1740830400 + i));
    });
    ASSERT_EQ(queue.diagnostics().queued, 4500);
    queue.database().execute("DELETE FROM events WHERE id=(SELECT id FROM events ORDER BY captured DESC LIMIT 1)");
    // The deleted row left one free place. A total that still said 4500 would evict an event here
    // without need.
    queue.insert(recordOf(AnalyticsEventName::screenViewed), at(1740840000));
    EXPECT_EQ(queue.identity().diagnostics.overflow, 0);
    EXPECT_EQ(countRows(queue, "events"), 4500);
    // The journal is full again, so this insert displaces one event and the count stays at 4500.
    queue.insert(recordOf(AnalyticsEventName::screenViewed), at(1740840001));
    EXPECT_EQ(queue.identity().diagnostics.overflow, 1);
    EXPECT_EQ(countRows(queue, "events"), 4500);
}

TEST(AnalyticsAdmission, CapsEvictLowerOrEqualClassesFirst) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    auto fill = [&](AnalyticsEventName name, int count, double start) {
        queue.database().transaction([&] {
            for (int i = 0; i < count; ++i) queue.insert(recordOf(name), at(1740830400 + start + i));
        });
    };
    fill(AnalyticsEventName::screenViewed, 4500, 0);
    // Must be read before the next insert, which is expected to remove exactly this event.
    std::string oldest = oldestId(queue);
    queue.insert(recordOf(AnalyticsEventName::screenViewed), at(1740840000));
    EXPECT_EQ(countRows(queue, "events"), 4500);
    EXPECT_EQ(queue.identity().diagnostics.overflow, 1);
    EXPECT_EQ(parseCount(queue.database().query("SELECT count(*) FROM events WHERE id=?", {SQLite::Text{oldest}})), 0);

    // A class-2 record has room up to 5000 events.
    fill(AnalyticsEventName::actionCompleted, 1, 10000);
    EXPECT_EQ(countRows(queue, "events"), 4501);
    EXPECT_EQ(queue.identity().diagnostics.overflow, 1);
}

TEST(AnalyticsAdmission, HigherClassesAreNotDisplacedByLowerOnes) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    queue.database().transaction([&] {
        for (int i = 0; i < 4999; ++i) queue.insert(recordOf(AnalyticsEventName::actionCompleted), at(1740830400 + i));
    });
    // Its lower class has no room left at 4999 events, and no stored event is of that class or
    // below. The incoming event itself is dropped and counted as overflow.
    queue.insert(recordOf(AnalyticsEventName::sessionStarted), baseTime());
    EXPECT_EQ(countRows(queue, "events"), 4999);
    EXPECT_EQ(queue.identity().diagnostics.overflow, 1);

    // Takes the last free place, so the overflow counter does not move.
    queue.insert(recordOf(AnalyticsEventName::actionCompleted), at(1740840000));
    EXPECT_EQ(countRows(queue, "events"), 5000);
    EXPECT_EQ(queue.identity().diagnostics.overflow, 1);
    std::string oldest = oldestId(queue);
    // At 5000 the oldest event of the same class makes way for the new one.
    queue.insert(recordOf(AnalyticsEventName::actionCompleted), at(1740840001));
    EXPECT_EQ(countRows(queue, "events"), 5000);
    EXPECT_EQ(parseCount(queue.database().query("SELECT count(*) FROM events WHERE id=?", {SQLite::Text{oldest}})), 0);
}

TEST(AnalyticsAdmission, PayloadCapEvictsSeveralAndTiesGoBySmallerId) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    // 4289 records of 1100 bytes leave 692 bytes below the class-0 payload cap.
    queue.database().transaction([&] {
        for (int i = 0; i < 4289; ++i) queue.insert(recordOf(AnalyticsEventName::screenViewed, 1100), baseTime());
    });
    // All records share one time, so the ids alone decide the order. The two smallest must be
    // noted before the insert removes them.
    auto smallest = queue.database().execute("SELECT id FROM events ORDER BY id LIMIT 2");
    // 692 free bytes do not hold 2048. Evicting one record gives 1792, still too few, and a second
    // gives 2892. Hence two evictions and 4289 - 2 + 1 = 4288 rows.
    queue.insert(recordOf(AnalyticsEventName::screenViewed, 2048), baseTime());
    EXPECT_EQ(queue.identity().diagnostics.overflow, 2);
    EXPECT_EQ(countRows(queue, "events"), 4288);
    for (const auto& row : smallest) {
        EXPECT_EQ(parseCount(queue.database().query("SELECT count(*) FROM events WHERE id=?", {SQLite::Text{*row[0]}})),
                  0);
    }
}

TEST(AnalyticsExpiry, PurgesInGroupsAndFollowsTheHighWaterMark) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    const double now = 1740830400;
    queue.database().transaction([&] {
        // Eight days is past the retention of seven, so all 130 are due.
        for (int i = 0; i < 130; ++i) queue.insert(recordOf(AnalyticsEventName::screenViewed), at(now - 8 * 86400));
    });
    queue.purge(baseTime());
    EXPECT_EQ(countRows(queue, "events"), 0);
    EXPECT_EQ(queue.identity().diagnostics.expired, 130);

    // The clock goes back two days: retention still counts from the largest time seen.
    const double back = now - 2 * 86400;
    CapturedEvent sixDays = recordOf(AnalyticsEventName::screenViewed);
    CapturedEvent eightDays = recordOf(AnalyticsEventName::screenViewed);
    CapturedEvent ahead299 = recordOf(AnalyticsEventName::screenViewed);
    CapturedEvent ahead301 = recordOf(AnalyticsEventName::screenViewed);
    queue.insert(sixDays, at(now - 6 * 86400));
    // By the set-back clock this event is only six days old. It goes because its age is taken from
    // the high-water mark, where it is eight.
    queue.insert(eightDays, at(now - 8 * 86400));
    queue.insert(ahead299, at(back + 299));
    // Events ahead of the clock are tolerated up to 300 seconds. This is measured from the current
    // clock and not from the mark, since 301 seconds after `back` is still well before the mark.
    queue.insert(ahead301, at(back + 301));
    queue.purge(at(back));
    auto present = [&](const CapturedEvent& record) {
        return parseCount(queue.database().query("SELECT count(*) FROM events WHERE id=?",
                                                 {SQLite::Text{record.eventId}})) == 1;
    };
    EXPECT_TRUE(present(sixDays));
    EXPECT_FALSE(present(eightDays));
    EXPECT_TRUE(present(ahead299));
    EXPECT_FALSE(present(ahead301));
    // The purge at the earlier time must not pull the mark back.
    EXPECT_EQ(queue.identity().highWater, baseTime());
}

// Rows that this system never writes (an id that is NULL, a blob, or bytes
// that are no text) still go, so the purge and the reset always end.
TEST(AnalyticsExpiry, RowsWithForeignIdsDoNotStopThePurgeOrTheReset) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    auto addForeignRows = [&](double captured) {
        // These are SQL literals and are spliced into the statement, because a bound text could
        // not produce such ids. A deletion that reads ids as text and looks them up again may
        // match none of these rows and find them anew each time.
        for (const char* id : {"NULL", "x'6162'", "x'ff'", "7"}) {
            queue.database().execute(
                std::string("INSERT INTO events(id,captured,priority,payload,bytes) VALUES(") + id + ",?,0,x'7b7d',2)",
                {SQLite::Number{captured}});
        }
    };
    addForeignRows(1740830400 - 8 * 86400);
    queue.purge(baseTime());
    EXPECT_EQ(countRows(queue, "events"), 0);

    // These rows are not yet due by age, so here it is the reset that has to remove them.
    addForeignRows(1740830400);
    queue.reset(true);
    EXPECT_EQ(countRows(queue, "events"), 0);
}

TEST(AnalyticsExpiry, OldOperationsGoWithoutACounter) {
    TempFolder folder;
    auto configuration = testConfiguration(folder.path());
    EventQueue queue(configuration, baseTime());
    Context context{queue.identity().subject, queue.identity().session, configuration.release};
    // Retention is 604800 seconds: this operation is one second past it, and the next one is 100
    // seconds short of it.
    queue.storeOperation(
        {platform::UUID::random()},
        Operation{
            context, at(1740830400 - 604801), AnalyticsActionId::vpnUpdate, AnalyticsTrigger::user, {}, std::nullopt});
    queue.storeOperation(
        {platform::UUID::random()},
        Operation{
            context, at(1740830400 - 604700), AnalyticsActionId::vpnUpdate, AnalyticsTrigger::user, {}, std::nullopt});
    queue.purge(baseTime());
    EXPECT_EQ(countRows(queue, "operations"), 1);
    AnalyticsDiagnostics diagnostics = queue.diagnostics();
    EXPECT_EQ(diagnostics.queued, 0);
    // The expired counter stands for events only, so the removed operation leaves it at 0.
    EXPECT_EQ(diagnostics.expired, 0);
}

// The capture step looks for expired rows inside its own transaction; what it
// finds is purged in transactions of its own before the recording, and a step
// that fails leaves the journal unlocked for the next capture.
TEST(AnalyticsCaptureStep, PurgesWhatIsDueAndLeavesNoTransactionOpenOnFailure) {
    TempFolder folder;
    EventQueue queue(testConfiguration(folder.path()), baseTime());
    const AnalyticsEvent screen = AnalyticsEvent::ScreenViewed{AnalyticsScreenId::settings};
    // Eight days on, so a row captured at baseTime() has passed the retention.
    const Date later = at(1740830400 + 8 * 86400);

    queue.insert(recordOf(AnalyticsEventName::screenViewed), baseTime());
    auto first = queue.capture(screen, platform::UUID::random(), later, true, std::nullopt);
    ASSERT_EQ(first.step, CaptureStep::recorded);
    EXPECT_EQ(queue.identity().diagnostics.expired, 1);
    // The session start and the screen, the expired row gone.
    EXPECT_EQ(first.queued, 2);
    EXPECT_EQ(countRows(queue, "events"), 2);

    // A purge that fails skips the recording and counts nothing in the journal.
    queue.database().execute(
        "INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,0,x'7b7d',2)",
        {SQLite::Text{platform::UUID::random().toLowerString()}, SQLite::Number{secondsSince1970(baseTime())}});
    // A temporary trigger belongs to this connection and is not stored in the file. It makes every
    // delete on the table fail until it is dropped.
    queue.database().execute(
        "CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON events BEGIN SELECT RAISE(ABORT,'no'); END");
    auto refused = queue.capture(screen, platform::UUID::random(), later, true, std::nullopt);
    EXPECT_EQ(refused.step, CaptureStep::purgeFailed);
    // The two rows from the first step and the overdue one that could not be deleted; the new
    // screen was not recorded.
    EXPECT_EQ(countRows(queue, "events"), 3);
    EXPECT_EQ(queue.identity().diagnostics.storageFailures, 0);
    queue.database().execute("DROP TRIGGER refuse_delete");

    // A recording that fails is rolled back with the working identity and counted.
    queue.database().execute(
        "CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT,'no'); END");
    const Identity before = queue.identity();
    // The extra hour would show in lastActivity if the failed step had kept its changed identity.
    auto failed = queue.capture(screen, platform::UUID::random(), later + std::chrono::hours(1), true, std::nullopt);
    EXPECT_EQ(failed.step, CaptureStep::recordingFailed);
    EXPECT_EQ(queue.identity().lastActivity, before.lastActivity);
    EXPECT_EQ(queue.identity().diagnostics.storageFailures, 1);
    EXPECT_EQ(countRows(queue, "events"), 2);  // the purge before it committed on its own
    queue.database().execute("DROP TRIGGER refuse_insert");

    // Succeeds only if the failures above left no transaction open. It brings the total from 2 to
    // 3.
    auto next = queue.capture(screen, platform::UUID::random(), later, true, std::nullopt);
    EXPECT_EQ(next.step, CaptureStep::recorded);
    EXPECT_EQ(next.queued, 3);
    EXPECT_EQ(countRows(queue, "metadata"), 1);  // the identity alone, however often written
}

// Eviction still takes the oldest event of the lowest class once earlier
// evictions have moved its search along, whatever brought the older event in.
TEST(AnalyticsAdmission, EvictionFindsTheOldestAfterEarlierEvictions) {
    const double start = 1740830400;
    // Inserts behind the queue's back with any time and class, including ones that the queue
    // itself would not produce.
    auto addOutside = [](EventQueue& queue, double captured, double priority) {
        std::string id = platform::UUID::random().toLowerString();
        queue.database().execute("INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,?,x'7b7d',2)",
                                 {SQLite::Text{id}, SQLite::Number{captured}, SQLite::Number{priority}});
        return id;
    };
    auto addOwn = [](EventQueue& queue, double captured) {
        CapturedEvent record = recordOf(AnalyticsEventName::screenViewed);
        queue.insert(record, at(captured));
        return record.eventId;
    };
    struct Case {
        const char* name;
        // Returns the events that the incoming records must displace, oldest first.
        std::function<std::vector<std::string>(EventQueue&)> arrange;
        AnalyticsEventName incoming;
    };
    const std::vector<Case> cases = {
        {"a clock set back", [&](EventQueue& queue) { return std::vector{addOwn(queue, start - 100)}; },
         AnalyticsEventName::screenViewed},
        {"an event added past the journal",
         [&](EventQueue& queue) { return std::vector{addOutside(queue, start - 100, 0)}; },
         AnalyticsEventName::screenViewed},
        {"two events a microsecond apart",
         [&](EventQueue& queue) {
             // Both must go, although only a microsecond lies between them. The journal is full,
             // so the first may already be displaced by the second; neither may be left at the
             // end.
             return std::vector{addOwn(queue, start - 50), addOwn(queue, start - 50 + 1e-6)};
         },
         AnalyticsEventName::screenViewed},
        {"a class this system never writes",
         [&](EventQueue& queue) { return std::vector{addOutside(queue, start + 99999, -1)}; },
         AnalyticsEventName::screenViewed},
        {"a lower class behind older events of a higher one",
         [&](EventQueue& queue) {
             auto rows =
                 queue.database().execute("SELECT id FROM events WHERE priority=0 ORDER BY captured,id LIMIT 1");
             return std::vector{*rows.at(0).at(0)};
         },
         AnalyticsEventName::controlActivated},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TempFolder folder;
        EventQueue queue(testConfiguration(folder.path()), baseTime());
        // Controls at even seconds, screens at odd ones: the oldest event is a control.
        queue.database().transaction([&] {
            for (int i = 0; i < 4500; ++i) {
                // Controls rank above screens, so the oldest event overall is not the first to be
                // evicted.
                auto name = i % 2 == 0 ? AnalyticsEventName::controlActivated : AnalyticsEventName::screenViewed;
                queue.insert(recordOf(name), at(start + i));
            }
        });
        for (int i = 0; i < 3; ++i) addOwn(queue, start + 5000 + i);  // each displaces the oldest screen
        // Runs after the evictions above, so whatever it adds lies behind the point that the
        // search has reached.
        auto expected = test.arrange(queue);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // One insert for each expected event, later than all that the queue inserted before.
            queue.insert(recordOf(test.incoming), at(start + 6000 + static_cast<double>(i)));
        }
        for (const auto& id : expected) {
            EXPECT_EQ(parseCount(queue.database().query("SELECT count(*) FROM events WHERE id=?", {SQLite::Text{id}})),
                      0)
                << id;
        }
        // An event added directly raises the count to 4501, so the next insert has to remove two
        // to return to the cap.
        EXPECT_LE(countRows(queue, "events"), 4500);
        EXPECT_EQ(queue.diagnostics().queued, countRows(queue, "events"));
    }
}
