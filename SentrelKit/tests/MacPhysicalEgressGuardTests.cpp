#include "SentrelKit/MacPhysicalEgressGuard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "Brisko/Brand.h"
#include "Brisko/DiagnosticLog.h"
#include "Brisko/EgressGuardReport.h"
#include "Brisko/tests/DiagnosticTestSupport.h"
#include "SentrelKit/tests/FileMode.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "platform/tests/NetworkNamespace.h"

using SentrelKit::MacPhysicalEgressGuard;
using namespace SentrelKit::testing;
using Plan = MacPhysicalEgressGuard::AppleAnchorPlan;
using Pair = MacPhysicalEgressGuard::StatePair;

namespace {

const std::string anchor = "com.apple/com.velkovpn.desktop";
const std::string anchorFile = "com.apple@com.velkovpn.desktop";

std::string rulesFor(const std::string& on) {
    return "table <velko_nonpub4> const { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, "
           "172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3 }\n"
           "table <velko_nonpub6> const { ::/128, ::1/128, fc00::/7, fe80::/10, ff00::/8, 2001:db8::/32 }\n"
           "pass out quick on " +
           on +
           " inet proto { tcp, udp } user root no state\n"
           "pass out quick on " +
           on +
           " inet6 proto { tcp, udp } user root no state\n"
           "pass out quick on " +
           on +
           " inet to <velko_nonpub4> no state\n"
           "pass out quick on " +
           on +
           " inet6 to <velko_nonpub6> no state\n"
           "block return out quick on " +
           on +
           " inet proto { tcp, udp } to !<velko_nonpub4>\n"
           "block return out quick on " +
           on + " inet6 proto { tcp, udp } to !<velko_nonpub6>";
}

// A guard test in a namespace of its own: en0 with 192.168.1.10, main rules
// that hold the system's anchor point, and the given states.
class GuardWithPfctl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!enterNetworkNamespace(why)) GTEST_SKIP() << why;
        addEthernet();
        // With both anchor lines present the guard has nothing to repair in the main rules. Tests
        // about a missing anchor point overwrite or remove this file.
        spill(sandbox.pf() / "main",
              "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n");
    }
    void states(const std::string& text) { spill(sandbox.pf() / "states", text); }
    // Where the guard saves the token that pfctl -E handed out, for a later release.
    std::filesystem::path tokenFile() const { return sandbox.stateFolder() / "pf-token"; }
    // The log with its first `together` lines, the runs made side by side,
    // in a fixed order.
    std::vector<std::string> runs(std::size_t together = 0) const {
        // Sorting puts "-E" before "-a" before "-sr", which is why the expected lists below begin
        // that way. runs(3) on five lines orders the first three and leaves the listing and the
        // kill in their true order, so that order is still tested. The minimum keeps the sort
        // within a log shorter than expected.
        auto lines = sandbox.log();
        std::sort(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(together, lines.size())));
        return lines;
    }
    // The kill commands in log order, repeats included, so that a state killed twice can be
    // noticed.
    std::vector<std::string> kills() const {
        std::vector<std::string> found;
        for (const auto& line : sandbox.log())
            if (line.starts_with("pfctl -k ")) found.push_back(line);
        return found;
    }

    // Declared before the guard so that it is destroyed after it: the guard's tools and folders
    // are still there while the guard goes away.
    SystemSandbox sandbox;
    MacPhysicalEgressGuard guard;
};

}  // namespace

TEST(MacPhysicalEgressGuardRules, RulesAreMadeOnlyForAnUplinksName) {
    EXPECT_EQ(MacPhysicalEgressGuard::ruleset("en0"), rulesFor("en0"));
    EXPECT_EQ(MacPhysicalEgressGuard::ruleset("enp3s0"), rulesFor("enp3s0"));
    // A refused name gives no rule set at all. The name is pasted into the rule text as it is,
    // where a space, quote or brace would change what the rules mean.
    for (const char* name : {"utun3", "lo", "", "en0 ", "en\"0", "en{0}", "abcdefghijklmnop"})
        EXPECT_FALSE(MacPhysicalEgressGuard::ruleset(name)) << name;
}

TEST(MacPhysicalEgressGuardRules, OtherInterfacesRunNothing) {
    SystemSandbox sandbox;
    MacPhysicalEgressGuard guard;
    // A refused name leaves the guard off, so the disable that follows has nothing to flush or
    // release and the log stays empty.
    for (const char* name : {"utun3", "lo", "en 0", "en\"0"}) guard.enable(name, std::nullopt);
    guard.disable();
    EXPECT_TRUE(sandbox.log().empty());
}

TEST(MacPhysicalEgressGuardRules, AppleAnchorPlans) {
    struct Row {
        std::string output;
        Plan plan;
    };
    const std::vector<Row> rows = {
        {"", {Plan::Kind::loadSystemConfiguration, ""}},
        {"# comment\nNo ALTQ support in kernel\r\n  ALTQ related functions disabled\n\tpfctl: Use of -f option\n\n",
         {Plan::Kind::loadSystemConfiguration, ""}},
        {"scrub-anchor \"com.apple/*\" all fragment reassemble\n  anchor \"com.apple/*\" all\n",
         {Plan::Kind::present, ""}},
        {"  pass in all  \n\vblock drop out proto udp\n# note\n",
         {Plan::Kind::reload, "pass in all\nblock drop out proto udp\nanchor \"com.apple/*\"\n"}},
        // Unicode line and paragraph separators split lines too.
        {"pass in all\xE2\x80\xA8pass out all\xC2\x85",
         {Plan::Kind::reload, "pass in all\npass out all\nanchor \"com.apple/*\"\n"}},
    };
    for (const auto& row : rows) EXPECT_EQ(MacPhysicalEgressGuard::appleAnchorPlan(row.output), row.plan) << row.output;
}

TEST(MacPhysicalEgressGuardRules, TokensAreTheDigitsOfTheFirstTokenLine) {
    // The first Token line with a proper number wins, so 12 is taken over 13, and "abc" is passed
    // over for the 9 after it. The digits must fill the whole value, which rules out 12a, and the
    // word is case-sensitive.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"pf enabled\nToken : 4242\n", "4242"},
        {"Token:77", "77"},
        {"  Token :\t 12 \r\nToken : 13", "12"},
        {"Token : abc\nToken : 9", "9"},
        {"Token : 12a", std::nullopt},
        {"token : 12", std::nullopt},
        {"pf enabled", std::nullopt},
        {"Token", std::nullopt},
    };
    for (const auto& [output, token] : rows) EXPECT_EQ(MacPhysicalEgressGuard::parseToken(output), token) << output;
}

TEST(MacPhysicalEgressGuardRules, HostsOfStateFields) {
    // A port follows a colon for IPv4 and stands in brackets for IPv6, so the bare 2001:db8::1 is
    // kept whole and its last group is not taken for a port. A zone such as %en0 is dropped. What
    // remains must be a numeric address; host names and protocol words give nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"1.1.1.1:443", "1.1.1.1"},
        {"2001:4860:4860::8888[443]", "2001:4860:4860::8888"},
        {"fe80::1%en0[53]", "fe80::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"192.168.1.10", "192.168.1.10"},
        {"tcp", std::nullopt},
        {"", std::nullopt},
        {"example.com:443", std::nullopt},
        {"1.1.1.1:443:1", std::nullopt},
    };
    for (const auto& [field, host] : rows) EXPECT_EQ(MacPhysicalEgressGuard::extractHost(field), host) << field;
}

TEST(MacPhysicalEgressGuardRules, PublicStatePairs) {
    // These are the machine's own addresses. One side of a pair must be in this set, and it may
    // itself be private, since it is the remote side that has to be public.
    const std::unordered_set<std::string> local = {"192.168.1.10", "2001:db8:1::10", "10.0.0.2"};
    const Pair expected{"192.168.1.10", "1.1.1.1"};
    struct Row {
        std::string line;
        std::vector<Pair> pairs;
    };
    const std::vector<Row> rows = {
        {"all tcp 192.168.1.10:50514 -> 1.1.1.1:443       ESTABLISHED:ESTABLISHED", {expected}},
        {"all tcp 192.168.1.10:22 <- 1.1.1.1:50000       ESTABLISHED:ESTABLISHED", {expected}},
        {"all tcp 10.0.0.2:1234 (192.168.1.10:5678) -> 1.1.1.1:443       ESTABLISHED:ESTABLISHED",
         {{"10.0.0.2", "1.1.1.1"}, expected}},
        {"all tcp 192.168.1.10:50514 -> 192.168.1.1:443 ESTABLISHED:ESTABLISHED", {}},
        {"all tcp 192.168.1.10:50514 -> 203.0.113.9:443 ESTABLISHED:ESTABLISHED", {}},
        {"all tcp 192.168.1.10:50514 -> 10.0.0.2:443 ESTABLISHED:ESTABLISHED", {}},
        {"all tcp 192.168.1.10:50514 -> 9.9.9.9:443 ESTABLISHED:ESTABLISHED", {}},  // the excluded server
        {"all udp 2001:db8:1::10[5353] -> 2001:4860:4860::8888[443] MULTIPLE:MULTIPLE",
         {{"2001:db8:1::10", "2001:4860:4860::8888"}}},
        {"-> 1.1.1.1:443", {}},
        {"all tcp 192.168.1.10:50514 ->", {}},
        {"all tcp 8.8.8.8:1 -> 1.1.1.1:443", {}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(MacPhysicalEgressGuard::publicStatePairs(row.line, local, {"9.9.9.9", "not an address"}), row.pairs)
            << row.line;
    }
    // Each pair once, in order of first occurrence; excluded addresses match as addresses.
    std::string all = rows[0].line + "\n" + rows[1].line + "\r\nall tcp 192.168.1.10:1 -> 8.8.8.8:53\n" + rows[2].line;
    EXPECT_EQ(MacPhysicalEgressGuard::publicStatePairs(all, local, {}),
              (std::vector<Pair>{expected, {"192.168.1.10", "8.8.8.8"}, {"10.0.0.2", "1.1.1.1"}}));
    // The remote address is spelled with an extra zero group and equals the excluded one only
    // after parsing, so a comparison of strings would fail here.
    EXPECT_TRUE(MacPhysicalEgressGuard::publicStatePairs("all udp 2001:db8:1::10[1] -> 2001:4860:4860:0::8888[443]",
                                                         local, {"2001:4860:4860::8888"})
                    .empty());
}

TEST(MacPhysicalEgressGuardRules, TwentyPairsAreKilledOnceEachByAtMostTwelveWorkers) {
    std::vector<Pair> pairs;
    for (int i = 0; i < 20; ++i) pairs.push_back({"192.168.1.10", "1.1.1." + std::to_string(i + 1)});
    std::mutex mutex;
    std::multiset<std::string> killed;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    // This callback runs on several threads at once, hence the atomic counters and the lock around
    // the set.
    MacPhysicalEgressGuard::killStatePairs(pairs, [&](const std::vector<std::string>& arguments) {
        int now = ++running;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange loads the current maximum into
        // seen: with now at 5, seen at 3 and another thread having just stored 7, seen becomes 7
        // and the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        ASSERT_EQ(arguments.size(), 4u);
        EXPECT_EQ(arguments[0], "-k");
        EXPECT_EQ(arguments[2], "-k");
        std::lock_guard lock(mutex);
        killed.insert(arguments[1] + " " + arguments[3]);
        --running;
    });
    // Read without the lock, which is sound only if killStatePairs has waited for its workers
    // before it returns.
    EXPECT_EQ(killed.size(), 20u);
    for (const auto& pair : pairs) EXPECT_EQ(killed.count(pair.local + " " + pair.remote), 1u);
    // An upper bound and not an exact number, because scheduling may keep fewer than twelve
    // running at the same moment.
    EXPECT_LE(most.load(), 12);
}

TEST_F(GuardWithPfctl, EnableFromOffLoadsTheRulesTakesATokenAndKillsPublicStates) {
    // One state of each kind: a public remote, the excluded server and the local router. Only the
    // first may be killed.
    states(
        "all tcp 192.168.1.10:50514 -> 1.1.1.1:443 ESTABLISHED:ESTABLISHED\n"
        "all tcp 192.168.1.10:50515 -> 203.0.113.7:443 ESTABLISHED:ESTABLISHED\n"
        "all tcp 192.168.1.10:50516 -> 192.168.1.1:443 ESTABLISHED:ESTABLISHED\n");
    guard.enable("en0", "203.0.113.7");
    // The states are listed only once the rules are loaded.
    EXPECT_EQ(runs(3), (std::vector<std::string>{"pfctl -E", "pfctl -a " + anchor + " -f -", "pfctl -sr", "pfctl -ss",
                                                 "pfctl -k 192.168.1.10 -k 1.1.1.1"}));
    EXPECT_EQ(slurp(sandbox.pf() / "anchors" / anchorFile), rulesFor("en0") + "\n");
    // The token is on disk while the guard is on, with mode 600 so that its owner alone can read
    // it.
    EXPECT_EQ(slurp(tokenFile()), "4242\n");
    EXPECT_EQ(modeOf(tokenFile()), "600");
    EXPECT_TRUE(std::filesystem::exists(sandbox.pf() / "tokens" / "4242"));

    // The same call again runs nothing.
    sandbox.clearLog();
    // Interface and excluded address are both unchanged, so the guard recognises the request as
    // met and does not even read the main rules.
    guard.enable("en0", "203.0.113.7");
    EXPECT_TRUE(sandbox.log().empty());

    // A new excluded address reloads and kills again, with the token kept.
    states("all tcp 192.168.1.10:50515 -> 8.8.8.8:443 ESTABLISHED:ESTABLISHED\n");
    guard.enable("en0", "1.1.1.1");
    // Two commands run side by side this time, not three, because the token from the first enable
    // still holds pf on. The repeated call above logged nothing, so these lines belong to this
    // enable alone.
    EXPECT_EQ(runs(2), (std::vector<std::string>{"pfctl -a " + anchor + " -f -", "pfctl -sr", "pfctl -ss",
                                                 "pfctl -k 192.168.1.10 -k 8.8.8.8"}));

    sandbox.clearLog();
    guard.disable();
    // The log is compared unsorted: the rules go first and the token after them.
    EXPECT_EQ(sandbox.log(), (std::vector<std::string>{"pfctl -a " + anchor + " -F all", "pfctl -X 4242"}));
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    EXPECT_FALSE(std::filesystem::exists(sandbox.pf() / "tokens" / "4242"));
    EXPECT_FALSE(std::filesystem::exists(sandbox.pf() / "anchors" / anchorFile));

    // Off: nothing to do.
    sandbox.clearLog();
    guard.disable();
    EXPECT_TRUE(sandbox.log().empty());
}

TEST_F(GuardWithPfctl, AFailedLoadFlushesReleasesAndDeletes) {
    // The report is written into this folder, so tests that read a report create it first.
    std::filesystem::create_directories(Brisko::Brand::runtimeDirectory());
    sandbox.setFailures("pfctl-load");
    guard.enable("en0", std::nullopt);
    // Only recorded by the guard, so published for the user's side to show.
    EXPECT_EQ(Brisko::EgressGuardReport::read(), (Brisko::EgressGuardReport::Report{true, false, "pfGuardFailed"}));
    // The load runs beside pfctl -E, so its failure is known when a token may already have been
    // taken. Both are undone, the rules first.
    EXPECT_EQ(runs(3), (std::vector<std::string>{"pfctl -E", "pfctl -a " + anchor + " -f -", "pfctl -sr",
                                                 "pfctl -a " + anchor + " -F all", "pfctl -X 4242"}));
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.pf() / "tokens"));
    // Back to off: a later disable has nothing to undo.
    sandbox.clearLog();
    guard.disable();
    EXPECT_TRUE(sandbox.log().empty());
    EXPECT_EQ(Brisko::EgressGuardReport::state(Brisko::EgressGuardReport::read()), "off");
}

// Each report is a flushed write: one that the file holds already is not
// written again, and one that another hand removed or changed is written anew.
TEST_F(GuardWithPfctl, AReportTheFileHoldsIsNotWrittenAgain) {
    std::filesystem::create_directories(Brisko::Brand::runtimeDirectory());
    const auto file = Brisko::EgressGuardReport::path();
    // A report put in place as a new file gets another inode number, so an equal number means that
    // nothing was written. Zero stands for no file.
    auto inode = [&] {
        struct stat info {};
        return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    guard.enable("en0", std::nullopt);
    guard.disable();
    const auto written = inode();
    // Without a first report both numbers would be 0 and the comparison below would pass for no
    // reason.
    ASSERT_NE(written, 0u);
    guard.disable();
    EXPECT_EQ(inode(), written) << "the same report was written again";

    std::filesystem::remove(file);
    // The guard has been off all along, yet the report returns: whether to write is decided by
    // what the file holds and not by what was last written.
    guard.disable();
    EXPECT_EQ(Brisko::EgressGuardReport::read(), (Brisko::EgressGuardReport::Report{false, false, "pfGuardDisabled"}));
    // A report that claims the guard is in force while it is off must be put right by the next
    // disable.
    spill(file, R"({"wanted":true,"inForce":true,"code":"pfGuardEnabled"})");
    guard.disable();
    EXPECT_EQ(Brisko::EgressGuardReport::state(Brisko::EgressGuardReport::read()), "off");
}

TEST_F(GuardWithPfctl, NoTokenLeavesTheGuardOffWithNoRules) {
    sandbox.setFailures("pfctl-enable");
    // The flush is not followed by pfctl -X, in contrast to the failed load, because no token was
    // obtained and there is none to release.
    guard.enable("en0", std::nullopt);
    // The rules loaded beside the failed enable are taken out again.
    EXPECT_EQ(runs(3), (std::vector<std::string>{"pfctl -E", "pfctl -a " + anchor + " -f -", "pfctl -sr",
                                                 "pfctl -a " + anchor + " -F all"}));
    EXPECT_FALSE(std::filesystem::exists(sandbox.pf() / "anchors" / anchorFile));
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
}

TEST_F(GuardWithPfctl, TheSystemAnchorPointIsAddedWhenMissing) {
    // Rules are present but the anchor point is not, so the guard has to add it and keep "pass in
    // all".
    spill(sandbox.pf() / "main", "pass in all\n");
    guard.enable("en0", std::nullopt);
    // The anchor is loaded again under the main rules now in force.
    auto lines = runs(3);
    // The two lines read by index below must exist. The number is left open because further
    // commands may follow them.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[3], "pfctl -R -f -");
    EXPECT_EQ(lines[4], "pfctl -a " + anchor + " -f -");
    EXPECT_EQ(slurp(sandbox.pf() / "main"), "pass in all\nanchor \"com.apple/*\"\n");
    EXPECT_EQ(slurp(sandbox.pf() / "anchors" / anchorFile), rulesFor("en0") + "\n");

    // A fresh guard remembers nothing of the first one's work. The first is disabled before the
    // log is cleared, so its flush and release do not mix with the lines checked here.
    MacPhysicalEgressGuard other;
    std::filesystem::remove(sandbox.pf() / "main");
    guard.disable();
    sandbox.clearLog();
    other.enable("en0", std::nullopt);
    lines = runs(3);
    ASSERT_GE(lines.size(), 5u);
    // With the main rules gone, pfctl -sr prints nothing, and the guard loads the system's own
    // file and not a set made from an empty list.
    EXPECT_EQ(lines[3], "pfctl -f /etc/pf.conf");
    EXPECT_EQ(lines[4], "pfctl -a " + anchor + " -f -");
    EXPECT_NE(slurp(sandbox.pf() / "main").find("anchor \"com.apple/*\""), std::string::npos);
}

TEST_F(GuardWithPfctl, AnUnreadableMainRuleSetSkipsTheGuardAndIsRecorded) {
    Brisko::testing::SharedLogForTest log(sandbox.folder / "logs", "helper");
    // This makes pfctl -sr fail, which is not the same as empty output: the guard cannot tell
    // whether its anchor would be evaluated, so it does not go on.
    sandbox.setFailures("pfctl-show");
    guard.enable("en0", std::nullopt);
    // What was done beside the read is undone: no rules, no token.
    EXPECT_EQ(runs(3), (std::vector<std::string>{"pfctl -E", "pfctl -a " + anchor + " -f -", "pfctl -sr",
                                                 "pfctl -a " + anchor + " -F all", "pfctl -X 4242"}));
    EXPECT_FALSE(std::filesystem::exists(sandbox.pf() / "anchors" / anchorFile));
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.pf() / "tokens"));
    EXPECT_FALSE(std::filesystem::exists(tokenFile()));
    // Records may still be waiting to be written; the files are read only after the flush.
    Brisko::DiagnosticLog::shared().flush();
    std::vector<std::string> codes;
    for (const auto& line : Brisko::testing::logLines(sandbox.folder / "logs"))
        if (line["record"].value("event", "") == "nativeStage") codes.push_back(line["record"].value("code", ""));
    // The whole list is compared, so a second stage record, such as one that says the guard was
    // enabled, would fail the test.
    EXPECT_EQ(codes, (std::vector<std::string>{"pfGuardAnchorSkipped"}));
}

TEST_F(GuardWithPfctl, AGuardInForceStaysOnWhenTheMainRulesCannotBeRead) {
    std::filesystem::create_directories(Brisko::Brand::runtimeDirectory());
    guard.enable("en0", std::nullopt);
    sandbox.setFailures("pfctl-show");
    // The excluded address differs from the first call on purpose. With the same arguments the
    // guard would return early and never meet the failing read.
    guard.enable("en0", "1.1.1.1");
    EXPECT_EQ(Brisko::EgressGuardReport::read()->code, "pfGuardAnchorSkipped");
    // Here the earlier rules and token stay, where the same failure on a guard that was off undoes
    // them: losing the protection would be worse than keeping it with an unconfirmed anchor point.
    EXPECT_EQ(slurp(sandbox.pf() / "anchors" / anchorFile), rulesFor("en0") + "\n");
    EXPECT_TRUE(std::filesystem::exists(sandbox.pf() / "tokens" / "4242"));
    EXPECT_EQ(slurp(tokenFile()), "4242\n");

    // The next enable runs every step again, with the token kept.
    sandbox.setFailures("");
    sandbox.clearLog();
    // The arguments equal those of the failed call, so the full run shows that a skipped attempt
    // is not remembered as done. No kill follows the listing because there are no states.
    guard.enable("en0", "1.1.1.1");
    EXPECT_EQ(runs(2), (std::vector<std::string>{"pfctl -a " + anchor + " -f -", "pfctl -sr", "pfctl -ss"}));
    EXPECT_EQ(Brisko::EgressGuardReport::read()->code, "pfGuardEnabled");
}

TEST_F(GuardWithPfctl, TwentyStatesAreKilledOnceEachAndTheCountIsRecorded) {
    Brisko::testing::SharedLogForTest log(sandbox.folder / "logs", "helper");
    std::string text;
    for (int i = 1; i <= 20; ++i)
        text += "all tcp 192.168.1.10:" + std::to_string(40000 + i) + " -> 1.1.1." + std::to_string(i) +
                ":443 ESTABLISHED:ESTABLISHED\n";
    states(text);
    guard.enable("en0", std::nullopt);
    auto found = kills();
    std::set<std::string> unique(found.begin(), found.end());
    // Both counts are needed: the list would show a repeat and the set a missing address. Twenty
    // in each means that each state was killed once.
    EXPECT_EQ(found.size(), 20u);
    EXPECT_EQ(unique.size(), 20u);
    EXPECT_EQ(slurp(sandbox.pf() / "states"), "");
    Brisko::DiagnosticLog::shared().flush();
    std::vector<std::int64_t> values;
    for (const auto& line : Brisko::testing::logLines(sandbox.folder / "logs"))
        if (line["record"].value("code", "") == "pfGuardEnabled") values.push_back(line["record"].value("value", -1));
    // The record of a successful enable carries the number of pairs killed as its value, and there
    // is exactly one such record.
    EXPECT_EQ(values, (std::vector<std::int64_t>{20}));
}

TEST(MacPhysicalEgressGuardCleanup, ReleasesOnlyATokenOfDigits) {
    SystemSandbox sandbox;
    auto token = sandbox.stateFolder() / "pf-token";
    // Stands for a token that an earlier process took and saved but did not release.
    spill(sandbox.pf() / "tokens" / "4242", "");
    spill(token, "4242\n", 0600);
    // Called without a guard object, so the saved file is its sole source for the token.
    MacPhysicalEgressGuard::cleanupStale();
    EXPECT_EQ(sandbox.log(), (std::vector<std::string>{"pfctl -a " + anchor + " -F all", "pfctl -X 4242"}));
    EXPECT_FALSE(std::filesystem::exists(token));

    // The rules are flushed and the file deleted whatever it holds, but pfctl -X runs only for
    // plain digits. "-X" would be read as an option and "42 42" is no single number, while the
    // newline after 4242 above is accepted.
    for (const char* other : {"42 42\n", "token\n", "-X\n", ""}) {
        sandbox.clearLog();
        spill(token, other, 0600);
        MacPhysicalEgressGuard::cleanupStale();
        EXPECT_EQ(sandbox.log(), (std::vector<std::string>{"pfctl -a " + anchor + " -F all"})) << other;
        EXPECT_FALSE(std::filesystem::exists(token));
    }
}

// Where there is no pfctl, the same guard is enforced by nftables: real
// datagrams from a user and from root, in a namespace with a public peer.
class GuardWithNftables : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!platform::testing::enterPrivateNetwork(why)) GTEST_SKIP() << why;
        // A missing pfctl is what makes the guard use nftables, so this has to happen before the
        // guard is first used.
        std::filesystem::remove(sandbox.tools / "sbin" / "pfctl");
        peer = std::make_unique<platform::testing::PeerNamespace>();
        platform::testing::joinPeer(*peer, "192.168.1.10", "192.168.1.1");
        peer->ip("addr add 11.0.0.1/32 dev en1");
        platform::testing::ipCommand("route add default via 192.168.1.1 dev en0");
        // The socket listens before the first send, so an early datagram is not missed.
        inbox = peer->listenUdp(5000);
    }
    // Sends one datagram as the given user and tells three outcomes apart: the error text if the
    // sender was refused, "passed" if the peer got it, "lost" if it vanished on the way. The
    // running number in the payload keeps a late datagram from being taken for the current one.
    std::string send(const std::string& to, int uid) {
        const std::string payload = "datagram " + std::to_string(++sent);
        int error = platform::testing::sendUdp(to, 5000, payload, uid);
        if (error != 0) return std::strerror(error);
        return platform::testing::PeerNamespace::receives(inbox, payload) ? "passed" : "lost";
    }
    SystemSandbox sandbox;
    std::unique_ptr<platform::testing::PeerNamespace> peer;
    int inbox = -1;
    int sent = 0;
};

TEST_F(GuardWithNftables, RefusesAUsersPublicTrafficOnTheInterfaceUntilDisabled) {
    // A packet dropped on its way out makes the send itself fail with EPERM, and send() returns
    // that as text.
    const std::string refused = std::strerror(EPERM);
    MacPhysicalEgressGuard guard;
    MacPhysicalEgressGuard::cleanupStale();
    // The baseline: the path works with no rules loaded, so a later refusal comes from the guard
    // and not from the network. It also shows that a clean-up with nothing to remove does no harm.
    EXPECT_EQ(send("11.0.0.1", 65534), "passed");

    std::filesystem::create_directories(Brisko::Brand::runtimeDirectory());
    guard.enable("en0", "11.0.0.1");
    EXPECT_EQ(Brisko::EgressGuardReport::state(Brisko::EgressGuardReport::read()), "inForce");
    EXPECT_EQ(send("11.0.0.1", 65534), refused);
    EXPECT_EQ(send("11.0.0.1", 0), "passed") << "root's traffic (the engine's) leaves";
    EXPECT_EQ(send("192.168.1.1", 65534), "passed") << "the local network stays reachable";
    EXPECT_TRUE(sandbox.log().empty()) << "no pfctl runs on this platform";

    guard.disable();
    EXPECT_EQ(send("11.0.0.1", 65534), "passed");

    // A crash leaves the rules loaded; the next start's clean-up removes them.
    {
        // Leaving the scope without disable stands for the crash. The refused send that follows
        // proves that destroying the object does not unload the rules.
        MacPhysicalEgressGuard crashed;
        crashed.enable("en0", std::nullopt);
    }
    EXPECT_EQ(send("11.0.0.1", 65534), refused);
    // No guard object is left, so the clean-up has to find the rules in the kernel by itself.
    MacPhysicalEgressGuard::cleanupStale();
    EXPECT_EQ(send("11.0.0.1", 65534), "passed");
}
