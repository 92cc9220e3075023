/*
 * Pins down the address tables and JSON text of the engine configuration. Subtraction splits a
 * range into the prefixes around a hole; the route exclusions are built so that the tunnel
 * networks stay reachable, and the destination rule and country documents are compared as exact
 * text. Order and formatting therefore matter as much as content. The writer tests at the end hold
 * the hand-written string output to what writeJson produces.
 */
#include "Brisko/EngineAddressTables.h"

#include <gtest/gtest.h>

#include <thread>

#include "Brisko/CountryRanges.h"

namespace PC = Brisko::PlovekConfiguration;
using Strings = std::vector<std::string>;

TEST(EngineAddressTables, ParseIPv4CIDR) {
    EXPECT_EQ(PC::parseIPv4CIDR("10.1.2.3/8"), (std::pair<std::uint32_t, int>{0x0a010203u, 8}));
    EXPECT_EQ(PC::parseIPv4CIDR("10.0.0.0//+8"), (std::pair<std::uint32_t, int>{0x0a000000u, 8}));
    EXPECT_EQ(PC::parseIPv4CIDR("10.0.0.0/8/"), (std::pair<std::uint32_t, int>{0x0a000000u, 8}));
    EXPECT_EQ(PC::parseIPv4CIDR("0.0.0.0/0"), (std::pair<std::uint32_t, int>{0u, 0}));
    for (const char* bad :
         {"10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/x", "/8", "10.0.0.0", "::/8", "10.0.0/8", "10.0.0.0/8/1", ""}) {
        EXPECT_FALSE(PC::parseIPv4CIDR(bad)) << bad;
    }
}

TEST(EngineAddressTables, SubtractIPv4Subnet) {
    EXPECT_EQ(PC::subtractIPv4Subnet("0.0.0.0/0", "10.0.0.0/8"),
              (Strings{"128.0.0.0/1", "64.0.0.0/2", "32.0.0.0/3", "16.0.0.0/4", "0.0.0.0/5", "12.0.0.0/6", "8.0.0.0/7",
                       "11.0.0.0/8"}));

    const auto host = PC::subtractIPv4Subnet("10.0.0.0/8", "10.1.2.3/32");
    ASSERT_EQ(host.size(), 24u);
    EXPECT_EQ(Strings(host.end() - 3, host.end()), (Strings{"10.1.2.4/30", "10.1.2.0/31", "10.1.2.2/32"}));

    // Not strictly inside, or not parseable: the range comes back as written.
    const std::pair<const char*, const char*> unchanged[] = {
        {"10.0.0.0/8", "10.0.0.0/8"}, {"10.0.0.0/8", "0.0.0.0/0"}, {"10.0.0.0/8", "11.0.0.0/16"},
        {"10.0.0.0/8", "bogus"},      {"bogus", "10.0.0.0/16"},    {"10.0.0.0//8", "fd00::/16"},
    };
    for (const auto& [from, excluding] : unchanged) {
        EXPECT_EQ(PC::subtractIPv4Subnet(from, excluding), Strings{from}) << from << " - " << excluding;
    }

    // Host bits on either side change nothing.
    EXPECT_EQ(PC::subtractIPv4Subnet("172.16.5.0/12", "172.31.254.1/30"),
              PC::subtractIPv4Subnet("172.16.0.0/12", "172.31.254.0/30"));
}

TEST(EngineAddressTables, SubtractIPv6UniqueLocal) {
    const Strings expected = {"fc00::/8",  "fd80::/9",  "fd00::/10", "fd40::/11", "fd60::/12",
                              "fd70::/13", "fd78::/14", "fd7c::/15", "fd7f::/16"};
    // The given prefix length does not matter: the whole /16 around the address is cut out of
    // fc00::/7, leaving nine prefixes from /8 to /16.
    EXPECT_EQ(PC::subtractIPv6ULATop16("fd7e:7665:6c6b:6fff::/126"), expected);
    EXPECT_EQ(PC::subtractIPv6ULATop16("fd7e::1/128"), expected);
    EXPECT_EQ(PC::subtractIPv6ULATop16("fd7e::/16"), expected);
    const auto low = PC::subtractIPv6ULATop16("fc12::/64");
    ASSERT_EQ(low.size(), 9u);
    EXPECT_EQ(low.front(), "fd00::/8");
    EXPECT_EQ(low.back(), "fc13::/16");
    // An address outside fc00::/7, or one without a prefix length, cuts nothing out.
    for (const char* other : {"2001:db8::/32", "10.0.0.0/8", "fd7e::1", "fe80::/10", ""}) {
        EXPECT_EQ(PC::subtractIPv6ULATop16(other), Strings{"fc00::/7"}) << other;
    }
}

TEST(EngineAddressTables, RouteExclusionsLeaveTheTunnelNetworksIn) {
    EXPECT_EQ(
        PC::routeExcludeAddresses(),
        (Strings{"0.0.0.0/8",        "10.0.0.0/8",       "100.64.0.0/10",    "127.0.0.0/8",     "169.254.0.0/16",
                 "192.168.0.0/16",   "224.0.0.0/3",      "172.16.0.0/13",    "172.24.0.0/14",   "172.28.0.0/15",
                 "172.30.0.0/16",    "172.31.0.0/17",    "172.31.128.0/18",  "172.31.192.0/19", "172.31.224.0/20",
                 "172.31.240.0/21",  "172.31.248.0/22",  "172.31.252.0/23",  "172.31.255.0/24", "172.31.254.128/25",
                 "172.31.254.64/26", "172.31.254.32/27", "172.31.254.16/28", "172.31.254.8/29", "172.31.254.4/30",
                 "::1/128",          "fe80::/10",        "ff00::/8",         "fc00::/8",        "fd80::/9",
                 "fd00::/10",        "fd40::/11",        "fd60::/12",        "fd70::/13",       "fd78::/14",
                 "fd7c::/15",        "fd7f::/16"}));
}

TEST(EngineAddressTables, NonPublicDestinationRule) {
    const auto rule = PC::nonPublicDestination();
    EXPECT_EQ(PC::writeJson(rule, PC::Slashes::plain),
              R"({"mode":"or","rules":[{"ip_is_private":true},{"ip_cidr":["0.0.0.0/8","10.0.0.0/8","100.64.0.0/10",)"
              R"("127.0.0.0/8","169.254.0.0/16","172.16.0.0/12","192.0.0.0/24","192.0.2.0/24","192.168.0.0/16",)"
              R"("198.18.0.0/15","198.51.100.0/24","203.0.113.0/24","224.0.0.0/3","64:ff9b::/104",)"
              R"("64:ff9b::a00:0/104","64:ff9b::6440:0/106","64:ff9b::7f00:0/104","64:ff9b::a9fe:0/112",)"
              R"("64:ff9b::ac10:0/108","64:ff9b::c000:0/120","64:ff9b::c000:200/120","64:ff9b::c0a8:0/112",)"
              R"("64:ff9b::c612:0/111","64:ff9b::c633:6400/120","64:ff9b::cb00:7100/120","64:ff9b::e000:0/99",)"
              R"("2001::/23","2001:db8::/32","2002::/16"]},{"mode":"and","rules":[{"ip_version":6},)"
              R"({"invert":true,"ip_cidr":["2000::/3","64:ff9b::/96"]}],"type":"logical"}],"type":"logical"})");
}

TEST(EngineAddressTables, CountryDocuments) {
    EXPECT_EQ(PC::cachedCountryDisabled(), R"({"rules":[],"version":3})");
    EXPECT_EQ(PC::cachedCountryDisabled().size(), 24u);

    // Two threads may both be the first caller. Equal addresses show that they share one cached
    // string and that neither got a copy.
    const std::string* seen[2] = {};
    std::thread a([&] { seen[0] = &PC::cachedCountryEnabled(); });
    std::thread b([&] { seen[1] = &PC::cachedCountryEnabled(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);

    const std::string& enabled = PC::cachedCountryEnabled();
    std::string first = Brisko::CountryRanges::cidrs().front();
    // The cached text escapes slashes, so the expected prefix must too; parsing further down
    // undoes the escape and gives back the original list.
    first.replace(first.find('/'), 1, "\\/");
    EXPECT_TRUE(enabled.starts_with(R"({"rules":[{"ip_cidr":[")" + first + "\"")) << enabled.substr(0, 80);
    EXPECT_TRUE(enabled.ends_with("\"]}],\"version\":3}"));
    const auto parsed = nlohmann::json::parse(enabled);
    EXPECT_EQ(parsed["rules"][0]["ip_cidr"].get<Strings>(), Brisko::CountryRanges::cidrs());
}

TEST(EngineAddressTables, WriterSortsKeysAndEscapesSlashes) {
    const nlohmann::json value = {{"zeta", "a/b"}, {"alpha", {{"y", 1}, {"b", true}}}, {"mid", "Велко"}};
    EXPECT_EQ(PC::writeJson(value, PC::Slashes::escaped), R"({"alpha":{"b":true,"y":1},"mid":"Велко","zeta":"a\/b"})");
    EXPECT_EQ(PC::writeJson(value, PC::Slashes::plain), R"({"alpha":{"b":true,"y":1},"mid":"Велко","zeta":"a/b"})");
    // A lone 0xff byte is not valid UTF-8, and the writer throws instead of replacing it.
    EXPECT_THROW(PC::writeJson(nlohmann::json("\xff"), PC::Slashes::plain), nlohmann::json::exception);
}

// The rule-set writers put strings out themselves; each must come out as
// writeJson writes it, with slashes escaped or plain.
TEST(EngineAddressTables, StringsAreWrittenAsTheJsonLibraryWritesThem) {
    std::vector<std::string> texts = {"",
                                      "plain.example.com",
                                      "/Applications/A b.app",
                                      "quote\" back\\slash / \\/ end",
                                      "\x7F del, \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                      std::string("nul \0 byte", 10),
                                      std::string(300, '/')};
    std::string controls;
    // Covers the 32 control characters, which JSON does not allow unescaped inside a string.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    texts.push_back(controls);
    for (auto slashes : {PC::Slashes::escaped, PC::Slashes::plain}) {
        for (const auto& text : texts) {
            std::string written;
            PC::appendJsonString(written, text, slashes);
            EXPECT_EQ(written, PC::writeJson(text, slashes)) << text;
        }
        std::string list;
        PC::appendJsonStrings(list, texts, slashes);
        EXPECT_EQ(list, PC::writeJson(texts, slashes));
        list.clear();
        // An empty list must still write both brackets, with no stray comma.
        PC::appendJsonStrings(list, {}, slashes);
        EXPECT_EQ(list, "[]");
    }
}
