#pragma once
// The snapshot that answers every host action: everything the user interface
// shows. A plain value; the host only encodes it and never reads one back.
//
// Encoding writes one JSON object: members marked "always" are always
// written; optional members are left out when absent; the three EncodedNull
// members (appliedCountryRouting, activeTransport, connectingStage) are
// written as null when empty. Keys come out in declaration order, which no
// reader may rely on.
//
// Construction gives the initial snapshot and reads two facts from the
// system: the system language (see AppPreferences::systemLanguage) and the
// operating-system major version, which on this platform is a fixed
// constant. Equality compares every member, revision included.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/SiteFinding.h"
#include "Brisko/SitePreferences.h"
#include "Brisko/UpdateManifest.h"
#include "Morvik/EncodedNull.h"
#include "Morvik/HostOperations.h"
#include "platform/UUID.h"

namespace Morvik {

struct HostState {
    // The interface reads this as the macOS major version it runs on; there
    // is no such version here, so the host reports the one it is built for.
    static constexpr std::int64_t reportedMacosMajorVersion = 26;

    struct AppView {
        std::string path;
        std::string name;
        bool available = false;
        friend bool operator==(const AppView&, const AppView&) = default;
    };

    struct DeviceView {
        std::string id;
        std::string name;
        std::string status;
        std::string enforcement;
        bool current = false;
        std::optional<std::int64_t> lastHandshakeAt;
        friend bool operator==(const DeviceView&, const DeviceView&) = default;
    };

    std::uint64_t revision = 0;
    HostPhase phase = HostPhase::loading;
    std::optional<std::string> username;
    std::optional<std::string> access;
    std::optional<std::int64_t> grantExpiresAt;
    std::optional<std::int64_t> deviceLimit;
    std::optional<std::string> pendingPromo;
    std::string language = "en";
    std::optional<std::string> systemLanguage;
    std::int64_t macosMajorVersion = reportedMacosMajorVersion;
    bool busy = false;
    std::optional<std::string> error;
    std::string setupState = "unknown";
    bool setupComplete = false;
    bool helperInstalled = false;
    bool updateRequired = false;
    std::string appVersion;
    std::optional<std::int64_t> updateCheckedAt;
    std::optional<Brisko::UpdateManifest> availableUpdate;
    bool remoteUpdateRequired = false;
    std::optional<Brisko::UpdateProgress> updateProgress;
    bool autoConnect = true;
    bool desiredConnected = false;
    bool launchAtLogin = false;
    bool loginApprovalRequired = false;
    bool countryRouting = true;
    Brisko::SitePreferences sitePreferences;
    std::optional<Brisko::SiteFinding> siteFinding;
    std::vector<std::string> sites;
    std::vector<std::string> hosts;
    std::vector<AppView> apps;
    EncodedNull<bool> appliedCountryRouting;
    std::string countryRanges;
    bool routingPending = false;
    bool routingNotice = false;
    bool statisticsAvailable = false;
    std::uint64_t receivedBytes = 0;
    std::uint64_t sentBytes = 0;
    std::optional<std::int64_t> connectedSince;
    std::optional<bool> killSwitch;
    std::optional<bool> protectionActive;
    std::optional<bool> protectionApprovalPending;
    std::string protocolMode = "auto";
    EncodedNull<std::string> activeTransport;
    EncodedNull<std::string> connectingStage;
    bool showTrafficSpeed = false;
    std::optional<platform::UUID> deviceID;
    std::vector<DeviceView> devices;

    HostState();

    friend bool operator==(const HostState&, const HostState&) = default;

    nlohmann::ordered_json toJson() const;
    // The compact JSON text of toJson(). Never fails on text: bytes that
    // are not UTF-8 are written as U+FFFD.
    std::string encode() const;
};

}  // namespace Morvik
