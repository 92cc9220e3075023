#pragma once
// The read side of the diagnostic log: a bounded, re-sanitised text of the
// newest log lines, and pages of a larger export held for a short time.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Brisko {

struct DiagnosticSnapshot {
    bool available = false;
    bool truncated = false;
    std::string jsonl;  // oldest line first, each ending in a line feed

    bool operator==(const DiagnosticSnapshot&) const = default;
};

struct DiagnosticPage {
    DiagnosticSnapshot snapshot;
    std::optional<std::string> token;  // upper-case UUID of the export
    std::optional<std::int64_t> nextOffset;

    bool operator==(const DiagnosticPage&) const = default;
};

// JSON forms. Decoding throws nlohmann::json::exception for a missing or
// mistyped member; unknown members are ignored.
void to_json(nlohmann::json& json, const DiagnosticSnapshot& snapshot);
void from_json(const nlohmann::json& json, DiagnosticSnapshot& snapshot);
void to_json(nlohmann::json& json, const DiagnosticPage& page);
void from_json(const nlohmann::json& json, DiagnosticPage& page);

namespace DiagnosticExport {
inline constexpr std::int64_t snapshotWindowMs = 86'400'000;
inline constexpr std::int64_t snapshotLimit = 24'000;
inline constexpr std::int64_t exportWindowMs = 259'200'000;
inline constexpr std::int64_t exportLimit = 2'097'152;
inline constexpr std::int64_t pageSize = 24'000;

// Rebuilds one stored log line as a flat object of known keys only, or
// nothing when the line lacks a valid record head.
std::optional<nlohmann::ordered_json> sanitisedLine(const nlohmann::json& stored);

// The page of an export's text that starts at offset, by the paging rules;
// the empty page when the offset is unusable.
DiagnosticPage slice(const DiagnosticSnapshot& exported, const std::string& token, std::int64_t offset);
}  // namespace DiagnosticExport

}  // namespace Brisko
