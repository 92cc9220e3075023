#pragma once
// The app's run journal: JSON-lines files in the folder "runtime" of the
// app's log folder, one or more per run, and short incident files in
// "runtime/incidents" that copy the last lines when something went wrong.
//
// Recording never holds up its caller: every operation builds one small JSON
// object and makes one non-blocking insertion into a queue of 256 records;
// what does not fit is dropped (emit's drops are counted and show on the next
// written line as droppedRecords). One writer thread owns the files: it adds
// the common members, passes each record through logs::safe_record, rotates
// at 1 MiB or 24 h of wall-clock time, syncs after the first record and after
// processStopped, makes incident files and prunes old files. Its failures
// never reach the recorders: a run folder that is a link or belongs to
// another user, a failing entropy source or an uncreatable first file end the
// writer, and the app runs on with records refused.
//
// All operations may be called from any thread at once. A Journal is one
// journal; the app uses the process-wide one of Runtime.h, and tests make
// their own with fake clocks. Destroying a Journal closes its queue and joins
// its writer.
//
// On this platform: a full flush to the device is fsync (repeated on EINTR);
// ru_maxrss is KiB, so peakRssBytes is it times 1024; ids come from
// getentropy, written in lower case.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/diagnostics/runtime/JournalQueue.h"

namespace pindle::runtime {

struct JournalSettings {
    // The app's log folder; nothing leaves the journal off.
    std::function<std::optional<std::filesystem::path>()> log_folder;
    std::string version;
    // Milliseconds since 1970 (negative before it) and the monotonic clock.
    std::function<std::int64_t()> wall_ms;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::chrono::milliseconds idle_wait{60'000};  // a heartbeat after this long without records
    std::chrono::milliseconds start_wait{250};    // start() waits this long for the first line
    std::chrono::milliseconds flush_wait{250};    // flush() waits this long for the writer

    // The real clocks, log_directory() and the app's version.
    static JournalSettings defaults();
};

class Journal {
public:
    explicit Journal(JournalSettings settings);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Starts the writer once; later calls change nothing. Waits at most
    // start_wait for the run's first line to be written and synced.
    void start();
    // Waits at most flush_wait until every record queued before the call is
    // handled and the run file synced.
    void flush();

    void emit(std::string_view event, std::string_view stage);
    // A page's report: "uiReady" and "heartbeat" stamp the window's age (a
    // heartbeat writes nothing); any other event is journaled as "uiEvent".
    void ui_surface(std::string_view event, std::string_view label);
    void ui_location(std::optional<std::string> asset, std::optional<std::uint32_t> line,
                     std::optional<std::uint32_t> column);
    // A finished host request; fast successful status polls are left out.
    void ipc(std::string_view operation, std::chrono::nanoseconds took, bool failed);
    // A host snapshot; only a change of phase, error code or desired
    // connection is journaled as "stateChanged".
    void observe_state(const nlohmann::json& snapshot);

    // Test seams: hold the writer before it takes its next queued record.
    void pause();
    void release();

private:
    struct Shared;
    class Writer;

    nlohmann::json head(std::string_view event) const;
    bool insert(nlohmann::json&& record);

    std::shared_ptr<Shared> shared_;
    std::once_flag started_;
    std::thread writer_;
    std::mutex last_state_mutex_;
    std::optional<nlohmann::json> last_state_;
};

}  // namespace pindle::runtime
