/*
 * Collects the recognised names first, sorts them, and walks them in reverse name order, so the
 * limits on files, size and time drop the names that sort first. Each file is opened, read,
 * sanitised and put in front of the text gathered so far, which restores ascending order. A limit
 * that ends the walk early sets "truncated"; a file that cannot be opened or read does not.
 */
#include "desktop/diagnostics/ReadDirectory.h"

#include <dirent.h>
#include <algorithm>
#include <string>
#include <vector>

#include "desktop/diagnostics/LogFiles.h"
#include "desktop/diagnostics/Sanitize.h"
#include "desktop/diagnostics/Utf8.h"

namespace pindle::logs {
namespace {

constexpr std::size_t max_names = 256;
constexpr std::size_t max_files = 64;
constexpr std::uint64_t max_file_bytes = 1'048'576;
constexpr std::uint64_t window_ms = 604'800'000;
constexpr auto time_budget = std::chrono::seconds(2);

}  // namespace

nlohmann::json read_directory(const std::filesystem::path& folder, std::uint64_t now_ms,
                              const std::function<std::chrono::steady_clock::time_point()>& monotonic) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return {{"available", false}};
    std::vector<std::string> names;
    while (names.size() < max_names) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string name = utf8_replace(entry->d_name);
        if (recognized_name(name)) names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());

    // Known before the walk: of 70 names the last 64 in order are visited and the first six left
    // out.
    bool truncated = names.size() > max_files;
    auto start = monotonic();
    std::string output;
    std::size_t visited = 0;
    // A skipped file counts as visited too, since continue still runs the increment.
    for (auto it = names.rbegin(); it != names.rend() && visited < max_files; ++it, ++visited) {
        auto now = monotonic();
        // Tested between files only, so a read already begun runs to its end.
        if (now > start && now - start > time_budget) {
            truncated = true;
            break;
        }
        auto opened = open(folder / *it, max_file_bytes);
        if (!opened.file) continue;
        auto bytes = opened.file->read_up_to(max_file_bytes + 1);
        if (!bytes) continue;
        // The product keeps writing while the export reads: what it wrote up
        // to this moment is no record from the future.
        const auto read_at =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const std::uint64_t written_by = std::max<std::uint64_t>(now_ms, read_at < 0 ? 0 : read_at);
        auto sanitized = sanitize(utf8_replace(*bytes), now_ms, window_ms, written_by);
        // The file that would pass the limit is left out whole, and so are those after it in the
        // walk.
        if (sanitized.text.size() + output.size() > sanitized_limit) {
            truncated = true;
            break;
        }
        output.insert(0, sanitized.text);
        truncated = truncated || sanitized.truncated;
    }
    return {{"available", true}, {"truncated", truncated}, {"jsonl", std::move(output)}};
}

nlohmann::json read_directory(const std::filesystem::path& folder, std::uint64_t now_ms) {
    return read_directory(folder, now_ms, [] { return std::chrono::steady_clock::now(); });
}

}  // namespace pindle::logs
