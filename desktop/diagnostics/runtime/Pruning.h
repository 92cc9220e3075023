#pragma once
// Keeps a journal folder within its limits: at most the allowed number of
// recognised files (the kept file counting), 5,242,880 bytes in all, and
// nothing older than 7 days by the time in its name. Only names that
// logs::recognized_name accepts are touched, never a "vpnlog-" file (the
// host library prunes its own), never a link, folder or other non-regular
// entry (which still take up their place in the count), and never the kept
// file. A name dated in the future counts as age 0, so a clock set back
// deletes nothing by age. At most 256 names are considered per call.
// Failures are ignored; nothing throws. Call it from one thread per folder.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace pindle::runtime {

inline constexpr std::uint64_t journal_folder_bytes = 5'242'880;
inline constexpr std::int64_t journal_max_age_ms = 604'800'000;

// The folder and every ancestor exist as folders, the folder itself not a
// symbolic link; an ancestor link only where nobody but the user or root
// could have placed it. A relative path is never safe.
bool safe_directory(const std::filesystem::path& path);

// keep: a file name in the folder that is never deleted. now_ms: the wall
// clock in milliseconds since 1970; the age rule applies only when it is not
// negative.
void prune(const std::filesystem::path& folder, std::size_t allowed, const std::optional<std::string>& keep,
           std::int64_t now_ms);
// The same on the system's wall clock.
void prune(const std::filesystem::path& folder, std::size_t allowed, const std::optional<std::string>& keep);

}  // namespace pindle::runtime
