#pragma once
// Sanitising a whole JSON-lines log before it leaves the machine: the newest
// records that pass logs::safe_record and lie within a time window, written
// again compactly, at most 2,097,152 bytes in all. Pure; thread-safe; never
// throws. Work is bounded: at most the 100,000 most recent lines are looked
// at, and a line over 4,096 bytes is skipped unread.
#include <cstdint>
#include <string>
#include <string_view>

namespace pindle::logs {

inline constexpr std::size_t sanitized_limit = 2'097'152;
inline constexpr std::size_t max_line_bytes = 4096;
inline constexpr std::size_t max_lines = 100'000;

struct SanitizedLog {
    std::string text;        // kept records, oldest first, each ended by "\n"
    bool truncated = false;  // something was left out for a reason other than age
};

// The log as of `now_ms`. A record dated after it but not after
// `written_by_ms` (when the text was read) was written while the export
// was being made: it is left out quietly, as the next export's. Only one
// dated after that is from the future, a fault that sets `truncated`.
SanitizedLog sanitize(std::string_view text, std::uint64_t now_ms, std::uint64_t window_ms,
                      std::uint64_t written_by_ms);
inline SanitizedLog sanitize(std::string_view text, std::uint64_t now_ms, std::uint64_t window_ms) {
    return sanitize(text, now_ms, window_ms, now_ms);
}

}  // namespace pindle::logs
