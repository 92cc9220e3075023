#pragma once
// A URL parser for http and https URLs that follows the WHATWG URL Standard,
// international domain names included (libidn2, UTS #46 non-transitional).
// Every other scheme is refused: the site rules accept no other.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::url {

struct Url {
    std::string scheme;                 // "http" or "https"
    bool hasCredentials = false;        // a non-empty user name or password
    std::string host;                   // ASCII domain; never an IP address (those are refused)
    std::optional<std::uint16_t> port;  // absent when none or the scheme's default
    std::string path;                   // serialised, starting with "/"
    std::optional<std::string> query;   // without the "?"; an empty one stays
    // The fragment is never kept.

    // The serialisation of the URL without its fragment.
    std::string href() const;
};

// Nothing when the standard's parser fails, for a scheme other than http and
// https, and for a host that is an IPv4 or IPv6 address.
std::optional<Url> parse(std::string_view input);

}  // namespace ambrel::url
