#pragma once
// The connection-attempts document ("connection-attempts.json") built from
// the helper's sanitised log: the newest connected attempt, the five newest
// failed ones and the newest unfinished one, each with all of its records
// and what they show (how it ended, how far it got, the backend it ended on,
// the first failure seen). An attempt is every record of one operation id,
// provided one of them marks a connection start.
//
// The record format is shared with a client on another platform, so events
// and members this system's own logs never carry ("backendAttempt",
// "tunnelDiagnostic", "stage", "osCode", ...) are read all the same.
//
// Pure; thread-safe; never throws. Lines that are not JSON, values that are
// not objects and members of the wrong type read as absent. The whole text
// is parsed in memory (the bundle bounds it at 2 MiB); the document's
// attempts together stay within 524,288 bytes of compact JSON.
#include <string_view>

#include <nlohmann/json.hpp>

namespace pindle::attempts {

inline constexpr std::size_t attempts_size_cap = 524'288;

// SOURCE_LIMITED: the helper's log may be incomplete (its collection status
// is anything but "collected").
nlohmann::json summarize(std::string_view text, bool source_limited);

// Whether one operation group (its records in time order) is a connection
// attempt: some record marks a start.
bool is_attempt(const std::vector<nlohmann::json>& records);

}  // namespace pindle::attempts
