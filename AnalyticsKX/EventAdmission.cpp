// Which records enter the events table, and how long they stay there.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "AnalyticsKX/EventQueue.h"

namespace AnalyticsKX {

namespace {

struct EvictionClass {
    int priority;
    long long countCap;
    long long payloadCap;
};

EvictionClass evictionClass(AnalyticsEventName name) {
    switch (name) {
        case AnalyticsEventName::controlActivated:
        case AnalyticsEventName::actionStarted:
        case AnalyticsEventName::actionAccepted:
            return {1, 4500, 0x480000};
        case AnalyticsEventName::actionCompleted:
            return {2, 5000, 0x500000};
        default:
            return {0, 4500, 0x480000};
    }
}

}  // namespace

void EventQueue::insert(const CapturedEvent& record, Date captured) {
    std::string payload = record.toJsonText();
    const long long length = static_cast<long long>(payload.size());
    if (payload.size() > kRecordLimit) {
        identity_.diagnostics.rejected += 1;
        return;
    }
    const EvictionClass rule = evictionClass(record.eventName);
    Totals known = totals();
    long long& count = known.count;
    long long& total = known.bytes;
    // Runs one statement that changes exactly one row of the events table;
    // anything else makes the totals unknown, to be read again.
    auto ownChange = [&](std::string_view sql, const std::vector<SQLite::Value>& parameters) {
        ownChanges_ = 1;
        try {
            db_->execute(sql, parameters);
        } catch (...) {
            ownChanges_ = -1;
            forgetTotals();
            throw;
        }
        const bool one = ownChanges_ == 0 && db_->changes() == 1;
        ownChanges_ = -1;
        return one;
    };
    auto settle = [&](bool accounted) {
        if (accounted && totals_) {
            *totals_ = known;
        } else {
            forgetTotals();
            known = totals();
        }
    };

    while (!(count < rule.countCap && total + length <= rule.payloadCap)) {
        auto victim = evictionVictim(rule.priority);
        if (!victim || victim->size() < 2 || !(*victim)[0] || !(*victim)[1] || !isValidUtf8(*(*victim)[0])) {
            // Nothing this record may displace: it is dropped, and only counted.
            identity_.diagnostics.overflow += 1;
            return;
        }
        known = totals();  // with the class's new floor
        const std::string& victimBytes = *(*victim)[1];
        bool accounted = ownChange("DELETE FROM events WHERE id=?", {SQLite::Text{*(*victim)[0]}});
        // A size this system never writes would not subtract as the table's sum does.
        accounted = accounted && std::to_string(parseCount(victimBytes)) == victimBytes;
        total -= parseCount(victimBytes);
        count -= 1;
        identity_.diagnostics.overflow += 1;
        settle(accounted);
    }
    bool accounted = ownChange("INSERT INTO events(id,captured,priority,payload,bytes) VALUES(?,?,?,?,?)",
                               {SQLite::Text{record.eventId}, SQLite::Number{secondsSince1970(captured)},
                                SQLite::Number{static_cast<double>(rule.priority)}, SQLite::Blob{std::move(payload)},
                                SQLite::Number{static_cast<double>(length)}});
    count += 1;
    total += length;
    if (auto& floor = known.floors[static_cast<std::size_t>(rule.priority)]) {
        floor = std::min(*floor, secondsSince1970(captured));
    }
    settle(accounted);
}

std::optional<SQLite::Row> EventQueue::evictionVictim(int priority) {
    Totals& known = totals();
    if (known.foreignClasses) {
        // Classes this system never writes sort among its own; the plain
        // ordered search places them as the rule says.
        auto rows =
            db_->execute("SELECT id,bytes FROM events WHERE priority <= ? ORDER BY priority,captured,id LIMIT 1",
                         {SQLite::Number{static_cast<double>(priority)}});
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }
    // The lowest class first, within it the oldest: each class is searched
    // along the capture order from its floor, so that an index of its own,
    // written with every capture, is not needed, and the events of other
    // classes before the floor are not passed over again at every eviction.
    for (int level = 0; level <= priority; ++level) {
        auto& floor = known.floors[static_cast<std::size_t>(level)];
        std::vector<SQLite::Row> rows;
        if (floor) {
            // A second below the floor: the times read back as text carry 15
            // digits, and a floor must never pass an event.
            rows = db_->execute(
                "SELECT id,bytes,captured FROM events WHERE priority=? AND captured>=? ORDER BY captured,id LIMIT 1",
                {SQLite::Number{static_cast<double>(level)}, SQLite::Number{*floor - 1}});
        } else {
            rows = db_->execute("SELECT id,bytes,captured FROM events WHERE priority=? ORDER BY captured,id LIMIT 1",
                                {SQLite::Number{static_cast<double>(level)}});
        }
        if (rows.empty()) {
            // None of the class: only a later insert of it lowers the floor again.
            floor = std::numeric_limits<double>::infinity();
            continue;
        }
        SQLite::Row& row = rows.front();
        // The victim is the class's oldest, so the others are no older. A
        // capture time that is no number sorts after every number: then the
        // class holds no numbered time any more.
        double captured = std::numeric_limits<double>::infinity();
        if (row.size() > 2 && row[2]) {
            const std::string& text = *row[2];
            double value = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && end == text.data() + text.size() && std::isfinite(value)) captured = value;
        }
        floor = captured;
        row.resize(2);
        return row;
    }
    return std::nullopt;
}

EventQueue::Totals& EventQueue::totals() {
    // Another connection's commit moves the file's data version; the totals
    // read before it no longer hold.
    const long long version = parseCount(db_->query("PRAGMA data_version"));
    if (!totals_ || version != totalsVersion_) {
        auto rows = db_->execute(
            "SELECT count(*),coalesce(sum(bytes),0),count(*) FILTER (WHERE priority NOT IN (0,1,2)) FROM events");
        Totals read;
        if (!rows.empty() && rows.front().size() == 3) {
            read.count = parseCount(rows.front()[0]);
            read.bytes = parseCount(rows.front()[1]);
            read.foreignClasses = parseCount(rows.front()[2]) != 0;
        }
        totals_ = read;
        totalsVersion_ = version;
    }
    return *totals_;
}

std::pair<double, double> EventQueue::retentionBounds(Date now) {
    if (now > identity_.highWater) identity_.highWater = now;
    return {secondsSince1970(identity_.highWater) - kRetentionSeconds, secondsSince1970(now) + kFutureSkewSeconds};
}

bool EventQueue::purgeDue(Date now) {
    auto [oldest, newest] = retentionBounds(now);
    return !db_->execute("SELECT 1 FROM events WHERE captured < ? OR captured > ? LIMIT 1",
                         {SQLite::Number{oldest}, SQLite::Number{newest}})
                .empty() ||
           !db_->execute("SELECT 1 FROM operations WHERE started < ? LIMIT 1", {SQLite::Number{oldest}}).empty();
}

CaptureOutcome EventQueue::capture(const AnalyticsEvent& event, const platform::UUID& captureId, Date now, bool active,
                                   const std::optional<AnalyticsRelease>& expectedRelease) {
    CaptureOutcome outcome;
    // The purge's look for expired rows runs inside the capture's own
    // transaction, which holds the lock already: on its own it took and
    // dropped the file's lock twice for every capture, nearly always to find
    // nothing. Anything due is purged in its own transactions first, as
    // before, and the capture begins again.
    Identity saved = identity_;
    auto recordingFailed = [&] {
        db_->rollback();
        identity_ = saved;
        identity_.diagnostics.storageFailures += 1;
        outcome.step = CaptureStep::recordingFailed;
        return outcome;
    };
    try {
        db_->execute("BEGIN IMMEDIATE");
    } catch (...) {
        return recordingFailed();
    }
    bool begun = true;
    try {
        if (purgeDue(now)) {
            db_->execute("ROLLBACK");
            begun = false;
            purge(now);
        }
    } catch (...) {
        if (begun) db_->rollback();
        outcome.step = CaptureStep::purgeFailed;
        return outcome;
    }
    saved = identity_;
    try {
        if (!begun) db_->execute("BEGIN IMMEDIATE");
        record(event, captureId, now, active, expectedRelease);
        // The journal's length once the capture has committed, read where it
        // is at hand: a read of its own after the commit took the lock again.
        std::int64_t queued = diagnostics().queued;
        db_->execute("COMMIT");
        outcome.step = CaptureStep::recorded;
        outcome.queued = queued;
    } catch (...) {
        return recordingFailed();
    }
    return outcome;
}

void EventQueue::purge(Date now) {
    const auto [oldest, newest] = retentionBounds(now);

    while (true) {
        auto rows = db_->execute("SELECT rowid,id,typeof(id) FROM events WHERE captured < ? OR captured > ? LIMIT 64",
                                 {SQLite::Number{oldest}, SQLite::Number{newest}});
        if (rows.empty()) break;
        Identity before = identity_;
        try {
            db_->transaction([&] {
                for (const auto& row : rows) {
                    if (hasTextId(row)) {
                        db_->execute("DELETE FROM events WHERE id=?", {SQLite::Text{*row[1]}});
                    } else if (!row.empty() && row[0]) {
                        // An id this system never writes: remove the row by its number so the purge ends.
                        db_->execute("DELETE FROM events WHERE rowid=?",
                                     {SQLite::Number{static_cast<double>(parseCount(row[0]))}});
                    }
                    identity_.diagnostics.expired += 1;
                }
                writeIdentity();
            });
        } catch (...) {
            // The group was rolled back; its counts go with it. Earlier groups stay deleted.
            identity_ = before;
            throw;
        }
    }
    // Nearly every purge finds no old operation: looking first keeps it a
    // read, where the delete alone took the journal's write lock each time.
    if (!db_->execute("SELECT 1 FROM operations WHERE started < ? LIMIT 1", {SQLite::Number{oldest}}).empty()) {
        db_->execute("DELETE FROM operations WHERE started < ?", {SQLite::Number{oldest}});
    }
}

AnalyticsDiagnostics EventQueue::diagnostics() {
    AnalyticsDiagnostics diagnostics = identity_.diagnostics;
    diagnostics.queued = totals().count;
    return diagnostics;
}

}  // namespace AnalyticsKX
