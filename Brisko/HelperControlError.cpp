#include "Brisko/HelperControlError.h"

#include <array>
#include <string>
#include <utility>

namespace Brisko {
namespace {

constexpr std::array<std::pair<HelperControlError, std::string_view>, 5> names{{
    {HelperControlError::unavailable, "unavailable"},
    {HelperControlError::untrustedPeer, "untrustedPeer"},
    {HelperControlError::invalidMessage, "invalidMessage"},
    {HelperControlError::tooLarge, "tooLarge"},
    {HelperControlError::unsupportedRoutingPolicy, "unsupportedRoutingPolicy"},
}};

}  // namespace

std::string_view toString(HelperControlError error) {
    for (const auto& [value, name] : names) {
        if (value == error) return name;
    }
    return "unavailable";
}

std::optional<HelperControlError> helperControlErrorFromString(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

HelperControlException::HelperControlException(HelperControlError error, std::string cause)
    : std::runtime_error(std::string(toString(error))), error_(error), cause_(std::move(cause)) {}

}  // namespace Brisko
