/*
 * Adapts SessionProtection and BrowserRecovery to the TunnelGuards interface: the activation and
 * filter calls pass to the first, and the recovery install runs through CancellableWait. One
 * object owns both parts and borrows the Runtime.
 */
#include "Morvik/TunnelGuards.h"

#include "Morvik/BrowserRecovery.h"
#include "Morvik/CancellableWait.h"
#include "Morvik/SessionProtection.h"

namespace Morvik {

namespace {

class StandardGuards final : public TunnelGuards {
public:
    // Members are built in declaration order, and recovery_ takes its flag from protection_, so
    // protection_ must stay declared first.
    StandardGuards(Runtime& runtime, const std::filesystem::path& bundle)
        : runtime_(runtime), protection_(runtime, bundle), recovery_(runtime, protection_.extensionPresent()) {}

    asio::awaitable<void> activateExtension() override {
        auto activating = protection_.activateExtension();
        co_await std::move(activating);
    }
    asio::awaitable<bool> isFilterEnabled() override {
        auto reading = protection_.isFilterEnabled();
        co_return co_await std::move(reading);
    }
    asio::awaitable<void> installFilterConfiguration() override {
        auto installing = protection_.installFilterConfiguration();
        co_await std::move(installing);
    }
    asio::awaitable<void> installRecovery() override {
        // The operation captures this, so the object must stay alive while the install runs.
        CancellableWait::Operation install = [this]() { return recovery_.install(); };
        auto waiting = CancellableWait::run(runtime_, std::move(install));
        co_await std::move(waiting);
    }
    // With no guard extension in any bundle here there is no proxy to start
    // or retire; the configuration alone is kept.
    asio::awaitable<void> startRecovery() override { co_return; }
    // The result is an empty function, and calling it would throw std::bad_function_call, so
    // callers test it first.
    asio::awaitable<std::function<void()>> retireRecovery() override { co_return std::function<void()>(); }

private:
    Runtime& runtime_;
    SessionProtection protection_;
    BrowserRecovery recovery_;
};

}  // namespace

std::shared_ptr<TunnelGuards> TunnelGuards::standard(Runtime& runtime, const std::filesystem::path& bundle) {
    return std::make_shared<StandardGuards>(runtime, bundle);
}

}  // namespace Morvik
