/*
 * Builds the shared policy and, on first demand, the JSON text that its copies reuse.
 */
#include "Brisko/EncodedPolicy.h"

namespace Brisko {

EncodedPolicy::EncodedPolicy(RoutingPolicy policy) : shared_(std::make_shared<const Shared>(std::move(policy))) {}

const std::string& EncodedPolicy::text() const {
    // Concurrent first callers wait for one writer; if writing throws, the next call tries again.
    std::call_once(shared_->written, [this] { shared_->text = shared_->policy.toJson().dump(); });
    return shared_->text;
}

void to_json(nlohmann::json& json, const EncodedPolicy& policy) { json = policy->toJson(); }
void to_json(nlohmann::ordered_json& json, const EncodedPolicy& policy) { json = policy->toJson(); }

}  // namespace Brisko
