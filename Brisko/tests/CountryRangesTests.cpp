/*
 * Checks the built-in address list, and the lookup over it, from two sides. The first reads the
 * list as text and demands one exact form: IPv4 before IPv6, ascending, disjoint, with no two
 * neighbours that could be joined. The second asks contains() about addresses whose answer is
 * worked out apart from it, from block edges, from a hand-written table or by a linear scan. The
 * byte-wise helpers at the top serve the checks on form and edges; the 128-bit ones further down
 * serve the scan.
 */
#include "Brisko/CountryRanges.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <thread>

#include "Brisko/VPNIPAddress.h"

namespace CountryRanges = Brisko::CountryRanges;
using Brisko::VPNIPAddress;

namespace {

// One list entry taken apart. The prefix is signed and is cast to an unsigned bit index later, so
// the list test bounds it before using it that way.
struct Block {
    VPNIPAddress network;
    std::int64_t prefix;
};

// ASSERT_* needs a function that returns void, so this one uses EXPECT_* and names the entry in
// the message. The text must split and parse, since both halves are dereferenced.
Block parseBlock(const std::string& cidr) {
    const auto pieces = Brisko::splitCIDR(cidr);
    EXPECT_TRUE(pieces) << cidr;
    auto network = VPNIPAddress::parse(pieces->first);
    auto prefix = Brisko::parseCIDRPrefix(pieces->second);
    EXPECT_TRUE(network && prefix) << cidr;
    return {*network, *prefix};
}

// The address as a big number split into bytes; compares in address order.
std::vector<std::uint8_t> key(const VPNIPAddress& a) { return {a.bytes().begin(), a.bytes().end()}; }

// The last address of a block.
std::vector<std::uint8_t> lastOf(const Block& b) {
    auto bytes = key(b.network);
    for (std::size_t bit = static_cast<std::size_t>(b.prefix); bit < bytes.size() * 8; ++bit) {
        bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
    return bytes;
}

}  // namespace

// Only the form of the constants is checked: 64 lower-case hex digits are the 32 bytes of a
// SHA-256, but the digest is not compared with the list. The size assertion on the release guards
// the index after it.
TEST(CountryRanges, IdentityConstants) {
    EXPECT_EQ(CountryRanges::countries[0], "BY");
    EXPECT_EQ(CountryRanges::countries[1], "RU");
    ASSERT_EQ(CountryRanges::release.size(), 7u);
    EXPECT_EQ(CountryRanges::release[4], '-');
    ASSERT_EQ(CountryRanges::subsetSHA256.size(), 64u);
    EXPECT_EQ(CountryRanges::subsetSHA256.find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

TEST(CountryRanges, ListIsCanonicalSortedAndMinimal) {
    const auto& cidrs = CountryRanges::cidrs();
    // Keeps the loop below from passing on an empty or cut-down list.
    ASSERT_GT(cidrs.size(), 1000u);
    bool seenV6 = false;
    std::optional<Block> previous;
    for (const std::string& cidr : cidrs) {
        ASSERT_FALSE(cidr.empty());
        ASSERT_EQ(cidr.find_first_of(" \t\r\n"), std::string::npos) << cidr;
        const Block block = parseBlock(cidr);
        const std::size_t bits = block.network.bytes().size() * 8;
        // The sibling check below uses bit prefix - 1, which a prefix of 0 would make negative.
        ASSERT_GE(block.prefix, 1) << cidr;
        ASSERT_LE(block.prefix, static_cast<std::int64_t>(bits)) << cidr;
        // Canonical: the network address with no host bits, in canonical text.
        ASSERT_EQ(block.network.description() + "/" + std::to_string(block.prefix), cidr);
        ASSERT_TRUE(block.network.isInSubnet(cidr));
        auto hostBitsClear = key(block.network);
        ASSERT_EQ(hostBitsClear, [&] {
            auto masked = hostBitsClear;
            for (std::size_t bit = static_cast<std::size_t>(block.prefix); bit < bits; ++bit) {
                masked[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
            }
            return masked;
        }()) << cidr;

        if (!block.network.isV4()) {
            if (!seenV6) previous.reset();
            seenV6 = true;
        } else {
            ASSERT_FALSE(seenV6) << "IPv4 entry after the IPv6 ones: " << cidr;
        }
        if (previous) {
            // Strictly after the end of the previous block: sorted, disjoint.
            ASSERT_LT(lastOf(*previous), key(block.network)) << cidr;
            // Two sibling blocks of one prefix would join into one wider one.
            if (previous->prefix == block.prefix) {
                const std::int64_t bit = block.prefix - 1;
                auto joined = key(previous->network);
                const bool previousIsLowerHalf = (joined[bit / 8] & (0x80 >> (bit % 8))) == 0;
                joined[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
                ASSERT_FALSE(previousIsLowerHalf && joined == key(block.network))
                    << previous->network.description() << " and " << cidr << " can be joined";
            }
        }
        previous = block;
    }
    EXPECT_TRUE(seenV6);
}

TEST(CountryRanges, TextHoldsTheSameEntries) {
    const auto text = CountryRanges::text();
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find("\n\n"), std::string_view::npos);
    // Newlines separate the entries and do not end the last one, so n entries have n - 1 newlines
    // and the count starts at one.
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, CountryRanges::cidrs().size());
    EXPECT_TRUE(text.starts_with(CountryRanges::cidrs().front()));
    EXPECT_TRUE(text.ends_with(CountryRanges::cidrs().back()));
}

TEST(CountryRanges, ListIsBuiltOnceAndShared) {
    // Each thread writes its own element, and the joins order both writes before the reads.
    const std::vector<std::string>* seen[2] = {};
    std::thread a([&] { seen[0] = &CountryRanges::cidrs(); });
    std::thread b([&] { seen[1] = &CountryRanges::cidrs(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &CountryRanges::cidrs());
}

TEST(CountryRanges, MembershipMatchesTheList) {
    // Every block's first and last address are inside; the address just
    // before a block is inside only if an earlier block ends right there.
    const auto& cidrs = CountryRanges::cidrs();
    for (std::size_t i = 0; i < cidrs.size(); i += 97) {
        const Block block = parseBlock(cidrs[i]);
        EXPECT_TRUE(CountryRanges::contains(block.network)) << cidrs[i];
        const auto last = lastOf(block);
        EXPECT_TRUE(CountryRanges::contains(*VPNIPAddress::fromBytes(last))) << cidrs[i];
        auto beyond = last;
        for (std::size_t j = beyond.size(); j-- > 0;) {
            if (++beyond[j] != 0) break;
        }
        const auto next = *VPNIPAddress::fromBytes(beyond);
        // Blocks may touch without being siblings, so the address after this one can belong to the
        // next entry. As the list is sorted and disjoint, no other entry could hold it.
        bool listed = false;
        if (i + 1 < cidrs.size()) listed = parseBlock(cidrs[i + 1]).network == next;
        if (!listed) {
            EXPECT_FALSE(CountryRanges::contains(next)) << "after " << cidrs[i];
        }
    }
    for (const char* outside : {"10.0.0.1", "127.0.0.1", "8.8.8.8", "::1", "2001:db8::1", "fe80::1"}) {
        EXPECT_FALSE(CountryRanges::contains(*VPNIPAddress::parse(outside))) << outside;
    }
}

TEST(CountryRanges, RangeTableTakesAnyOrderAndOverlaps) {
    const CountryRanges::RangeTable table({"10.9.0.0/16", "10.0.0.0/8", "192.0.2.77/24", "not a range", "1.2.3.4/40",
                                           "2001:db8:ab::/48", "2001:db8::/33", "::/0x", "fd00::1/128"});
    struct Case {
        const char* address;
        bool inside;
    };
    for (const Case& c : std::initializer_list<Case>{{"10.9.1.1", true},
                                                     {"10.255.255.255", true},
                                                     {"11.0.0.0", false},
                                                     {"192.0.2.0", true},
                                                     {"192.0.2.255", true},
                                                     {"192.0.3.0", false},
                                                     {"1.2.3.4", false},
                                                     {"2001:db8:ab::5", true},
                                                     {"2001:db8:7fff:ffff:ffff:ffff:ffff:ffff", true},
                                                     {"2001:db8:8000::", false},
                                                     {"fd00::1", true},
                                                     {"fd00::2", false},
                                                     {"::", false}}) {
        EXPECT_EQ(table.contains(*VPNIPAddress::parse(c.address)), c.inside) << c.address;
    }
    // A prefix of 0 takes in the whole of its own family and nothing of the other.
    EXPECT_TRUE(CountryRanges::RangeTable({"::/0"}).contains(*VPNIPAddress::parse("ffff::1")));
    EXPECT_FALSE(CountryRanges::RangeTable({"::/0"}).contains(*VPNIPAddress::parse("1.1.1.1")));
    EXPECT_TRUE(CountryRanges::RangeTable({"0.0.0.0/0"}).contains(*VPNIPAddress::parse("255.255.255.255")));
}

namespace {

// The plain reference: every range as its first and last address (as 128-bit
// numbers, IPv4 mapped below IPv6 by family), searched one by one.
struct PlainRange {
    bool v4;
    unsigned __int128 first, last;
};

unsigned __int128 numberOf(std::span<const std::uint8_t> bytes) {
    unsigned __int128 value = 0;
    for (auto b : bytes) value = (value << 8) | b;
    return value;
}

std::vector<PlainRange> plainRanges() {
    std::vector<PlainRange> ranges;
    for (const auto& cidr : CountryRanges::cidrs()) {
        // Splits the entry by hand, not with the CIDR helpers used above, so a mistake in those
        // cannot hide here.
        auto slash = cidr.find('/');
        auto address = VPNIPAddress::parse(cidr.substr(0, slash));
        int length = std::stoi(cidr.substr(slash + 1));
        int bits = address->isV4() ? 32 : 128;
        unsigned __int128 first = numberOf(address->bytes());
        // The distance from first to last address, 255 for an IPv4 /24. Length 0 goes its own way
        // because shifting a 128-bit number by 128 is undefined; for IPv4 it gives 2^32 - 1.
        unsigned __int128 span = length == 0 ? ~static_cast<unsigned __int128>(0) >> (128 - bits)
                                             : (static_cast<unsigned __int128>(1) << (bits - length)) - 1;
        ranges.push_back({address->isV4(), first, first + span});
    }
    return ranges;
}

// The reverse of numberOf: the lowest byte goes last. For IPv4 only the low 32 bits are used.
VPNIPAddress addressOf(bool v4, unsigned __int128 value) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = v4 ? 4 : 16;
    for (std::size_t i = 0; i < size; ++i) bytes[size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    return *VPNIPAddress::fromBytes(std::span<const std::uint8_t>(bytes.data(), size));
}

}  // namespace

TEST(CountryRanges, AgreesWithAPlainScanOnRandomAddresses) {
    auto ranges = plainRanges();
    ASSERT_FALSE(ranges.empty());
    // A fixed seed, so a failing address comes up again on the next run.
    std::mt19937_64 random(20260617);
    for (int i = 0; i < 4000; ++i) {
        bool v4 = random() % 3 != 0;
        unsigned __int128 value;
        if (i % 2 == 0) {
            // Just inside or just outside a random range's edge.
            const auto& range = ranges[random() % ranges.size()];
            v4 = range.v4;
            unsigned __int128 edge = random() % 2 ? range.first : range.last;
            value = edge + static_cast<unsigned __int128>(static_cast<int>(random() % 3) - 1);
            if (v4) value &= 0xFFFFFFFFu;
        } else {
            value = (static_cast<unsigned __int128>(random()) << 64) | random();
            if (v4) value &= 0xFFFFFFFFu;
        }
        bool expected = false;
        for (const auto& range : ranges) {
            if (range.v4 == v4 && value >= range.first && value <= range.last) {
                expected = true;
                break;
            }
        }
        auto address = addressOf(v4, value);
        EXPECT_EQ(CountryRanges::contains(address), expected) << address.description();
    }
}
