#pragma once
// The browser-recovery guard's configuration: the guard extension's
// transparent proxy among the app's saved proxy configurations.
//
// A configuration is the guard when its tunnel protocol names the guard
// extension (exact text) and its provider configuration holds "purpose" =
// "browser-recovery-v1" as text. Of several, the first listed is used.
//
// - install() saves an enabled guard configuration unless one is saved; with
//   no extension in the bundle it saves nothing (there is no provider to
//   run it, and every kill-switch switch-on would add one more).
// - remove() deletes the guard's configuration, when there is one.
// - start() starts a stopped (disconnected) guard with the tunnel's two
//   addresses and waits up to 3 s for it to connect; it never fails and
//   leaves a guard that is connecting, connected or stopping alone.
// - retire() asks a connected guard to retire itself (sendRetire: the bytes
//   "retire", answered "retired" within 0.75 s); otherwise, or without that
//   answer, it stops the guard and waits up to 0.75 s for it to stop. It
//   hands back the session whenever the guard was running (the caller stops
//   it once more), none otherwise, and never fails. A late answer changes
//   nothing.
// - The waits poll the session every 50 ms and end early, without an
//   error, when the caller is cancelled.
// - Failures: the store's platform::NetworkExtensionError unchanged.
//
// Thread safety: main-thread coroutines; the store's and the session's calls
// run on the runtime's pool, and a provider's answer is handed back to the
// waiting caller on its own executor, once. The Runtime must outlive the
// object.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"
#include "platform/NetworkExtensionPreferences.h"
#include "platform/TunnelProviderSession.h"

namespace Morvik {

class BrowserRecovery {
public:
    struct Store {
        std::function<std::vector<platform::TransparentProxyConfiguration>()> loadAll;
        std::function<void(const platform::TransparentProxyConfiguration&)> save;
        std::function<void(const std::string& identifier)> remove;
        // The saved configuration's tunnel session; none when it has none.
        std::function<std::shared_ptr<platform::TunnelProviderSession>(const platform::TransparentProxyConfiguration&)>
            connection;
        static Store system();
    };

    static constexpr std::string_view purpose = "browser-recovery-v1";
    static bool isGuard(const platform::TransparentProxyConfiguration& configuration);

    BrowserRecovery(Runtime& runtime, bool extensionPresent, Store store = Store::system());

    asio::awaitable<std::optional<platform::TransparentProxyConfiguration>> loadGuard();
    asio::awaitable<void> install();
    asio::awaitable<void> remove();
    asio::awaitable<void> start();
    asio::awaitable<std::shared_ptr<platform::TunnelProviderSession>> retire();
    asio::awaitable<bool> sendRetire(std::shared_ptr<platform::TunnelProviderSession> session);

    static constexpr std::chrono::seconds startWait{3};
    static constexpr std::chrono::milliseconds retireWait{750};
    static constexpr std::chrono::milliseconds poll{50};

private:
    std::shared_ptr<platform::TunnelProviderSession> sessionOf(
        const std::optional<platform::TransparentProxyConfiguration>& guard) const;
    asio::awaitable<platform::TunnelStatus> statusOf(std::shared_ptr<platform::TunnelProviderSession> session);
    // Polls until `done` holds for the status, the time is up or the caller
    // is cancelled.
    asio::awaitable<void> waitFor(std::shared_ptr<platform::TunnelProviderSession> session,
                                  std::function<bool(platform::TunnelStatus)> done,
                                  std::chrono::steady_clock::duration limit);

    Runtime* runtime_;
    bool extensionPresent_;
    Store store_;
};

}  // namespace Morvik
