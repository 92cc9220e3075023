#pragma once
// One tag of a trace page ("loc=DE", "colo=FRA"): the lines of the body that
// start with the prefix at their first byte are tried in order, and the first
// whose rest, trimmed of white space, is 1 to max_len bytes of ASCII letters
// and digits is the tag. Anything else gives nothing, so a hostile page
// yields at most a short alphanumeric word. Pure and thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow_agent::diagnostics {

std::optional<std::string> parse_trace_tag(std::string_view body, std::string_view prefix, std::size_t max_len);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace kestrow_agent::diagnostics
