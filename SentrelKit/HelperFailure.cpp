#include "SentrelKit/HelperFailure.h"

#include <array>
#include <string>
#include <utility>

namespace SentrelKit {
namespace {

constexpr std::array<std::pair<HelperFailure, std::string_view>, 10> names{{
    {HelperFailure::protectionUnavailable, "protectionUnavailable"},
    {HelperFailure::cleanupFailed, "cleanupFailed"},
    {HelperFailure::networkUnavailable, "networkUnavailable"},
    {HelperFailure::conflictingNetwork, "conflictingNetwork"},
    {HelperFailure::dnsUnavailable, "dnsUnavailable"},
    {HelperFailure::setupRequired, "setupRequired"},
    {HelperFailure::serviceUnavailable, "serviceUnavailable"},
    {HelperFailure::vlessUnavailable, "vlessUnavailable"},
    {HelperFailure::busy, "busy"},
    {HelperFailure::splitRoutingDisabled, "splitRoutingDisabled"},
}};

}  // namespace

std::string_view toString(HelperFailure failure) {
    for (const auto& [value, name] : names) {
        if (value == failure) return name;
    }
    return "serviceUnavailable";
}

std::optional<HelperFailure> helperFailureFromString(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

HelperFailureException::HelperFailureException(HelperFailure failure)
    : std::runtime_error(std::string(toString(failure))), failure_(failure) {}

}  // namespace SentrelKit
