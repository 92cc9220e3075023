#pragma once
// The host's own failures. The raw value is the case name and the code that
// reaches the user interface in a snapshot's "error" member.
//
// Pure values, safe on any thread. Reading a code is exact: case, blanks and
// length must match a raw value, anything else is no error code.
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace Morvik {

enum class NativeError {
    signInRequired,
    serviceUnavailable,
    vlessUnavailable,
    keychainUnavailable,
    invalidResponse,
    approvalRequired,
    busy,
    splitRoutingDisabled,
    installationRequired,
    networkUnavailable,
    conflictingNetwork,
    dnsUnavailable,
    authenticationUnavailable,
    authenticationTimedOut,
    setupRequired,
    setupFailed,
    setupTimedOut,
    setupSignatureInvalid,
    appNotFound,
    systemAppNotAllowed,
    ownAppNotAllowed,
    tooManyApps,
    unsupportedAppPath,
    // A site's text that names no web site, and a site or host over the
    // list's limit: the site list's own words for what the policy core's
    // rules refuse.
    invalid_domain,
    too_many_domains,
};

std::string_view toString(NativeError error);
std::optional<NativeError> nativeErrorFromString(std::string_view text);
// Every case, in declaration order.
std::span<const NativeError> allNativeErrors();

// Thrown to raise a NativeError; what() is the raw value.
class NativeException : public std::runtime_error {
public:
    explicit NativeException(NativeError error);
    NativeError error() const noexcept { return error_; }

private:
    NativeError error_;
};

}  // namespace Morvik
