#pragma once
// The managed site lists that the host keeps with the user's preferences,
// and the bridge from this module to the policy core's site and app-path
// rules.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/RoutingPolicy.h"

namespace Brisko {

struct SitePreferences {
    // The user has switched managed sites off.
    bool disabled = false;
    // Managed sites that the user removed.
    std::vector<std::string> veto;
    // Sites and hosts that the VPN service manages.
    std::vector<std::string> managed;
    std::vector<std::string> managedHosts;
    // Revision of the managed lists, as the service numbered them.
    std::uint64_t revision = 0;
    // When the managed lists were fetched, in seconds since 1970; 0 is never.
    std::uint64_t fetchedAt = 0;

    friend bool operator==(const SitePreferences&, const SitePreferences&) = default;

    // All six members, always.
    nlohmann::ordered_json toJson() const;
    // Every member optional (missing or null: the initial value); unknown
    // members ignored; a wrong type fails with a DecodingError.
    static SitePreferences fromJson(const nlohmann::json& json);

    // Sends one request, an object whose "op" names the operation, to the
    // policy core and returns its parsed answer: a boolean, an object, or null
    // when the core refused the request. Raises the JSON writer's or parser's
    // error (nlohmann::json::exception) unchanged.
    static nlohmann::json call(const nlohmann::json& request);

    struct NormalizedSite {
        std::string url;
        std::string site;
        std::string host;
        friend bool operator==(const NormalizedSite&, const NormalizedSite&) = default;
    };
    // Turns a URL that a user typed into a site entry. Raises
    // PlovekException(invalidPolicy) when the policy core refuses it, or the
    // bridge's own error.
    static NormalizedSite normalize(std::string_view url);

    // The effective routing policy from the user's lists and these managed
    // lists, at the current wall-clock time. Never fails: when the policy core
    // gives no usable answer, the user's lists are kept. `apps` comes back
    // empty for the caller to fill, and nothing is validated here.
    RoutingPolicy policy(bool countryRouting, std::vector<std::string> sites, std::vector<std::string> hosts) const;
    // The same at a given time.
    RoutingPolicy policy(bool countryRouting, std::vector<std::string> sites, std::vector<std::string> hosts,
                         std::chrono::system_clock::time_point now) const;
};

void to_json(nlohmann::json& json, const SitePreferences& preferences);
void to_json(nlohmann::ordered_json& json, const SitePreferences& preferences);

}  // namespace Brisko
