/*
 * Reduces a decoded helper reply to a fixed set of members, so that readers need not cope with
 * missing or mistyped flags. network_section() checks the version, reads members through two
 * tolerant lookups and derives the connected flag from all of them; a reply it cannot accept
 * becomes a network_failure() section.
 */
#include "desktop/agent/NetworkSection.h"

#include <cstdint>

namespace kestrow_agent::diagnostics {

namespace {

using nlohmann::json;

bool isTrue(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// An absent member and an explicit null look the same to the caller.
json member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? json(nullptr) : *found;
}

}  // namespace

json network_failure(std::string_view code) { return {{"available", false}, {"connected", false}, {"error", code}}; }

json network_section(const json& reply) {
    if (!reply.is_object()) return network_failure("incompatible_protocol");
    auto version = reply.find("version");
    // An integer 1 only: 1.0 is another protocol's number.
    if (version == reply.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        return network_failure("incompatible_protocol");
    json status = member(reply, "status");
    bool healthUnavailable = isTrue(status, "healthUnavailable");
    json phase = member(reply, "phase");
    json error = member(reply, "error");
    json deviceID = member(status, "deviceID");
    // When health is unavailable the helper's own three flags are overruled, so none of them can
    // read true.
    bool ready = !healthUnavailable && isTrue(status, "ready");
    bool dnsReady = !healthUnavailable && isTrue(status, "dnsReady");
    bool proxyReady = !healthUnavailable && isTrue(status, "proxyReady");
    bool connected = phase.is_string() && phase.get<std::string>() == "connected" && !healthUnavailable &&
                     error.is_null() && ready && dnsReady && proxyReady && deviceID.is_string();
    // "dnsUnavailable" replaces whatever error the reply carried; otherwise that error is copied
    // as it is, null included.
    return {{"available", true},
            {"connected", connected},
            {"deviceID", deviceID},
            {"dnsReady", dnsReady},
            {"error", healthUnavailable ? json("dnsUnavailable") : error},
            {"phase", phase},
            {"proxyReady", proxyReady},
            {"ready", ready},
            {"statistics", member(status, "statistics")}};
}

}  // namespace kestrow_agent::diagnostics
