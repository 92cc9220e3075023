#include "Brisko/RoutingPolicy.h"

#include <array>
#include <string_view>

#include "Brisko/HelperCommand.h"
#include "Brisko/ModelJson.h"
#include "Brisko/PlovekError.h"
#include "Brisko/SitePreferences.h"

namespace Brisko {
namespace {

constexpr std::array<std::string_view, 4> policyKeys{"countryRouting", "sites", "hosts", "apps"};

// True only for the JSON answer true; false, null and any other shape fail.
bool answersTrue(const nlohmann::json& request) {
    try {
        const auto answer = SitePreferences::call(request);
        return answer.is_boolean() && answer.get<bool>();
    } catch (const std::exception&) {
        // The bridge's own failure (a list that cannot be written as JSON, an
        // unreadable answer) says nothing good about the policy either.
        return false;
    }
}

}  // namespace

RoutingPolicy RoutingPolicy::initial() { return RoutingPolicy{true, {}, {}, {}}; }

void RoutingPolicy::validate() const {
    if (!answersTrue({{"op", "validate"}, {"sites", sites}, {"hosts", hosts}})) {
        throw PlovekException(PlovekError::invalidPolicy);
    }
    if (!answersTrue({{"op", "validateApps"}, {"apps", apps}})) {
        throw PlovekException(PlovekError::invalidPolicy);
    }
    // A policy that passes the rules but would not fit a connect command is
    // refused here, where it is made, rather than when it is sent.
    // The rules above have refused text that is not UTF-8, so it is written.
    if (toJson().dump().size() > HelperCommand::largestPolicyText()) {
        throw PlovekException(PlovekError::invalidPolicy,
                              "the policy's lists are too long to send to the helper in one command");
    }
}

nlohmann::ordered_json RoutingPolicy::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["countryRouting"] = countryRouting;
    json["sites"] = sites;
    json["hosts"] = hosts;
    json["apps"] = apps;
    return json;
}

RoutingPolicy RoutingPolicy::fromJson(const nlohmann::json& json) {
    const modeljson::ObjectReader reader(json);
    for (const auto& item : json.items()) {
        bool known = false;
        for (const auto allowed : policyKeys) known = known || item.key() == allowed;
        if (!known) modeljson::throwDataCorrupted("Unexpected routing policy keys");
    }
    RoutingPolicy policy;
    policy.countryRouting = reader.required<bool>("countryRouting");
    policy.sites = reader.value<std::vector<std::string>>("sites", {});
    policy.hosts = reader.value<std::vector<std::string>>("hosts", {});
    policy.apps = reader.value<std::vector<std::string>>("apps", {});
    policy.validate();
    return policy;
}

void to_json(nlohmann::json& json, const RoutingPolicy& policy) { json = policy.toJson(); }
void to_json(nlohmann::ordered_json& json, const RoutingPolicy& policy) { json = policy.toJson(); }

}  // namespace Brisko
