/*
 * Saves the content-filter configuration with its enabled flag, directly when the process is root
 * and otherwise by one XPC call to the guard. A single guard identifier feeds the configuration,
 * the socket name and the signing requirement for the peer, so a change to it moves them together.
 */
#include "Brisko/FilterStore.h"

#include <unistd.h>

#include "Brisko/Brand.h"
#include "Brisko/SetupIdentity.h"

namespace Brisko::FilterStore {
namespace {

std::string guardIdentifier() { return std::string(Brand::bundleId) + ".guard"; }

}  // namespace

const platform::XpcInterface& remoteInterface() {
    using T = platform::XpcType;
    static const platform::XpcInterface interface {
        "FilterStore", {
            {
                "setFilterEnabled:reply:", {T::boolean}, { T::boolean }
            }
        }
    };
    return interface;
}

std::filesystem::path socketPath(const std::string& team) {
    return platform::xpcSocketPath(team + "." + guardIdentifier() + ".filter");
}

platform::FilterConfiguration ours(bool enabled) {
    platform::FilterConfiguration configuration;
    configuration.providerConfiguration = platform::FilterProviderConfiguration{
        .filterPackets = true, .filterSockets = false, .filterPacketProviderBundleIdentifier = guardIdentifier()};
    configuration.localizedDescription = std::string(Brand::displayName);
    configuration.enabled = enabled;
    return configuration;
}

// Rebuilds the configuration with the candidate's own flag before comparing, so on and off both
// match, while a difference in another compared field gives false.
bool isOurs(const platform::FilterConfiguration& configuration) { return configuration == ours(configuration.enabled); }

void setFilterEnabled(bool enabled, std::chrono::milliseconds timeout) {
    if (::geteuid() == 0) {
        platform::NetworkExtensionPreferences::saveFilter(ours(enabled));
        return;
    }
    bool saved = false;
    try {
        const std::string team = SetupIdentity::ownTeam();
        platform::XpcClient client(remoteInterface(), socketPath(team),
                                   {SetupIdentity::requirement(guardIdentifier(), team), 0}, timeout);
        auto reply = client.call("setFilterEnabled:reply:", nlohmann::json::array({enabled}));
        saved = reply.at(0).get<bool>();
    } catch (const std::exception&) {
        // A failed team lookup, a failed call and a malformed reply end here, and share the one
        // error below with a reply of false.
        saved = false;
    }
    if (!saved) throw platform::NetworkExtensionError("The configuration cannot be saved.");
}

}  // namespace Brisko::FilterStore
