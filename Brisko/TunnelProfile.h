#pragma once
// The values that describe one tunnel: the WireGuard profile, the optional
// VLESS profile of the fallback transport, and their validation error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/ModelJson.h"
#include "platform/UUID.h"

namespace Brisko {

enum class TunnelProfileError { invalid, expired };

std::string_view toString(TunnelProfileError error);
// No value for any text other than "invalid" and "expired".
std::optional<TunnelProfileError> tunnelProfileErrorFromString(std::string_view text);

// The error travels in JSON as its raw value.
void to_json(nlohmann::json& json, TunnelProfileError error);
void to_json(nlohmann::ordered_json& json, TunnelProfileError error);

namespace modeljson {
// Any text other than the two raw values fails decoding as corrupted data.
template <>
struct ValueDecoder<TunnelProfileError> {
    static TunnelProfileError decode(const nlohmann::json& value);
};
}  // namespace modeljson

// Thrown to raise a TunnelProfileError; what() is the raw value, which is
// also the code that reaches the user interface.
class TunnelProfileException : public std::runtime_error {
public:
    explicit TunnelProfileException(TunnelProfileError error);
    TunnelProfileError error() const noexcept { return error_; }

private:
    TunnelProfileError error_;
};

// The WireGuard profile. Every member is required in JSON.
struct TunnelProfile {
    platform::UUID deviceID;
    // The profile's revision at the VPN service; never 0 in a valid profile.
    std::uint64_t revision = 0;
    // Canonical standard base64 of the server's 32-byte key.
    std::string serverPublicKey;
    // The server's literal, public IP address.
    std::string endpointAddress;
    std::uint16_t endpointPort = 0;
    // The tunnel's own addresses, without a prefix.
    std::string ipv4Address;
    std::string ipv6Address;
    // 1 to 3 literal addresses of either family.
    std::vector<std::string> dnsServers;
    std::uint16_t mtu = 0;
    // End of the lease in seconds since 1970; checked only on request.
    std::int64_t leaseExpiresAt = 0;

    // Raises TunnelProfileException at the first failing rule: `invalid` for
    // any field, `expired` when an unexpired lease is required and `now` has
    // reached leaseExpiresAt (only once every other rule passed).
    void validate(std::chrono::system_clock::time_point now, bool requireUnexpiredLease) const;

    // The same server, keys, addresses, DNS servers and MTU. A new revision or
    // a renewed lease of an otherwise identical profile is the same tunnel.
    bool sameTunnel(const TunnelProfile& other) const;

    friend bool operator==(const TunnelProfile&, const TunnelProfile&) = default;

    nlohmann::ordered_json toJson() const;
    static TunnelProfile fromJson(const nlohmann::json& json);
};

// The VLESS profile with REALITY transport security. Every member is required
// in JSON.
struct VlessProfile {
    // The server's literal, public IP address.
    std::string serverAddress;
    std::uint16_t serverPort = 0;
    // Presented in the TLS handshake: 1 to 253 of A-Z, a-z, 0-9, "." and "-".
    std::string serverName;
    // The REALITY key, 32 bytes in padded standard or unpadded URL-safe base64.
    std::string publicKey;
    // 1 to 16 lower-case hexadecimal digits.
    std::string shortId;
    platform::UUID uuid;
    // Exactly "xtls-rprx-vision".
    std::string flow;
    // Exactly "chrome".
    std::string fingerprint;
    std::int64_t leaseExpiresAt = 0;

    static constexpr std::string_view requiredFlow = "xtls-rprx-vision";
    static constexpr std::string_view requiredFingerprint = "chrome";

    // As TunnelProfile::validate.
    void validate(std::chrono::system_clock::time_point now, bool requireUnexpiredLease) const;
    // Every field but the lease.
    bool sameTunnel(const VlessProfile& other) const;

    friend bool operator==(const VlessProfile&, const VlessProfile&) = default;

    nlohmann::ordered_json toJson() const;
    static VlessProfile fromJson(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const TunnelProfile& profile);
void to_json(nlohmann::ordered_json& json, const TunnelProfile& profile);
void to_json(nlohmann::json& json, const VlessProfile& profile);
void to_json(nlohmann::ordered_json& json, const VlessProfile& profile);

}  // namespace Brisko
