/*
 * Validates start requests and derives changed copies from valid ones without validating again.
 */
#include "Brisko/ValidatedStartRequest.h"

namespace Brisko {

ValidatedStartRequest ValidatedStartRequest::check(TunnelStartRequest request,
                                                   std::chrono::system_clock::time_point now) {
    request.validate(now);
    return ValidatedStartRequest(std::move(request));
}

ValidatedStartRequest ValidatedStartRequest::withPolicy(const ValidatedPolicy& policy) const {
    TunnelStartRequest changed = request_;
    changed.policy = policy.get();
    // This constructor encodes the new policy; passing encoded_ on would pair it with the old
    // text.
    return ValidatedStartRequest(std::move(changed));
}

ValidatedStartRequest ValidatedStartRequest::withoutProtection() const {
    TunnelStartRequest changed = request_;
    changed.protection.reset();
    // The policy is unchanged, so its encoded form is carried over.
    return ValidatedStartRequest(std::move(changed), encoded_);
}

}  // namespace Brisko
