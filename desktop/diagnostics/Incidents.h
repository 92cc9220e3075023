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
// read, through logs::open (no link, no hard link). Nothing on Linux writes
// these folders, so the source also reads what Linux records of a crash:
//
// - systemd-coredump's records, through `coredumpctl --json=short` run by
//   absolute path with exact arguments and an empty environment, within 5 s
//   and 1 MiB of output; a record counts when its executable's own name is
//   one of the product's and the process was this user's or root's, and
//   keeps only that name, the pid and the signal (no path, command line,
//   user or core).
// - apport's reports in /var/crash whose names end in "_NAME.UID.crash" for
//   a product executable NAME: only the header before "CoreDump:" is read
//   (at most 64 KiB, whatever the file's size), only from a regular file
//   with one link that this user or root owns (another user's crash is none
//   of this user's diagnostics), and only its problem type, the executable's
//   own name and the signal are kept.
//
// Both keep the Part's rules: 7 days, 5 reports, newest first, "truncated"
// when more were found or one could not be read. Blocking; never throws.
#include <cstdint>
#include <filesystem>
#include <optional>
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

// One crash of a product process as Linux recorded it, with its time.
struct SystemIncident {
    std::int64_t time_seconds = 0;
    nlohmann::json summary;
};

// The records of product processes of the reader (or of root) in
// coredumpctl's --json=short output that lie within 7 days of now, newest
// first, at most 5; `more` is set when more were there. Output that is no
// JSON array (or nested past 128 levels) gives none.
std::vector<SystemIncident> coredump_incidents(std::string_view output, std::int64_t now_seconds, std::uint32_t reader,
                                               bool& more);

// The summary of an apport report's header, or nothing when it is no crash
// of a product executable. Reads up to "CoreDump:" or the end of the text.
std::optional<nlohmann::json> apport_summary(std::string_view header);

struct SystemIncidentPlaces {
    std::vector<std::filesystem::path> report_folders;  // the DiagnosticReports folders
    std::filesystem::path apport_folder;                // empty: none
    std::filesystem::path coredumpctl;                  // absolute; empty or absent: none
};

// Every source above, merged: macOS-form reports first, then Linux's,
// newest first, at most 5 in all.
nlohmann::json os_incidents(const SystemIncidentPlaces& places, std::int64_t now_seconds);
// The product's places: the two DiagnosticReports folders, /var/crash under
// the sandbox root and /usr/bin/coredumpctl (a stand-in under the tool root
// in a development build).
nlohmann::json os_incidents();

}  // namespace pindle::sources
