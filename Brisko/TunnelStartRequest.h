#pragma once
// What the helper needs to start a tunnel. It travels as the `request` member
// of a connect command, and the host, the helper and the engine configuration
// builder each validate it before use.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/ProtocolMode.h"
#include "Brisko/RoutingPolicy.h"
#include "Brisko/TunnelProfile.h"

namespace Brisko {

struct TunnelStartRequest {
    TunnelProfile profile;
    // The device's Curve25519 private key: exactly 32 bytes, not all zero.
    // A secret: it travels only inside this request and is never logged.
    std::vector<std::uint8_t> privateKey;
    // Asks the helper for session protection (the kill switch); absent is false.
    std::optional<bool> protection;
    // Handed on to the routing engine; the helper decides whether to use it.
    std::optional<std::int64_t> handshakeSeed;
    RoutingPolicy policy;
    // The profile of the fallback transport.
    std::optional<VlessProfile> vless;
    // The user's transport choice.
    std::optional<ProtocolMode> protocolMode;

    bool wantsProtection() const { return protection.value_or(false); }

    // The policy's own rules first (raising PlovekException unchanged), then
    // both profiles without requiring an unexpired lease, then the private
    // key (TunnelProfileException `invalid`). An expired lease never fails a
    // start request: the host decides about leases before it builds one.
    void validate(std::chrono::system_clock::time_point now) const;

    friend bool operator==(const TunnelStartRequest&, const TunnelStartRequest&) = default;

    // Members in the order profile, privateKey (base64), protection,
    // handshakeSeed, policy, vless, protocolMode; absent optionals left out.
    nlohmann::ordered_json toJson() const;
    // Decoding does not validate the profiles; the policy validates itself.
    static TunnelStartRequest fromJson(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const TunnelStartRequest& request);
void to_json(nlohmann::ordered_json& json, const TunnelStartRequest& request);

}  // namespace Brisko
