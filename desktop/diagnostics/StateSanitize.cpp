/*
 * Reduces a state object to listed members by copying into a fresh object, with a check that suits
 * the kind of value: word list, boolean, pattern or vocabulary. Since members are picked by name,
 * a new one in the input stays out until it is added here.
 */
#include "desktop/diagnostics/StateSanitize.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "desktop/diagnostics/SafeRecord.h"

namespace pindle {
namespace {

using nlohmann::json;

bool one_of(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// "1234-56": the country-range list's release stamp.
bool is_ranges_stamp(const std::string& text) {
    // The length test comes first, so that index 4 exists.
    if (text.size() != 7 || text[4] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 4 && (text[i] < '0' || text[i] > '9')) return false;
    return true;
}

// Compares against ASCII ranges, so the result does not depend on the locale: "24.04 (x86_64)"
// passes, a text with a slash or line break does not.
bool is_os_version(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
               c == ')' || c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

json sanitize_state(const json& state, bool include_identity) {
    json out = json::object();
    if (!state.is_object()) return out;
    // Null for a missing or non-string member; the pointer leads into state and copies nothing.
    auto text = [&](const char* key) -> const std::string* {
        auto found = state.find(key);
        return found != state.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };

    if (auto* value = text("wireguardBackend")) out["wireguardBackend"] = std::string(logs::backend(*value));
    if (auto* value = text("activeTransport"); value && one_of(*value, {"vless", "wireguard"}))
        out["activeTransport"] = *value;
    for (const char* key : {"setupComplete", "helperInstalled", "approvalGranted", "updateRequired", "desiredConnected",
                            "filteringEnabled", "countryRouting", "autoConnect", "killSwitch"}) {
        auto found = state.find(key);
        if (found == state.end()) continue;
        // The strings "true" and "false" are accepted too and written as booleans; the number 1 or
        // the string "yes" is left out.
        if (found->is_boolean())
            out[key] = found->get<bool>();
        else if (found->is_string() && (*found == "true" || *found == "false"))
            out[key] = *found == "true";
    }
    if (auto* value = text("protocolMode"); value && one_of(*value, {"wireguard", "vless", "auto"}))
        out["protocolMode"] = *value;
    for (const char* key : {"phase", "setupState", "error"})
        if (auto* value = text(key)) out[key] = logs::in_vocabulary(*value) ? *value : std::string("unknown");
    if (auto* value = text("countryRanges"); value && is_ranges_stamp(*value)) out["countryRanges"] = *value;
    if (auto* value = text("osVersion"); value && is_os_version(*value)) out["osVersion"] = *value;
    // Identity values have no vocabulary to match, so length is the limit: one over 512 bytes is
    // dropped whole, not cut.
    if (include_identity)
        for (const char* key : {"subject", "username", "deviceID"})
            if (auto* value = text(key); value && value->size() <= 512) out[key] = *value;
    return out;
}

}  // namespace pindle
