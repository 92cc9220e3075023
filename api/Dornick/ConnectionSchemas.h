#pragma once

// Documents with which the VPN control service hands a device what it needs
// to connect. Components::Schemas::TunnelProfile and VlessProfile are the
// service's documents, not the shared core's profiles of the same names.

#include "api/Dornick/AccountSchemas.h"

namespace Dornick::Components::Schemas {

// A WireGuard profile for one device. Ranges and formats (a UUID device id,
// 16-bit ports) are the caller's to check; decoding only checks JSON types.
struct TunnelProfile {
    std::string deviceID;
    std::int64_t revision = 0;
    std::string serverPublicKey;
    std::string endpointAddress;
    std::int64_t endpointPort = 0;
    std::string ipv4Address;
    std::string ipv6Address;
    std::vector<std::string> dnsServers;
    std::int64_t mtu = 0;
    std::int64_t leaseExpiresAt = 0;
    DORNICK_FIELDS(TunnelProfile, ignoreUnknownKeys, deviceID, revision, serverPublicKey, endpointAddress, endpointPort,
                   ipv4Address, ipv6Address, dnsServers, mtu, leaseExpiresAt)
};

// A VLESS profile over a REALITY handshake, the fallback and bypass transport.
struct VlessProfile {
    enum class flowPayload { xtls_hyphen_rprx_hyphen_vision };
    friend constexpr auto enumCases(flowPayload) {
        return std::array{EnumCase<flowPayload>{flowPayload::xtls_hyphen_rprx_hyphen_vision, "xtls-rprx-vision"}};
    }
    DORNICK_ENUM(fingerprintPayload, chrome)

    std::string serverAddress;
    std::int64_t serverPort = 0;
    std::string serverName;
    std::string publicKey;
    std::string shortId;
    std::string uuid;
    flowPayload flow{};
    fingerprintPayload fingerprint{};
    std::int64_t leaseExpiresAt = 0;
    DORNICK_FIELDS(VlessProfile, ignoreUnknownKeys, serverAddress, serverPort, serverName, publicKey, shortId, uuid,
                   flow, fingerprint, leaseExpiresAt)
};

// The answer to registering or renewing a device.
struct Registration {
    DORNICK_ENUM(statePayload, pending, ready)

    statePayload state{};
    Device device;
    std::optional<TunnelProfile> profile;
    DORNICK_FIELDS(Registration, ignoreUnknownKeys, state, device, profile)
};

// The plan for the device's next connection.
struct ConnectionPlan {
    DORNICK_ENUM(statePayload, pending, ready)

    statePayload state{};
    Device device;
    std::optional<TunnelProfile> profile;
    std::optional<VlessProfile> vless;
    DORNICK_FIELDS(ConnectionPlan, ignoreUnknownKeys, state, device, profile, vless)
};

}  // namespace Dornick::Components::Schemas
