#pragma once
// The helper's failure codes. The raw value is what a helper reply carries in
// "error" and what the diagnostic log records as its code. Pure data: safe
// from any thread, never fails.
#include <optional>
#include <stdexcept>
#include <string_view>

namespace SentrelKit {

enum class HelperFailure {
    protectionUnavailable,  // the guard does not prepare or confirm session protection
    cleanupFailed,          // turning the tunnel DNS off or removing its entry failed
    networkUnavailable,     // no usable physical network
    conflictingNetwork,     // the tunnel's addresses or DNS entry collide with the system's
    dnsUnavailable,         // the readiness deadline passed without a passing probe
    setupRequired,          // an install, state or run place fails its ownership check
    serviceUnavailable,     // the engine or a step of the runtime failed; any uncoded error
    vlessUnavailable,       // VLESS asked for without a VLESS profile
    busy,                   // the command is refused in the present state
    splitRoutingDisabled,   // a site check while split routing is not in force
};

std::string_view toString(HelperFailure failure);
// No value for any text other than the ten raw values.
std::optional<HelperFailure> helperFailureFromString(std::string_view text);

// Thrown to raise a HelperFailure; what() is the raw value.
class HelperFailureException : public std::runtime_error {
public:
    explicit HelperFailureException(HelperFailure failure);
    HelperFailure failure() const noexcept { return failure_; }

private:
    HelperFailure failure_;
};

}  // namespace SentrelKit
