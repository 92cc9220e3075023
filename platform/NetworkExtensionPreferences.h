#pragma once
// The system's saved network-extension configurations of this app, as the
// NetworkExtension preferences keep them on a Mac: the one content-filter
// configuration and the list of transparent-proxy configurations.
//
// Linux has no such store, so the layer keeps them as JSON documents under
// the sandbox root (through platform::systemPath), each replaced atomically,
// so a test or the demo can read what the app saved. The proxies lie in
// "/Library/Preferences/com.velkovpn.desktop.networkextension/" (0600 in a
// 0700 folder). The content filter, which the kill switch follows, lies in
// filterFile() (0644 in a 0755 folder): every user may read it, and only
// root writes it, since the folder is root's. The app changes it through the
// guard (Brisko/FilterStore.h), as the system changes it for its owner on a
// Mac; saveFilter and removeFilter work only for root.
//
// - load answers what is saved (nothing when nothing is); save replaces it.
// - Failures raise NetworkExtensionError with the system's wording: an
//   unreadable or malformed document (never repaired or overwritten by a
//   load), or a write that fails.
// - Documents are read up to 1 MiB.
//
// Thread safety: every call is a blocking file operation; calls of one
// process are serialised by a lock of the layer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

class NetworkExtensionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FilterProviderConfiguration {
    bool filterPackets = false;
    bool filterSockets = false;
    std::optional<std::string> filterPacketProviderBundleIdentifier;
    friend bool operator==(const FilterProviderConfiguration&, const FilterProviderConfiguration&) = default;
};

struct FilterConfiguration {
    std::optional<FilterProviderConfiguration> providerConfiguration;
    std::string localizedDescription;
    bool enabled = false;
    friend bool operator==(const FilterConfiguration&, const FilterConfiguration&) = default;
};

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    // Free-form, as the provider reads it.
    nlohmann::json providerConfiguration = nlohmann::json::object();
    friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

struct TransparentProxyConfiguration {
    // Assigned by save() when empty; names the configuration in the list.
    std::string identifier;
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    std::string localizedDescription;
    bool onDemandEnabled = false;
    bool enabled = false;
    friend bool operator==(const TransparentProxyConfiguration&, const TransparentProxyConfiguration&) = default;
};

namespace NetworkExtensionPreferences {

// "/Library/Preferences/com.velkovpn.desktop.networkextension.filter/filter.json".
std::filesystem::path filterFile();
std::optional<FilterConfiguration> loadFilter();
void saveFilter(const FilterConfiguration& configuration);
// Removes the filter configuration; nothing saved is no failure.
void removeFilter();

// In the order they were first saved.
std::vector<TransparentProxyConfiguration> loadAllProxies();
// Replaces the configuration with the same identifier, or appends it; answers
// the saved configuration with its identifier.
TransparentProxyConfiguration saveProxy(TransparentProxyConfiguration configuration);
// Removes the configuration with that identifier; an unknown one is no failure.
void removeProxy(const std::string& identifier);

}  // namespace NetworkExtensionPreferences

}  // namespace platform
