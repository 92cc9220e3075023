/*
 * Checks how pf rule text and pfctl argument lists are carried out through nftables, first as text
 * and status codes, then on real datagrams. The translation tests look for nft statements in the
 * result of translate, or for a refusal with a reason. The namespace tests build a private
 * network, load rules through pfctl or replaceTable, and read the effect from the error of a UDP
 * send or its arrival at the peer.
 */
#include "platform/PacketFilter.h"

#include <gtest/gtest.h>

#include "platform/Nftables.h"
#include "platform/tests/NetworkNamespace.h"

namespace {

using platform::PacketFilter::Anchor;
using platform::PacketFilter::pfctl;
using platform::PacketFilter::translate;

// The egress guard's rule text for en0, as the helper writes it.
const std::string guardRules =
    "table <velko_nonpub4> const { 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, "
    "172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/3 }\n"
    "table <velko_nonpub6> const { ::/128, ::1/128, fc00::/7, fe80::/10, ff00::/8, 2001:db8::/32 }\n"
    "pass out quick on en0 inet proto { tcp, udp } user root no state\n"
    "pass out quick on en0 inet6 proto { tcp, udp } user root no state\n"
    "pass out quick on en0 inet to <velko_nonpub4> no state\n"
    "pass out quick on en0 inet6 to <velko_nonpub6> no state\n"
    "block return out quick on en0 inet proto { tcp, udp } to !<velko_nonpub4>\n"
    "block return out quick on en0 inet6 proto { tcp, udp } to !<velko_nonpub6>";

// pfName is what a command gives after -a; table is the nft table to look up after a flush.
constexpr Anchor anchor{"com.apple/com.velkovpn.desktop", "velko_egress_test"};

TEST(PacketFilterTranslation, TheGuardsRulesBecomeOneOutputChainInTheirOrder) {
    std::string why;
    auto body = translate(guardRules, &why);
    ASSERT_TRUE(body) << why;
    // Each pf block rule for { tcp, udp } is expected as two nft rules, because a TCP reset can
    // answer TCP alone; the guard's six rules thus become eight. The line break after the UDP
    // reject matters: without it, a reject with further options would match too.
    const std::vector<std::string> inOrder = {
        "set velko_nonpub4 {\n    type ipv4_addr\n    flags interval\n    elements = { 0.0.0.0/8, 10.0.0.0/8,",
        "set velko_nonpub6 {\n    type ipv6_addr",
        "type filter hook output priority filter; policy accept;",
        "oifname \"en0\" meta nfproto ipv4 meta l4proto { tcp, udp } meta skuid 0 accept",
        "oifname \"en0\" meta nfproto ipv6 meta l4proto { tcp, udp } meta skuid 0 accept",
        "oifname \"en0\" meta nfproto ipv4 ip daddr @velko_nonpub4 accept",
        "oifname \"en0\" meta nfproto ipv6 ip6 daddr @velko_nonpub6 accept",
        "oifname \"en0\" meta nfproto ipv4 meta l4proto tcp ip daddr != @velko_nonpub4 reject with tcp reset",
        "oifname \"en0\" meta nfproto ipv4 meta l4proto udp ip daddr != @velko_nonpub4 reject\n",
        "oifname \"en0\" meta nfproto ipv6 meta l4proto tcp ip6 daddr != @velko_nonpub6 reject with tcp reset",
        "oifname \"en0\" meta nfproto ipv6 meta l4proto udp ip6 daddr != @velko_nonpub6 reject\n",
    };
    // Searching on from the end of the last match checks order as well as presence. An accept ends
    // the chain for a packet, so root's accept must precede the rejects that would otherwise catch
    // root's traffic.
    std::size_t at = 0;
    for (const auto& part : inOrder) {
        auto found = body->find(part, at);
        // Has to end the test: npos plus a part of 10 characters wraps to 9, and the next search
        // would restart near the beginning.
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n" << *body;
        at = found + part.size();
    }
}

TEST(PacketFilterTranslation, RefusesWhatItDoesNotKnowRatherThanEnforcingPartOfIt) {
    const std::string table = "table <t4> const { 10.0.0.0/8 }\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // Limits behind some cases: an octet ends at 255, an IPv4 prefix at 32, and a Linux interface
    // name at 15 characters, where abcdefghijklmnop has 16. Quotes and semicolons matter because
    // names end up in nft text, where they would close the string or the statement.
    const std::vector<Case> cases = {
        {"no rule at all", table},
        {"an unknown statement", table + "scrub out on en0 all"},
        {"a rule without quick", table + "pass out on en0 inet to <t4>"},
        {"an inbound rule", table + "pass in quick on en0 inet to <t4>"},
        {"a table used before it is made", "pass out quick on en0 inet to <t4>\n" + table},
        {"a table of the other family", table + "pass out quick on en0 inet6 to <t4>"},
        {"a table that mixes families", "table <t> const { 10.0.0.0/8, ::1/128 }\npass out quick on en0 to <t>"},
        {"an address that is none", "table <t> const { 10.0.0.300 }\npass out quick on en0 to <t>"},
        {"a prefix too long", "table <t> const { 10.0.0.0/33 }\npass out quick on en0 to <t>"},
        {"an interface that closes nft's quotes", table + "pass out quick on en0\" inet to <t4>"},
        {"an interface name too long", table + "pass out quick on abcdefghijklmnop inet to <t4>"},
        {"a user other than root", table + "pass out quick on en0 inet proto tcp user nobody"},
        {"a protocol other than tcp and udp", table + "pass out quick on en0 inet proto icmp"},
        {"words after the rule", table + "pass out quick on en0 inet to <t4> no state label x"},
        {"a table name nft would read as more",
         "table <t;flush> const { 10.0.0.0/8 }\npass out quick on en0 to <t;flush>"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(translate(c.text, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

TEST(PacketFilterCommands, AnswersTheGuardsBookkeepingAsPfctlWould) {
    auto enabled = pfctl(anchor, {"-E"}, std::nullopt);
    EXPECT_EQ(enabled.status, 0);
    EXPECT_TRUE(enabled.standardOutput.starts_with("Token : "));
    EXPECT_EQ(pfctl(anchor, {"-X", "12"}, std::nullopt).status, 0);
    EXPECT_NE(pfctl(anchor, {"-X", "12; flush ruleset"}, std::nullopt).status, 0);
    EXPECT_NE(pfctl(anchor, {"-sr"}, std::nullopt).standardOutput.find("anchor \"com.apple/*\""), std::string::npos);
    EXPECT_EQ(pfctl(anchor, {"-ss"}, std::nullopt).status, 0);
    // Status 1 answers a foreign anchor and, below, rule text that is not accepted; -d gets 64
    // instead.
    EXPECT_EQ(pfctl(anchor, {"-a", "com.apple/other", "-F", "all"}, std::nullopt).status, 1);
    EXPECT_EQ(pfctl(anchor, {"-a", std::string(anchor.pfName), "-f", "-"}, "block out quick on en0 all").status, 1);
    EXPECT_EQ(pfctl(anchor, {"-d"}, std::nullopt).status, 64);
}

// The rules for real: a user's datagram to a public address around the
// tunnel is refused on en0; root's, and a user's to a private address, pass.
class PacketFilterInNamespace : public ::testing::Test {
protected:
    // The private network comes first, so that the addresses, the route and the rules loaded later
    // stay apart from the host's own. A skip here also keeps the test body from running.
    void SetUp() override {
        std::string why;
        if (!platform::testing::enterPrivateNetwork(why)) GTEST_SKIP() << why;
        peer = std::make_unique<platform::testing::PeerNamespace>();
        platform::testing::joinPeer(*peer, "192.168.1.10", "192.168.1.1");
        peer->ip("addr add 11.0.0.1/32 dev en1");
        platform::testing::ipCommand("route add default via 192.168.1.1 dev en0");
        inbox = peer->listenUdp(4000);
    }
    int load(const std::string& rules) {
        return pfctl(anchor, {"-a", std::string(anchor.pfName), "-f", "-"}, rules + "\n").status;
    }
    // Sends a numbered datagram; "passed", or the send's error.
    std::string send(const std::string& to, int uid) {
        // The number makes each payload differ, so an earlier datagram cannot be taken for this
        // one.
        const std::string payload = "datagram " + std::to_string(++sent);
        int error = platform::testing::sendUdp(to, 4000, payload, uid);
        // A packet dropped or rejected in the output hook fails the send itself with EPERM. A
        // result of "lost" means that the send succeeded but the payload was not received.
        if (error != 0) return std::strerror(error);
        return platform::testing::PeerNamespace::receives(inbox, payload) ? "passed" : "lost";
    }
    std::unique_ptr<platform::testing::PeerNamespace> peer;
    int inbox = -1;
    int sent = 0;
    static constexpr int user = 65534;
    static constexpr int root = 0;
};

TEST_F(PacketFilterInNamespace, StopsAUsersTrafficToPublicAddressesUntilFlushed) {
    EXPECT_EQ(send("11.0.0.1", user), "passed") << "nothing is filtered before the load";

    ASSERT_EQ(load(guardRules), 0);
    EXPECT_EQ(send("11.0.0.1", user), std::strerror(EPERM));
    EXPECT_EQ(send("11.0.0.1", root), "passed");
    EXPECT_EQ(send("192.168.1.1", user), "passed");

    // A second load swaps the table whole; text it cannot translate leaves
    // the loaded one in force.
    ASSERT_EQ(load(guardRules), 0);
    EXPECT_EQ(load("pass out quick on en0 all"), 1);
    EXPECT_EQ(send("11.0.0.1", user), std::strerror(EPERM));

    ASSERT_EQ(pfctl(anchor, {"-a", std::string(anchor.pfName), "-F", "all"}, std::nullopt).status, 0);
    EXPECT_FALSE(platform::Nftables::listTable(anchor.table));
    EXPECT_EQ(send("11.0.0.1", user), "passed");
    EXPECT_EQ(pfctl(anchor, {"-a", std::string(anchor.pfName), "-F", "all"}, std::nullopt).status, 0)
        << "flushing what is not there is no failure";
}

TEST_F(PacketFilterInNamespace, ATableIsReplacedInOneTransactionOrNotAtAll) {
    using platform::Nftables::replaceTable;
    // Sets no condition on uid or address, so it stops root too, and matches port 4000, which send
    // uses. The rule's comment is the name countedPackets is given.
    const std::string dropAll =
        "  chain output {\n    type filter hook output priority filter; policy accept;\n"
        "    oifname \"en0\" udp dport 4000 counter drop comment \"all\"\n  }";
    ASSERT_TRUE(replaceTable("velko_t", dropAll).succeeded());
    EXPECT_EQ(send("192.168.1.1", root), std::strerror(EPERM));
    // The single send above accounts for the 1; read at the end, the count would include the later
    // dropped send.
    EXPECT_EQ(platform::Nftables::countedPackets("velko_t", "all"), 1u);
    // A body nft refuses halfway keeps the table that stood.
    auto refused = replaceTable("velko_t", dropAll + "\n  chain broken { nonsense }");
    EXPECT_FALSE(refused.succeeded());
    EXPECT_FALSE(refused.message.empty());
    // Had the old table been removed before the new text was found faulty, this send would pass.
    EXPECT_EQ(send("192.168.1.1", root), std::strerror(EPERM));
    EXPECT_THROW(replaceTable("velko_t; flush ruleset", dropAll), std::invalid_argument);
    ASSERT_TRUE(platform::Nftables::deleteTable("velko_t").succeeded());
    EXPECT_EQ(send("192.168.1.1", root), "passed");
}

}  // namespace
