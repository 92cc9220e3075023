#pragma once
// Reads one of the product's log folders into a log set
// {"available", "truncated", "jsonl"}: the recognised log files, newest
// first, each opened with logs::open (no link, no hard link, at most 1 MiB),
// sanitised with a 7-day window and joined oldest first within 2 MiB. At
// most 256 names, 64 files and 2 s of reading per folder. Blocking; runs on
// the caller's thread; never fails: a folder that cannot be listed gives
// {"available": false}, a file that cannot be read is skipped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace pindle::logs {

nlohmann::json read_directory(const std::filesystem::path& folder, std::uint64_t now_ms);

// The same with the monotonic clock that bounds the reading time given.
nlohmann::json read_directory(const std::filesystem::path& folder, std::uint64_t now_ms,
                              const std::function<std::chrono::steady_clock::time_point()>& monotonic);

}  // namespace pindle::logs
