#pragma once
// The egress check's probe results reduced to a closed form before they
// enter a diagnostics bundle: failure classes from a fixed word list, trace
// tags of a few letters or digits, bounded numbers. No free text, URL, body
// or foreign error message gets through. Pure functions; thread-safe; never
// throw: ill-typed input gives the fixed substitutes (no result, "unknown",
// 0, false).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pindle::egress {

// A text that is one of the allow-listed failure classes is returned as is,
// any other text as "unknown"; a value that is not a text gives no result.
std::optional<std::string> safe_error(const nlohmann::json& value);

// One trace probe's result rebuilt from scratch: "ok", "elapsedMs" (capped
// at 60,000) always; "httpStatus" (at most 999), "loc" (1 to 4 letters or
// digits), "colo" (1 to 6) and "error" (safe_error) when they pass. No
// result for an input that is not an object.
std::optional<nlohmann::json> sanitize_trace(const nlohmann::json& probe);

}  // namespace pindle::egress
