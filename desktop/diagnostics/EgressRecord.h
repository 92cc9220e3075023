#pragma once
// The egress check record ("egress-check.json"): the raw result of the
// user-session egress check rebuilt from bounded numbers, booleans and
// allow-listed failure words, with a verdict code and its sentence derived
// from the probes and the VPN state that the bundle holds. The sentences and
// the scope text are read by support tools and stay byte for byte.
//
// Pure apart from attach_check, which changes the bundle it is given; no
// shared state; never throws. A missing or ill-typed input member takes the
// fixed default (false, 0, null, left out).
#include <nlohmann/json.hpp>

#include "desktop/diagnostics/Bundle.h"

namespace pindle::egress {

// The record for CHECK (the raw egress result) under STATE (the bundle's
// state: "observedHelper"."connected", "phase", "countryRouting").
nlohmann::json check_record(const nlohmann::json& check, const nlohmann::json& state);

// Builds the record from the bundle's state, stores it pretty as the last
// entry "egress-check.json" (replacing any earlier one) and sets the
// "egressCheck" collection entry.
void attach_check(Bundle& bundle, const nlohmann::json& check);

}  // namespace pindle::egress
