#pragma once
// The address ranges of Belarus and Russia that split routing can send
// outside the tunnel. The list ships inside the module (generated from a
// pinned public data set by tools/country-ranges), so the host library and
// the helper carry the same copy and nothing is fetched at run time.
#include <array>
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

// Whether an address lies in one of the ranges. The lookup table is built
// once on first use and shared; each lookup is a binary search.
bool contains(const VPNIPAddress& address);

}  // namespace Brisko::CountryRanges
