// Bundle::attach_snapshot: what only the running app knows, folded into a
// bundle that Bundle::collect built from the machine.
#include <string>
#include <string_view>

#include "desktop/diagnostics/Bundle.h"
#include "desktop/diagnostics/EgressRecord.h"
#include "desktop/diagnostics/JsonFields.h"
#include "desktop/diagnostics/SafeRecord.h"
#include "desktop/diagnostics/StateSanitize.h"

namespace pindle {
namespace {

using nlohmann::json;

// Exact match of one collection entry's status against the given words; an entry without a string
// status matches none of them.
bool status_is(const json& collection, const char* name, std::initializer_list<std::string_view> words) {
    const json& status = member(member(collection, name), "status");
    if (!status.is_string()) return false;
    for (auto word : words)
        if (status.get_ref<const std::string&>() == word) return true;
    return false;
}

// The reasons a helper export may give for its absence; anything else keeps
// what the collection already says rather than carry free text.
bool known_helper_reason(const json& reason) {
    // Comparing JSON with a C string is false for values of other types, so the reason needs no
    // type check first.
    for (const char* word : {"timeout", "unavailable", "invalidPage", "invalidMessage", "permissionDenied",
                             "helper_not_collected", "helperLogsUnavailable"})
        if (reason == word) return true;
    return false;
}

// Rebuilds the helper's state from listed keys: booleans stay, words outside the vocabulary become
// "unknown", and a key that is missing or of the wrong type is left out. A helper that is no
// object gives an empty object.
json observed_helper(const json& helper) {
    json out = json::object();
    if (!helper.is_object()) return out;
    for (const char* key : {"available", "connected", "ready", "dnsReady", "proxyReady", "filteringEnabled"})
        if (const json& value = member(helper, key); value.is_boolean()) out[key] = value;
    for (const char* key : {"phase", "error"})
        if (const json& value = member(helper, key); value.is_string())
            out[key] = logs::in_vocabulary(value.get_ref<const std::string&>()) ? value.get<std::string>()
                                                                                : std::string("unknown");
    if (const json& value = member(helper, "wireguardBackend"); value.is_string())
        out["wireguardBackend"] = std::string(logs::backend(value.get_ref<const std::string&>()));
    return out;
}

}  // namespace

void Bundle::attach_snapshot(json snapshot) {
    generated_at_ms = now_ms();

    const json& client = member(snapshot, "client");
    // The app's copy of the client log is a fallback, added when the collection marked the client
    // unavailable, whereas the helper logs below are added whenever the snapshot has them
    // available.
    if (member(client, "available") == true && status_is(collection, "client", {"unavailable"}))
        add_logs("client", client);

    const json& helper = member(snapshot, "helper");
    if (member(helper, "available") == true) {
        add_logs("helper", helper);
    } else if (helper.is_object() && !status_is(collection, "helper", {"collected", "truncated"})) {
        if (const json& reason = member(helper, "reason"); known_helper_reason(reason))
            collection["helper"] = json{{"reason", reason}, {"status", "unavailable"}};
    }

    // The merge below needs an object to write into; a state of another type is replaced.
    if (!state.is_object()) state = json::object();
    state["observedHelper"] = observed_helper(member(snapshot, "helperState"));
    const json& host_state = member(snapshot, "state");
    json sanitized = sanitize_state(host_state, true);
    // Live values replace collected ones of the same key, and keys that the live state lacks keep
    // the collected value. sanitize_state has no observedHelper key, so the entry set above
    // survives.
    for (auto& [key, value] : sanitized.items()) state[key] = std::move(value);
    collection["liveState"] = json{{"status", host_state.is_object() ? "collected" : "unavailable"}};

    if (const json& check = member(snapshot, "egressCheck"); check.is_object()) egress::attach_check(*this, check);
}

}  // namespace pindle
