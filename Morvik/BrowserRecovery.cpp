#include "Morvik/BrowserRecovery.h"

#include <utility>

#include "Brisko/Brand.h"
#include "Morvik/SessionProtection.h"

namespace Morvik {

BrowserRecovery::Store BrowserRecovery::Store::system() {
    return Store{[] { return platform::NetworkExtensionPreferences::loadAllProxies(); },
                 [](const platform::TransparentProxyConfiguration& c) {
                     (void)platform::NetworkExtensionPreferences::saveProxy(c);
                 },
                 [](const std::string& identifier) { platform::NetworkExtensionPreferences::removeProxy(identifier); }};
}

bool BrowserRecovery::isGuard(const platform::TransparentProxyConfiguration& configuration) {
    if (!configuration.protocolConfiguration) return false;
    const auto& protocol = *configuration.protocolConfiguration;
    if (protocol.providerBundleIdentifier != SessionProtection::guardIdentifier()) return false;
    const auto& provider = protocol.providerConfiguration;
    if (!provider.is_object()) return false;
    auto found = provider.find("purpose");
    return found != provider.end() && found->is_string() && found->get<std::string>() == purpose;
}

BrowserRecovery::BrowserRecovery(Runtime& runtime, bool extensionPresent, Store store)
    : runtime_(&runtime), extensionPresent_(extensionPresent), store_(std::move(store)) {}

asio::awaitable<std::optional<platform::TransparentProxyConfiguration>> BrowserRecovery::loadGuard() {
    if (!extensionPresent_) co_return std::nullopt;
    auto job = [loadAll = store_.loadAll] { return loadAll(); };
    auto all = co_await runtime_->blocking(std::move(job));
    for (auto& configuration : all)
        if (isGuard(configuration)) co_return configuration;
    co_return std::nullopt;
}

asio::awaitable<void> BrowserRecovery::install() {
    // No provider to run it: saving would only add a configuration for an
    // extension that does not exist, once more on every switch-on.
    if (!extensionPresent_) co_return;
    auto found = co_await loadGuard();
    platform::TransparentProxyConfiguration configuration;
    if (found) {
        if (found->protocolConfiguration && found->enabled) co_return;
        configuration = *found;
    }
    configuration.protocolConfiguration =
        platform::TunnelProviderProtocol{.providerBundleIdentifier = SessionProtection::guardIdentifier(),
                                         .serverAddress = "127.0.0.1",
                                         .providerConfiguration = nlohmann::json{{"purpose", std::string(purpose)}}};
    configuration.localizedDescription = std::string(Brisko::Brand::displayName);
    configuration.onDemandEnabled = false;
    configuration.enabled = true;
    auto job = [save = store_.save, configuration] { save(configuration); };
    co_await runtime_->blocking(std::move(job));
}

asio::awaitable<void> BrowserRecovery::remove() {
    auto found = co_await loadGuard();
    if (!found) co_return;
    auto job = [remove = store_.remove, identifier = found->identifier] { remove(identifier); };
    co_await runtime_->blocking(std::move(job));
}

}  // namespace Morvik
