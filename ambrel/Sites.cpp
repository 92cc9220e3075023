#include "ambrel/Sites.h"

#include <arpa/inet.h>
#include <algorithm>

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

// One pass over the name: labels of 1 to 63 bytes from a–z, 0–9 and "-",
// never starting or ending with "-". Upper case, colons (so every IPv6
// address) and every other byte are refused. `onlyDigits` tells whether the
// name could be an IPv4 address.
bool validLabels(std::string_view name, bool& onlyDigits) {
    onlyDigits = true;
    std::size_t labelStart = 0;
    for (std::size_t at = 0; at <= name.size(); ++at) {
        if (at == name.size() || name[at] == '.') {
            std::size_t length = at - labelStart;
            if (length == 0 || length > maximumLabelBytes) return false;
            if (name[labelStart] == '-' || name[at - 1] == '-') return false;
            labelStart = at + 1;
            continue;
        }
        char c = name[at];
        if (c >= '0' && c <= '9') continue;
        if ((c >= 'a' && c <= 'z') || c == '-') {
            onlyDigits = false;
            continue;
        }
        return false;
    }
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
    bool onlyDigits = false;
    if (!validLabels(host, onlyDigits)) return false;
    return !(onlyDigits && isIPv4(std::string(host)));
}

// The host rule for a name held anywhere; the view points into `host`.
std::optional<std::string_view> domainOfValidHost(std::string_view host) {
    if (!validHostLabels(host)) return std::nullopt;
    return registrableDomainIn(host);
}

// A policy asks only whether each site is its own registrable domain and
// whether each host has one, which takes libpsl two lookups and one, where
// finding the domain itself takes one for every label of the name.
template <class Name>
bool validPolicyOf(const std::vector<Name>& sites, const std::vector<Name>& hosts) {
    if (sites.size() > maximumEntries || hosts.size() > maximumEntries) return false;
    for (const auto& site : sites) {
        if (!validHostLabels(site) || !isRegistrableDomain(site)) return false;
    }
    for (const auto& host : hosts) {
        const std::string_view name(host);
        if (!validHostLabels(name) || !hasRegistrableDomain(name)) return false;
        bool underSite = std::any_of(sites.begin(), sites.end(), [&](const Name& entry) {
            const std::string_view site(entry);
            return name == site ||
                   (name.size() > site.size() && name.ends_with(site) && name[name.size() - site.size() - 1] == '.');
        });
        if (!underSite) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> validHostDomain(const std::string& host) { return domainOfValidHost(host); }

bool validHost(const std::string& host) { return validHostDomain(host).has_value(); }

bool validPolicy(const std::vector<std::string>& sites, const std::vector<std::string>& hosts) {
    return validPolicyOf(sites, hosts);
}

bool validPolicy(const std::vector<std::string_view>& sites, const std::vector<std::string_view>& hosts) {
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
