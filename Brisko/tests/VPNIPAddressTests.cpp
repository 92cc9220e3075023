/*
 * Pins down how VPNIPAddress reads, prints, compares and classifies IPv4 and IPv6 addresses. Bad
 * input to parse or fromBytes gives an empty result, and the tests dereference the result directly
 * where the input is known to be good. Subnet and public-address rules are tables of cases run
 * through one loop, and a failure prints the address concerned.
 */
#include "Brisko/VPNIPAddress.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

using Brisko::VPNIPAddress;

namespace {

// Refused text gives an empty vector, which cannot be mistaken for an address, since those have 4
// or 16 bytes.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    auto address = VPNIPAddress::parse(text);
    if (!address) return {};
    return {address->bytes().begin(), address->bytes().end()};
}

}  // namespace

TEST(VPNIPAddress, ParsesLiteralAddressesOnly) {
    EXPECT_EQ(bytesOf("10.0.0.1"), (std::vector<std::uint8_t>{10, 0, 0, 1}));
    std::vector<std::uint8_t> loopback(16, 0);
    loopback[15] = 1;
    EXPECT_EQ(bytesOf("::1"), loopback);
    EXPECT_TRUE(VPNIPAddress::parse("10.0.0.1")->isV4());
    EXPECT_FALSE(VPNIPAddress::parse("::1")->isV4());

    // Nothing is stripped before parsing, and names are never looked up.
    for (std::string_view text : {"", "localhost", "example.com", "300.1.1.1", "[::1]", " 10.0.0.1", "10.0.0.1 ",
                                  "10.0.0.1:53", "10.0.0.0/8", "fe80::1%lo", "fe80::1%1", "::1%eth0"}) {
        EXPECT_FALSE(VPNIPAddress::parse(text)) << text;
    }
    // The length of 10 takes in the zero byte and the x after the eight address characters. A
    // parser that stopped at the zero, as C string functions do, would accept this as 10.0.0.1.
    EXPECT_FALSE(VPNIPAddress::parse(std::string_view("10.0.0.1\0x", 10)));
}

TEST(VPNIPAddress, DescriptionIsCanonicalText) {
    EXPECT_EQ(VPNIPAddress::parse("192.0.2.33")->description(), "192.0.2.33");
    // Letters become lower case, leading zeros go and the run of zero groups shrinks to "::", so
    // different spellings of one address print alike.
    EXPECT_EQ(VPNIPAddress::parse("2001:0DB8:0000:0000:0000:0000:0000:0001")->description(), "2001:db8::1");
    EXPECT_EQ(VPNIPAddress::parse("fd7e:7665:6c6b:6fff:0:0:0:2")->description(), "fd7e:7665:6c6b:6fff::2");
    EXPECT_EQ(VPNIPAddress::parse("::")->description(), "::");
}

// Only 4 or 16 bytes make an address, and the length alone decides the family.
TEST(VPNIPAddress, FromBytesKeepsTheLengthInvariant) {
    // The remaining 14 bytes are zero.
    const std::uint8_t raw[16] = {0xfd, 0x7e};
    EXPECT_TRUE(VPNIPAddress::fromBytes({raw, 4})->isV4());
    EXPECT_FALSE(VPNIPAddress::fromBytes({raw, 16})->isV4());
    EXPECT_FALSE(VPNIPAddress::fromBytes({raw, 8}));
    EXPECT_FALSE(VPNIPAddress::fromBytes({raw, 0}));
}

TEST(VPNIPAddress, EqualityAndHashingFollowFamilyAndBytes) {
    const auto v4 = *VPNIPAddress::parse("10.0.0.1");
    // An IPv4-mapped address stays a 16-byte IPv6 value and is not unwrapped to the IPv4 address
    // it contains.
    const auto mapped = *VPNIPAddress::parse("::ffff:10.0.0.1");
    EXPECT_NE(v4, mapped);
    EXPECT_EQ(v4, *VPNIPAddress::parse("10.0.0.1"));
    // A v4 value and a v6 value starting with the same bytes stay apart.
    const std::uint8_t raw[16] = {10, 0, 0, 1};
    EXPECT_NE(*VPNIPAddress::fromBytes({raw, 4}), *VPNIPAddress::fromBytes({raw, 16}));
    EXPECT_EQ(*VPNIPAddress::fromBytes({raw, 4}), v4);

    std::unordered_set<VPNIPAddress> set{v4, mapped, *VPNIPAddress::parse("10.0.0.1")};
    EXPECT_EQ(set.size(), 2u);
}

// The subnet is passed as text. A malformed one gives false, not an exception, and so does a
// subnet of the other family, even ::/0.
TEST(VPNIPAddress, SubnetMembership) {
    struct Case {
        const char* address;
        const char* subnet;
        bool inside;
    };
    const Case cases[] = {
        {"10.255.1.1", "10.0.0.0/8", true},
        {"11.0.0.1", "10.0.0.0/8", false},
        {"::1", "10.0.0.0/8", false},
        {"10.0.0.1", "::/0", false},
        {"203.0.113.9", "0.0.0.0/0", true},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"10.1.2.4", "10.1.2.3/32", false},
        {"10.200.0.1", "10.1.2.3/8", true},  // host bits of the network are ignored
        {"172.31.255.255", "172.16.0.0/12", true},
        {"172.32.0.0", "172.16.0.0/12", false},
        {"10.9.9.9", "10.0.0.0//8", true},
        {"10.9.9.9", "10.0.0.0/+8", true},
        {"10.9.9.9", "/10.0.0.0/8/", true},
        {"10.0.0.1", "10.0.0.0/33", false},
        {"10.0.0.1", "10.0.0.0/-1", false},
        {"10.0.0.1", "10.0.0.0/x", false},
        {"10.0.0.1", "10.0.0.0/8x", false},
        {"10.0.0.1", "10.0.0.0/", false},
        {"10.0.0.1", "10.0.0.0", false},
        {"10.0.0.1", "10.0.0.0/8/1", false},
        {"10.0.0.1", "10.0.0.0/99999999999999999999", false},
        {"10.0.0.1", "10.0.0.0/+-8", false},
        {"10.0.0.1", "ten/8", false},
        {"fd7e:7665:6c6b:6fff::2", "fd7e:7665:6c6b:6fff::/126", true},
        {"fd7e:7665:6c6b:6fff::4", "fd7e:7665:6c6b:6fff::/126", false},
        {"2001:db8:ffff::1", "2001:db8::/32", true},
        {"2001:db9::1", "2001:db8::/31", true},
        {"2001:db9::1", "2001:db8::/32", false},
        {"2001:db9::1", "2001:db8::/128", false},
        {"2001:db8::", "2001:db8::/129", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VPNIPAddress::parse(c.address)->isInSubnet(c.subnet), c.inside) << c.address << " in " << c.subnet;
    }
}

// Many cases sit in pairs at the edge of a range, so a prefix length that is off by one bit shows
// up.
TEST(VPNIPAddress, PublicDestinations) {
    struct Case {
        const char* address;
        bool isPublic;
    };
    const Case cases[] = {
        {"8.8.8.8", true},
        {"1.1.1.1", true},
        {"0.1.2.3", false},
        {"10.2.3.4", false},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"169.253.1.1", true},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"192.0.0.8", false},
        {"192.0.1.1", true},
        {"192.0.2.1", false},
        {"192.168.1.1", false},
        {"198.17.255.255", true},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"198.51.100.7", false},
        {"198.51.101.7", true},
        {"203.0.113.1", false},
        {"203.0.114.1", true},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"64:ff9b::808:808", true},
        {"64:ff9b::a00:1", false},
        {"::ffff:8.8.8.8", false},
        {"2001:200::1", true},
        {"3fff::1", true},
        {"2001:1ff::1", false},
        {"2001::1", false},
        {"2001:db8::1", false},
        {"2002::1", false},
        {"2003::1", true},
        {"fc00::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"::1", false},
        {"::", false},
        {"4000::1", false},
        {"1fff::1", false},
    };
    for (const Case& c : cases) {
        // The result of parse is dereferenced unchecked, so a new row needs an address that
        // parses.
        EXPECT_EQ(VPNIPAddress::parse(c.address)->isPublicDestination(), c.isPublic) << c.address;
    }
}
