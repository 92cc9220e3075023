#pragma once
// The event journal: one SQLite file holding the records that wait for
// upload, the identity record with its counters and back-off state, the
// operations journal of user actions in progress, and two markers. It is
// driven from the analytics client's serial worker only and is not safe for
// concurrent use.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AnalyticsKX/CapturedEvent.h"
#include "AnalyticsKX/Configuration.h"
#include "AnalyticsKX/SQLite.h"
#include "AnalyticsKX/Time.h"

namespace AnalyticsKX {

// Who is collecting and in which state.
struct Identity {
    platform::UUID generation;
    platform::UUID subject;
    platform::UUID session;
    Date lastActivity = distantPast();
    Date highWater = distantPast();
    bool enabled = false;
    Date nextRetry = distantPast();
    std::int64_t failures = 0;
    std::optional<Date> enrolledExpiresAt;
    AnalyticsDiagnostics diagnostics;

    static Identity fresh(bool enabled, Date enrolledExpiresAt);

    Tolvane::Json toJson() const;
    static Identity fromJson(const Tolvane::Json& value);
};

// The identity and release a record is attributed to.
struct Context {
    platform::UUID subject;
    platform::UUID session;
    AnalyticsRelease release;

    bool operator==(const Context&) const = default;
    Tolvane::Json toJson() const;
    static Context fromJson(const Tolvane::Json& value, const std::string& path);
};

// One user action in progress.
struct Operation {
    Context context;
    Date started;
    AnalyticsActionId action = AnalyticsActionId::vpnConnectionConnect;
    AnalyticsTrigger trigger = AnalyticsTrigger::user;
    std::set<std::string> observed;  // stages and outcomes recorded, and "terminal"
    std::optional<AnalyticsRelease> expectedRelease;

    bool operator==(const Operation&) const = default;
    Tolvane::Json toJson() const;
    static Operation fromJson(const Tolvane::Json& value);
};

// One batch in flight.
struct Upload {
    platform::UUID generation;
    std::vector<std::string> events;  // stored JSON texts, earliest capture first
    std::set<std::string> ids;
};

// The service's verdict on one event, as the transport delivers it.
struct Receipt {
    std::string eventID;
    std::string status;  // "accepted", "duplicate" or "rejected"
    bool retryable = false;

    bool operator==(const Receipt&) const = default;
};

// What became of one capture step.
enum class CaptureStep { recorded, purgeFailed, recordingFailed };
struct CaptureOutcome {
    CaptureStep step = CaptureStep::recordingFailed;
    std::int64_t queued = 0;  // the journal's length after the commit, when recorded
};

// Whether a row selected as (rowid, id, typeof(id)) holds an id this system writes.
bool hasTextId(const SQLite::Row& row);

class EventQueue {
public:
    static constexpr double kRetentionSeconds = 604800;  // 7 days
    static constexpr double kFutureSkewSeconds = 300;
    static constexpr std::size_t kRecordLimit = 2048;
    static constexpr std::size_t kGroupSize = 64;
    static constexpr long long kOperationsCap = 256;
    static constexpr std::size_t kBatchEvents = 50;
    static constexpr std::size_t kBatchBudget = 64000;
    static constexpr std::size_t kEnvelopeBytes = 512;
    static constexpr std::int64_t kFailuresCounted = 8;
    static constexpr double kLongestDelay = 300;

    // Opens the journal in the configuration's folder, runs the start-up
    // identity check (which may reset) and the expiry purge. Throws
    // QueueError, std::system_error (folder, permissions) or
    // Tolvane::DecodingError (a stored identity that does not read).
    explicit EventQueue(const AnalyticsConfiguration& configuration);
    EventQueue(const AnalyticsConfiguration& configuration, Date now);

    // Admission, caps and expiry.
    void insert(const CapturedEvent& record, Date captured);
    void purge(Date now);
    AnalyticsDiagnostics diagnostics();

    // Identity, reset and operations.
    void reset(bool enabled);
    std::optional<Operation> operation(const AnalyticsOperationID& id);
    void storeOperation(const AnalyticsOperationID& id, const Operation& operation);

    // One capture as the client's worker runs it: the expiry purge, then the
    // recording in its own transaction. A failed recording is rolled back with
    // the working identity and counted in its storage failures; a failed
    // purge skips the recording. Never throws.
    CaptureOutcome capture(const AnalyticsEvent& event, const platform::UUID& captureId, Date now, bool active,
                           const std::optional<AnalyticsRelease>& expectedRelease);

    // Turns one captured event into its records. Runs inside the caller's transaction.
    void record(const AnalyticsEvent& event, const platform::UUID& captureId, Date now, bool active,
                const std::optional<AnalyticsRelease>& expectedRelease);

    // Upload batches, receipts and back-off.
    std::optional<Upload> nextUpload(Date now);
    std::int64_t acknowledge(const std::vector<Receipt>& receipts, const Upload& upload, Date now);
    void recordFailure(const Upload& upload, Date now, double retryHintSeconds);

    Identity& identity() { return identity_; }
    const AnalyticsConfiguration& configuration() const { return configuration_; }
    SQLite& database() { return *db_; }

    // Replaces the uniform jitter source of the back-off (a value in [0.8, 1.2]).
    void setJitterSource(std::function<double()> source) { jitter_ = std::move(source); }

    // Metadata entries.
    std::optional<Tolvane::Json> readEntry(const std::string& key);
    void writeEntry(const std::string& key, const Tolvane::Json& value);
    void writeIdentity();

    static std::filesystem::path journalPath(const AnalyticsConfiguration& configuration);

private:
    void open(Date now);
    void startupIdentityCheck(Date now);
    // Moves the high-water mark to now when later; the oldest and newest
    // capture times (seconds since 1970) that the journal keeps.
    std::pair<double, double> retentionBounds(Date now);
    // Whether the expiry purge would delete anything. Reads only.
    bool purgeDue(Date now);

    // Recording helpers.
    Context contextStep(Date now, bool activity);
    CapturedEvent makeRecord(const platform::UUID& eventId, AnalyticsEventName name, const Context& context,
                             Date now) const;
    void operationRecord(const AnalyticsOperationID& id, const platform::UUID& eventId,
                         std::optional<AnalyticsStage> stage, std::optional<AnalyticsOutcome> outcome,
                         std::optional<AnalyticsFailureCategory> failure, Date now);
    void recordRelease(const platform::UUID& captureId, Date now, bool active);

    // The number and total size of the stored events.
    struct Totals {
        long long count = 0;
        long long bytes = 0;
        // Events whose class is none of 0, 1 and 2 (never written by this system).
        bool foreignClasses = false;
        // Per class, a capture time (seconds since 1970) that no stored event
        // of the class is older than, where the search for the oldest may
        // start; absent when not known.
        std::array<std::optional<double>, 3> floors;
    };
    // The oldest event that a record of eviction class `priority` may
    // displace, as (id, bytes), or nothing.
    std::optional<SQLite::Row> evictionVictim(int priority);
    // The totals, read from the table when unknown; what another connection
    // committed since they were read makes them unknown again.
    Totals& totals();
    void forgetTotals() { totals_.reset(); }

    AnalyticsConfiguration configuration_;
    // Known while every change to the events table since they were read came
    // from insert(), which moves them itself; any other change, a rollback,
    // or another connection's commit makes them unknown. Declared before the
    // connection, whose observers touch them.
    std::optional<Totals> totals_;
    long long totalsVersion_ = 0;  // the file's data version when they were read
    int ownChanges_ = -1;          // row changes insert() expects, or -1 when none
    std::unique_ptr<SQLite> db_;
    Identity identity_;
    std::function<double()> jitter_;
};

}  // namespace AnalyticsKX
