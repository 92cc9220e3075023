#pragma once
// How the routing engine would route one URL: the answer to a site check.
// The engine's values pass through unread.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Brisko {

struct SiteFinding {
    std::string url;
    std::string site;
    std::string host;
    std::string vpn;
    std::string direct;
    std::string verdict;
    std::optional<bool> ready;

    friend bool operator==(const SiteFinding&, const SiteFinding&) = default;

    // "ready" is written only when it has a value.
    nlohmann::ordered_json toJson() const;
    // The six strings are required; unknown members are ignored.
    static SiteFinding fromJson(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const SiteFinding& finding);
void to_json(nlohmann::ordered_json& json, const SiteFinding& finding);

}  // namespace Brisko
