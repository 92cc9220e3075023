#pragma once
// A routing policy that has passed RoutingPolicy::validate. Only check()
// makes one, so the code that takes it (the rule-set writers) does not
// validate again: a process validates a policy once, where it enters (the
// decoding of a command, or the host's own change), and carries this value.
// An immutable value; copies are independent.
#include "Brisko/RoutingPolicy.h"

namespace Brisko {

struct HelperCommand;

class ValidatedStartRequest;

class ValidatedPolicy {
public:
    // Validates the policy and raises validate()'s error unchanged.
    static ValidatedPolicy check(RoutingPolicy policy);

    const RoutingPolicy& get() const noexcept { return policy_; }
    const RoutingPolicy* operator->() const noexcept { return &policy_; }

    friend bool operator==(const ValidatedPolicy&, const ValidatedPolicy&) = default;

private:
    friend struct HelperCommand;
    friend class ValidatedStartRequest;
    explicit ValidatedPolicy(RoutingPolicy policy) : policy_(std::move(policy)) {}
    RoutingPolicy policy_;
};

}  // namespace Brisko
