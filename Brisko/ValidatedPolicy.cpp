/*
 * Wraps a policy only after its validation has returned without throwing.
 */
#include "Brisko/ValidatedPolicy.h"

namespace Brisko {

ValidatedPolicy ValidatedPolicy::check(RoutingPolicy policy) {
    policy.validate();
    return ValidatedPolicy(std::move(policy));
}

}  // namespace Brisko
