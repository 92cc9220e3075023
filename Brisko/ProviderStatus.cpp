#include "Brisko/ProviderStatus.h"

#include "Brisko/ModelJson.h"

namespace Brisko {

nlohmann::ordered_json ProviderStatus::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    if (deviceID) json["deviceID"] = deviceID->toString();
    json["ready"] = ready;
    json["dnsReady"] = dnsReady;
    json["proxyReady"] = proxyReady;
    if (statistics) json["statistics"] = statistics->toJson();
    if (policy) json["policy"] = policy->toJson();
    modeljson::putIfPresent(json, "healthUnavailable", healthUnavailable);
    modeljson::putIfPresent(json, "activeTransport", activeTransport);
    modeljson::putIfPresent(json, "connectingStage", connectingStage);
    return json;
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
    status.policy = reader.optional<RoutingPolicy>("policy");
    status.activeTransport = reader.optional<std::string>("activeTransport");
    status.connectingStage = reader.optional<std::string>("connectingStage");
    return status;
}

void to_json(nlohmann::json& json, const ProviderStatus& status) { json = status.toJson(); }
void to_json(nlohmann::ordered_json& json, const ProviderStatus& status) { json = status.toJson(); }

}  // namespace Brisko
