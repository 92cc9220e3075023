#pragma once
// The address ranges of Belarus and Russia that split routing can send
// outside the tunnel. The list ships inside the module (generated from a
// pinned public data set by tools/country-ranges), so the host library and
// the helper carry the same copy and nothing is fetched at run time.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Brisko/VPNIPAddress.h"

namespace Brisko::CountryRanges {

// Year and month of the data release, "YYYY-MM".
extern const std::string_view release;
inline constexpr std::array<std::string_view, 2> countries = {"BY", "RU"};
// SHA-256 (lower-case hex) of the source rows the list was made from. It
// only identifies the subset; nothing compares it with the list.
extern const std::string_view subsetSHA256;

// Every range in canonical CIDR text: IPv4 first, then IPv6, each family
// sorted by network address, with no overlaps, repeats or joinable pairs.
// Split once on first use and shared, read-only, for the life of the process.
const std::vector<std::string>& cidrs();

// The stored text the list is split from: the entries separated by single
// line feeds, none after the last.
std::string_view text();

// Membership of addresses in a list of CIDR ranges: the ranges become sorted,
// merged intervals per family, and each lookup is one binary search.
class RangeTable {
public:
    // Entries that are not CIDR texts are skipped.
    explicit RangeTable(const std::vector<std::string>& cidrs);
    bool contains(const VPNIPAddress& address) const;

    struct V6 {
        std::uint64_t high;
        std::uint64_t low;
        friend auto operator<=>(const V6&, const V6&) = default;
    };

private:
    std::vector<std::uint32_t> v4First_, v4Last_;
    std::vector<V6> v6First_, v6Last_;
    // For each value of an address's top 16 bits, the index of the first
    // interval that starts at or above it (one more entry closes the last),
    // so a lookup searches only the intervals of its own bucket.
    std::vector<std::uint32_t> v4Bucket_, v6Bucket_;
};

// Whether an address lies in one of the country ranges. The table is built
// from cidrs() once on first use and shared.
bool contains(const VPNIPAddress& address);

}  // namespace Brisko::CountryRanges
