#pragma once
// The code of the update refusal a piece of work throws ("" when it passes),
// for tests that compare what an update step refused with. Any other
// exception passes through to the test, which then fails on it. Stateless;
// any thread.
#include <functional>
#include <string>

#include "Brisko/UpdateManifest.h"

namespace SentrelKit::testing {

inline std::string outcome(const std::function<void()>& run) {
    try {
        run();
        return "";
    } catch (const Brisko::UpdateError& error) {
        return std::string(Brisko::toString(error.failure()));
    }
}

}  // namespace SentrelKit::testing
