/*
 * Compares the whole text that backend_summary builds from a connection-attempts document, line by
 * line. The document helper puts an older attempt in front of the one under test, so a match also
 * shows that the last array element is the one described. The inputs mix complete, missing, null
 * and wrongly typed values to fix the wording for each.
 */
#include "desktop/diagnostics/BackendSummary.h"

#include <gtest/gtest.h>

namespace pindle::attempts {
namespace {

using nlohmann::json;

json document(json attempt) { return json{{"attempts", json::array({json{{"outcome", "old"}}, attempt})}}; }

TEST(BackendSummaryTests, NoAttemptsGiveTheEmptyText) {
    for (const json& input : {json{{"attempts", json::array()}}, json::object(), json(), json{{"attempts", "x"}}})
        EXPECT_EQ(backend_summary(input), "") << input.dump();
}

TEST(BackendSummaryTests, TheLatestAttemptWithItsBackendAttempts) {
    // The attempt's own firstFailure stays out of the text because backendAttempts is not empty.
    // The last osCode is 2^64 - 1, beyond a signed 64-bit integer, and is left out just like the
    // null one.
    json attempt = json::parse(R"({
      "outcome": "connected", "selectedBackend": "wireguard-nt",
      "events": [{"stage": "ipv6Ready"}, {"stage": "tunnelUp"}, {"stage": "ipv6Degraded"}],
      "firstFailure": {"stage": "ownFailureNotShown"},
      "backendAttempts": [
        {"attempt": 1, "backend": "wireguard-go-20210424", "outcome": "failed", "error": "adapterFailed",
         "firstFailure": {"stage": "adapterCreate", "osCode": -5}},
        {"attempt": 2, "backend": "sing-box", "error": null, "firstFailure": {"stage": "routes", "osCode": null}},
        {"backend": "vless-reality", "outcome": "connected",
         "firstFailure": {"stage": "late", "osCode": 18446744073709551615}}
      ]})");
    // A missing outcome reads "unfinished", a missing number "null" and an unlisted backend "not
    // recorded".
    EXPECT_EQ(backend_summary(document(attempt)),
              "\nLatest connection outcome: connected\n"
              "Connected WireGuard backend: WireGuardNT 1.1\n"
              "IPv6 mode: dual-stack (mid-session IPv6 degraded)\n"
              "  Attempt 1: wireguard-go 20210424 / Wintun 0.14 \u2014 failed (adapterFailed)\n"
              "    First observed failure: adapterCreate; OS code -5\n"
              "  Attempt 2: sing-box / SagerNet WireGuard \u2014 unfinished\n"
              "    First observed failure: routes\n"
              "  Attempt null: not recorded \u2014 connected\n"
              "    First observed failure: late\n");
}

TEST(BackendSummaryTests, WithoutBackendAttemptsTheAttemptsOwnFailureIsShown) {
    // ipv6Fallback decides the mode even though ipv6Degraded comes before it.
    json attempt = json::parse(R"({"selectedBackend": null, "backendAttempts": [],
      "events": [{"stage": "ipv6Degraded"}, {"stage": "ipv6Fallback"}],
      "firstFailure": {"stage": "handshake", "osCode": 10060}})");
    EXPECT_EQ(backend_summary(document(attempt)),
              "\nLatest connection outcome: unknown\n"
              "Connected WireGuard backend: not recorded\n"
              "IPv6 mode: IPv4-only fallback\n"
              "First observed failure: handshake; OS code 10060\n");
    // A numeric outcome counts as unknown, and events that are not objects are passed over, so no
    // IPv6 line appears.
    EXPECT_EQ(backend_summary(document(json{{"outcome", 3}, {"events", json::array({"junk", 1})}})),
              "\nLatest connection outcome: unknown\nConnected WireGuard backend: not recorded\n");
}

}  // namespace
}  // namespace pindle::attempts
