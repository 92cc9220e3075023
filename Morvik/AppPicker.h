#pragma once
// What the app picker lists: every application bundle (a folder whose name
// ends in ".app") in ~/Applications and /Applications (under the sandbox
// root in a development build), found at any depth, with its display name,
// in the file browser's order, and the search that narrows the list.
//
// - The scan skips hidden entries, never enters a bundle and follows no
//   link to a folder. Each bundle's path goes through the coordinator's
//   normalisation; a refused path, or a name or path that is not UTF-8,
//   is left out. Entries are keyed by the normalised path, a later hit
//   replacing an earlier one.
// - Order: the display names' collation keys for file names (casefolded, so
//   case-insensitive, digit runs by value), ties by the paths' NFC bytes.
// - Search: the query is trimmed; empty shows everything; otherwise an entry
//   passes when its name or path contains the query, both sides casefolded
//   and stripped of combining marks.
//
// Thread safety: scan runs on any thread (the pool) and touches no shared
// state; the rest are pure functions.
// Failure: a folder that cannot be read is skipped; nothing throws out of
// scan.
// Limits: folders are entered at most 64 levels deep below a root.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Morvik::AppPicker {

struct Entry {
    std::string name;
    std::string path;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct ScanSources {
    std::function<std::optional<std::string>(const std::string& path)> normalize;
    std::function<std::string(const std::string& normalisedPath)> displayName;
};

inline constexpr int maximumDepth = 64;

// ~/Applications first, then the system's /Applications.
std::vector<std::filesystem::path> roots();

std::vector<Entry> scan(const std::vector<std::filesystem::path>& roots, const ScanSources& sources);

// True when a comes before b in the list.
bool before(const Entry& a, const Entry& b);

std::vector<Entry> filter(const std::vector<Entry>& entries, std::string_view query);

}  // namespace Morvik::AppPicker
