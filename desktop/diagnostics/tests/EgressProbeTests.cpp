/*
 * Checks the two filters that limit what a probe result may carry. safe_error maps an error to a
 * fixed vocabulary, and sanitize_trace builds a new object from known members, clamping or leaving
 * out values that don't fit.
 */
#include "desktop/diagnostics/EgressProbe.h"

#include <gtest/gtest.h>

namespace pindle::egress {
namespace {

using nlohmann::json;

TEST(EgressProbeTests, OnlyAllowListedFailureClassesPassExactly) {
    for (const char* word :
         {"empty", "timeout", "dnsFailed", "tlsFailed", "httpError", "readFailed", "unreachable", "connectFailed",
          "bodyTruncated", "requestFailed", "budgetExceeded", "connectionReset", "connectionClosed", "permissionDenied",
          "addrNotAvailable", "clientInitFailed", "connectionRefused"})
        EXPECT_EQ(safe_error(word), word);
    // Matching is exact: a capital, a trailing space or an empty string already gives "unknown",
    // so addresses and URLs in free text don't get through.
    for (const char* text : {"Timeout", "timeout ", "", "connect to 10.0.0.1 failed", "https://x.example/?token=1"})
        EXPECT_EQ(safe_error(text), "unknown") << text;
    // A value that isn't a string gives no error at all, not "unknown".
    for (const json& value : {json(), json(7), json(false), json::array({"timeout"}), json{{"error", "timeout"}}})
        EXPECT_EQ(safe_error(value), std::nullopt) << value.dump();
}

TEST(EgressProbeTests, TraceRecordsAreRebuiltFromBoundedMembersOnly) {
    struct Case {
        json input;
        json expected;
    };
    // elapsedMs is clamped (75000 to 60000, -3 to 0), and a fraction becomes 0. Other misfits are
    // left out: status 1000 goes while 999 stays, and so do "NL " and the seven-letter colo. Only
    // a boolean true sets ok.
    const Case cases[] = {
        {json::object(), {{"elapsedMs", 0}, {"ok", false}}},
        {{{"ok", true}, {"elapsedMs", 75000}, {"httpStatus", 200}, {"loc", "NL"}, {"colo", "AMS1"}},
         {{"colo", "AMS1"}, {"elapsedMs", 60000}, {"httpStatus", 200}, {"loc", "NL"}, {"ok", true}}},
        {{{"ok", "true"}, {"elapsedMs", -3}, {"httpStatus", 1000}, {"loc", "NL "}, {"colo", "AMSTERD"}},
         {{"elapsedMs", 0}, {"ok", false}}},
        {{{"elapsedMs", 12.5}, {"httpStatus", -1}, {"loc", ""}, {"error", "socket: no route to 10.1.2.3"}},
         {{"elapsedMs", 0}, {"error", "unknown"}, {"ok", false}}},
        {{{"elapsedMs", 999}, {"httpStatus", 999}, {"error", "timeout"}, {"ip", "203.0.113.9"}, {"body", "fl=1"}},
         {{"elapsedMs", 999}, {"error", "timeout"}, {"httpStatus", 999}, {"ok", false}}},
        {{{"loc", "N\xc3\x9c"}, {"colo", json::array({"AMS"})}, {"error", nullptr}}, {{"elapsedMs", 0}, {"ok", false}}},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_trace(c.input), c.expected) << c.input.dump();
    EXPECT_EQ(sanitize_trace(json::array()), std::nullopt);
    EXPECT_EQ(sanitize_trace(json()), std::nullopt);
}

}  // namespace
}  // namespace pindle::egress
