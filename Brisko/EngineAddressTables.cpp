/*
 * Builds address lists and JSON rule documents for the engine's configuration, and writes JSON
 * text. The route exclusions start from fixed reserved ranges; where a range contains one of the
 * tunnel networks from Brand, the subtract functions replace it with smaller blocks around that
 * network. The non-public rule combines fixed tables with their NAT64 forms. The country documents
 * are written once and then shared.
 */
#include "Brisko/EngineAddressTables.h"

#include <array>
#include <cstdio>

#include "Brisko/Brand.h"
#include "Brisko/CountryRanges.h"
#include "Brisko/VPNIPAddress.h"
#include "ambrel/JsonScan.h"

namespace Brisko::PlovekConfiguration {
namespace {

constexpr std::array<std::string_view, 7> reservedIPv4Exclusions = {
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "192.168.0.0/16", "224.0.0.0/3"};
constexpr std::array<std::string_view, 3> reservedIPv6Exclusions = {"::1/128", "fe80::/10", "ff00::/8"};
constexpr std::array<std::string_view, 13> nonPublicIPv4 = {
    "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.168.0.0/16", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3"};
// These lie inside 2000::/3, so the test for addresses outside the global ranges would miss them.
constexpr std::array<std::string_view, 3> nonPublicIPv6 = {"2001::/23", "2001:db8::/32", "2002::/16"};
constexpr std::array<std::string_view, 2> globalIPv6 = {"2000::/3", "64:ff9b::/96"};
constexpr std::array<std::uint8_t, 12> nat64Prefix = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::string_view wholeUniqueLocal = "fc00::/7";

// Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. mask(12) is
// 0xFFF00000.
std::uint32_t mask(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

std::string dottedCIDR(std::uint32_t address, int prefix) {
    const auto bytes =
        std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                                    static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    return VPNIPAddress::v4(bytes).description() + "/" + std::to_string(prefix);
}

template <std::size_t N>
nlohmann::json stringArray(const std::array<std::string_view, N>& values) {
    nlohmann::json array = nlohmann::json::array();
    for (std::string_view value : values) array.push_back(std::string(value));
    return array;
}

}  // namespace

std::optional<std::pair<std::uint32_t, int>> parseIPv4CIDR(std::string_view text) {
    const auto pieces = splitCIDR(text);
    if (!pieces) return std::nullopt;
    const auto prefix = parseCIDRPrefix(pieces->second);
    if (!prefix || *prefix < 0 || *prefix > 32) return std::nullopt;
    const auto address = VPNIPAddress::parse(pieces->first);
    if (!address || !address->isV4()) return std::nullopt;
    const auto bytes = address->bytes();
    const std::uint32_t value = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
    return std::pair{value, static_cast<int>(*prefix)};
}

std::vector<std::string> subtractIPv4Subnet(std::string_view from, std::string_view excluding) {
    const auto f = parseIPv4CIDR(from);
    const auto e = parseIPv4CIDR(excluding);
    if (!f || !e) return {std::string(from)};
    const auto [fromAddress, fromPrefix] = *f;
    const auto [excludedAddress, excludedPrefix] = *e;
    // Only a range strictly larger than the excluded network is split.
    if (fromPrefix >= excludedPrefix) return {std::string(from)};
    if (((fromAddress ^ excludedAddress) & mask(fromPrefix)) != 0) return {std::string(from)};
    const std::uint32_t network = excludedAddress & mask(excludedPrefix);
    std::vector<std::string> blocks;
    blocks.reserve(static_cast<std::size_t>(excludedPrefix - fromPrefix));
    for (int q = fromPrefix; q < excludedPrefix; ++q) {
        // The sibling at depth q of the path that leads down to the excluded
        // network: same q leading bits, bit q flipped, nothing below.
        const std::uint32_t bit = std::uint32_t{1} << (31 - q);
        blocks.push_back(dottedCIDR((network & mask(q)) | (~network & bit), q + 1));
    }
    return blocks;
}

// Cuts out the whole /16 around the given address, whatever prefix follows its slash. For
// "fd12:3456::/48" the nine blocks run from fc00::/8 and fd80::/9 down to fd13::/16, and all of
// fd12::/16 stays uncovered. An address outside fc00::/7 gives that range back whole.
std::vector<std::string> subtractIPv6ULATop16(std::string_view excluding) {
    const std::vector<std::string> whole = {std::string(wholeUniqueLocal)};
    const auto pieces = splitCIDR(excluding);
    if (!pieces) return whole;
    const auto address = VPNIPAddress::parse(pieces->first);
    if (!address || address->isV4()) return whole;
    const auto bytes = address->bytes();
    if (bytes[0] != 0xfc && bytes[0] != 0xfd) return whole;
    const unsigned top = unsigned{bytes[0]} << 8 | bytes[1];
    std::vector<std::string> blocks;
    blocks.reserve(9);
    for (int o = 8; o <= 16; ++o) {
        // bit is the last bit of an o-bit prefix and keep the o-1 bits before it. For o = 9 they
        // are 0x0080 and 0xff00, so 0xfd12 gives 0xfd80.
        const unsigned bit = 0x8000u >> (o - 1);
        const unsigned keep = (0xffffu << (17 - o)) & 0xffffu;
        const unsigned value = (top & keep) | (~top & bit);
        char text[16];
        // value is at least 0xfc00, so it prints as four hex digits, and the longest text, such as
        // "fd13::/16", fits the buffer.
        std::snprintf(text, sizeof text, "%x::/%d", value, o);
        blocks.emplace_back(text);
    }
    return blocks;
}

std::vector<std::string> routeExcludeAddresses() {
    std::vector<std::string> list(reservedIPv4Exclusions.begin(), reservedIPv4Exclusions.end());
    for (auto& block : subtractIPv4Subnet("172.16.0.0/12", Brand::networkTunnelNetworkIPv4)) {
        list.push_back(std::move(block));
    }
    list.insert(list.end(), reservedIPv6Exclusions.begin(), reservedIPv6Exclusions.end());
    for (auto& block : subtractIPv6ULATop16(Brand::networkTunnelNetworkIPv6)) list.push_back(std::move(block));
    return list;
}

// Matches when any of three rules does: the engine's own private test, the listed ranges, or an
// IPv6 address outside the global ones.
nlohmann::json nonPublicDestination() {
    nlohmann::json cidrs = stringArray(nonPublicIPv4);
    for (std::string_view range : nonPublicIPv4) {
        // The result is used unchecked, so every entry of nonPublicIPv4 must be a valid IPv4 CIDR.
        const auto parsed = parseIPv4CIDR(range);
        std::array<std::uint8_t, 16> bytes{};
        std::copy(nat64Prefix.begin(), nat64Prefix.end(), bytes.begin());
        for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(parsed->first >> (24 - 8 * i));
        cidrs.push_back(VPNIPAddress::v6(bytes).description() + "/" + std::to_string(parsed->second + 96));
    }
    for (std::string_view range : nonPublicIPv6) cidrs.push_back(std::string(range));

    // The ip_version rule is needed because the inverted one alone would match every IPv4
    // destination too.
    nlohmann::json outsideGlobal = {
        {"mode", "and"},
        {"rules",
         nlohmann::json::array({{{"ip_version", 6}}, {{"invert", true}, {"ip_cidr", stringArray(globalIPv6)}}})},
        {"type", "logical"},
    };
    return {
        {"mode", "or"},
        {"rules",
         nlohmann::json::array({{{"ip_is_private", true}}, {{"ip_cidr", std::move(cidrs)}}, std::move(outsideGlobal)})},
        {"type", "logical"},
    };
}

// Without ranges the document keeps its shape, with an empty rules array that matches nothing.
std::string makeCountryDocument(bool withRanges) {
    nlohmann::json rules = nlohmann::json::array();
    if (withRanges) rules.push_back({{"ip_cidr", CountryRanges::cidrs()}});
    return writeJson({{"rules", std::move(rules)}, {"version", 3}}, Slashes::escaped);
}

// The local static is built on the first call, safely across threads, and the reference stays
// valid until the program ends.
const std::string& cachedCountryEnabled() {
    static const std::string document = makeCountryDocument(true);
    return document;
}

const std::string& cachedCountryDisabled() {
    static const std::string document = makeCountryDocument(false);
    return document;
}

std::string writeJson(const nlohmann::json& value, Slashes slashes) {
    // nlohmann::json keeps object members in a std::map, so they come out in
    // ascending key order; dump(-1) writes no whitespace.
    std::string text = value.dump();
    if (slashes == Slashes::plain) return text;
    // A "/" can only stand inside a string in JSON text, so escaping every
    // one of them never touches the structure.
    std::string escaped;
    // Leaves room for one slash in sixteen bytes; more only cost a reallocation.
    escaped.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Appends straight to out, copying each run of plain bytes in one piece and escaping the byte that
// ends it. Unlike dump, it does not reject invalid UTF-8.
void appendJsonString(std::string& out, std::string_view text, Slashes slashes) {
    // The escapes nlohmann::json writes with ensure_ascii off: the two-letter
    // ones, \u00xx in lower case for the other controls, and "/" as the
    // slashes ask; every other byte, 0x7F and UTF-8 included, as it is.
    static constexpr char hex[] = "0123456789abcdef";
    const bool escapeSlashes = slashes == Slashes::escaped;
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = at + text.size();
    out += '"';
    while (true) {
        const unsigned char* run = at;
        at = ambrel::jsonscan::plainRunEnd(at, end, escapeSlashes);
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
        if (at == end) break;
        // One byte is consumed on every round, so the loop advances even when the scan stops at a
        // byte that needs no escape.
        const unsigned char c = *at++;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c >= 0x20) {
                    out += static_cast<char>(c);  // UTF-8, kept as it is
                } else {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                }
                break;
        }
    }
    out += '"';
}

// An empty list gives "[]"; commas go only between items.
void appendJsonStrings(std::string& out, const std::vector<std::string>& list, Slashes slashes) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ',';
        appendJsonString(out, list[i], slashes);
    }
    out += ']';
}

}  // namespace Brisko::PlovekConfiguration
