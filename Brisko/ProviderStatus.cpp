/*
 * Writes a status as JSON in two ways and reads it back. One writer builds an ordered document;
 * the other appends text straight to a caller's string, reusing the policy's ready-made text. Both
 * must keep the same members, order and presence tests, so a new field has to go into both writers
 * and into the reader.
 */
#include "Brisko/ProviderStatus.h"

#include "Brisko/ModelJson.h"

namespace Brisko {

nlohmann::ordered_json ProviderStatus::toJson() const {
    // An ordered object keeps insertion order, so the sequence of assignments below decides the
    // member order in the text.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    if (deviceID) json["deviceID"] = deviceID->toString();
    json["ready"] = ready;
    json["dnsReady"] = dnsReady;
    json["proxyReady"] = proxyReady;
    if (statistics) json["statistics"] = statistics->toJson();
    if (policy) json["policy"] = policy->get().toJson();
    modeljson::putIfPresent(json, "healthUnavailable", healthUnavailable);
    modeljson::putIfPresent(json, "activeTransport", activeTransport);
    modeljson::putIfPresent(json, "connectingStage", connectingStage);
    return json;
}

namespace {

// One member of an object being written: its separator and its quoted key
// (the keys here are plain identifiers, which JSON writes as they are).
void openMember(std::string& out, bool& first, std::string_view key) {
    // The first member opens the object and later ones are parted by commas: without a deviceID
    // the text starts {"ready":false,"dnsReady": and so on.
    out += first ? '{' : ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
}

void appendFlag(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

void ProviderStatus::appendJson(std::string& out) const {
    bool first = true;
    if (deviceID) {
        openMember(out, first, "deviceID");
        out += nlohmann::json(deviceID->toString()).dump();
    }
    openMember(out, first, "ready");
    appendFlag(out, ready);
    openMember(out, first, "dnsReady");
    appendFlag(out, dnsReady);
    openMember(out, first, "proxyReady");
    appendFlag(out, proxyReady);
    if (statistics) {
        openMember(out, first, "statistics");
        out += statistics->toJson().dump();
    }
    if (policy) {
        openMember(out, first, "policy");
        // The text goes in unparsed, so it must equal the compact dump of the same policy for both
        // writers to agree.
        out += policy->text();
    }
    if (healthUnavailable) {
        openMember(out, first, "healthUnavailable");
        appendFlag(out, *healthUnavailable);
    }
    if (activeTransport) {
        openMember(out, first, "activeTransport");
        // dump() adds quotes and escapes; on text that is not UTF-8 it throws, leaving the part
        // already appended in out.
        out += nlohmann::json(*activeTransport).dump();
    }
    if (connectingStage) {
        openMember(out, first, "connectingStage");
        out += nlohmann::json(*connectingStage).dump();
    }
    // The opening brace is sure to be there, because the three flags are written even when every
    // optional is absent.
    out += '}';
}

ProviderStatus ProviderStatus::fromJson(const nlohmann::json& json) {
    const modeljson::ObjectReader reader(json);
    ProviderStatus status;
    status.deviceID = reader.optional<platform::UUID>("deviceID");
    status.ready = reader.required<bool>("ready");
    status.dnsReady = reader.required<bool>("dnsReady");
    status.proxyReady = reader.required<bool>("proxyReady");
    status.healthUnavailable = reader.optional<bool>("healthUnavailable");
    status.statistics = reader.optional<TunnelStatistics>("statistics");
    // Decoded as a plain policy; the assignment then converts it to the EncodedPolicy that the
    // status holds.
    status.policy = reader.optional<RoutingPolicy>("policy");
    status.activeTransport = reader.optional<std::string>("activeTransport");
    status.connectingStage = reader.optional<std::string>("connectingStage");
    return status;
}

void to_json(nlohmann::json& json, const ProviderStatus& status) { json = status.toJson(); }
void to_json(nlohmann::ordered_json& json, const ProviderStatus& status) { json = status.toJson(); }

}  // namespace Brisko
