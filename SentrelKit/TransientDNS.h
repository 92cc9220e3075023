#pragma once
// Points the system resolver at the tunnel's DNS server while the tunnel is
// up: one temporary DNS service entry under MacNetwork::dnsKey in the
// dynamic store. The entry belongs to this object's store session, so it
// cannot outlive the session, the object or the helper.
//
// Not thread-safe: the runtime calls it from the supervisor's serialised
// context, never enable and disable at once. Failures throw
// HelperFailureException.
#include <memory>

#include "platform/DynamicStore.h"

namespace SentrelKit {

class TransientDNS {
public:
    // Adds the entry: the tunnel's IPv4 and IPv6 DNS addresses, or only the
    // IPv4 one. Does nothing while an entry is held, whatever includeIPv6
    // says. Throws networkUnavailable without a store, conflictingNetwork when
    // the key holds a value already (anyone's); a failed enable holds nothing.
    void enable(bool includeIPv6);
    // Removes the held entry, then checks through a fresh session that the key
    // is empty. Throws networkUnavailable without a store and cleanupFailed
    // while a value is still there (another session's included) or the check
    // fails; a held entry is gone either way.
    void disable();

    bool active() const { return session_ != nullptr; }

private:
    std::unique_ptr<platform::DynamicStore> session_;
};

}  // namespace SentrelKit
