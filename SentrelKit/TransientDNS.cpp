/*
 * Holds one temporary DNS entry in the dynamic store for as long as session_ is set, and checks
 * afterwards that it is gone. enable() fills session_ only once the value is in the store, so
 * session_ doubles as the flag that disable() and a repeated enable() go by.
 */
#include "SentrelKit/TransientDNS.h"

#include "Brisko/Brand.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/MacNetwork.h"

namespace SentrelKit {

void TransientDNS::enable(bool includeIPv6) {
    if (session_) return;
    auto session = platform::DynamicStore::open(Brisko::Brand::displayName);
    if (!session) throw HelperFailureException(HelperFailure::networkUnavailable);
    nlohmann::json servers = nlohmann::json::array({std::string(Brisko::Brand::networkDnsIPv4)});
    if (includeIPv6) servers.push_back(std::string(Brisko::Brand::networkDnsIPv6));
    nlohmann::json entry = {
        {"ServerAddresses", servers},
        {"SupplementalMatchDomains", nlohmann::json::array({""})},
        {"SupplementalMatchOrders", nlohmann::json::array({1})},
        {"SupplementalMatchDomainsNoSearch", 1},
    };
    // Someone else's entry under our key means another resolver setup is in
    // charge; overwriting it would break theirs and hide the collision.
    if (!session->addTemporaryValue(MacNetwork::dnsKey, entry)) {
        throw HelperFailureException(HelperFailure::conflictingNetwork);
    }
    session_ = std::move(session);
    MacNetwork::flushDNSCache();
}

void TransientDNS::disable() {
    bool removed = false;
    if (session_) {
        session_->removeValue(MacNetwork::dnsKey);
        session_.reset();
        removed = true;
    }
    // Opened even when nothing was held, so disable() also reports an entry that another session
    // put under the key.
    auto check = platform::DynamicStore::open(Brisko::Brand::displayName);
    if (!check) throw HelperFailureException(HelperFailure::networkUnavailable);
    // A missing value could also come from a failed lookup; only the noKey status shows that the
    // key is absent.
    if (check->copyValue(MacNetwork::dnsKey) || check->lastError() != platform::DynamicStoreStatus::noKey) {
        throw HelperFailureException(HelperFailure::cleanupFailed);
    }
    if (removed) MacNetwork::flushDNSCache();
}

}  // namespace SentrelKit
