#include "Brisko/CountryRanges.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace Brisko::CountryRanges {
namespace {

#include "Brisko/CountryRangesData.inc"

// Closed intervals [first, last] in address order; IPv6 addresses are held
// as (high, low) 64-bit halves so comparisons stay plain integer ones.
struct V6 {
    std::uint64_t high;
    std::uint64_t low;
    friend auto operator<=>(const V6&, const V6&) = default;
};

struct Table {
    std::vector<std::uint32_t> v4First, v4Last;
    std::vector<V6> v6First, v6Last;
};

std::uint64_t readHalf(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

Table buildTable() {
    Table table;
    table.v4First.reserve(countryRangesIPv4Count);
    table.v4Last.reserve(countryRangesIPv4Count);
    table.v6First.reserve(countryRangesIPv6Count);
    table.v6Last.reserve(countryRangesIPv6Count);
    for (const std::string& cidr : cidrs()) {
        const auto pieces = splitCIDR(cidr);
        const auto address = pieces ? VPNIPAddress::parse(pieces->first) : std::nullopt;
        const auto prefix = pieces ? parseCIDRPrefix(pieces->second) : std::nullopt;
        if (!address || !prefix || *prefix < 0 || *prefix > static_cast<std::int64_t>(address->bytes().size() * 8)) {
            // The list is generated and checked by the tests; a bad row means
            // the build embedded a broken file.
            throw std::logic_error("malformed country range " + cidr);
        }
        const unsigned hostBits = static_cast<unsigned>(address->bytes().size() * 8 - *prefix);
        if (address->isV4()) {
            const std::uint32_t first = static_cast<std::uint32_t>(readHalf(address->bytes()));
            const std::uint32_t span = hostBits == 32 ? 0xffffffffu : (std::uint32_t{1} << hostBits) - 1;
            table.v4First.push_back(first);
            table.v4Last.push_back(first | span);
        } else {
            const V6 first{readHalf(address->bytes().first(8)), readHalf(address->bytes().last(8))};
            V6 last = first;
            if (hostBits >= 64) {
                last.low = ~std::uint64_t{0};
                last.high |= hostBits == 128 ? ~std::uint64_t{0} : (std::uint64_t{1} << (hostBits - 64)) - 1;
            } else if (hostBits > 0) {
                last.low |= (std::uint64_t{1} << hostBits) - 1;
            }
            table.v6First.push_back(first);
            table.v6Last.push_back(last);
        }
    }
    return table;
}

const Table& table() {
    static const Table value = buildTable();
    return value;
}

template <typename T>
bool inIntervals(const std::vector<T>& firsts, const std::vector<T>& lasts, const T& key) {
    // The last interval that starts at or before the key is the only one
    // that can hold it, since the intervals are sorted and disjoint.
    auto it = std::upper_bound(firsts.begin(), firsts.end(), key);
    if (it == firsts.begin()) return false;
    const auto index = static_cast<std::size_t>(it - firsts.begin()) - 1;
    return key <= lasts[index];
}

}  // namespace

const std::string_view release = countryRangesRelease;
const std::string_view subsetSHA256 = countryRangesSubsetSHA256;

std::string_view text() { return {countryRangesText, sizeof countryRangesText - 1}; }

const std::vector<std::string>& cidrs() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> entries;
        entries.reserve(countryRangesIPv4Count + countryRangesIPv6Count);
        std::string_view rest = text();
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            if (!piece.empty()) entries.emplace_back(piece);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return entries;
    }();
    return list;
}

bool contains(const VPNIPAddress& address) {
    const Table& t = table();
    if (address.isV4()) {
        return inIntervals(t.v4First, t.v4Last, static_cast<std::uint32_t>(readHalf(address.bytes())));
    }
    return inIntervals(t.v6First, t.v6Last, V6{readHalf(address.bytes().first(8)), readHalf(address.bytes().last(8))});
}

}  // namespace Brisko::CountryRanges
