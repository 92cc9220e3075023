/*
 * Builds one status reply as a JSON object from fixed defaults plus the caller's differences, so a
 * case names only what it is about. Each call makes a fresh object, so no patch carries over into
 * the next.
 */
#pragma once
// A host snapshot with every member the surfaces read, for the app's tests
// and benchmarks: a signed-in, disconnected state that a case patches with
// its own members (JSON merge patch). Header only; pure.
#include <nlohmann/json.hpp>

namespace wrenfield::testing {

// Overrides should be an object: a merge patch of another kind, null included, replaces the whole
// state.
inline nlohmann::json snapshot(const nlohmann::json& overrides) {
    using nlohmann::json;
    // The null here stays a present member with a null value, since only nulls in the patch
    // delete.
    json state = {{"revision", 3},
                  {"phase", "disconnected"},
                  {"language", "en"},
                  {"busy", false},
                  {"setupState", "ready"},
                  {"setupComplete", true},
                  {"helperInstalled", true},
                  {"updateRequired", false},
                  {"appVersion", "0.4.5"},
                  {"remoteUpdateRequired", false},
                  {"autoConnect", true},
                  {"desiredConnected", false},
                  {"launchAtLogin", false},
                  {"loginApprovalRequired", false},
                  {"countryRouting", true},
                  {"sitePreferences",
                   {{"disabled", false},
                    {"veto", json::array()},
                    {"managed", json::array()},
                    {"managedHosts", json::array()},
                    {"revision", 0},
                    {"fetchedAt", 0}}},
                  {"sites", json::array()},
                  {"hosts", json::array()},
                  {"apps", json::array()},
                  {"appliedCountryRouting", nullptr},
                  {"countryRanges", "2026-06"},
                  {"routingPending", false},
                  {"routingNotice", false},
                  {"statisticsAvailable", false},
                  {"receivedBytes", 0},
                  {"sentBytes", 0},
                  {"protocolMode", "auto"},
                  {"showTrafficSpeed", false},
                  {"macosMajorVersion", 26},
                  {"username", "user@example.com"},
                  {"devices", json::array()}};
    // Objects merge member by member, arrays are replaced whole, and a null removes its member:
    // {"username", nullptr} leaves no username at all, while {"sitePreferences", {{"revision",
    // 5}}} keeps the other five preferences.
    state.merge_patch(overrides);
    return state;
}

}  // namespace wrenfield::testing
