/*
 * Parses, prints, compares and classifies IP addresses held as bytes in network order. Text and
 * raw input are checked before the private constructor copies them into a 16-byte array; for IPv4
 * the tail stays zero, and the family decides how many bytes count. The subnet test reads its
 * network through the same parser, after splitCIDR and before parseCIDRPrefix. The
 * public-destination test works by refusal: IPv4 is public unless a listed block holds it, while
 * IPv6 must first lie in one range.
 */
#include "Brisko/VPNIPAddress.h"

#include <arpa/inet.h>

#include <cstring>
#include <limits>

namespace Brisko {
namespace {

bool isPublicV4(const std::uint8_t* b) {
    const unsigned a = b[0], second = b[1], c = b[2];
    if (a == 0 || a == 10 || a == 127) return false;
    if (a == 100 && second >= 64 && second <= 127) return false;
    if (a == 169 && second == 254) return false;
    if (a == 172 && second / 16 == 1) return false;
    if (a == 192 && second == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && second == 168) return false;
    if (a == 198 && (second == 18 || second == 19)) return false;
    if (a == 198 && second == 51 && c == 100) return false;
    if (a == 203 && second == 0 && c == 113) return false;
    // Multicast from 224 and the reserved range from 240, limited broadcast included.
    if (a >= 224) return false;
    return true;
}

constexpr std::uint8_t nat64Prefix[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

bool isPublicV6(const std::uint8_t* b) {
    if (std::memcmp(b, nat64Prefix, sizeof nat64Prefix) == 0) return isPublicV4(b + 12);
    // 2000::/3 means a first byte of 0x20 to 0x3f. This alone refuses ::1, fc00::/7, fe80::/10,
    // multicast and IPv4-mapped addresses.
    if (b[0] < 0x20 || b[0] > 0x3f) return false;
    // Covers 2001::/23, which contains the Teredo block 2001::/32.
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] == 0x00 || b[2] == 0x01)) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
    if (b[0] == 0x20 && b[1] == 0x02) return false;
    return true;
}

}  // namespace

// The length is not checked here: callers must pass 4 or 16 bytes to suit the family, and more
// than 16 would overrun the array.
VPNIPAddress::VPNIPAddress(Family family, std::span<const std::uint8_t> bytes) : family_(family) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::optional<VPNIPAddress> VPNIPAddress::parse(std::string_view text) {
    // The C parsers read up to a NUL, so a text holding one would be judged
    // by its head alone.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // A string_view need not end in a NUL, which inet_pton requires.
    const std::string copy(text);
    std::uint8_t buffer[16];
    if (inet_pton(AF_INET, copy.c_str(), buffer) == 1) return VPNIPAddress(Family::v4, {buffer, 4});
    // inet_pton takes no zone ("%en0"), so an address scoped to an interface
    // is refused here as well.
    if (inet_pton(AF_INET6, copy.c_str(), buffer) == 1) return VPNIPAddress(Family::v6, {buffer, 16});
    return std::nullopt;
}

std::optional<VPNIPAddress> VPNIPAddress::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() == 4) return VPNIPAddress(Family::v4, bytes);
    if (bytes.size() == 16) return VPNIPAddress(Family::v6, bytes);
    return std::nullopt;
}

VPNIPAddress VPNIPAddress::v4(const std::array<std::uint8_t, 4>& bytes) { return VPNIPAddress(Family::v4, bytes); }

VPNIPAddress VPNIPAddress::v6(const std::array<std::uint8_t, 16>& bytes) { return VPNIPAddress(Family::v6, bytes); }

std::string VPNIPAddress::description() const {
    char text[INET6_ADDRSTRLEN];
    const int family = family_ == Family::v4 ? AF_INET : AF_INET6;
    if (inet_ntop(family, bytes_.data(), text, sizeof text) == nullptr) return {};
    return text;
}

std::optional<std::pair<std::string_view, std::string_view>> splitCIDR(std::string_view text) {
    std::string_view pieces[2];
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) {
            if (count == 2) return std::nullopt;
            pieces[count++] = text.substr(start, slash - start);
        }
        start = slash + 1;
    }
    if (count != 2) return std::nullopt;
    return std::pair{pieces[0], pieces[1]};
}

std::optional<std::int64_t> parseCIDRPrefix(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, so the step below cannot overflow. At -922337203685477580 a
        // digit of 8 passes and gives exactly the lowest value; a digit of 9 raises the bound to
        // -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart in 64 bits, so it is valid only with a
        // minus sign.
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

bool VPNIPAddress::isInSubnet(std::string_view cidr) const {
    const auto pieces = splitCIDR(cidr);
    if (!pieces) return false;
    const auto network = parse(pieces->first);
    if (!network) return false;
    const auto prefix = parseCIDRPrefix(pieces->second);
    if (!prefix) return false;
    if (network->family_ != family_) return false;
    const std::int64_t bits = static_cast<std::int64_t>(bytes().size()) * 8;
    // Also keeps the reads below inside the array: /128 gives whole = 16 and rest = 0, so byte 16
    // is not touched. A prefix of 0 compares nothing and matches the whole family.
    if (*prefix < 0 || *prefix > bits) return false;
    const std::size_t whole = static_cast<std::size_t>(*prefix / 8);
    if (std::memcmp(bytes_.data(), network->bytes_.data(), whole) != 0) return false;
    const unsigned rest = static_cast<unsigned>(*prefix % 8);
    if (rest != 0) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
        if ((bytes_[whole] & mask) != (network->bytes_[whole] & mask)) return false;
    }
    return true;
}

bool VPNIPAddress::isPublicDestination() const {
    return family_ == Family::v4 ? isPublicV4(bytes_.data()) : isPublicV6(bytes_.data());
}

std::size_t VPNIPAddress::hash() const {
    // FNV-1a over the family number and then the bytes.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint8_t byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    // Mixes just what equality compares, the family and its 4 or 16 bytes, so equal addresses hash
    // alike.
    mix(static_cast<std::uint8_t>(family_));
    for (std::uint8_t byte : bytes()) mix(byte);
    return static_cast<std::size_t>(h);
}

}  // namespace Brisko
