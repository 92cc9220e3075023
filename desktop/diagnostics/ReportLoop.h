#pragma once
// The diagnostic-report loop's decisions, one pass at a time: whether the
// host's export is worth asking for, which report (failure, recovery or
// daily) follows from it within 12 a UTC day, the payload with log excerpts
// shortened until it fits, the journal's queue of at most 8 reports, and the
// retry delay of 60 s doubling to 3,600 s. The driver (the app's task) does
// the waiting: it asks the host, saves the journal and sends the request
// this type hands it, and reports each outcome back. run_pass() is that
// driver in one blocking call, for a caller with a blocking host.
//
// Only what checked_request() (ReportJournal.h) rebuilds is ever handed out
// for sending; a queued entry that fails the check is dropped.
//
// Not thread-safe: one loop, one task. Never throws; the clock is the
// caller's (Unix seconds), so a clock set back counts ages as 0.
// OBSERVED, the menu-bar updater's summary of the latest host state, is the
// one shared piece and takes its own lock.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/diagnostics/ReportJournal.h"

namespace wrenfield::diagnostic_reporting {

inline constexpr std::uint64_t day_seconds = 86'400;
inline constexpr std::uint32_t daily_budget = 12;
inline constexpr std::size_t queue_capacity = 8;
inline constexpr std::uint64_t first_retry_delay = 60;
inline constexpr std::uint64_t last_retry_delay = 3'600;
inline constexpr std::size_t payload_limit = 32'000;
inline constexpr std::size_t request_text_limit = 60'000;

struct Observed {
    std::string username;
    std::string phase;
    std::string error;
    std::string setupState;
    bool recorded = false;
};

class ObservedState {
public:
    // The menu-bar updater's rule: a state object with a text "phase"
    // replaces the whole record; anything else leaves it alone.
    void record(const nlohmann::json& state);
    Observed copy() const;

private:
    mutable std::mutex lock_;
    Observed value_;
};

extern ObservedState OBSERVED;

// Cuts TEXT to its longest tail of whole lines within LIMIT bytes; true in
// the second member when anything was cut.
std::pair<std::string, bool> cut_tail(const std::string& text, std::size_t limit);

// What one report is made of, before the excerpts are fitted.
struct ReportParts {
    nlohmann::json state;  // sanitised, without identity
    std::vector<std::pair<std::string, SanitizedComponent>> components;
    std::uint64_t now = 0;
    std::string subject, report_id, installation, reason;
};

// The "reportDiagnostics" request with the longest excerpts (8,000, 4,000,
// 2,000, 1,000, 500 or 0 bytes) whose payload text fits PAYLOAD_MAX and
// whose request text fits REQUEST_MAX; nothing when none fits.
std::optional<nlohmann::json> fit_report(const ReportParts& parts, std::size_t payload_max = payload_limit,
                                         std::size_t request_max = request_text_limit);

class ReportLoop {
public:
    explicit ReportLoop(Journal journal);

    // Steps 1 to 3: true when the host's export should be asked for.
    bool begin_pass(std::uint64_t now, Observed observed);
    // Step 4 with the export ("diagnostics" reply), or nothing when the
    // request failed or ran out of time.
    void export_reply(const std::optional<nlohmann::json>& reply);
    // Step 5, and again after an acceptance: whether the journal must be
    // saved, and how the save went.
    bool needs_save() const { return unsaved_; }
    void saved(bool ok) { unsaved_ = !ok; }
    // Step 6: the report to send now, if any.
    std::optional<nlohmann::json> next_request();
    // The host's answer to that request, or nothing when it failed.
    void send_reply(const std::optional<nlohmann::json>& reply);

    const Journal& journal() const { return journal_; }
    std::uint64_t retry_delay() const { return retry_delay_; }
    std::uint64_t next_send() const { return next_send_; }

    struct Host {
        // One host request within the limit (seconds); nothing on failure.
        std::function<std::optional<nlohmann::json>(const nlohmann::json&, int limit)> request;
        // Saves the journal; false when that failed.
        std::function<bool(const Journal&)> save;
    };
    // One whole pass at NOW with blocking host calls.
    void run_pass(std::uint64_t now, const Observed& observed, const Host& host);

private:
    void prune();
    std::optional<nlohmann::json> build_report(const nlohmann::json& reply, const nlohmann::json& state,
                                               const std::string& subject, const char* reason) const;

    Journal journal_;
    std::uint64_t retry_delay_ = first_retry_delay;
    std::uint64_t next_send_ = 0;
    std::optional<std::string> previous_user_;
    bool unsaved_ = false;
    std::uint64_t now_ = 0;
    Observed observed_;
};

}  // namespace wrenfield::diagnostic_reporting
