/*
 * Checks how raw probe results and client state become the egress-check.json record with its
 * verdict. attach_check puts the record into a Bundle and notes its status in the collection;
 * check_record is also called directly, to walk through the verdicts and the limits on values.
 * summary_text then reads the stored record back. The probes and connected_state helpers supply a
 * baseline that each case changes in one or two places.
 */
#include "desktop/diagnostics/EgressRecord.h"

#include <gtest/gtest.h>

#include "desktop/diagnostics/EgressSummary.h"

namespace pindle::egress {
namespace {

using nlohmann::json;

// The flags change only ok; the other members stay as they are. A failing httpsV4 still shows HTTP
// 200 and a passing httpsV6 still has an error, so verdicts must look at ok first. The 30 ms and
// the ipv6Count of 0 are what make a failed httpsV6 a fast rejection.
json probes(bool dns, bool v4, bool v6, bool mtu, bool split) {
    return json{
        {"dns", {{"ok", dns}, {"elapsedMs", 12}, {"ipv4Count", 2}, {"ipv6Count", 0}}},
        {"httpsV4", {{"ok", v4}, {"elapsedMs", 80}, {"httpStatus", 200}, {"loc", "DE"}, {"colo", "FRA"}}},
        {"httpsV6", {{"ok", v6}, {"elapsedMs", 30}, {"error", "connectFailed"}}},
        {"mtuPayload",
         {{"ok", mtu}, {"elapsedMs", 90}, {"httpStatus", 200}, {"requestPadBytes", 1350}, {"responseBytes", 2}}},
        {"splitRoute", {{"ok", split}, {"elapsedMs", 40}, {"httpStatus", 204}}}};
}

// Passing null leaves countryRouting out, which stands for an unknown state; false is stored and
// means off.
json connected_state(json routing) {
    json state = {{"observedHelper", {{"connected", true}}}};
    if (!routing.is_null()) state["countryRouting"] = routing;
    return state;
}

TEST(EgressRecordTests, AHealthyIpv4OnlyCheckIsRecordedAndToldExactly) {
    Bundle bundle;
    bundle.state = connected_state(true);
    // An entry of the same name is already there. It must be replaced, not doubled, and the new
    // one goes to the end, behind routes.json.
    bundle.files.emplace_back("egress-check.json", "old");
    bundle.files.emplace_back("routes.json", "{}");
    attach_check(bundle, json{{"completed", true},
                              {"elapsedMs", 412},
                              {"probes", probes(true, true, false, true, true)},
                              {"extra", "dropped"}});
    ASSERT_EQ(bundle.files.size(), 2u);
    EXPECT_EQ(bundle.files[0].first, "routes.json");
    EXPECT_EQ(bundle.files[1].first, "egress-check.json");
    const std::string& text = bundle.files[1].second;
    // The whole file is compared byte by byte, including sorted keys, two-space indent and no
    // final newline. The unknown "extra" member is gone.
    EXPECT_EQ(text, R"({
  "completed": true,
  "countryRoutingEnabled": true,
  "elapsedMs": 412,
  "probes": {
    "dns": {
      "elapsedMs": 12,
      "ipv4Count": 2,
      "ipv6Count": 0,
      "ok": true
    },
    "httpsV4": {
      "colo": "FRA",
      "elapsedMs": 80,
      "httpStatus": 200,
      "loc": "DE",
      "ok": true
    },
    "httpsV6": {
      "elapsedMs": 30,
      "error": "connectFailed",
      "ok": false
    },
    "mtuPayload": {
      "elapsedMs": 90,
      "httpStatus": 200,
      "ok": true,
      "requestPadBytes": 1350,
      "responseBytes": 2
    },
    "splitRoute": {
      "elapsedMs": 40,
      "httpStatus": 204,
      "ok": true
    }
  },
  "schemaVersion": 1,
  "scope": "bounded user-session direct-socket probes collected during manual export; no credentials or HTTP bodies retained",
  "verdict": "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route checks passed; public IPv6 was fast-rejected (consistent with IPv4-only fallback).",
  "verdictCode": "healthyIpv4Only",
  "vpnConnected": true
})");
    // bytes is the length of the serialised text, so it changes with any change to the format or
    // the verdict sentence.
    EXPECT_EQ(
        bundle.collection["egressCheck"],
        (json{
            {"bytes", text.size()}, {"elapsedMs", 412}, {"status", "collected"}, {"verdictCode", "healthyIpv4Only"}}));
    // Parses the stored text, so the summary is checked against what the bundle really holds.
    EXPECT_EQ(summary_text(json::parse(text)),
              "\nUser-session egress check (VPN connected; country routing: on; 412 ms):\n"
              "Verdict: VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route checks passed; public IPv6 was "
              "fast-rejected (consistent with IPv4-only fallback).\n"
              "  DNS: ok (A=2, AAAA=0, 12 ms)\n"
              "  IPv4 HTTPS: ok (HTTP 200, loc=DE, colo=FRA, 80 ms)\n"
              "  Public IPv6 HTTPS: failed (connectFailed, 30 ms)\n"
              "  MTU (~1350 B): ok (HTTP 200, pad=1350 B, rx=2 B, 90 ms)\n"
              "  Split-route (physical): ok (HTTP 204, 40 ms)\n");
}

TEST(EgressRecordTests, VerdictTable) {
    struct Case {
        json state;
        json probes;
        const char* code;
        const char* sentence_part;  // tells the two sentences of one code apart
    };
    // Takes p by value, so all_ok stays unchanged for later rows. update replaces just the named
    // members of that one probe.
    auto with = [](json p, const char* probe, json change) {
        p[probe].update(change);
        return p;
    };
    json disconnected = {{"phase", "disconnected"}};
    json unknown = json::object();
    json all_ok = probes(true, true, true, true, true);
    // When connected, failed DNS with working IPv4 splits on IPv6: if that works, the tunnel is
    // reachable. A failed split route counts when routing is on or unknown, but is ignored when it
    // is off. A failed IPv6 probe has three readings: a quick error (30 ms, no AAAA) is
    // healthyIpv4Only, "timeout" is ipv6TimedOut, and a slow error (800 ms) or an AAAA count of 1
    // is ipv6Unavailable. In the last row ok is the string "true" and counts as failed.
    const Case cases[] = {
        {disconnected, probes(false, true, true, true, true), "disconnectedOfflineOrBlocked", "host offline"},
        {unknown, probes(true, false, true, true, true), "disconnectedOfflineOrBlocked", "host offline"},
        {disconnected, probes(true, true, true, false, true), "disconnectedMtuFailed", "physical network"},
        {disconnected, all_ok, "disconnectedHealthy", "all succeeded"},
        {disconnected, probes(true, true, false, true, false), "disconnectedIpv4Only", "unavailable on this"},
        // No boolean "connected": the phase decides, and "connecting" is not connected.
        {{{"observedHelper", {{"connected", "yes"}}}, {"phase", "connecting"}}, all_ok, "disconnectedHealthy", ""},
        {{{"phase", "connected"}}, all_ok, "healthyDualStack", "split-route checks all"},
        {connected_state(true), probes(false, true, true, true, true), "dnsFailedTunnelReachable", "IPv6 HTTPS"},
        {connected_state(true), probes(false, true, false, true, true), "dnsFailed", "antivirus"},
        {connected_state(true), probes(true, false, true, true, true), "ipv4DataPlaneFailed", "data-plane"},
        {connected_state(true), probes(true, true, true, false, true), "mtuBlackholeSuspected", "PMTUD"},
        {connected_state(true), probes(true, true, true, true, false), "splitRouteFailed", "physical uplink"},
        {connected_state(nullptr), probes(true, true, true, true, false), "splitRouteFailed", "state unknown"},
        {connected_state(false), probes(true, true, true, true, false), "healthyDualStack", "country routing is off"},
        {connected_state(true), with(probes(true, true, false, true, true), "httpsV6", {{"error", "timeout"}}),
         "ipv6TimedOut", "possible IPv6 blackhole"},
        {connected_state(false), with(probes(true, true, false, true, false), "httpsV6", {{"error", "timeout"}}),
         "ipv6TimedOut", "country routing is off"},
        {connected_state(false), probes(true, true, false, true, false), "healthyIpv4Only", "country routing is off"},
        {connected_state(true), with(probes(true, true, false, true, true), "httpsV6", {{"elapsedMs", 800}}),
         "ipv6Unavailable", "is unavailable."},
        {connected_state(false), with(probes(true, true, false, true, false), "dns", {{"ipv6Count", 1}}),
         "ipv6Unavailable", "country routing is off"},
        {connected_state(true), with(all_ok, "dns", {{"ok", "true"}}), "dnsFailedTunnelReachable", ""},
    };
    for (const auto& c : cases) {
        json record = check_record(json{{"completed", true}, {"probes", c.probes}}, c.state);
        EXPECT_EQ(record["verdictCode"], c.code) << c.state.dump() << " " << c.probes.dump();
        // An empty sentence_part is found at position 0 of any text, so those rows check the code
        // alone.
        EXPECT_NE(record["verdict"].get<std::string>().find(c.sentence_part), std::string::npos) << record["verdict"];
    }
    // An unknown state shares the disconnected verdicts above, but the record still says null, not
    // false.
    json record = check_record(json{{"completed", true}, {"probes", all_ok}}, unknown);
    EXPECT_EQ(record["vpnConnected"], nullptr);
    EXPECT_EQ(record["countryRoutingEnabled"], nullptr);
}

TEST(EgressRecordTests, AnUnfinishedCheckAndTheCaps) {
    Bundle bundle;
    bundle.state = connected_state(true);
    // All five probes passed, yet completed = false decides the verdict before they are looked at.
    attach_check(bundle, json{{"completed", false},
                              {"elapsedMs", 3200},
                              {"error", "budgetExceeded"},
                              {"probes", probes(true, true, true, true, true)}});
    EXPECT_EQ(bundle.collection["egressCheck"]["status"], "truncated");
    EXPECT_EQ(bundle.collection["egressCheck"]["verdictCode"], "egressBudgetExceeded");
    json record = json::parse(bundle.files.back().second);
    EXPECT_EQ(record["verdict"], "User-session egress check exceeded its time budget before completing.");
    EXPECT_EQ(record["error"], "budgetExceeded");

    // completed is the string "true", which isn't a boolean and so counts as unfinished. The error
    // text isn't in the fixed vocabulary and is cut down to "unknown".
    record = check_record(
        json::parse(R"({"completed": "true", "elapsedMs": 75000, "error": "curl: (7) Failed to connect to 10.0.0.1",
          "probes": {"dns": {"ok": true, "elapsedMs": 1.5, "ipv4Count": 300, "ipv6Count": -2, "error": 5},
                     "httpsV6": "bad",
                     "mtuPayload": {"elapsedMs": 75000, "httpStatus": 1000, "requestPadBytes": 99999,
                                    "responseBytes": 70000, "body": "secret"},
                     "splitRoute": {"ok": true, "httpStatus": 204, "error": "timeout"}}})"),
        json::object());
    EXPECT_EQ(record["completed"], false);
    EXPECT_EQ(record["verdictCode"], "egressBudgetExceeded");
    EXPECT_EQ(record["elapsedMs"], 60000);
    EXPECT_EQ(record["error"], "unknown");
    // Counts are clamped to 0..256 (300 to 256, -2 to 0), the fractional time becomes 0, and the
    // numeric error is left out.
    EXPECT_EQ(record["probes"]["dns"], (json{{"ok", true}, {"elapsedMs", 0}, {"ipv4Count", 256}, {"ipv6Count", 0}}));
    // A probe that isn't an object is left out, not recorded as failed.
    EXPECT_FALSE(record["probes"].contains("httpsV6"));
    // Sizes have their own caps: 99999 becomes 16384 and 70000 becomes 65536. Status 1000 and the
    // body are dropped, and a missing ok reads as false.
    EXPECT_EQ(record["probes"]["mtuPayload"],
              (json{{"ok", false}, {"elapsedMs", 60000}, {"requestPadBytes", 16384}, {"responseBytes", 65536}}));
    // ok and error are copied independently, so a passing probe may keep its error.
    EXPECT_EQ(record["probes"]["splitRoute"],
              (json{{"ok", true}, {"elapsedMs", 0}, {"httpStatus", 204}, {"error", "timeout"}}));
    EXPECT_EQ(check_record(json::object(), json::object())["probes"], json::object());
}

}  // namespace
}  // namespace pindle::egress
