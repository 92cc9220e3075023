#pragma once
// The diagnostics bundle: everything one export puts into its archive, held
// in memory. collect() builds it from this machine: the eleven system
// sources in parallel under a 9 s deadline (Collector.h), then the app's log
// folder and its "runtime" and "runtime/incidents" sub-folders, read and
// sanitised. Every source that fails, hangs or cannot be scheduled is
// recorded in `collection` rather than failing the call, and the "helper"
// entry stays unavailable until the export attaches the helper's log.
//
// attach_snapshot() folds in what only the running app knows (the host's and
// the helper's logs, the sanitised app and helper state, the egress check);
// write() derives the summary entries, applies the size budgets and puts the
// archive in place (ZipArchive.h).
//
// One owner at a time: the bundle moves from the collecting thread to the
// export and is consumed by write(); nothing here is shared. collect()
// blocks for at most about 9 s plus the log reading; only write() throws.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pindle {

// Wall-clock milliseconds since 1970, 0 before it.
std::uint64_t now_ms();

struct Bundle {
    // Archive entries in insertion order: plain file names and their bytes.
    std::vector<std::pair<std::string, std::string>> files;
    // Component or source name to its status object.
    nlohmann::json collection = nlohmann::json::object();
    nlohmann::json state = nlohmann::json::object();
    std::uint64_t generated_at_ms = 0;

    static Bundle collect();

    // One log component ({"jsonl", "available", "truncated", "legacy"}, any
    // member missing or of another type taking its default) sanitised into
    // NAME.jsonl with a 72-hour window (168 hours for "incidents"), and its
    // status object under NAME.
    void add_logs(std::string_view name, const nlohmann::json& input);

    // Records the sources' results: each one's "data" becomes NAME.json
    // (pretty, at most 2 MiB; larger data is left out and the source marked
    // "truncated" with the reason "outputLimit").
    void add_sources(std::vector<std::pair<std::string, nlohmann::json>> results);

    // Folds the app's export snapshot ({"client", "helper", "state",
    // "helperState", "egressCheck"}, every member optional, anything else
    // ignored) into the bundle and stamps it with the current time. Never
    // fails: what does not pass is left out.
    void attach_snapshot(nlohmann::json snapshot);

    // Writes the archive to TARGET, replacing a file there, and returns
    // {"status": "saved"} or {"status": "partial"} (some source or log is
    // missing, cut or from the helper's older form). Throws
    // std::system_error: EINVAL with no message when the entries come to
    // more than 10,485,760 bytes, a JSON serialising error as EINVAL, or the
    // file's errors (ZipArchive.h). On any throw the target keeps its
    // earlier content and no temporary file is left. Blocking.
    nlohmann::json write(const std::filesystem::path& target) &&;
};

inline constexpr std::size_t per_component_cap = 2'097'152;
inline constexpr std::size_t total_cap = 10'485'760;
// Collected entries and the timeline share this; the manifest, report and
// summary count only toward the total cap.
inline constexpr std::size_t entry_budget = total_cap - 131'072;

// The archive's keep-first rank of an entry name: 0 (kept first) to 7.
int entry_priority(std::string_view name);

namespace attempts {
// Whether one sanitised record marks a connection attempt.
bool is_attempt_marker(const nlohmann::json& record);
}  // namespace attempts

}  // namespace pindle
