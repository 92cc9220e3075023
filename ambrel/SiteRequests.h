#pragma once
// The site and app-path requests of the C interface: one JSON request object
// whose member "op" names the operation, one JSON answer.
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::sites {

// The compact JSON answer; the text null for every refused or malformed
// request, text that is not UTF-8 among them. An absent request is refused.
std::string answer(std::optional<std::string_view> request);

}  // namespace ambrel::sites
