#include "Brisko/PlovekError.h"

#include <array>
#include <string>
#include <utility>

namespace Brisko {
namespace {

constexpr std::array<std::pair<PlovekError, std::string_view>, 2> rawValues{{
    {PlovekError::invalidContext, "invalidContext"},
    {PlovekError::invalidPolicy, "invalidPolicy"},
}};

}  // namespace

std::string_view toString(PlovekError error) {
    for (const auto& [value, text] : rawValues) {
        if (value == error) return text;
    }
    return "invalidPolicy";
}

std::optional<PlovekError> plovekErrorFromString(std::string_view text) {
    for (const auto& [value, raw] : rawValues) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

PlovekException::PlovekException(PlovekError error) : std::runtime_error(std::string(toString(error))), error_(error) {}

PlovekException::PlovekException(PlovekError error, std::string detail)
    : std::runtime_error(std::string(toString(error))), error_(error), detail_(std::move(detail)) {}

}  // namespace Brisko
