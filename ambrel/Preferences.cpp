#include "ambrel/Preferences.h"

#include <array>

#include "ambrel/Json.h"

namespace ambrel::preferences {

namespace {

using Json = nlohmann::json;

bool isOneOf(const Json& value, std::initializer_list<std::string_view> accepted) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (auto candidate : accepted) {
        if (text == candidate) return true;
    }
    return false;
}

// Choices worth keeping, each only with a value of the type and spelling
// the host itself would have written.
void carryOver(const Json& stored, Json& result) {
    for (const char* key : {"autoConnect", "launchAtLogin", "showTrafficSpeed", "setupComplete"}) {
        auto found = stored.find(key);
        if (found != stored.end() && found->is_boolean()) result[key] = *found;
    }
    if (auto found = stored.find("language"); found != stored.end() && isOneOf(*found, {"ru", "en"})) {
        result["language"] = *found;
    }
    if (auto found = stored.find("protocolMode");
        found != stored.end() && isOneOf(*found, {"auto", "vless", "wireguard"})) {
        result["protocolMode"] = *found;
    }
    // The older name of the traffic display switch counts only where the
    // newer one was never written.
    if (!stored.contains("showTrafficSpeed")) {
        if (auto found = stored.find("showSessionTime"); found != stored.end() && found->is_boolean()) {
            result["showTrafficSpeed"] = *found;
        }
    }
}

}  // namespace

std::optional<std::string> recover(std::optional<std::string_view> storedPreferences,
                                   std::optional<std::string_view> defaultPreferences) {
    if (!defaultPreferences) return std::nullopt;
    auto result = ambrel::json::parse(*defaultPreferences);
    if (!result || !result->is_object()) return std::nullopt;

    if (storedPreferences) {
        auto stored = ambrel::json::parse(*storedPreferences);
        if (stored && stored->is_object()) carryOver(*stored, *result);
    }

    // A repaired document never brings a tunnel up or routing changes on its
    // own: the user turns those on again.
    for (const char* key : {"countryRouting", "routingNotice", "desiredConnected", "resumeAfterUpdate"}) {
        (*result)[key] = false;
    }
    for (const char* key : {"showSessionTime", "filteringEnabled", "rulesNotice"}) {
        result->erase(key);
    }
    return ambrel::json::write(*result);
}

}  // namespace ambrel::preferences
