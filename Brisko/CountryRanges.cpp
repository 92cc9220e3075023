/*
 * Turns the embedded range list into lookup tables that tell whether an address lies in one of the
 * ranges. The text is split into CIDR strings, the table's constructor turns each into a first and
 * last address, and these are sorted and merged per family, then indexed by their top 16 bits. A
 * lookup searches only the starts that share the address's top bits and then checks one end. The
 * shared list and table are built on first use and only read afterwards.
 */
#include "Brisko/CountryRanges.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace Brisko::CountryRanges {
namespace {

#include "Brisko/CountryRangesData.inc"

using V6 = RangeTable::V6;

std::uint64_t readHalf(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

V6 readV6(std::span<const std::uint8_t> bytes) { return {readHalf(bytes.first(8)), readHalf(bytes.last(8))}; }

// Sorts closed intervals by their start and joins overlapping ones, so that
// only the last interval starting at or before an address can hold it.
template <typename T>
void normalise(std::vector<std::pair<T, T>>& intervals, std::vector<T>& firsts, std::vector<T>& lasts) {
    std::sort(intervals.begin(), intervals.end());
    firsts.reserve(intervals.size());
    lasts.reserve(intervals.size());
    for (const auto& [first, last] : intervals) {
        // Only real overlaps join: 1-5 and 3-9 become 1-9, while 10-12 stays apart although it is
        // adjacent. The larger end is kept because a nested interval may end sooner than the one
        // around it.
        if (!lasts.empty() && first <= lasts.back()) {
            lasts.back() = std::max(lasts.back(), last);
            continue;
        }
        firsts.push_back(first);
        lasts.push_back(last);
    }
}

// Entry b is the position of the first start whose top bits are at least b. The starts must
// already be sorted, as the position only moves forward: tops 1, 1, 3 give entries 0, 0, 2, 2, and
// 3 from there on.
template <typename T, typename Top>
std::vector<std::uint32_t> buckets(const std::vector<T>& firsts, Top top) {
    std::vector<std::uint32_t> index(65537);
    std::size_t position = 0;
    for (std::uint32_t bucket = 0; bucket <= 65536; ++bucket) {
        while (position < firsts.size() && top(firsts[position]) < bucket) ++position;
        index[bucket] = static_cast<std::uint32_t>(position);
    }
    return index;
}

template <typename T>
bool inIntervals(const std::vector<T>& firsts, const std::vector<T>& lasts, const std::vector<std::uint32_t>& bucket,
                 std::uint32_t top, const T& key) {
    // The last interval that starts at or before the key is the only one
    // that can hold it, since the intervals are sorted and disjoint. It
    // starts in the key's bucket, or is the last one of an earlier bucket.
    const auto begin = firsts.begin() + bucket[top];
    const auto it = std::upper_bound(begin, firsts.begin() + bucket[top + 1], key);
    // No start is at or before the key, as in an empty table, so there is no interval to step back
    // to.
    if (it == firsts.begin()) return false;
    return key <= lasts[static_cast<std::size_t>(it - firsts.begin()) - 1];
}

std::uint32_t topOf(std::uint32_t v4) { return v4 >> 16; }
std::uint32_t topOf(const V6& v6) { return static_cast<std::uint32_t>(v6.high >> 48); }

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
            // The last entry has no line feed. Going on would add one to npos, which wraps to
            // zero, remove nothing and loop forever.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return entries;
    }();
    return list;
}

RangeTable::RangeTable(const std::vector<std::string>& cidrs) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v4;
    std::vector<std::pair<V6, V6>> v6;
    for (const std::string& cidr : cidrs) {
        const auto pieces = splitCIDR(cidr);
        if (!pieces) continue;
        const auto address = VPNIPAddress::parse(pieces->first);
        const auto prefix = parseCIDRPrefix(pieces->second);
        if (!address || !prefix) continue;
        const auto bits = static_cast<std::int64_t>(address->bytes().size() * 8);
        // Must come before the subtraction below, which would turn a prefix longer than the
        // address into a huge unsigned count.
        if (*prefix < 0 || *prefix > bits) continue;
        const unsigned hostBits = static_cast<unsigned>(bits - *prefix);
        if (address->isV4()) {
            const std::uint32_t span = hostBits == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << hostBits) - 1;
            const auto first = static_cast<std::uint32_t>(readHalf(address->bytes())) & ~span;
            v4.emplace_back(first, first | span);
        } else {
            V6 first = readV6(address->bytes());
            V6 last = first;
            const std::uint64_t all = ~std::uint64_t{0};
            // Host bits fill the low half before the high one: /48 leaves 80, so the low half is
            // all ones and the high span is 2^16 - 1. The special cases avoid shifts by 64.
            const std::uint64_t highSpan = hostBits <= 64    ? 0
                                           : hostBits == 128 ? all
                                                             : (std::uint64_t{1} << (hostBits - 64)) - 1;
            const std::uint64_t lowSpan = hostBits >= 64 ? all : (std::uint64_t{1} << hostBits) - 1;
            first.high &= ~highSpan;
            first.low &= ~lowSpan;
            last.high = first.high | highSpan;
            last.low = first.low | lowSpan;
            v6.emplace_back(first, last);
        }
    }
    normalise(v4, v4First_, v4Last_);
    normalise(v6, v6First_, v6Last_);
    v4Bucket_ = buckets(v4First_, [](std::uint32_t a) { return topOf(a); });
    v6Bucket_ = buckets(v6First_, [](const V6& a) { return topOf(a); });
}

bool RangeTable::contains(const VPNIPAddress& address) const {
    if (address.isV4()) {
        const auto key = static_cast<std::uint32_t>(readHalf(address.bytes()));
        return inIntervals(v4First_, v4Last_, v4Bucket_, topOf(key), key);
    }
    const V6 key = readV6(address.bytes());
    return inIntervals(v6First_, v6Last_, v6Bucket_, topOf(key), key);
}

bool contains(const VPNIPAddress& address) {
    static const RangeTable table(cidrs());
    return table.contains(address);
}

}  // namespace Brisko::CountryRanges
