#pragma once
// The split-routing policy: what goes around the tunnel instead of through
// it. Every side that accepts a policy checks it with the policy core's site
// and app-path rules, and decoding runs that check, so a decoded policy is
// always valid.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Brisko {

struct RoutingPolicy {
    // The split-routing switch. While false the three lists stay in the policy
    // but have no effect.
    bool countryRouting = false;
    // Registrable domains whose traffic, with every name below them, goes
    // around the tunnel.
    std::vector<std::string> sites;
    // Host names that go around the tunnel; each is one of the sites or below one.
    std::vector<std::string> hosts;
    // Paths of apps whose traffic goes around the tunnel.
    std::vector<std::string> apps;

    // Where the host starts before any preference exists: split routing on,
    // no sites, hosts or apps.
    static RoutingPolicy initial();

    // Raises PlovekException(invalidPolicy) unless the sites and hosts pass
    // the policy core's policy rule and the apps its app-list rule. A failure
    // of the bridge to the policy core counts as invalid too. Order and
    // duplicates are left as they are. A policy within the rules whose JSON
    // text is longer than HelperCommand::largestPolicyText() (64 apps of
    // 1,024 bytes, say) is refused as well, with a detail that says so: no
    // connect or policy command could carry it.
    void validate() const;

    // Element by element, in order: a reordered list is a different policy.
    friend bool operator==(const RoutingPolicy&, const RoutingPolicy&) = default;

    // Always the four members "countryRouting", "sites", "hosts", "apps".
    nlohmann::ordered_json toJson() const;
    // Strict: a key other than the four fails first, with a data-corrupted
    // DecodingError "Unexpected routing policy keys"; then "countryRouting"
    // must be a boolean, the lists are arrays of strings (missing or null:
    // empty), and the result must pass validate().
    static RoutingPolicy fromJson(const nlohmann::json& json);
};

namespace detail {
// While one lives on a thread, RoutingPolicy::fromJson on that thread leaves
// out its validation. Only for a decoder that validates the whole document
// right after (HelperCommand's), so that a policy is validated once.
class DeferPolicyValidation {
public:
    DeferPolicyValidation();
    ~DeferPolicyValidation();
    DeferPolicyValidation(const DeferPolicyValidation&) = delete;
    DeferPolicyValidation& operator=(const DeferPolicyValidation&) = delete;

private:
    bool previous_;
};
}  // namespace detail

void to_json(nlohmann::json& json, const RoutingPolicy& policy);
void to_json(nlohmann::ordered_json& json, const RoutingPolicy& policy);

}  // namespace Brisko
