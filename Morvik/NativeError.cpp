/*
 * Translates between error cases and their text through one table, from which both lookups and the
 * list of cases are drawn. NativeException takes its message from the same table, so what() and
 * the code shown to the interface cannot drift apart.
 */
#include "Morvik/NativeError.h"

#include <array>
#include <string>
#include <utility>

namespace Morvik {
namespace {

// Rows keep the enum's order, because the list of cases is promised in that order. A new case
// needs a row and a larger size: a row too many does not compile, while a row too few is filled
// with signInRequired and an empty name.
constexpr std::array<std::pair<NativeError, std::string_view>, 25> names{{
    {NativeError::signInRequired, "signInRequired"},
    {NativeError::serviceUnavailable, "serviceUnavailable"},
    {NativeError::vlessUnavailable, "vlessUnavailable"},
    {NativeError::keychainUnavailable, "keychainUnavailable"},
    {NativeError::invalidResponse, "invalidResponse"},
    {NativeError::approvalRequired, "approvalRequired"},
    {NativeError::busy, "busy"},
    {NativeError::splitRoutingDisabled, "splitRoutingDisabled"},
    {NativeError::installationRequired, "installationRequired"},
    {NativeError::networkUnavailable, "networkUnavailable"},
    {NativeError::conflictingNetwork, "conflictingNetwork"},
    {NativeError::dnsUnavailable, "dnsUnavailable"},
    {NativeError::authenticationUnavailable, "authenticationUnavailable"},
    {NativeError::authenticationTimedOut, "authenticationTimedOut"},
    {NativeError::setupRequired, "setupRequired"},
    {NativeError::setupFailed, "setupFailed"},
    {NativeError::setupTimedOut, "setupTimedOut"},
    {NativeError::setupSignatureInvalid, "setupSignatureInvalid"},
    {NativeError::appNotFound, "appNotFound"},
    {NativeError::systemAppNotAllowed, "systemAppNotAllowed"},
    {NativeError::ownAppNotAllowed, "ownAppNotAllowed"},
    {NativeError::tooManyApps, "tooManyApps"},
    {NativeError::unsupportedAppPath, "unsupportedAppPath"},
    {NativeError::invalid_domain, "invalid_domain"},
    {NativeError::too_many_domains, "too_many_domains"},
}};

// Static storage keeps the span from allNativeErrors() valid for the whole run.
constexpr auto cases = [] {
    std::array<NativeError, names.size()> all{};
    for (std::size_t i = 0; i < names.size(); ++i) all[i] = names[i].first;
    return all;
}();

}  // namespace

std::string_view toString(NativeError error) {
    for (const auto& [value, name] : names) {
        if (value == error) return name;
    }
    // Reached only by a value without a row, which then reads as a general failure.
    return "serviceUnavailable";
}

std::optional<NativeError> nativeErrorFromString(std::string_view text) {
    for (const auto& [value, name] : names) {
        if (name == text) return value;
    }
    return std::nullopt;
}

std::span<const NativeError> allNativeErrors() { return cases; }

// The view is copied into a string because the base class takes no string_view.
NativeException::NativeException(NativeError error) : std::runtime_error(std::string(toString(error))), error_(error) {}

}  // namespace Morvik
