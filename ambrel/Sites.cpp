#include "ambrel/Sites.h"

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ambrel/PublicSuffix.h"
#include "ambrel/Text.h"
#include "ambrel/Url.h"

namespace ambrel::sites {

namespace {

// A dotted-quad IPv4 address; the caller has seen only digits and dots.
bool isIPv4(const std::string& name) {
    if (name.size() > 15) return false;
    in_addr address;
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

// Sixteen bytes of a name: bit i of the result is set when byte i is a dot;
// nothing when a byte is neither a–z, 0–9, "-" nor ".".
std::optional<std::uint32_t> dotsOf16(const char* bytes) {
#if defined(__SSE2__)
    const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    // A byte in [low, low + span) moves to the bottom of the signed range.
    const auto within = [&](unsigned char low, int span) {
        const __m128i moved = _mm_add_epi8(word, _mm_set1_epi8(static_cast<char>(0x80 - low)));
        return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + span)));
    };
    // "-", "." and the digits are 0x2D to 0x39, with "/" among them.
    const __m128i allowed =
        _mm_andnot_si128(_mm_cmpeq_epi8(word, _mm_set1_epi8('/')), _mm_or_si128(within('a', 26), within('-', 13)));
    if (_mm_movemask_epi8(allowed) != 0xFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(word, _mm_set1_epi8('.'))));
#else
    std::uint32_t dots = 0;
    for (int i = 0; i < 16; ++i) {
        const char c = bytes[i];
        if (c == '.') {
            dots |= std::uint32_t{1} << i;
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return std::nullopt;
        }
    }
    return dots;
#endif
}

// Labels of 1 to 63 bytes from a–z, 0–9 and "-", never starting or ending
// with "-". Upper case, colons (so every IPv6 address) and every other byte
// are refused. `mayBeIPv4` tells whether the name is short enough and has
// only digits and dots. Sixteen bytes are classified at a time; only the
// dots are then looked at one by one.
bool validLabels(std::string_view name, bool& mayBeIPv4) {
    mayBeIPv4 = false;
    const std::size_t size = name.size();
    if (size == 0) return false;
    std::size_t labelStart = 0;
    for (std::size_t at = 0; at < size; at += 16) {
        const char* bytes = name.data() + at;
        // The last piece is filled up with digits, which change no verdict.
        char last[16];
        if (size - at < 16) {
            std::memset(last, '0', sizeof last);
            std::memcpy(last, bytes, size - at);
            bytes = last;
        }
        auto dots = dotsOf16(bytes);
        if (!dots) return false;
        while (*dots != 0) {
            const std::size_t dot = at + static_cast<std::size_t>(std::countr_zero(*dots));
            *dots &= *dots - 1;
            const std::size_t length = dot - labelStart;
            if (length == 0 || length > maximumLabelBytes) return false;
            if (name[labelStart] == '-' || name[dot - 1] == '-') return false;
            labelStart = dot + 1;
        }
    }
    const std::size_t length = size - labelStart;
    if (length == 0 || length > maximumLabelBytes) return false;
    if (name[labelStart] == '-' || name[size - 1] == '-') return false;
    mayBeIPv4 = size <= 15 && name.find_first_not_of("0123456789.") == std::string_view::npos;
    return true;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void sortUnique(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The host rule's checks before the list is asked.
bool validHostLabels(std::string_view host) {
    if (host.size() > maximumHostBytes) return false;
    bool mayBeIPv4 = false;
    if (!validLabels(host, mayBeIPv4)) return false;
    return !(mayBeIPv4 && isIPv4(std::string(host)));
}

// The host rule for a name held anywhere; the view points into `host`.
std::optional<std::string_view> domainOfValidHost(std::string_view host) {
    if (!validHostLabels(host)) return std::nullopt;
    return registrableDomainIn(host);
}

// The sites of a policy, sorted by length and then bytes, so that whether
// a host is under one of them takes a search for each of its few suffixes
// no longer than the longest site, rather than a comparison with every site.
class SiteIndex {
public:
    template <class Names>
    explicit SiteIndex(const Names& sites) : count_(sites.size()) {
        for (std::size_t i = 0; i < count_; ++i) {
            sorted_[i] = std::string_view(sites[i]);
            longest_ = std::max(longest_, sorted_[i].size());
        }
        std::sort(sorted_.begin(), sorted_.begin() + count_, shorterFirst);
    }

    // Whether `host` is a site or a name below one.
    bool covers(std::string_view host) const {
        std::size_t start = host.size();
        while (start > 0) {
            const std::size_t dot = host.rfind('.', start - 1);
            start = dot == std::string_view::npos ? 0 : dot + 1;
            const std::string_view suffix = host.substr(start);
            if (suffix.size() > longest_) return false;
            if (std::binary_search(sorted_.begin(), sorted_.begin() + count_, suffix, shorterFirst)) return true;
            if (dot == std::string_view::npos) return false;
            start = dot;
        }
        return false;
    }

private:
    static bool shorterFirst(std::string_view left, std::string_view right) {
        return left.size() != right.size() ? left.size() < right.size() : left < right;
    }

    std::array<std::string_view, maximumEntries> sorted_{};
    std::size_t count_;
    std::size_t longest_ = 0;
};

// A policy asks only whether each site is its own registrable domain and
// whether each host has one, which takes libpsl two lookups and one, where
// finding the domain itself takes one for every label of the name.
template <class Names>
bool validPolicyOf(const Names& sites, const Names& hosts) {
    if (sites.size() > maximumEntries || hosts.size() > maximumEntries) return false;
    for (const auto& site : sites) {
        if (!validHostLabels(site) || !isRegistrableDomain(site)) return false;
    }
    if (hosts.empty()) return true;
    const SiteIndex index(sites);
    for (const auto& host : hosts) {
        const std::string_view name(host);
        if (!validHostLabels(name) || !index.covers(name) || !hasRegistrableDomain(name)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> validHostDomain(const std::string& host) { return domainOfValidHost(host); }

bool validHost(const std::string& host) { return validHostDomain(host).has_value(); }

bool validPolicy(const std::vector<std::string>& sites, const std::vector<std::string>& hosts) {
    return validPolicyOf(sites, hosts);
}

bool validPolicy(std::span<const std::string_view> sites, std::span<const std::string_view> hosts) {
    return validPolicyOf(sites, hosts);
}

std::variant<SiteEntry, SiteError> normalize(std::string_view typed) {
    std::string_view trimmed = text::trimWhiteSpace(typed);
    if (trimmed.size() > maximumUrlBytes) return SiteError::invalid_request;
    std::string text(trimmed);
    if (text.find("://") == std::string::npos) text.insert(0, "https://");

    auto parsed = url::parse(text);
    if (!parsed) return SiteError::invalid_request;
    std::string host = parsed->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (parsed->hasCredentials) return SiteError::invalid_request;
    // The parser drops the scheme's own default port, so http keeps 443 and
    // https keeps 80; no other port is a web site.
    if (parsed->port && *parsed->port != 80 && *parsed->port != 443) return SiteError::invalid_request;
    auto site = validHostDomain(host);
    if (!site) return SiteError::invalid_request;

    SiteEntry entry;
    entry.site = std::string(*site);
    parsed->host = host;
    entry.url = parsed->href();
    entry.host = std::move(host);
    return entry;
}

bool Sites::fresh(std::uint64_t now) const {
    if (disabled) return false;
    if (fetchedAt == 0) return true;
    std::uint64_t age = now > fetchedAt ? now - fetchedAt : 0;  // a fetch time ahead of now is brand new
    return age <= maximumManagedAgeSeconds;
}

std::vector<std::string> Sites::effective(const std::vector<std::string>& userSites, std::uint64_t now) const {
    std::vector<std::string> result = userSites;
    if (fresh(now)) {
        std::vector<std::string> builtIn{std::string(DEFAULT_MANAGED_SITE)};
        const auto& list = fetchedAt == 0 ? builtIn : managed;
        for (const auto& site : list) {
            if (result.size() >= maximumEntries) break;
            if (contains(veto, site) || contains(result, site)) continue;
            result.push_back(site);
        }
    }
    sortUnique(result);
    return result;
}

EffectivePolicy Sites::effectivePolicy(const std::vector<std::string>& userSites,
                                       const std::vector<std::string>& userHosts, std::uint64_t now) const {
    EffectivePolicy result{effective(userSites, now), userHosts};
    if (fresh(now)) {
        std::vector<std::string> builtIn{std::string(DEFAULT_MANAGED_HOST)};
        const auto& list = fetchedAt == 0 ? builtIn : managedHosts;
        for (const auto& host : list) {
            if (result.hosts.size() >= maximumEntries) break;
            auto domain = registrableDomain(host);
            if (!domain || !std::binary_search(result.sites.begin(), result.sites.end(), *domain) ||
                contains(veto, *domain) || contains(result.hosts, host)) {
                continue;
            }
            result.hosts.push_back(host);
        }
    }
    sortUnique(result.hosts);
    return result;
}

std::optional<SiteError> Sites::refresh(std::uint64_t newRevision, std::vector<std::string> newManaged,
                                        std::vector<std::string> newManagedHosts, std::uint64_t newFetchedAt) {
    if (newRevision < revision) return SiteError::invalid_response;
    if (!validPolicy(newManaged, newManagedHosts)) return SiteError::invalid_response;
    managed = std::move(newManaged);
    managedHosts = std::move(newManagedHosts);
    revision = newRevision;
    fetchedAt = newFetchedAt;
    return std::nullopt;
}

}  // namespace ambrel::sites
