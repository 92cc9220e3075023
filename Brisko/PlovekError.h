#pragma once
// The error of routing-policy validation and of the routing-engine
// configuration. Its raw values are also the error codes that the host
// reports for a failed action.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Brisko {

enum class PlovekError { invalidContext, invalidPolicy };

std::string_view toString(PlovekError error);
// No value for any text other than the two raw values.
std::optional<PlovekError> plovekErrorFromString(std::string_view text);

// Thrown to raise a PlovekError; what() is the raw value, and detail() says
// in words why, where there is more to say than the code (empty otherwise).
class PlovekException : public std::runtime_error {
public:
    explicit PlovekException(PlovekError error);
    PlovekException(PlovekError error, std::string detail);
    PlovekError error() const noexcept { return error_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    PlovekError error_;
    std::string detail_;
};

}  // namespace Brisko
