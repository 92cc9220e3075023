/*
 * Builds fresh values that pass validation, so a test can spoil a single field and know what
 * caused the failure. Keys come from a simple counting pattern and times from fixed numbers, which
 * makes every run identical. The start request is put together from the tunnel profile, a key and
 * the initial routing policy.
 */
#pragma once
// Valid profiles and a start request that the tests change one field at a time.
#include <chrono>
#include <vector>

#include "Brisko/ModelJson.h"
#include "Brisko/TunnelStartRequest.h"

namespace Brisko::testing {

// Gives 32 bytes that count up from first and wrap past 255: starting at 0xf0 they run to 0xff and
// go on from 0x00.
inline std::vector<std::uint8_t> keyBytes(std::uint8_t first) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

inline std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t milliseconds = 0) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                                 std::chrono::milliseconds(milliseconds));
}

inline TunnelProfile validProfile() {
    TunnelProfile profile;
    // The optional is dereferenced unchecked, so the literal has to stay a well-formed UUID.
    profile.deviceID = *platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    profile.revision = 7;
    profile.serverPublicKey = encodeBase64(keyBytes(1));
    profile.endpointAddress = "185.1.2.3";
    profile.endpointPort = 51820;
    profile.ipv4Address = "10.64.0.2";
    profile.ipv6Address = "fd00:64::2";
    profile.dnsServers = {"10.64.0.1"};
    profile.mtu = 1420;
    profile.leaseExpiresAt = 2'000'000'000;
    return profile;
}

// The REALITY key in its unpadded URL-safe form.
inline std::string urlSafeKey(const std::vector<std::uint8_t>& bytes) {
    std::string key = encodeBase64(bytes);
    for (auto& c : key) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!key.empty() && key.back() == '=') key.pop_back();
    return key;
}

inline VlessProfile validVless() {
    VlessProfile profile;
    profile.serverAddress = "185.1.2.4";
    profile.serverPort = 443;
    profile.serverName = "www.example.com";
    // 0xfb 0xff makes "-" and "_" appear in the URL-safe form.
    std::vector<std::uint8_t> key = keyBytes(9);
    // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, so the key begins with
    // "-_-_".
    key[0] = 0xfb;
    key[1] = 0xff;
    key[2] = 0xbf;
    profile.publicKey = urlSafeKey(key);
    profile.shortId = "abcdef";
    profile.uuid = *platform::UUID::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E");
    profile.flow = "xtls-rprx-vision";
    profile.fingerprint = "chrome";
    profile.leaseExpiresAt = 2'000'000'000;
    return profile;
}

inline TunnelStartRequest validRequest() {
    // Members not set here keep their defaults.
    TunnelStartRequest request;
    request.profile = validProfile();
    request.privateKey = keyBytes(40);
    request.policy = RoutingPolicy::initial();
    return request;
}

}  // namespace Brisko::testing
