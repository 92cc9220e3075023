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
// - Failures: the store's platform::NetworkExtensionError unchanged.
//
// Thread safety: main-thread coroutines; the store's calls run on the
// runtime's pool. The Runtime must outlive the object.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"
#include "platform/NetworkExtensionPreferences.h"

namespace Morvik {

class BrowserRecovery {
public:
    struct Store {
        std::function<std::vector<platform::TransparentProxyConfiguration>()> loadAll;
        std::function<void(const platform::TransparentProxyConfiguration&)> save;
        std::function<void(const std::string& identifier)> remove;
        static Store system();
    };

    static constexpr std::string_view purpose = "browser-recovery-v1";
    static bool isGuard(const platform::TransparentProxyConfiguration& configuration);

    BrowserRecovery(Runtime& runtime, bool extensionPresent, Store store = Store::system());

    asio::awaitable<std::optional<platform::TransparentProxyConfiguration>> loadGuard();
    asio::awaitable<void> install();
    asio::awaitable<void> remove();

private:
    Runtime* runtime_;
    bool extensionPresent_;
    Store store_;
};

}  // namespace Morvik
