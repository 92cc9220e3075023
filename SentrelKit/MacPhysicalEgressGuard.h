#pragma once
// Keeps apps from sending around the tunnel while it runs without session
// protection: a packet-filter rule set on the physical interface ("en" and
// one to four digits) lets only root's TCP and UDP and traffic to non-public
// addresses leave, and refuses all other TCP and UDP. It also kills the pf
// states that join the interface's own addresses to public ones, so that
// connections opened before the tunnel stop flowing outside it.
//
// The rules live in the anchor "com.apple/com.velkovpn.desktop" below the
// system's "com.apple/*" anchor point. pf is turned on with an enable
// reference token, kept in the state folder's "pf-token" (0600, written
// atomically) so the next start can release a token a crash left behind.
//
// Every pfctl run is a process of its own (through platform::toolPath, with
// an exact environment and a 10 s deadline); a tool that cannot be started or
// passes its deadline counts as status -1. Where there is no pfctl (Linux),
// the same commands go to platform::PacketFilter, which enforces the rule
// text with nftables in the table `inet velko_egress`; a development tool
// root that holds the recording pfctl stand-in keeps that one. The guard never throws: failures
// only make "nativeStage" records, and each outcome is published for the
// user's side (Brisko/EgressGuardReport.h), so that a guard not in force is
// seen there. Thread safety: enable and disable hold the
// guard's lock for their whole run, pfctl runs included; the static rules are
// pure and safe from any thread.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace SentrelKit {

class MacPhysicalEgressGuard {
public:
    static constexpr std::string_view anchorName = "com.apple/com.velkovpn.desktop";
    // At most this many pfctl kills run at once.
    static constexpr std::size_t killWorkers = 12;

    struct StatePair {
        std::string local;
        std::string remote;
        friend bool operator==(const StatePair&, const StatePair&) = default;
    };

    struct AppleAnchorPlan {
        enum class Kind { present, loadSystemConfiguration, reload };
        Kind kind = Kind::present;
        std::string rules;  // for reload: the kept main rules and the anchor point, newline-ended
        friend bool operator==(const AppleAnchorPlan&, const AppleAnchorPlan&) = default;
    };

    using Runner = std::function<void(const std::vector<std::string>& arguments)>;

    // Loads the rules for the interface and kills its public states; states
    // towards excludedRemoteIP (the tunnel server) are kept. With unchanged
    // arguments while on, it runs nothing. An interface that is not "en" and
    // one to four digits gets nothing, silently.
    void enable(const std::string& interface, const std::optional<std::string>& excludedRemoteIP);
    // Flushes the anchor, releases the token and deletes the token file;
    // does nothing while off.
    void disable();
    // At helper start, before any guard exists: flushes the anchor and
    // releases a token that the token file names.
    static void cleanupStale();

    // The eight rule lines for the interface, joined by newlines with none at
    // the end; none for another name.
    static std::optional<std::string> ruleset(std::string_view interface);
    // How to make sure the main rules hold the anchor point "com.apple/*".
    static AppleAnchorPlan appleAnchorPlan(std::string_view currentRulesOutput);
    // The digits of the first "Token" line of "pfctl -E" output.
    static std::optional<std::string> parseToken(std::string_view output);
    // The host of one address field of a state line ("1.1.1.1:443",
    // "2001:db8::1[443]", "fe80::1%en0"); none unless it is an IP literal.
    static std::optional<std::string> extractHost(std::string_view field);
    // The (local, remote) pairs of "pfctl -ss" output whose remote end is a
    // public address outside the excluded ones, in order of first
    // occurrence, each once. Linear in the size of the output.
    static std::vector<StatePair> publicStatePairs(std::string_view pfStatesOutput,
                                                   const std::unordered_set<std::string>& localAddresses,
                                                   const std::unordered_set<std::string>& excludedRemoteAddresses);
    // Kills each pair's states ("-k", local, "-k", remote) with
    // min(count, killWorkers) workers; worker w takes pairs w, w + n, ...
    // Results are ignored. The default runner runs pfctl.
    static void killStatePairs(const std::vector<StatePair>& pairs, const Runner& runner = {});

private:
    std::mutex lock_;
    std::optional<std::string> token_;
    std::optional<std::string> activeInterface_;
    std::optional<std::string> activeExcludedRemoteIP_;
};

}  // namespace SentrelKit
