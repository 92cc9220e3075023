/*
 * Opens the SQLite journal, turns the identity, contexts and operations into JSON and back, and
 * wipes the journal when collection starts over under a new identity. Opening prepares the folder
 * and file, connects, loads or creates the identity, lets the start-up check replace it, stores it
 * and then purges expired rows. The working identity lives in memory and reaches the file through
 * writeIdentity(), so a change to it lasts only once that has run. Observers on the connection
 * drop the cached totals whenever the events table changes in a way insert() did not announce.
 */
#include "AnalyticsKX/EventQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/SecurePath.h"

namespace AnalyticsKX {

using Tolvane::DecodingError;
using Tolvane::Json;
using Tolvane::ObjectReader;

namespace {

// The path is a prefix that already ends in a dot, so a bad "subject" under "identity." is
// reported as "identity.subject".
platform::UUID readUuid(ObjectReader& reader, const char* key, const std::string& path) {
    auto text = reader.required<std::string>(key);
    auto uuid = platform::UUID::fromString(text);
    if (!uuid) throw DecodingError(DecodingError::Kind::dataCorrupted, "not a UUID", path + key);
    return *uuid;
}

// Times inside the JSON count seconds from 2001, while the captured and started columns count from
// 1970; the two must not be mixed.
Date readTime(ObjectReader& reader, const char* key) { return dateFromSeconds2001(reader.required<double>(key)); }

double uniformJitter() {
    // One generator per thread, seeded on that thread's first call.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    // The closed range [0.8, 1.2].
    std::uniform_real_distribution<double> distribution(0.8, std::nextafter(1.2, 2.0));
    return distribution(generator);
}

}  // namespace

// Expects the columns in the order rowid, id, typeof(id). When it returns false, the callers
// delete by row number instead.
bool hasTextId(const SQLite::Row& row) {
    // A blob id never equals a bound text, so only a text id is deleted by its value.
    return row.size() > 2 && row[1] && isValidUtf8(*row[1]) && row[2] == std::optional<std::string>("text");
}

// Leaves lastActivity at distantPast(), which makes the next contextStep() open a session, and
// leaves the counters at their defaults unless the caller copies them over.
Identity Identity::fresh(bool enabled, Date enrolledExpiresAt) {
    Identity identity;
    identity.generation = platform::UUID::random();
    identity.subject = platform::UUID::random();
    identity.session = platform::UUID::random();
    identity.enabled = enabled;
    identity.enrolledExpiresAt = enrolledExpiresAt;
    return identity;
}

Json Identity::toJson() const {
    Json json{
        {"generation", generation.toString()},
        {"subject", subject.toString()},
        {"session", session.toString()},
        {"lastActivity", secondsSince2001(lastActivity)},
        {"highWater", secondsSince2001(highWater)},
        {"enabled", enabled},
        {"nextRetry", secondsSince2001(nextRetry)},
        {"failures", failures},
        {"diagnostics", diagnostics.toJson()},
    };
    // Written only when set, and read back as optional, so an identity without the key still
    // loads.
    if (enrolledExpiresAt) json["enrolledExpiresAt"] = secondsSince2001(*enrolledExpiresAt);
    return json;
}

Identity Identity::fromJson(const Json& value) {
    ObjectReader reader(value, "identity");
    Identity identity;
    identity.generation = readUuid(reader, "generation", "identity.");
    identity.subject = readUuid(reader, "subject", "identity.");
    identity.session = readUuid(reader, "session", "identity.");
    identity.lastActivity = readTime(reader, "lastActivity");
    identity.highWater = readTime(reader, "highWater");
    identity.enabled = reader.required<bool>("enabled");
    identity.nextRetry = readTime(reader, "nextRetry");
    identity.failures = reader.required<std::int64_t>("failures");
    if (auto expires = reader.optional<double>("enrolledExpiresAt")) {
        identity.enrolledExpiresAt = dateFromSeconds2001(*expires);
    }
    identity.diagnostics = reader.required<AnalyticsDiagnostics>("diagnostics");
    return identity;
}

Json Context::toJson() const {
    return Json{{"subject", subject.toString()}, {"session", session.toString()}, {"release", release.toJson()}};
}

// The path names the place in errors: with "operation.context" a bad session reads as
// "operation.context.session".
Context Context::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    Context context;
    context.subject = readUuid(reader, "subject", path + ".");
    context.session = readUuid(reader, "session", path + ".");
    context.release = reader.required<AnalyticsRelease>("release");
    return context;
}

Json Operation::toJson() const {
    Json json{
        {"context", context.toJson()},
        {"started", secondsSince2001(started)},
        {"action", std::string(wireValue(action))},
        {"trigger", std::string(wireValue(trigger))},
        {"observed", Json(std::vector<std::string>(observed.begin(), observed.end()))},
    };
    if (expectedRelease) json["expectedRelease"] = expectedRelease->toJson();
    return json;
}

// The observed names go back into a set, so a name listed twice in the stored array counts once.
Operation Operation::fromJson(const Json& value) {
    ObjectReader reader(value, "operation");
    Operation operation;
    operation.context = reader.required<Context>("context");
    operation.started = readTime(reader, "started");
    operation.action = reader.required<AnalyticsActionId>("action");
    operation.trigger = reader.required<AnalyticsTrigger>("trigger");
    auto observed = reader.required<std::vector<std::string>>("observed");
    operation.observed = std::set<std::string>(observed.begin(), observed.end());
    operation.expectedRelease = reader.optional<AnalyticsRelease>("expectedRelease");
    return operation;
}

std::filesystem::path EventQueue::journalPath(const AnalyticsConfiguration& configuration) {
    return configuration.directory / "queue.sqlite";
}

EventQueue::EventQueue(const AnalyticsConfiguration& configuration) : EventQueue(configuration, currentTime()) {}

EventQueue::EventQueue(const AnalyticsConfiguration& configuration, Date now)
    : configuration_(configuration), jitter_(uniformJitter) {
    open(now);
}

void EventQueue::open(Date now) {
    platform::createDirectories(configuration_.directory, 0700);
    // A folder left from an older run or made by someone else keeps no loose
    // modes and is used only when it is this user's.
    platform::makeFolderPrivate(configuration_.directory);
    // Linux has no system-wide mark that keeps a folder out of backups; the
    // folder lives under the user's own data and carries nothing secret.
    auto path = journalPath(configuration_);

    // Create a missing file with its final permissions before SQLite sees it,
    // so it never exists with the process's default mode; refuse a link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. A newly
    // created file is left empty, which SQLite takes as a new database.
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    ::close(fd);

    db_ = std::make_unique<SQLite>(path.string());
    // Both observers capture this, so the queue must stay at its address while the connection
    // lives. insert() sets ownChanges_ to 1: the first changed row takes it to 0, and a second row
    // in the same statement finds 0 and drops the totals.
    db_->onRowChange([this](std::string_view table) {
        if (table != "events") return;
        // insert() moves the totals itself for the one row each of its statements changes.
        if (ownChanges_ > 0) {
            --ownChanges_;
        } else {
            forgetTotals();
        }
    });
    // Rows undone by a rollback would otherwise stay counted in the cached totals.
    db_->onRollback([this] { forgetTotals(); });

    if (auto stored = readEntry("identity")) {
        identity_ = Identity::fromJson(*stored);
    } else {
        identity_ = Identity::fresh(configuration_.enabled, configuration_.expiresAt);
    }
    // The mode given to open() applies only to a file it creates; one that existed before gets its
    // permissions here.
    if (::chmod(path.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
    }
    // The check may replace the identity, so it runs before the write, which also stores a
    // first-run identity or a newly filled expiry.
    startupIdentityCheck(now);
    writeIdentity();
    purge(now);
}

// Settles an unfinished reset first, then a configuration that does not allow collection, and only
// then looks at the stored identity's own state.
void EventQueue::startupIdentityCheck(Date now) {
    bool allowed = configuration_.enabled && configuration_.isValid() && configuration_.expiresAt > now;
    // A marker still present means a reset began but its last transaction did not commit. It is
    // run again, and ends disabled if the configuration no longer allows collection.
    if (auto marker = readEntry("purge")) {
        if (!marker->is_boolean()) {
            throw DecodingError(DecodingError::Kind::typeMismatch, "expected a boolean", "purge");
        }
        reset(marker->get<bool>() && allowed);
        return;
    }
    if (!allowed) {
        reset(false);
        return;
    }
    if (identity_.enabled) {
        if (!identity_.enrolledExpiresAt) identity_.enrolledExpiresAt = configuration_.expiresAt;
        return;
    }
    // A disabled identity is enabled again only when the new expiry lies more than a day past the
    // enrolled one: 86400 seconds later leaves it off, 86401 resets it. Since reset(false) stores
    // the current expiry, restarting with the same configuration keeps it off.
    if (!identity_.enrolledExpiresAt ||
        secondsBetween(*identity_.enrolledExpiresAt, configuration_.expiresAt) > 86400) {
        // Re-enrolment under a newer expiry date.
        reset(true);
    }
}

// A missing row and a NULL value both count as no entry.
std::optional<Json> EventQueue::readEntry(const std::string& key) {
    auto rows = db_->execute("SELECT value FROM metadata WHERE key=?", {SQLite::Text{key}});
    if (rows.empty() || rows.front().empty() || !rows.front().front()) return std::nullopt;
    return Tolvane::parseDocument(*rows.front().front());
}

void EventQueue::writeEntry(const std::string& key, const Json& value) {
    // Updated in place: a replace deletes the row and inserts it under a new
    // row number, which rewrote the key's index page as well at every capture.
    db_->execute("INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 {SQLite::Text{key}, SQLite::Blob{value.dump()}});
}

void EventQueue::writeIdentity() { writeEntry("identity", identity_.toJson()); }

// Works in three steps that survive an interruption: mark and disable, delete the events in
// groups, then clear the rest and set the wanted state. Diagnostics carry over to the new
// identity; back-off state and activity times start again.
void EventQueue::reset(bool enabled) {
    Identity fresh = Identity::fresh(enabled, configuration_.expiresAt);
    fresh.diagnostics = identity_.diagnostics;
    identity_ = fresh;
    identity_.enabled = false;

    db_->transaction([&] {
        // The marker holds the requested state, so the next start knows which reset to finish. It
        // commits together with the disabled identity, before any event is deleted.
        writeEntry("purge", Json(enabled));
        writeIdentity();
    });

    // Deleted rows drop out of the next select, so no offset is needed: 130 events go as 64, 64
    // and 2, and a fourth, empty select ends the loop.
    while (true) {
        auto rows = db_->execute("SELECT rowid,id,typeof(id) FROM events LIMIT 64");
        if (rows.empty()) break;
        db_->transaction([&] {
            for (const auto& row : rows) {
                if (hasTextId(row)) {
                    db_->execute("DELETE FROM events WHERE id=?", {SQLite::Text{*row[1]}});
                } else if (row.size() > 1 && row[0]) {
                    // A row this system never writes (id NULL or not text): remove it by its row number
                    // so that the reset always ends.
                    db_->execute("DELETE FROM events WHERE rowid=?",
                                 {SQLite::Number{static_cast<double>(parseCount(row[0]))}});
                }
            }
        });
    }

    db_->transaction([&] {
        db_->execute("DELETE FROM operations");
        // Without the release entry, the next recordRelease() reports the release again under the
        // new subject. The marker must go in the same transaction that sets the final state.
        db_->execute("DELETE FROM metadata WHERE key IN ('release','purge')");
        identity_.enabled = enabled;
        writeIdentity();
    });
}

std::optional<Operation> EventQueue::operation(const AnalyticsOperationID& id) {
    // The key is the toString() text that storeOperation() writes; event records carry the
    // toLowerString() form instead.
    auto rows = db_->execute("SELECT payload FROM operations WHERE id=?", {SQLite::Text{id.value.toString()}});
    if (rows.empty() || rows.front().empty() || !rows.front().front()) return std::nullopt;
    return Operation::fromJson(Tolvane::parseDocument(*rows.front().front()));
}

// Replaces the row of a known id. The overflow count changes only in memory here, and record()
// writes it with the identity.
void EventQueue::storeOperation(const AnalyticsOperationID& id, const Operation& operation) {
    db_->execute("INSERT OR REPLACE INTO operations(id,started,payload) VALUES(?,?,?)",
                 {SQLite::Text{id.value.toString()}, SQLite::Number{secondsSince1970(operation.started)},
                  SQLite::Blob{operation.toJson().dump()}});
    auto count = db_->query("SELECT count(*) FROM operations");
    if (!count || count->empty()) return;
    std::string_view digits = *count;
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) return;
    // One store adds at most one row, so removing one is enough: the 257th operation pushes out
    // the one with the earliest start, and equal starts fall back to the id.
    if (parseCount(count) > kOperationsCap) {
        db_->execute("DELETE FROM operations WHERE id=(SELECT id FROM operations ORDER BY started,id LIMIT 1)");
        identity_.diagnostics.journalOverflow += 1;
    }
}

}  // namespace AnalyticsKX
