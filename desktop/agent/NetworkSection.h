#pragma once
// The helper status section built from the helper's reply, apart from the
// socket: which members are copied, which become booleans, and the failure
// sections. Pure functions, thread-safe, never failing.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrow_agent::diagnostics {

// The status request as it goes on the wire: exactly these 34 bytes.
inline constexpr std::string_view helper_status_request = R"({"version":1,"operation":"status"})";

// {"available": false, "connected": false, "error": code}
nlohmann::json network_failure(std::string_view code);
// The section for a decoded reply frame ("incompatible_protocol" unless an
// object whose "version" is the integer 1).
nlohmann::json network_section(const nlohmann::json& reply);

}  // namespace kestrow_agent::diagnostics
