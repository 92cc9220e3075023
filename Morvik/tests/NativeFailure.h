#pragma once
// The native error a task's failure carries, for tests that compare what a
// call failed with: none for no failure and for one that is not a
// NativeException (a cancellation, a system error), which the test then
// sees as a mismatch. Stateless; any thread.
#include <exception>
#include <optional>

#include "Morvik/NativeError.h"

namespace Morvik::testing {

inline std::optional<NativeError> nativeError(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const NativeException& e) {
        return e.error();
    } catch (...) {}
    return std::nullopt;
}

}  // namespace Morvik::testing
