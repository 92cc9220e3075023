#pragma once
// The process-wide diagnostic event log of the helper and of the host
// library. Any thread may record; recording never waits for the disk and
// never fails. One serial queue owns the log folder: it writes the lines,
// prunes the folder, runs the one-minute maintenance tick and serves the
// snapshots and export pages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Brisko/DiagnosticRecord.h"
#include "Brisko/DiagnosticSnapshot.h"

namespace Brisko {

class DiagnosticLog {
public:
    static constexpr int pendingRecords = 256;

    struct Options {
        std::chrono::milliseconds maintenanceInterval{60'000};
        std::chrono::milliseconds exportLifetime{20'000};
        std::chrono::milliseconds flushWait{2'000};
        // Milliseconds on a monotonic clock, for an export's age. Empty
        // means the system's uptime clock.
        std::function<std::int64_t()> monotonicClockMs;
    };

    // The one log of this process, made on first use and kept until exit.
    static DiagnosticLog& shared();

    DiagnosticLog();
    explicit DiagnosticLog(Options options);
    // Writes whatever is still queued, then stops the queue.
    ~DiagnosticLog();
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // The first call starts the log in directory (absolute) for component
    // ("client" or "helper"); later calls change nothing.
    void start(std::string directory, std::string_view component);
    // Ends the started log: what was recorded before is written, later
    // records are discarded, and the next start begins anew in its own
    // folder. For a process that runs one life of the log after another,
    // as a test executable's cases do.
    void stop();
    // Builds the record on the calling thread and queues it. A full queue
    // drops it and counts it for a later "logsDropped" record; before start
    // it is discarded.
    void record(DiagnosticEvent event, const DiagnosticFields& fields = {});
    // Waits until everything recorded before the call is written, or until
    // the flush wait has passed.
    void flush();

    // The newest 24 hours, at most 24,000 bytes; blocks for the read.
    DiagnosticSnapshot snapshot();
    // One page of the 72-hour export. No token and offset 0 makes a new
    // export; every request that cannot be served gets the empty page.
    DiagnosticPage page(std::optional<std::string_view> token, std::int64_t offset);

    // Runs work on the log's queue, after everything queued before it.
    void dispatch(std::function<void()> work);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Brisko
