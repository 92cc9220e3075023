#pragma once
// The diagnostics archive's container: a ZIP built whole in memory and then
// put in place as one file. Every entry is stored (no compression) with its
// CRC-32, dated 1980-01-01 00:00:00 (the earliest DOS date, written as is,
// so no time zone enters the bytes), made on Unix as a regular file of mode
// 0600, and carries the UTF-8 name flag exactly when its name has a byte
// above 127. No folders, no archive comment. Peers and support tools read
// these bytes, so none of this is to change.
//
// Pure functions on their arguments; safe from any thread. Failures throw
// std::system_error: a duplicate entry name ("Duplicate filename", EEXIST)
// or libzip's own error before any file is touched; file errors from
// platform::writeFileAtomically, after which the target keeps its earlier
// content and no temporary file is left. The whole archive is held in
// memory, so callers bound the entries (the bundle's budget keeps them under
// 10 MiB).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pindle {

using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

// The archive's bytes, entries in the given order.
std::string zip_archive(const ArchiveEntries& entries);

// Builds the archive and replaces TARGET with it: a temporary file in the
// target's folder ("." when it has none), flushed to disk and renamed over
// the target. The file is 0600 whatever the umask: it holds account and
// device identifiers and the machine's network configuration.
void write_archive(const std::filesystem::path& target, const ArchiveEntries& entries);

}  // namespace pindle
