#pragma once
// The error vocabulary of the host–helper control protocol. The raw value is
// also the code that a helper reply carries in its "error" member.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Brisko {

enum class HelperControlError {
    unavailable,               // socket, connect, send or receive failed, timed out, or the peer closed early
    untrustedPeer,             // a peer user, process or code-signature check failed
    invalidMessage,            // a command or reply that breaks the protocol, an unusable socket path
    tooLarge,                  // a frame body of 0 bytes or more than 65,536 bytes
    unsupportedRoutingPolicy,  // a command whose version is not the one its operation requires
};

std::string_view toString(HelperControlError error);
// No value for any text other than the five raw values.
std::optional<HelperControlError> helperControlErrorFromString(std::string_view text);

// Thrown to raise a HelperControlError; what() is the raw value, the code a
// peer is told. cause() says what actually failed, for the log only: it may
// name paths, pids and system errors, never a request or reply body.
class HelperControlException : public std::runtime_error {
public:
    explicit HelperControlException(HelperControlError error, std::string cause = {});
    HelperControlError error() const noexcept { return error_; }
    const std::string& cause() const noexcept { return cause_; }

private:
    HelperControlError error_;
    std::string cause_;
};

}  // namespace Brisko
