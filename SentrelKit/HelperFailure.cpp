/*
 * Ties each failure code to its wire text through one table, which both directions of the
 * conversion read. Going out, an unlisted value is first replaced by the catch-all; coming in,
 * unknown text gives no value. The exception takes its message from the same conversion.
 */
#include "SentrelKit/HelperFailure.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "api/runtime/Coding.h"

template <>
struct api::EnumTable<SentrelKit::HelperFailure> {
    using enum SentrelKit::HelperFailure;
    // The size is fixed at 10: with fewer rows, the rest would be filled with the first enumerator
    // and empty text.
    static constexpr std::array<std::pair<SentrelKit::HelperFailure, std::string_view>, 10> cases{{
        {protectionUnavailable, "protectionUnavailable"},
        {cleanupFailed, "cleanupFailed"},
        {networkUnavailable, "networkUnavailable"},
        {conflictingNetwork, "conflictingNetwork"},
        {dnsUnavailable, "dnsUnavailable"},
        {setupRequired, "setupRequired"},
        {serviceUnavailable, "serviceUnavailable"},
        {vlessUnavailable, "vlessUnavailable"},
        {busy, "busy"},
        {splitRoutingDisabled, "splitRoutingDisabled"},
    }};
};

namespace SentrelKit {

std::string_view toString(HelperFailure failure) {
    // A value outside the table reads as the catch-all code, never as another failure.
    constexpr auto known = api::allCases<HelperFailure>();
    if (std::find(known.begin(), known.end(), failure) == known.end()) failure = HelperFailure::serviceUnavailable;
    return api::rawValue(failure);
}

std::optional<HelperFailure> helperFailureFromString(std::string_view text) {
    return api::fromRawValue<HelperFailure>(text);
}

// Only the message is mapped: for an unlisted value what() reads "serviceUnavailable", while
// failure() returns the value as given.
HelperFailureException::HelperFailureException(HelperFailure failure)
    : std::runtime_error(std::string(toString(failure))), failure_(failure) {}

}  // namespace SentrelKit
