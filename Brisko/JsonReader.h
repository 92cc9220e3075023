#pragma once
// Reads one JSON text into an nlohmann::json document, giving what
// nlohmann::json::parse(text, nullptr, false) gives for the texts it takes:
// the same values (integers as unsigned, signed or floating point as the
// library chooses, escapes decoded) and the same refusals, and refusing
// three of the library's leniencies too: an object with two equal keys
// (after escapes), whose meaning would depend on which reader reads it; a
// leading byte-order mark; and a NUL anywhere outside a string, which the
// library reads as the end of the text. It exists because the library's
// lexer costs a few hundred nanoseconds per string byte on the helper's
// connect path; this one takes plain runs of a string whole.
//
// Thread safety: a pure function. Fails with no value for text that is not
// JSON. Limits: none of its own on size (callers bound the text); nesting is
// unbounded unless the caller names a depth (containers are tracked without
// recursion, so depth costs no stack), and a container that would open
// deeper than `maximumDepth` fails the text.
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Brisko {

std::optional<nlohmann::json> readJson(std::string_view text,
                                       std::size_t maximumDepth = std::numeric_limits<std::size_t>::max());

}  // namespace Brisko
