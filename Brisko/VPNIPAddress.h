#pragma once
// One literal IPv4 or IPv6 address, made only from text (never by a name
// lookup) or from raw bytes of the right length. The value holds the address
// alone: no interface scope, port or prefix length.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace Brisko {

class VPNIPAddress {
public:
    enum class Family : std::uint8_t { v4 = 0, v6 = 1 };

    // The text is handed to the C library's strict numeric parsers exactly as
    // it stands: IPv4 first, then IPv6. Nothing is trimmed or stripped, so a
    // bracketed address, a port or a prefix makes it fail, as does a zone.
    static std::optional<VPNIPAddress> parse(std::string_view text);
    // 4 bytes give v4 and 16 give v6; any other length gives no value.
    static std::optional<VPNIPAddress> fromBytes(std::span<const std::uint8_t> bytes);
    static VPNIPAddress v4(const std::array<std::uint8_t, 4>& bytes);
    static VPNIPAddress v6(const std::array<std::uint8_t, 16>& bytes);

    Family family() const { return family_; }
    bool isV4() const { return family_ == Family::v4; }
    // The 4 or 16 bytes in network order.
    std::span<const std::uint8_t> bytes() const {
        return {bytes_.data(), family_ == Family::v4 ? std::size_t{4} : std::size_t{16}};
    }

    // Dotted decimal for v4, compressed lower-case hexadecimal for v6.
    std::string description() const;

    // Membership of a subnet written "address/prefix". The network's host
    // bits need not be zero. A malformed subnet or one of the other family
    // gives false.
    bool isInSubnet(std::string_view cidr) const;

    // False for private, shared, loopback, link-local, documentation,
    // benchmarking, multicast and reserved addresses, for IPv6 outside
    // 2000::/3 and for the Teredo, documentation and 6to4 blocks; NAT64
    // addresses are judged by the IPv4 address they carry.
    bool isPublicDestination() const;

    friend bool operator==(const VPNIPAddress& a, const VPNIPAddress& b) {
        return a.family_ == b.family_ && std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
    }

    std::size_t hash() const;

private:
    VPNIPAddress(Family family, std::span<const std::uint8_t> bytes);

    Family family_;
    std::array<std::uint8_t, 16> bytes_{};
};

// Parses the prefix length of a CIDR text: decimal digits with at most one
// leading "+" or "-", fitting a signed 64-bit integer. Shared with the
// engine address tables, which read prefixes the same way.
std::optional<std::int64_t> parseCIDRPrefix(std::string_view text);

// Splits "address/prefix" at every "/", dropping empty pieces; gives the two
// pieces, or no value unless exactly two remain.
std::optional<std::pair<std::string_view, std::string_view>> splitCIDR(std::string_view text);

}  // namespace Brisko

template <>
struct std::hash<Brisko::VPNIPAddress> {
    std::size_t operator()(const Brisko::VPNIPAddress& address) const noexcept { return address.hash(); }
};
