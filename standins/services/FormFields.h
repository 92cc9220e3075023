#pragma once
// Strict reading of application/x-www-form-urlencoded text, as request
// bodies and URL queries carry it.
//
// Pure functions, safe from any thread. A malformed escape ("%", "%4", "%zz")
// or a field without "=" makes the whole text unreadable (no value), so a
// caller answers it with its documented 400 instead of guessing. "+" is a
// space. The input is bounded by the caller (the server's body limit); the
// output never holds more bytes than the input.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko_services {

using FormFields = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> formDecode(std::string_view text);

// The fields in order; empty text gives no fields. Empty items ("a=1&&b=2")
// are skipped.
std::optional<FormFields> parseFormFields(std::string_view text);

// The value of the one field with that name; no value when the field is
// missing or appears more than once (a repeated field is never resolved by
// picking one).
std::optional<std::string> singleField(const FormFields& fields, std::string_view name);
int fieldCount(const FormFields& fields, std::string_view name);

}  // namespace velko_services
