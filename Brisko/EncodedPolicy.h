#pragma once
// A routing policy together with its JSON text, both shared by every copy.
// The helper puts the wanted tunnel's policy into every status reply; the
// text is written the first time a reply needs it and spliced into each
// later reply, so a reply's cost does not grow with the policy. A changed
// policy is a new value with a text of its own: nothing can go stale.
// Immutable; copies share one policy and one text, and are safe to read
// from any thread.
#include <memory>
#include <mutex>
#include <string>

#include "Brisko/RoutingPolicy.h"

namespace Brisko {

class EncodedPolicy {
public:
    // Implicit: a status is built from a plain policy as often as from a
    // shared one.
    EncodedPolicy(RoutingPolicy policy);

    const RoutingPolicy& get() const noexcept { return shared_->policy; }
    const RoutingPolicy* operator->() const noexcept { return &shared_->policy; }
    operator const RoutingPolicy&() const noexcept { return shared_->policy; }

    // The policy's text, exactly as `get().toJson().dump()` writes it;
    // written once for all copies.
    const std::string& text() const;

    friend bool operator==(const EncodedPolicy& a, const EncodedPolicy& b) {
        return a.shared_ == b.shared_ || a.get() == b.get();
    }
    friend bool operator==(const EncodedPolicy& a, const RoutingPolicy& b) { return a.get() == b; }

private:
    struct Shared {
        explicit Shared(RoutingPolicy value) : policy(std::move(value)) {}
        const RoutingPolicy policy;
        mutable std::once_flag written;
        mutable std::string text;
    };
    std::shared_ptr<const Shared> shared_;
};

void to_json(nlohmann::json& json, const EncodedPolicy& policy);
void to_json(nlohmann::ordered_json& json, const EncodedPolicy& policy);

}  // namespace Brisko
