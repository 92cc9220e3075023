#pragma once
// Reading documents whose shape is not trusted (the app's state, earlier
// records, a peer's answer): a missing member, or a parent that is not an
// object, reads as null instead of throwing, so a collection never fails on
// what it only reports.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace pindle {

const nlohmann::json& member(const nlohmann::json& object, const char* key);

// A parsed document stores non-negative integers unsigned; a built one may not.
std::optional<std::uint64_t> unsigned_number(const nlohmann::json& value);

}  // namespace pindle
