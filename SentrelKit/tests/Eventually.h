#pragma once
// Waits for a condition in the helper's tests: true as soon as it holds,
// false when it still does not after the limit (20 s: generous, for a
// loaded machine; never a timing assertion).
#include <chrono>
#include <thread>

namespace SentrelKit::testing {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace SentrelKit::testing
