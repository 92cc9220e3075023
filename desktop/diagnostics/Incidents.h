#pragma once
// The "os-incidents" source: the newest crash reports of the product's own
// processes (Wrenfield, Sentrel, VelkoVPN, vpn-plovek), each reduced to a
// small summary: exception type (seven allow-listed names) and codes, the
// faulting thread's first 32 frames and the first 256 loaded images. No
// file name, path, thread name, register or free text survives, and an image
// name only without a path separator. JSON reports (two documents, header
// and body) and the older plain-text form are told apart by content.
//
// At most 4,096 entries per folder and 5 reports of at most 2 MiB each are
// read, through logs::open (no link, no hard link). Nothing on this platform
// writes these folders; the source then reads "notFound". Blocking; never
// throws.
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pindle::sources {

// /Library/Logs/DiagnosticReports (under the sandbox root) and, with HOME
// set, HOME/Library/Logs/DiagnosticReports.
nlohmann::json mac_incidents();
nlohmann::json mac_incidents(const std::vector<std::filesystem::path>& folders, std::int64_t now_seconds);

// The summary of one report's text.
nlohmann::json incident_summary(std::string_view text);

}  // namespace pindle::sources
