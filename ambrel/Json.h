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

// Compact text with object members in ascending byte order of their keys.
std::string write(const nlohmann::json& value);

// Releasable copy of the text for the C interface, or NULL when memory runs
// out (the caller treats that as the end of the process).
char* ownedCopy(std::string_view text) noexcept;

}  // namespace ambrel::json
