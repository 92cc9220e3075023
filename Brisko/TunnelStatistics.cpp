/*
 * Builds traffic counters from WireGuard's runtime text and converts them to and from JSON. The
 * text parser walks a view line by line and passes over what it cannot use, while fromJson insists
 * on both byte counters. Each matching line overwrites the field, so counters of several peers are
 * not added up.
 */
#include "Brisko/TunnelStatistics.h"

#include <charconv>

#include "Brisko/ModelJson.h"

namespace Brisko {
namespace {

// A decimal integer and nothing else: no sign for unsigned values, no blanks.
template <class Integer>
std::optional<Integer> parseDecimal(std::string_view text) {
    Integer value{};
    if (text.empty() || text.front() == '+') return std::nullopt;
    // from_chars stops at the first character it cannot use, so the end must be compared too:
    // "12x" yields 12 but is refused. A number too large for Integer sets the error and is refused
    // as well.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

TunnelStatistics TunnelStatistics::fromWireGuardRuntimeConfiguration(std::string_view text) {
    TunnelStatistics statistics(0, 0, std::string("wireguard"));
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // Without a final newline the rest must be emptied here: npos + 1 wraps to 0, so substr
        // would return the same text and the loop would never end.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);

        // Leading "=" signs are dropped, so "=rx_bytes=5" still gives the key rx_bytes. Empty
        // lines and lines of only "=" are passed over.
        const auto keyStart = line.find_first_not_of('=');
        if (keyStart == std::string_view::npos) continue;
        line.remove_prefix(keyStart);
        const auto equals = line.find('=');
        // A missing value differs from a bad one: "rx_bytes=" leaves the earlier count,
        // "rx_bytes=abc" sets it to 0.
        if (equals == std::string_view::npos || equals + 1 == line.size()) continue;
        const auto key = line.substr(0, equals);
        const auto value = line.substr(equals + 1);

        if (key == "rx_bytes") {
            statistics.receivedBytes = parseDecimal<std::uint64_t>(value).value_or(0);
        } else if (key == "tx_bytes") {
            statistics.sentBytes = parseDecimal<std::uint64_t>(value).value_or(0);
        } else if (key == "last_handshake_time_sec") {
            // 0 means no handshake yet; it never clears an earlier peer's time.
            const auto seconds = parseDecimal<std::int64_t>(value);
            if (seconds && *seconds > 0) statistics.lastHandshakeAt = *seconds;
        }
    }
    return statistics;
}

nlohmann::ordered_json TunnelStatistics::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["receivedBytes"] = receivedBytes;
    json["sentBytes"] = sentBytes;
    modeljson::putIfPresent(json, "lastHandshakeAt", lastHandshakeAt);
    modeljson::putIfPresent(json, "source", source);
    return json;
}

TunnelStatistics TunnelStatistics::fromJson(const nlohmann::json& json) {
    const modeljson::ObjectReader reader(json);
    TunnelStatistics statistics;
    statistics.receivedBytes = reader.required<std::uint64_t>("receivedBytes");
    statistics.sentBytes = reader.required<std::uint64_t>("sentBytes");
    statistics.lastHandshakeAt = reader.optional<std::int64_t>("lastHandshakeAt");
    statistics.source = reader.optional<std::string>("source");
    return statistics;
}

void to_json(nlohmann::json& json, const TunnelStatistics& value) { json = value.toJson(); }
void to_json(nlohmann::ordered_json& json, const TunnelStatistics& value) { json = value.toJson(); }

}  // namespace Brisko
