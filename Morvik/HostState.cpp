/*
 * Builds the state snapshot and writes it as the JSON text that the host answers commands with.
 * The constructor fills the members whose starting values come from the system or from shared
 * constants. encode() calls toJson() and serialises the result. toJson() uses an ordered object,
 * so the order of its statements is the order of the output, and it distinguishes members that are
 * left out when empty from members that are written as null.
 */
#include "Morvik/HostState.h"

#include "Brisko/Brand.h"
#include "Brisko/CountryRanges.h"
#include "Brisko/RoutingPolicy.h"
#include "Morvik/AppPreferences.h"

namespace Morvik {
namespace {

// An empty value leaves the key out altogether, so a reader must treat a missing key as "not
// known".
template <typename T>
void putOptional(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// The counterpart of putOptional: the key is present in either case, and an empty value is written
// as an explicit null.
template <typename T>
void putNullable(nlohmann::ordered_json& object, const char* key, const EncodedNull<T>& value) {
    if (value.value) {
        object[key] = *value.value;
    } else {
        object[key] = nullptr;
    }
}

// The shared core writes these through nlohmann::json; the snapshot keeps
// its own member order.
template <typename T>
nlohmann::ordered_json ordered(const T& value) {
    // The plain json type sorts its keys, so the members inside these nested objects come out
    // alphabetically; only their place in the snapshot follows toJson(). Bad UTF-8 is replaced
    // while dumping, since a strict dump would raise here, before encode() could apply its own
    // replacement.
    nlohmann::json plain = value;
    return nlohmann::ordered_json::parse(plain.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// Asks for the system language at construction, so a snapshot object keeps the value it was
// created with unless the member is assigned again.
HostState::HostState()
    : systemLanguage(AppPreferences::systemLanguage()),
      appVersion(Brisko::UpdateTrust::version),
      countryRouting(Brisko::RoutingPolicy::initial().countryRouting),
      countryRanges(Brisko::CountryRanges::release) {}

nlohmann::ordered_json HostState::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["revision"] = revision;
    out["phase"] = toString(phase);
    putOptional(out, "username", username);
    putOptional(out, "access", access);
    putOptional(out, "grantExpiresAt", grantExpiresAt);
    putOptional(out, "deviceLimit", deviceLimit);
    putOptional(out, "pendingPromo", pendingPromo);
    out["language"] = language;
    putOptional(out, "systemLanguage", systemLanguage);
    out["macosMajorVersion"] = macosMajorVersion;
    out["busy"] = busy;
    putOptional(out, "error", error);
    out["setupState"] = setupState;
    out["setupComplete"] = setupComplete;
    out["helperInstalled"] = helperInstalled;
    out["updateRequired"] = updateRequired;
    out["appVersion"] = appVersion;
    putOptional(out, "updateCheckedAt", updateCheckedAt);
    if (availableUpdate) out["availableUpdate"] = ordered(*availableUpdate);
    out["remoteUpdateRequired"] = remoteUpdateRequired;
    if (updateProgress) out["updateProgress"] = ordered(*updateProgress);
    out["autoConnect"] = autoConnect;
    out["desiredConnected"] = desiredConnected;
    out["launchAtLogin"] = launchAtLogin;
    out["loginApprovalRequired"] = loginApprovalRequired;
    out["countryRouting"] = countryRouting;
    out["sitePreferences"] = sitePreferences.toJson();
    if (siteFinding) out["siteFinding"] = siteFinding->toJson();
    out["sites"] = sites;
    out["hosts"] = hosts;
    auto appList = nlohmann::ordered_json::array();
    for (const auto& app : apps) {
        // A braced list whose elements are all pairs starting with a string becomes an object, so
        // this appends one {"path", "name", "available"} object and not nested arrays.
        appList.push_back({{"path", app.path}, {"name", app.name}, {"available", app.available}});
    }
    out["apps"] = std::move(appList);
    putNullable(out, "appliedCountryRouting", appliedCountryRouting);
    out["countryRanges"] = countryRanges;
    out["routingPending"] = routingPending;
    out["routingNotice"] = routingNotice;
    out["statisticsAvailable"] = statisticsAvailable;
    out["receivedBytes"] = receivedBytes;
    out["sentBytes"] = sentBytes;
    putOptional(out, "connectedSince", connectedSince);
    putOptional(out, "killSwitch", killSwitch);
    putOptional(out, "protectionActive", protectionActive);
    putOptional(out, "protectionApprovalPending", protectionApprovalPending);
    out["protocolMode"] = protocolMode;
    putNullable(out, "activeTransport", activeTransport);
    putNullable(out, "connectingStage", connectingStage);
    out["showTrafficSpeed"] = showTrafficSpeed;
    if (deviceID) out["deviceID"] = deviceID->toString();
    auto deviceList = nlohmann::ordered_json::array();
    for (const auto& device : devices) {
        nlohmann::ordered_json item = {{"id", device.id},
                                       {"name", device.name},
                                       {"status", device.status},
                                       {"enforcement", device.enforcement},
                                       {"current", device.current}};
        // Added after the fixed members, so it comes last in the item, and a device without a
        // recorded handshake has no such key.
        putOptional(item, "lastHandshakeAt", device.lastHandshakeAt);
        deviceList.push_back(std::move(item));
    }
    out["devices"] = std::move(deviceList);
    return out;
}

// Every member's text should already be UTF-8; one that is not costs its
// own bad bytes (U+FFFD), never the whole answer, which is the only way the
// user interface learns anything.
std::string HostState::encode() const {
    return toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace Morvik
