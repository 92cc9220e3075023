/*
 * Answers for a runtime that leaves the optional requirements out: steps do nothing, confirmations
 * succeed, and a site check fails.
 */
#include "SentrelKit/HelperRuntime.h"

namespace SentrelKit {

void HelperRuntime::start(const Brisko::ValidatedStartRequest& request, const PhysicalNetwork& network,
                          const std::string&) {
    // A virtual call, so it reaches the derived class's own two-argument start.
    start(request, network);
}

void HelperRuntime::beginGuard() {}

void HelperRuntime::disarmProtection() {}

asio::awaitable<bool> HelperRuntime::confirmProtection() { co_return true; }

asio::awaitable<bool> HelperRuntime::confirmPolicy(Brisko::ValidatedPolicy) { co_return true; }

asio::awaitable<void> HelperRuntime::awaitController(std::chrono::nanoseconds) { co_return; }

asio::awaitable<Brisko::SiteFinding> HelperRuntime::siteCheck(std::string, bool) {
    // The co_return below is never reached but makes this a coroutine, so the exception arrives
    // when the result is awaited, not at the call.
    throw HelperFailureException(HelperFailure::serviceUnavailable);
    co_return Brisko::SiteFinding{};
}

asio::awaitable<std::optional<Brisko::TunnelStatistics>> HelperRuntime::statistics() { co_return std::nullopt; }

bool HelperRuntime::protectionReleasedAfterReboot() const { return false; }

}  // namespace SentrelKit
