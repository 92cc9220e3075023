#pragma once
// UUID texts as diagnostic records and crash reports carry them. Pure
// functions on text; thread-safe; they never throw.
#include <optional>
#include <string>
#include <string_view>

namespace pindle {

// The UUID in any of its standard text forms (32 hex digits, hyphenated
// 8-4-4-4-12, the hyphenated form in braces or after "urn:uuid:"), hex digits
// of either case, written back as 36 lower-case characters with hyphens.
// Nothing for any other text.
std::optional<std::string> parse_uuid(std::string_view text);

// True only for the 36-character hyphenated form, hex digits of either case.
bool is_hyphenated_uuid(std::string_view text);

}  // namespace pindle
