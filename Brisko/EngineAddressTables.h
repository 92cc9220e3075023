#pragma once
// The address tables and the country rule sets that the routing-engine
// configuration embeds. They are computed from fixed reserved ranges, the
// tunnel network and the country list rather than typed in, so they follow
// the brand constants. Nothing here raises on bad input: a range that cannot
// be used is returned whole, unsubtracted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Brisko::PlovekConfiguration {

// "a.b.c.d/p" as (address with byte 0 highest, prefix 0 to 32). Host bits
// are kept as written. Empty pieces between slashes are dropped.
std::optional<std::pair<std::uint32_t, int>> parseIPv4CIDR(std::string_view text);

// The blocks that cover `from` without `excluding`, widest first. Unless
// `excluding` lies strictly inside `from`, the result is [from] unchanged.
std::vector<std::string> subtractIPv4Subnet(std::string_view from, std::string_view excluding);

// fc00::/7 without the /16 that holds the address of `excluding`: nine
// blocks of prefixes /8 to /16. Anything that is not a unique-local IPv6
// CIDR gives ["fc00::/7"].
std::vector<std::string> subtractIPv6ULATop16(std::string_view excluding);

// The destinations the tunnel interface must not capture: reserved ranges
// around the tunnel's own networks (37 entries with the brand's networks).
std::vector<std::string> routeExcludeAddresses();

// The engine rule that matches every destination that is not a public
// internet address: private, reserved, documentation, their NAT64 forms,
// and IPv6 outside the global ranges.
nlohmann::json nonPublicDestination();

// The country rule-set documents, built once per process and shared: with
// every country range, and without rules.
const std::string& cachedCountryEnabled();
const std::string& cachedCountryDisabled();
// Builds either document afresh; the cached forms above are made with it.
std::string makeCountryDocument(bool withRanges);

// Compact JSON with every object's members in ascending key order. With
// escapeSlashes, every "/" is written "\/", as the engine's documents have
// always been written, so that their bytes stay the same from run to run.
// Throws nlohmann::json::exception for text that is not valid UTF-8.
enum class Slashes { escaped, plain };
std::string writeJson(const nlohmann::json& value, Slashes slashes);

// Appends one string as writeJson writes it. The text must be valid UTF-8
// (a validated policy's lists are), which is copied as it stands; nothing is
// checked here, so the rule-set writers pay one pass over each byte.
void appendJsonString(std::string& out, std::string_view text, Slashes slashes);
// Appends ["a","b",...] of such strings.
void appendJsonStrings(std::string& out, const std::vector<std::string>& list, Slashes slashes);

}  // namespace Brisko::PlovekConfiguration
