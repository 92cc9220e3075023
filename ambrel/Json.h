#pragma once
// Reading and writing the JSON texts that cross the interface.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ambrel::json {

inline constexpr int maximumDepth = 128;

// Exactly one JSON value with only spaces, tabs, line feeds and carriage
// returns around it, nested at most 128 deep; nothing for any other text.
// A key that an object holds twice takes its later value.
std::optional<nlohmann::json> parse(std::string_view text);

// Whether the text passes the checks the parser itself does not make: no
// byte-order mark and nesting at most 128 deep (counted outside strings; for
// a valid text that is its nesting depth).
bool plainText(std::string_view text) noexcept;

// Compact text with object members in ascending byte order of their keys.
std::string write(const nlohmann::json& value);

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> unsignedInteger(const nlohmann::json& value) noexcept;

// Releasable copy of the text for the C interface, or NULL when memory runs
// out (the caller treats that as the end of the process).
char* ownedCopy(std::string_view text) noexcept;

}  // namespace ambrel::json
