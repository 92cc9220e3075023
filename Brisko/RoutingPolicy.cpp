#include "Brisko/RoutingPolicy.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "Brisko/HelperCommand.h"
#include "Brisko/ModelJson.h"
#include "Brisko/PlovekError.h"
#include "ambrel/Apps.h"
#include "ambrel/JsonScan.h"
#include "ambrel/Sites.h"
#include "ambrel/Text.h"

namespace Brisko {
namespace {

thread_local bool validationDeferred = false;

constexpr std::array<std::string_view, 4> policyKeys{"countryRouting", "sites", "hosts", "apps"};

// The policy core's site and app-path rules, called in place: the lists go
// through no JSON text. Text that is not UTF-8 could not have reached the
// core through its C interface, and fails here the same way.
bool rulesAccept(const RoutingPolicy& policy) {
    const auto utf8 = [](const std::vector<std::string>& list) {
        return std::all_of(list.begin(), list.end(),
                           [](const std::string& item) { return ambrel::text::isUtf8(item); });
    };
    if (!utf8(policy.sites) || !utf8(policy.hosts) || !utf8(policy.apps)) return false;
    return ambrel::sites::validPolicy(policy.sites, policy.hosts) && ambrel::apps::validPolicy(policy.apps);
}

// The length of a list as compact JSON text, as nlohmann::json writes it
// (UTF-8 kept, control characters escaped), counted without writing it.
std::size_t jsonListLength(const std::vector<std::string>& list) {
    std::size_t length = 2 + (list.empty() ? 0 : list.size() - 1);
    for (const auto& item : list) {
        length += 2 + item.size();
        const auto* at = reinterpret_cast<const unsigned char*>(item.data());
        const auto* end = at + item.size();
        while ((at = ambrel::jsonscan::plainRunEnd(at, end, false)) != end) {
            const unsigned char c = *at++;
            if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
                length += 1;
            else if (c < 0x20)
                length += 5;
        }
    }
    return length;
}

std::size_t jsonTextLength(const RoutingPolicy& policy) {
    constexpr std::string_view frame = R"({"countryRouting":,"sites":,"hosts":,"apps":})";
    return frame.size() + (policy.countryRouting ? 4 : 5) + jsonListLength(policy.sites) +
           jsonListLength(policy.hosts) + jsonListLength(policy.apps);
}

}  // namespace

RoutingPolicy RoutingPolicy::initial() { return RoutingPolicy{true, {}, {}, {}}; }

void RoutingPolicy::validate() const {
    if (!rulesAccept(*this)) throw PlovekException(PlovekError::invalidPolicy);
    // A policy that passes the rules but would not fit a connect command is
    // refused here, where it is made, rather than when it is sent.
    if (jsonTextLength(*this) > HelperCommand::largestPolicyText()) {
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
    if (!validationDeferred) policy.validate();
    return policy;
}

detail::DeferPolicyValidation::DeferPolicyValidation() : previous_(validationDeferred) { validationDeferred = true; }
detail::DeferPolicyValidation::~DeferPolicyValidation() { validationDeferred = previous_; }

void to_json(nlohmann::json& json, const RoutingPolicy& policy) { json = policy.toJson(); }
void to_json(nlohmann::ordered_json& json, const RoutingPolicy& policy) { json = policy.toJson(); }

}  // namespace Brisko
