#pragma once
// The system parts that guard a tunnel, as the connect flow and the kill
// switch use them: the guard extension's activation, its content filter's
// state and configuration, and the browser-recovery guard. Turning the
// filter on or off goes through SystemIntegration::setFilterEnabled, the one
// writer the coordinator already uses.
//
// The standard implementation runs the real SessionProtection and
// BrowserRecovery of the running app bundle. No guard extension ships in a
// bundle on this platform, so activation raises approvalRequired, the filter
// reads as off, and the recovery guard has nothing to start or retire.
//
// Thread safety: main-thread coroutines. Failures: activateExtension,
// isFilterEnabled and installFilterConfiguration raise the platform's or the
// activation's error; installRecovery raises the store's error;
// startRecovery and retireRecovery never fail.
#include <filesystem>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"

namespace Morvik {

class TunnelGuards {
public:
    virtual ~TunnelGuards() = default;

    virtual asio::awaitable<void> activateExtension() = 0;
    virtual asio::awaitable<bool> isFilterEnabled() = 0;
    // Saves a disabled filter configuration unless ours is there.
    virtual asio::awaitable<void> installFilterConfiguration() = 0;
    virtual asio::awaitable<void> installRecovery() = 0;
    // Starts the browser-recovery guard and waits a bounded time for it.
    virtual asio::awaitable<void> startRecovery() = 0;
    // Asks the running guard to retire; the returned function stops its
    // tunnel (empty when no guard is configured).
    virtual asio::awaitable<std::function<void()>> retireRecovery() = 0;

    // `bundle` is the running app bundle; the runtime must outlive the object.
    static std::shared_ptr<TunnelGuards> standard(Runtime& runtime, const std::filesystem::path& bundle);
};

}  // namespace Morvik
