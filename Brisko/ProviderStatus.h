#pragma once
// The tunnel status that the helper reports in every reply.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Brisko/EncodedPolicy.h"
#include "Brisko/TunnelStatistics.h"
#include "platform/UUID.h"

namespace Brisko {

struct ProviderStatus {
    // The device of the start request the helper serves; absent when none.
    std::optional<platform::UUID> deviceID;
    // The helper sets the three flags to one common value; readers may test any.
    bool ready = false;
    bool dnsReady = false;
    bool proxyReady = false;
    // True while the health probe of a connected tunnel keeps failing; the
    // helper sends true or nothing.
    std::optional<bool> healthUnavailable;
    std::optional<TunnelStatistics> statistics;
    // The routing policy in force for the live tunnel, with its text: the
    // helper's replies share one policy and one text until it changes.
    std::optional<EncodedPolicy> policy;
    // "wireguard" or "vless".
    std::optional<std::string> activeTransport;
    // The helper's current step, only while connecting.
    std::optional<std::string> connectingStage;

    friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;

    // Members in the order deviceID, ready, dnsReady, proxyReady, statistics,
    // policy, healthUnavailable, activeTransport, connectingStage; absent
    // optionals left out.
    nlohmann::ordered_json toJson() const;
    // Appends the text of toJson().dump(), byte for byte, with the policy's
    // shared text spliced in rather than written again.
    void appendJson(std::string& out) const;
    // The three flags are required; a policy is validated as it decodes.
    static ProviderStatus fromJson(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const ProviderStatus& status);
void to_json(nlohmann::ordered_json& json, const ProviderStatus& status);

}  // namespace Brisko
