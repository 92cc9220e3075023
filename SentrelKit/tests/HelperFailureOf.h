#pragma once
// The helper failure a piece of work throws, for tests that compare what a
// call refused with: none when it returns. Any other exception passes
// through to the test, which then fails on it. Stateless; any thread.
#include <functional>
#include <optional>

#include "SentrelKit/HelperFailure.h"

namespace SentrelKit::testing {

inline std::optional<HelperFailure> failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const HelperFailureException& failure) {
        return failure.failure();
    }
    return std::nullopt;
}

}  // namespace SentrelKit::testing
