#pragma once
// What a site and a host are, when a list of them is acceptable, how a typed
// URL becomes a site entry, and how the user's lists combine with the lists
// the VPN service manages.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ambrel::sites {

// Built-in managed entries, used while no managed list has been fetched: the
// visa-application service that users most often need outside the tunnel.
inline constexpr std::string_view DEFAULT_MANAGED_SITE = "vfsglobal.com";
inline constexpr std::string_view DEFAULT_MANAGED_HOST = "visa.vfsglobal.com";

inline constexpr std::size_t maximumHostBytes = 253;
inline constexpr std::size_t maximumLabelBytes = 63;
inline constexpr std::size_t maximumEntries = 64;
inline constexpr std::size_t maximumUrlBytes = 2048;
inline constexpr std::uint64_t maximumManagedAgeSeconds = 604'799;

// Lower-case ASCII labels that form a name with a registrable domain, and
// no IP address.
bool validHost(const std::string& host);
// The registrable domain of a valid host, pointing into `host`; nothing for
// a name that fails the host rule.
std::optional<std::string_view> validHostDomain(const std::string& host);

// At most 64 sites, each its own registrable domain, and at most 64 hosts,
// each a site or a name below one.
bool validPolicy(const std::vector<std::string>& sites, const std::vector<std::string>& hosts);
// The same rules for names held elsewhere, as the request reader gives them.
bool validPolicy(std::span<const std::string_view> sites, std::span<const std::string_view> hosts);

struct SiteEntry {
    std::string url;
    std::string site;
    std::string host;
};

enum class SiteError { invalid_request, invalid_response };

// A typed URL as a site entry, or invalid_request.
std::variant<SiteEntry, SiteError> normalize(std::string_view url);

struct EffectivePolicy {
    std::vector<std::string> sites;
    std::vector<std::string> hosts;
};

// The managed-site configuration.
struct Sites {
    bool disabled = false;             // the user switched managed sites off
    std::vector<std::string> veto;     // managed sites the user removed
    std::vector<std::string> managed;  // sites the VPN service manages
    std::vector<std::string> managedHosts;
    std::uint64_t revision = 0;   // as the service numbered the lists
    std::uint64_t fetchedAt = 0;  // seconds since 1970; 0 means never

    // Whether the managed lists take part at `now`.
    bool fresh(std::uint64_t now) const;

    std::vector<std::string> effective(const std::vector<std::string>& userSites, std::uint64_t now) const;
    EffectivePolicy effectivePolicy(const std::vector<std::string>& userSites,
                                    const std::vector<std::string>& userHosts, std::uint64_t now) const;

    // Takes managed lists the service sent; on failure nothing changes.
    std::optional<SiteError> refresh(std::uint64_t newRevision, std::vector<std::string> newManaged,
                                     std::vector<std::string> newManagedHosts, std::uint64_t newFetchedAt);
};

}  // namespace ambrel::sites
