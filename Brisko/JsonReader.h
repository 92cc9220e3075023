#pragma once
// Reads one JSON text into an nlohmann::json document, giving exactly what
// nlohmann::json::parse(text, nullptr, false) gives: the same texts refused,
// the same values (integers as unsigned, signed or floating point as the
// library chooses, the later of two equal keys, escapes decoded), and the
// same leniencies (a leading byte-order mark passed over, a NUL read as the
// end of the text). It exists because the library's lexer costs a few
// hundred nanoseconds per string byte on the helper's connect path; this one
// takes plain runs of a string whole.
//
// Thread safety: a pure function. Fails with no value for text that is not
// JSON. Limits: none of its own on size or nesting (containers are tracked
// without recursion), like the library; callers bound the text.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Brisko {

std::optional<nlohmann::json> readJson(std::string_view text);

}  // namespace Brisko
