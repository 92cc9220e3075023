#pragma once
// The VPN control service's error vocabulary. The raw value is the case name,
// the service's wire code and the code the host's replies carry. Reading a
// code is exact (letter case counts); anything else is no failure.
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace Morvik {

enum class ControlFailure {
    unauthorized,
    forbidden,
    invite_required,
    promo_invalid,
    promo_not_eligible,
    promo_already_redeemed,
    promo_exists,
    promo_format,
    promo_expired,
    promo_disabled,
    promo_exhausted,
    promo_unlimited_access,
    paused,
    suspended,
    expired,
    device_limit,
    device_revoked,
    conflict,
    node_unavailable,
    capacity,
    not_found,
    rate_limited,
    unavailable,
    api_unreachable,
    invalid_request,
    invalid_response,
};

std::string_view toString(ControlFailure failure);
std::optional<ControlFailure> controlFailureFromString(std::string_view text);
std::span<const ControlFailure> allControlFailures();

// Thrown to raise a ControlFailure; what() is the raw value.
class ControlException : public std::runtime_error {
public:
    explicit ControlException(ControlFailure failure);
    ControlFailure failure() const noexcept { return failure_; }

private:
    ControlFailure failure_;
};

}  // namespace Morvik
