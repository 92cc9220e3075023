/*
 * Keeps the raw text of both error cases in one table, which the two conversions and the
 * exception's what() go through, so a text changed there changes for all three.
 */
#include "Brisko/PlovekError.h"

#include <array>
#include <string>
#include <utility>

#include "api/runtime/Coding.h"

template <>
struct api::EnumTable<Brisko::PlovekError> {
    using enum Brisko::PlovekError;
    // The stated size must match the list: a spare slot would be zero-filled, pairing
    // invalidContext with an empty text.
    static constexpr std::array<std::pair<Brisko::PlovekError, std::string_view>, 2> cases{{
        {invalidContext, "invalidContext"},
        {invalidPolicy, "invalidPolicy"},
    }};
};

namespace Brisko {

std::string_view toString(PlovekError error) { return api::rawValue(error); }

std::optional<PlovekError> plovekErrorFromString(std::string_view text) { return api::fromRawValue<PlovekError>(text); }

PlovekException::PlovekException(PlovekError error) : std::runtime_error(std::string(toString(error))), error_(error) {}

PlovekException::PlovekException(PlovekError error, std::string detail)
    : std::runtime_error(std::string(toString(error))), error_(error), detail_(std::move(detail)) {}

}  // namespace Brisko
