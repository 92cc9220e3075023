/*
 * Checks the text that summary_text renders from a record: a header with VPN state, routing and
 * time, a verdict line, then one line for each probe present. Members that are missing or of the
 * wrong type fall back to fixed words or 0, so a damaged record still gives a readable summary.
 */
#include "desktop/diagnostics/EgressSummary.h"

#include <gtest/gtest.h>

namespace pindle::egress {
namespace {

using nlohmann::json;

TEST(EgressSummaryTests, HeaderAloneWithoutProbes) {
    // verdictCode isn't printed, and without probes the text ends after the verdict.
    EXPECT_EQ(summary_text(json{{"vpnConnected", true},
                                {"countryRoutingEnabled", false},
                                {"elapsedMs", 4210},
                                {"verdict", "Traffic leaves through the VPN."},
                                {"verdictCode", "healthy"}}),
              "\nUser-session egress check (VPN connected; country routing: off; 4210 ms):\n"
              "Verdict: Traffic leaves through the VPN.\n");
    for (const json& input : {json(), json::array(), json("x")})
        EXPECT_EQ(summary_text(input),
                  "\nUser-session egress check (VPN state unknown; country routing: unknown; 0 ms):\n"
                  "Verdict: unavailable\n");
}

TEST(EgressSummaryTests, EveryProbeLineOkAndFailed) {
    // The bad values each have a fallback: -1 ms prints as 0, the numeric verdict as
    // "unavailable", and missing address counts as 0. The string "true" is not ok, so the MTU line
    // says failed. A failure without an error prints "unknown".
    json record = json::parse(R"({"vpnConnected": null, "countryRoutingEnabled": null, "elapsedMs": -1,
      "verdict": 7, "probes": {
        "dns": {"ok": true, "elapsedMs": 12},
        "httpsV4": {"ok": true, "httpStatus": 200, "loc": "DE", "colo": "FRA", "elapsedMs": 87},
        "httpsV6": {"ok": false, "elapsedMs": 2500},
        "mtuPayload": {"ok": "true", "requestPadBytes": 1350, "responseBytes": 0, "error": "timeout",
                       "elapsedMs": 3000},
        "splitRoute": {"ok": true, "httpStatus": 204, "elapsedMs": 40}}})");
    EXPECT_EQ(summary_text(record),
              "\nUser-session egress check (VPN state unknown; country routing: unknown; 0 ms):\n"
              "Verdict: unavailable\n"
              "  DNS: ok (A=0, AAAA=0, 12 ms)\n"
              "  IPv4 HTTPS: ok (HTTP 200, loc=DE, colo=FRA, 87 ms)\n"
              "  Public IPv6 HTTPS: failed (unknown, 2500 ms)\n"
              "  MTU (~1350 B): failed (timeout, pad=1350 B, rx=0 B, 3000 ms)\n"
              "  Split-route: ok (HTTP 204, 40 ms)\n");

    // httpsV6 is absent, so its line is missing too. Without loc and colo, the IPv4 line closes up
    // and leaves no empty fields.
    json probes = json::parse(R"({"dns": {"ok": false, "error": "dnsFailed", "elapsedMs": 5},
      "httpsV4": {"ok": true, "httpStatus": 200, "elapsedMs": 87},
      "mtuPayload": {"ok": true, "httpStatus": 200, "requestPadBytes": 1350, "responseBytes": 1400, "elapsedMs": 9},
      "splitRoute": {"ok": false, "elapsedMs": 1}})");
    // Cuts off the header, so the dns probe must be present: without it find returns npos and
    // substr throws.
    auto tail = [&](json connected, json routing) {
        auto text =
            summary_text(json{{"vpnConnected", connected}, {"countryRoutingEnabled", routing}, {"probes", probes}});
        return text.substr(text.find("  DNS"));
    };
    EXPECT_EQ(tail(true, true),
              "  DNS: failed (dnsFailed, 5 ms)\n"
              "  IPv4 HTTPS: ok (HTTP 200, 87 ms)\n"
              "  MTU (~1350 B): ok (HTTP 200, pad=1350 B, rx=1400 B, 9 ms)\n"
              "  Split-route (physical): failed (unknown, 1 ms)\n");
    struct Label {
        json connected, routing;
        const char* label;
    };
    // A disconnected VPN decides the label even with routing on, and an unknown value on either
    // side gives the bare label. Searching with ": failed" attached keeps bare "Split-route" from
    // matching a longer label.
    for (const auto& c :
         {Label{true, false, "Split-route (via VPN; country routing off)"}, Label{true, nullptr, "Split-route"},
          Label{false, true, "Split-route (direct; VPN disconnected)"}, Label{"yes", true, "Split-route"}})
        EXPECT_NE(tail(c.connected, c.routing).find(std::string("  ") + c.label + ": failed"), std::string::npos)
            << c.label;
}

}  // namespace
}  // namespace pindle::egress
