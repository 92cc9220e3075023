#pragma once
// The host library's state map reduced to a fixed set of members with
// constrained values, for the archive's "status.json" and "report.json" and
// for the diagnostic-report loop. No member outside the list is ever copied;
// a member of the wrong type, range or vocabulary is left out (or written as
// "unknown" where it names a phase, setup state or error). The account
// identity (subject, username, deviceID) is kept only when asked for.
//
// Pure; thread-safe; never throws. Anything that is not an object gives an
// empty object.
#include <nlohmann/json.hpp>

namespace pindle {

nlohmann::json sanitize_state(const nlohmann::json& state, bool include_identity);

}  // namespace pindle
