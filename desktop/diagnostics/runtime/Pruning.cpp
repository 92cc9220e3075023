/*
 * Collects the recognised journal files of a folder, orders them by name with the kept one last,
 * then walks that list backwards and deletes what exceeds the count, the bytes or the age. Because
 * the walk meets the kept file first, its place and its bytes are charged before those of the
 * others. The shorter overload only supplies the system's time.
 */
#include "desktop/diagnostics/runtime/Pruning.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "desktop/diagnostics/LogFiles.h"
#include "desktop/diagnostics/PathTrust.h"

namespace pindle::runtime {
namespace {

constexpr std::size_t max_names = 256;

struct Candidate {
    bool kept = false;
    std::string name;
};

}  // namespace

bool safe_directory(const std::filesystem::path& path) { return trust_folder(path) == PathTrust::trusted; }

void prune(const std::filesystem::path& folder, std::size_t allowed, const std::optional<std::string>& keep,
           std::int64_t now_ms) {
    if (!safe_directory(folder)) return;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<Candidate> names;
    while (names.size() < max_names) {
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string name = entry->d_name;
        if (!logs::recognized_name(name) || name.starts_with("vpnlog-")) continue;
        // Braced initialisers are evaluated left to right, so name is compared before it is moved
        // from.
        names.push_back({keep && *keep == name, std::move(name)});
    }
    ::closedir(dir);
    std::stable_sort(names.begin(), names.end(), [](const Candidate& a, const Candidate& b) {
        if (a.kept != b.kept) return !a.kept;
        return a.name < b.name;
    });

    std::uint64_t total = 0;
    std::size_t position = 0;
    for (auto it = names.rbegin(); it != names.rend(); ++it, ++position) {
        auto path = folder / it->name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A deleted file's bytes stay in the total, so once the limit is passed the rest of the
        // walk goes too.
        total += static_cast<std::uint64_t>(st.st_size);
        if (it->kept) continue;
        // With allowed 3, positions 0 to 2 pass and position 3 is the first to go.
        bool too_many = position >= allowed;
        bool too_big = total > journal_folder_bytes;
        bool too_old = false;
        if (now_ms >= 0) {
            // A name that yields no time counts as 0, which the age rule treats as far too old.
            auto time = static_cast<std::int64_t>(logs::name_time(it->name).value_or(0));
            too_old = now_ms > time && now_ms - time > journal_max_age_ms;
        }
        if (too_many || too_big || too_old) ::unlink(path.c_str());
    }
}

void prune(const std::filesystem::path& folder, std::size_t allowed, const std::optional<std::string>& keep) {
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    prune(folder, allowed, keep, static_cast<std::int64_t>(now));
}

}  // namespace pindle::runtime
