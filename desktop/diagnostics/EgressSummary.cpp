/*
 * Renders an egress check record, in the member layout that check_record writes, as a plain text
 * block for people to read. summary_text writes the heading and verdict, then one line for each
 * probe present, in a fixed order. It derives no verdict of its own, and the small helpers supply
 * a fallback for each missing value, so a partial record still gives complete lines.
 */
#include "desktop/diagnostics/EgressSummary.h"
#include "desktop/diagnostics/JsonFields.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace pindle::egress {
namespace {

using nlohmann::json;

// A missing number prints as 0, the same as a real zero.
std::string number(const json& object, const char* key) {
    return std::to_string(unsigned_number(member(object, key)).value_or(0));
}
std::string error(const json& probe) {
    const json& value = member(probe, "error");
    return value.is_string() ? value.get<std::string>() : "unknown";
}
// Comparing JSON with true is false for null, numbers and texts and does not throw, so only a real
// boolean true counts as success.
bool ok(const json& probe) { return member(probe, "ok") == true; }

std::string failed_line(std::string_view label, const json& probe) {
    return "  " + std::string(label) + ": failed (" + error(probe) + ", " + number(probe, "elapsedMs") + " ms)\n";
}

// Each optional part brings its own trailing comma, and the elapsed time closes the list: "ok
// (HTTP 200, loc=DE, 42 ms)", or just "ok (42 ms)" when none is present.
std::string trace_line(std::string_view label, const json& probe) {
    if (!ok(probe)) return failed_line(label, probe);
    std::string parts;
    if (auto status = unsigned_number(member(probe, "httpStatus"))) parts += "HTTP " + std::to_string(*status) + ", ";
    if (const json& loc = member(probe, "loc"); loc.is_string()) parts += "loc=" + loc.get<std::string>() + ", ";
    if (const json& colo = member(probe, "colo"); colo.is_string()) parts += "colo=" + colo.get<std::string>() + ", ";
    return "  " + std::string(label) + ": ok (" + parts + number(probe, "elapsedMs") + " ms)\n";
}

// The label says which path the probe took, which depends on the VPN and routing state, not on the
// probe. Disconnected is tested first because routing is irrelevant then; if either state is
// unknown, the plain label claims no path.
std::string_view split_route_label(const json& record) {
    const json& connected = member(record, "vpnConnected");
    const json& routing = member(record, "countryRoutingEnabled");
    if (connected == false) return "Split-route (direct; VPN disconnected)";
    if (connected != true || !routing.is_boolean()) return "Split-route";
    return routing == true ? "Split-route (physical)" : "Split-route (via VPN; country routing off)";
}

}  // namespace

std::string summary_text(const json& record) {
    const json& connected = member(record, "vpnConnected");
    const json& routing = member(record, "countryRoutingEnabled");
    const json& verdict = member(record, "verdict");
    std::string text = "\nUser-session egress check (";
    // Null equals neither true nor false, so an unknown state falls through to the last wording.
    text += connected == true ? "VPN connected" : connected == false ? "VPN disconnected" : "VPN state unknown";
    text += "; country routing: ";
    text += routing == true ? "on" : routing == false ? "off" : "unknown";
    text += "; " + number(record, "elapsedMs") + " ms):\nVerdict: ";
    text += verdict.is_string() ? verdict.get<std::string>() : "unavailable";
    text += "\n";

    const json& probes = member(record, "probes");
    if (const json& dns = member(probes, "dns"); dns.is_object()) {
        if (ok(dns))
            text += "  DNS: ok (A=" + number(dns, "ipv4Count") + ", AAAA=" + number(dns, "ipv6Count") + ", " +
                    number(dns, "elapsedMs") + " ms)\n";
        else
            text += failed_line("DNS", dns);
    }
    if (const json& v4 = member(probes, "httpsV4"); v4.is_object()) text += trace_line("IPv4 HTTPS", v4);
    if (const json& v6 = member(probes, "httpsV6"); v6.is_object()) text += trace_line("Public IPv6 HTTPS", v6);
    if (const json& mtu = member(probes, "mtuPayload"); mtu.is_object()) {
        // The common tail of both outcomes, including the closing bracket. failed_line is not used
        // for this probe because it would lose the sizes, which matter most on failure: "failed
        // (timeout, pad=1200 B, rx=0 B, 3000 ms)".
        std::string sizes = "pad=" + number(mtu, "requestPadBytes") + " B, rx=" + number(mtu, "responseBytes") +
                            " B, " + number(mtu, "elapsedMs") + " ms)\n";
        text += ok(mtu) ? "  MTU (~1350 B): ok (HTTP " + number(mtu, "httpStatus") + ", " + sizes
                        : "  MTU (~1350 B): failed (" + error(mtu) + ", " + sizes;
    }
    if (const json& split = member(probes, "splitRoute"); split.is_object()) {
        auto label = split_route_label(record);
        text += ok(split) ? "  " + std::string(label) + ": ok (HTTP " + number(split, "httpStatus") + ", " +
                                number(split, "elapsedMs") + " ms)\n"
                          : failed_line(label, split);
    }
    return text;
}

}  // namespace pindle::egress
