#pragma once
// The stored egress check record told as the egress section of the
// archive's summary.txt: the VPN state, country routing, total time and
// verdict sentence, then one line per probe present. Only the verdict
// sentence shows, never the verdict code or the record's other members.
//
// Pure; thread-safe; never throws: missing or ill-typed members print as
// "unknown", 0, or the failed line; a value that is not an object gives the
// header alone.
#include <string>

#include <nlohmann/json.hpp>

namespace pindle::egress {

// Starts with an empty line; every line ends in a line feed.
std::string summary_text(const nlohmann::json& record);

}  // namespace pindle::egress
