#pragma once
// The one failure that every cancelled wait of the host's task runtime
// raises: a sleep, a wait for another task's end, an explicit cancellation
// point. Callers tell a cancellation from a real failure by this type alone;
// it carries no code and reaches the user interface as no error.
#include <exception>

namespace Morvik {

class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// Whether a caught failure is the cancellation.
bool isCancellation(const std::exception_ptr& failure);

}  // namespace Morvik
