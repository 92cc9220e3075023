/*
 * Turns the raw egress result and the VPN state into one bounded record with a verdict, and files
 * that record in the bundle. attach_check calls check_record, which first rebuilds the probes
 * through probe_records and only then lets verdict judge them, so the verdict rests on the very
 * values stored beside it. verdict is an ordered chain of early returns in which later tests rely
 * on earlier ones having passed, so its branches cannot be reordered freely.
 */
#include "desktop/diagnostics/EgressRecord.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/diagnostics/EgressProbe.h"
#include "desktop/diagnostics/JsonFields.h"

namespace pindle::egress {
namespace {

using nlohmann::json;

constexpr std::string_view scope =
    "bounded user-session direct-socket probes collected during manual export; no credentials or HTTP bodies "
    "retained";

// With a cap of 256, 300 gives 256. A missing or ill-typed number gives 0, so a stored 0 does not
// prove that 0 was measured.
std::uint64_t capped(const json& value, std::uint64_t cap) { return std::min(unsigned_number(value).value_or(0), cap); }

bool boolean(const json& value) { return value.is_boolean() && value.get<bool>(); }

// Keeps "not known" apart from false, which boolean() merges. The VPN and country-routing states
// need the third value, both for the choice of verdict and for the null in the record.
std::optional<bool> maybe_boolean(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return std::nullopt;
}

// The error word is copied whatever "ok" says, so a record can hold both "ok": true and an
// "error".
void common(json& record, const json& probe) {
    record["ok"] = boolean(member(probe, "ok"));
    record["elapsedMs"] = capped(member(probe, "elapsedMs"), 60'000);
    if (auto error = safe_error(member(probe, "error"))) record["error"] = *error;
}

void http_status(json& record, const json& probe) {
    // Out of range is left out, not capped: a capped status would be a real one.
    if (auto status = unsigned_number(member(probe, "httpStatus")); status && *status <= 999)
        record["httpStatus"] = *status;
}

// Copies known probe names only. A probe that is missing or not an object gets no entry here, and
// verdict then counts it as failed.
json probe_records(const json& probes) {
    json out = json::object();
    if (const json& dns = member(probes, "dns"); dns.is_object()) {
        json record = json::object();
        common(record, dns);
        record["ipv4Count"] = capped(member(dns, "ipv4Count"), 256);
        record["ipv6Count"] = capped(member(dns, "ipv6Count"), 256);
        out["dns"] = std::move(record);
    }
    // sanitize_trace gives no result for a non-object, so these two need no is_object test of
    // their own.
    for (const char* name : {"httpsV4", "httpsV6"})
        if (auto record = sanitize_trace(member(probes, name))) out[name] = std::move(*record);
    if (const json& payload = member(probes, "mtuPayload"); payload.is_object()) {
        json record = json::object();
        common(record, payload);
        record["requestPadBytes"] = capped(member(payload, "requestPadBytes"), 16'384);
        record["responseBytes"] = capped(member(payload, "responseBytes"), 65'536);
        http_status(record, payload);
        out["mtuPayload"] = std::move(record);
    }
    if (const json& split = member(probes, "splitRoute"); split.is_object()) {
        json record = json::object();
        common(record, split);
        http_status(record, split);
        out["splitRoute"] = std::move(record);
    }
    return out;
}

// Both views point at string literals, so a Verdict stays valid after verdict() returns and does
// not depend on the probes.
struct Verdict {
    std::string_view code;
    std::string_view sentence;
};

Verdict verdict(bool completed, const json& probes, std::optional<bool> connected, std::optional<bool> routing) {
    // Comes before all probe tests: a check that was cut short may lack probes it never ran, and
    // these would otherwise read as network failures.
    if (!completed)
        return {"egressBudgetExceeded", "User-session egress check exceeded its time budget before completing."};
    auto ok = [&](const char* name) { return boolean(member(member(probes, name), "ok")); };
    bool d = ok("dns"), v4 = ok("httpsV4"), v6 = ok("httpsV6"), m = ok("mtuPayload"), s = ok("splitRoute");
    // An unknown VPN state takes the disconnected branch, so the codes from here to its end also
    // cover "unknown". The split-route result plays no part in it.
    if (!connected.value_or(false)) {
        if (!(d && v4))
            return {"disconnectedOfflineOrBlocked",
                    "VPN disconnected (or state unknown), and direct user-session IPv4/DNS failed (host offline, stale "
                    "route/DNS, or active kill-switch)."};
        if (!m)
            return {"disconnectedMtuFailed",
                    "VPN disconnected: basic IPv4/DNS works, but the ~1350 B payload check failed on the physical "
                    "network."};
        if (v6)
            return {"disconnectedHealthy",
                    "VPN disconnected: direct IPv4 HTTPS, public IPv6 HTTPS, DNS, and ~1350 B MTU checks all "
                    "succeeded."};
        return {"disconnectedIpv4Only",
                "VPN disconnected: direct IPv4 HTTPS, DNS, and ~1350 B MTU checks succeeded; public IPv6 is "
                "unavailable on this network."};
    }
    // DNS is judged first. IPv6 success is looked at here only to tell a resolver problem from a
    // wider failure: DNS failed with httpsV6 ok gives "dnsFailedTunnelReachable".
    if (!d) {
        if (v6)
            return {"dnsFailedTunnelReachable",
                    "VPN connected: OS DNS resolution failed from the user session while direct IPv6 HTTPS succeeded "
                    "(likely tunnel DNS or local DNS filter issue)."};
        return {"dnsFailed",
                "VPN connected, but DNS resolution failed from the user session (check tunnel DNS, WFP, or "
                "antivirus/firewall blocking user-session apps)."};
    }
    if (!v4)
        return {"ipv4DataPlaneFailed",
                "VPN connected and DNS resolved, but IPv4 HTTPS failed from the user session (possible tunnel "
                "data-plane break or antivirus/WFP blocking user-session apps)."};
    // Blaming packet size makes sense only because small IPv4 requests are known to work at this
    // point.
    if (!m)
        return {"mtuBlackholeSuspected",
                "VPN connected and small IPv4 HTTPS succeeded, but the ~1350 B payload check failed (likely "
                "MTU/PMTUD blackhole)."};
    // Unknown routing counts as on, so a failed split route is passed over only when routing is
    // explicitly false: null and true both end here.
    if (!s && routing.value_or(true)) {
        // Tests whether the routing state is known, not whether it is true. The outer condition
        // has already ruled out a known false, so a value here means on.
        if (routing)
            return {"splitRouteFailed",
                    "VPN connected and VPN IPv4/MTU egress works, but physical split-route egress failed (check "
                    "physical uplink, split-guard, or direct interface binding)."};
        return {"splitRouteFailed",
                "VPN connected and VPN IPv4/MTU egress works, but the split-route check failed (country routing "
                "state unknown; check physical split-route egress or destination reachability)."};
    }
    // From here a failed split route can only mean country routing is off.
    if (v6)
        return s ? Verdict{"healthyDualStack",
                           "VPN connected: user-session IPv4 HTTPS, public IPv6 HTTPS, DNS, ~1350 B MTU payload, and "
                           "split-route checks all succeeded."}
                 : Verdict{"healthyDualStack",
                           "VPN connected: user-session IPv4 HTTPS, public IPv6 HTTPS, DNS, and ~1350 B MTU payload "
                           "checks succeeded (country routing is off; split-route destination check failed via VPN)."};
    const json& v6_record = member(probes, "httpsV6");
    // A timeout is named before the fast-reject test, so it wins even with no AAAA records and a
    // short elapsed time.
    if (member(v6_record, "error") == "timeout")
        return s ? Verdict{"ipv6TimedOut",
                           "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route checks passed, but public "
                           "IPv6 HTTPS timed out (possible IPv6 blackhole)."}
                 : Verdict{"ipv6TimedOut",
                           "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks passed, but public IPv6 HTTPS "
                           "timed out (country routing is off; split-route destination check failed via VPN)."};
    const json& dns = member(probes, "dns");
    bool no_aaaa = !dns.is_object() || unsigned_number(member(dns, "ipv6Count")).value_or(0) == 0;
    auto v6_elapsed = unsigned_number(member(v6_record, "elapsedMs"));
    // Healthy needs both signs: no AAAA count and a quick failure. With ipv6Count 0, 499 ms gives
    // "healthyIpv4Only" and 500 ms "ipv6Unavailable"; with ipv6Count 2 the time does not matter.
    // The elapsed time is absent only when there is no httpsV6 record, since sanitize_trace always
    // writes one, and that counts as quick.
    if (no_aaaa && (!v6_elapsed || *v6_elapsed < 500))
        return s ? Verdict{"healthyIpv4Only",
                           "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route checks passed; public IPv6 "
                           "was fast-rejected (consistent with IPv4-only fallback)."}
                 : Verdict{"healthyIpv4Only",
                           "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks passed; public IPv6 was "
                           "fast-rejected (country routing is off; split-route destination check failed via VPN)."};
    return s ? Verdict{"ipv6Unavailable",
                       "VPN connected: IPv4 HTTPS, DNS, ~1350 B MTU, and split-route checks passed; public IPv6 HTTPS "
                       "is unavailable."}
             : Verdict{"ipv6Unavailable",
                       "VPN connected: IPv4 HTTPS, DNS, and ~1350 B MTU checks passed; public IPv6 HTTPS is "
                       "unavailable (country routing is off; split-route destination check failed via VPN)."};
}

// The helper's observed boolean wins over the phase, even when it is false and the phase says
// "connected". Without it, any other phase text means disconnected, and only a missing or non-text
// phase leaves the state unknown.
std::optional<bool> vpn_connected(const json& state) {
    if (auto connected = maybe_boolean(member(member(state, "observedHelper"), "connected"))) return connected;
    if (const json& phase = member(state, "phase"); phase.is_string()) return phase == "connected";
    return std::nullopt;
}

json optional_boolean(std::optional<bool> value) { return value ? json(*value) : json(nullptr); }

}  // namespace

json check_record(const json& check, const json& state) {
    bool completed = boolean(member(check, "completed"));
    json probes = probe_records(member(check, "probes"));
    auto connected = vpn_connected(state);
    auto routing = maybe_boolean(member(state, "countryRouting"));
    auto chosen = verdict(completed, probes, connected, routing);

    json record = json::object();
    record["schemaVersion"] = 1;
    record["scope"] = scope;
    record["completed"] = completed;
    record["elapsedMs"] = capped(member(check, "elapsedMs"), 60'000);
    record["vpnConnected"] = optional_boolean(connected);
    record["countryRoutingEnabled"] = optional_boolean(routing);
    record["verdictCode"] = chosen.code;
    record["verdict"] = chosen.sentence;
    // The move has to follow the verdict call, which reads the probes.
    record["probes"] = std::move(probes);
    if (auto error = safe_error(member(check, "error"))) record["error"] = *error;
    return record;
}

void attach_check(Bundle& bundle, const json& check) {
    json record = check_record(check, bundle.state);
    // dump throws on text that is not valid UTF-8. The strings in the record are literals, listed
    // failure words and ASCII tags, so that case does not arise.
    std::string text = record.dump(2);
    // "bytes" is the size of the indented text as stored, and has to be read before the text is
    // moved into the file list below.
    bundle.collection["egressCheck"] = json{{"bytes", text.size()},
                                            {"elapsedMs", record["elapsedMs"]},
                                            {"status", record["completed"].get<bool>() ? "collected" : "truncated"},
                                            {"verdictCode", record["verdictCode"]}};
    auto& files = bundle.files;
    // Without this, attaching a second check would leave two entries of the same name. The other
    // files keep their order.
    files.erase(
        std::remove_if(files.begin(), files.end(), [](const auto& file) { return file.first == "egress-check.json"; }),
        files.end());
    files.emplace_back("egress-check.json", std::move(text));
}

}  // namespace pindle::egress
