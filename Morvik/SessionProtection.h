#pragma once
// The kill switch's content filter: the app's one filter configuration,
// whose packet provider is the guard extension (the bundle id + ".guard"),
// and whether the extension ships inside the app bundle.
//
// - Only our configuration (its packet provider names the guard, exact text)
//   is ever turned off; a foreign one is left alone, and a switch-on
//   replaces it with ours. A state that is already right saves nothing.
// - Loads and saves run on the runtime's pool through CancellableWait: a
//   cancelled caller stops at once while the operation goes on, and a
//   switch-on whose save succeeds after its caller left is switched off
//   again.
// - Failures: the store's NetworkExtensionError unchanged;
//   NativeException(approvalRequired) for a switch-on with no extension in
//   the bundle; NativeException(serviceUnavailable) when a save reloads
//   with the other enabled state; Cancelled.
//
// Thread safety: main-thread coroutines; the Runtime must outlive the object.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "Morvik/Runtime.h"
#include "Morvik/SessionProtectionActivation.h"
#include "platform/NetworkExtensionPreferences.h"

namespace Morvik {

class SessionProtection {
public:
    // The system's filter store; tests may wrap it (a slow save, say).
    struct Store {
        std::function<std::optional<platform::FilterConfiguration>()> load;
        std::function<void(const platform::FilterConfiguration&)> save;
        static Store system();
    };

    static std::string guardIdentifier();
    // Whether the configuration names the guard as its packet provider.
    static bool isOurs(const std::optional<platform::FilterConfiguration>& configuration);
    // Whether the guard extension lies in the bundle, at
    // Contents/Library/SystemExtensions/<guard>.systemextension.
    static bool extensionBundled(const std::filesystem::path& bundle);

    // `bundle` is the app bundle; the extension's presence is read once, here.
    SessionProtection(Runtime& runtime, const std::filesystem::path& bundle, Store store = Store::system());

    bool extensionPresent() const { return extensionPresent_; }

    // approvalRequired without the extension in the bundle; otherwise the
    // activation's own answer.
    asio::awaitable<void> activateExtension(
        SessionProtectionActivation& activation = SessionProtectionActivation::shared());

    asio::awaitable<void> setFilterEnabled(bool enabled);
    asio::awaitable<bool> isFilterEnabled();
    asio::awaitable<void> installFilterConfiguration();
    // The one writer of the configuration.
    asio::awaitable<void> saveFilterConfiguration(bool enabled);

private:
    asio::awaitable<std::optional<platform::FilterConfiguration>> load();

    Runtime* runtime_;
    bool extensionPresent_;
    Store store_;
};

}  // namespace Morvik
