#pragma once
// Runs one system tool for a diagnostic source and describes everything that
// can happen to it in one capture record: {"status", "reason",
// "commandStarted"} and, as far as it got, "osCode", "exitCode",
// "durationMs" and "data" (standard output, at most 262,144 bytes, decoded as
// UTF-8 with replacement).
//
// Its own small runner on posix_spawn rather than the platform's, because a
// source keeps the first 262,144 bytes of a chatty tool instead of killing
// it: standard input and error are the null device, standard output a pipe
// read by a detached reader thread that drains the rest, no descriptor above
// 2 is inherited, and the environment and working folder are the caller's.
// The program runs at most 5 s, or until 750 ms before the calling thread's
// TASK_DEADLINE when that is sooner; it is polled every 20 ms and killed
// with SIGKILL at its limit. Programs are named by their system path and
// found through platform::toolPath. Blocking; thread-safe; never throws.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pindle::sources {

// Set on a collector worker to its collection's deadline while it runs a job.
extern thread_local std::optional<std::chrono::steady_clock::time_point> TASK_DEADLINE;

inline constexpr std::size_t capture_limit = 262'144;

nlohmann::json capture(std::string_view program, const std::vector<std::string>& arguments);

// Reads one system file (/etc/os-release, /etc/resolv.conf) into a record of
// the same form, so a source that reads a file reports as one that runs a
// tool: "collected"/"completed" with the text in "data"; "notFound",
// "permissionDenied" or "unavailable" with reason "openFailed" and "osCode"
// when it cannot be opened, or "unavailable"/"notRegularFile" for anything
// but a regular file (a FIFO would never end); "truncated"/"outputLimit"
// past capture_limit bytes; "unavailable"/"outputReadFailed" on a read
// error. "commandStarted" is false, since nothing runs. The path goes
// through platform::toolPath, so tests point it at a fixture. Links are
// followed: Debian's /etc/os-release is one, and these are files any user
// may read. Never throws.
nlohmann::json read_file(std::string_view path);

}  // namespace pindle::sources
