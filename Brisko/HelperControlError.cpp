/*
 * Ties each helper control error to one fixed text in a single table. toString and
 * helperControlErrorFromString read it in opposite directions, and the exception takes its what()
 * from it.
 */
#include "Brisko/HelperControlError.h"

#include <array>
#include <string>
#include <utility>

#include "api/runtime/Coding.h"

template <>
struct api::EnumTable<Brisko::HelperControlError> {
    using enum Brisko::HelperControlError;
    // The length is written out, so a sixth error needs both a row here and a larger size.
    static constexpr std::array<std::pair<Brisko::HelperControlError, std::string_view>, 5> cases{{
        {unavailable, "unavailable"},
        {untrustedPeer, "untrustedPeer"},
        {invalidMessage, "invalidMessage"},
        {tooLarge, "tooLarge"},
        {unsupportedRoutingPolicy, "unsupportedRoutingPolicy"},
    }};
};

namespace Brisko {

std::string_view toString(HelperControlError error) { return api::rawValue(error); }

std::optional<HelperControlError> helperControlErrorFromString(std::string_view text) {
    return api::fromRawValue<HelperControlError>(text);
}

HelperControlException::HelperControlException(HelperControlError error, std::string cause)
    : std::runtime_error(std::string(toString(error))), error_(error), cause_(std::move(cause)) {}

}  // namespace Brisko
