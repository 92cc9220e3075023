#pragma once
// Traffic counters of the live tunnel, as the helper reports them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Brisko {

struct TunnelStatistics {
    std::uint64_t receivedBytes = 0;
    std::uint64_t sentBytes = 0;
    // Whole seconds since 1970-01-01 UTC of the latest WireGuard handshake.
    std::optional<std::int64_t> lastHandshakeAt;
    // Where the counters come from, such as "wireguard".
    std::optional<std::string> source;

    TunnelStatistics() = default;
    TunnelStatistics(std::uint64_t receivedBytes, std::uint64_t sentBytes, std::optional<std::string> source)
        : receivedBytes(receivedBytes), sentBytes(sentBytes), source(std::move(source)) {}

    // Reads the counters out of WireGuard's user-space interface text
    // ("key=value" lines, one block per peer). Never fails: lines and values
    // it cannot use are skipped or count as 0. The last peer's counters win.
    static TunnelStatistics fromWireGuardRuntimeConfiguration(std::string_view runtimeConfiguration);

    friend bool operator==(const TunnelStatistics&, const TunnelStatistics&) = default;

    // Members in the order receivedBytes, sentBytes, lastHandshakeAt, source;
    // absent optionals left out.
    nlohmann::ordered_json toJson() const;
    static TunnelStatistics fromJson(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const TunnelStatistics& value);
void to_json(nlohmann::ordered_json& json, const TunnelStatistics& value);

}  // namespace Brisko
