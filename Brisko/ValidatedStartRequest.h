#pragma once
// A start request that has passed TunnelStartRequest::validate at a given
// time, its policy included. Only check() makes one, so the engine
// configuration builder and the rule-set writers take it without validating
// again. An immutable value; copies are independent.
#include <chrono>

#include "Brisko/EncodedPolicy.h"
#include "Brisko/TunnelStartRequest.h"
#include "Brisko/ValidatedPolicy.h"

namespace Brisko {

struct HelperCommand;

class ValidatedStartRequest {
public:
    // Validates the request at `now` and raises validate()'s error unchanged.
    static ValidatedStartRequest check(TunnelStartRequest request, std::chrono::system_clock::time_point now);

    const TunnelStartRequest& get() const noexcept { return request_; }
    const TunnelStartRequest* operator->() const noexcept { return &request_; }
    // The request's policy, which its validation covered.
    ValidatedPolicy policy() const { return ValidatedPolicy(request_.policy); }
    // The same policy with its text, shared by every copy of this request
    // and by the requests made from it without a new policy: the helper's
    // status replies splice it.
    const EncodedPolicy& encodedPolicy() const noexcept { return encoded_; }
    // The same request with another validated policy, or without protection:
    // neither change can make a valid request invalid.
    ValidatedStartRequest withPolicy(const ValidatedPolicy& policy) const;
    ValidatedStartRequest withoutProtection() const;

    friend bool operator==(const ValidatedStartRequest&, const ValidatedStartRequest&) = default;

private:
    friend struct HelperCommand;
    explicit ValidatedStartRequest(TunnelStartRequest request)
        : request_(std::move(request)), encoded_(request_.policy) {}
    ValidatedStartRequest(TunnelStartRequest request, EncodedPolicy encoded)
        : request_(std::move(request)), encoded_(std::move(encoded)) {}
    TunnelStartRequest request_;
    EncodedPolicy encoded_;
};

}  // namespace Brisko
