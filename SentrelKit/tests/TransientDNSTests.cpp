#include "SentrelKit/TransientDNS.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/MacNetwork.h"
#include "SentrelKit/tests/HelperFailureOf.h"
#include "SentrelKit/tests/SystemTestSupport.h"

using namespace SentrelKit;
using namespace SentrelKit::testing;

namespace {

// Whole JSON values are compared, so an extra or missing field fails as surely as a wrong server.
nlohmann::json entry(std::vector<std::string> servers) {
    return {{"ServerAddresses", servers},
            {"SupplementalMatchDomains", {""}},
            {"SupplementalMatchOrders", {1}},
            {"SupplementalMatchDomainsNoSearch", 1}};
}

class TransientDNSWithStore : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.startStore();
        reader = platform::DynamicStore::open("test");
        ASSERT_TRUE(reader);
    }
    std::optional<nlohmann::json> stored() { return reader->copyValue(MacNetwork::dnsKey); }
    bool eventuallyGone() {
        // The entry need not be gone when its session's owner is destroyed, so this polls 1000
        // times, 10 ms apart: about ten seconds.
        for (int i = 0; i < 1000; ++i) {
            if (!stored()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The two flushes run side by side: their lines come in either order.
    std::vector<std::string> flushesRun() const {
        auto lines = sandbox.log();
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // Kept in sorted order to match what flushesRun returns.
    const std::vector<std::string> flushes{"dscacheutil -flushcache", "killall -HUP mDNSResponder"};

    SystemSandbox sandbox;
    std::unique_ptr<platform::DynamicStore> reader;
};

}  // namespace

TEST_F(TransientDNSWithStore, EnableAddsOneEntryAndKeepsItsFirstForm) {
    TransientDNS dns;
    dns.enable(true);
    EXPECT_TRUE(dns.active());
    EXPECT_EQ(stored(), entry({"172.31.254.2", "fd7e:7665:6c6b:6fff::2"}));
    EXPECT_EQ(flushesRun(), flushes);

    // The first enable's flush lines would otherwise hide whether the second call ran anything.
    sandbox.clearLog();
    dns.enable(false);  // already in place: unchanged, nothing run
    EXPECT_EQ(stored(), entry({"172.31.254.2", "fd7e:7665:6c6b:6fff::2"}));
    EXPECT_TRUE(sandbox.log().empty());

    dns.disable();
    EXPECT_FALSE(dns.active());
    EXPECT_FALSE(stored());
    EXPECT_EQ(flushesRun(), flushes);
}

TEST_F(TransientDNSWithStore, WithoutIPv6OnlyTheIPv4ServerIsNamed) {
    TransientDNS dns;
    dns.enable(false);
    EXPECT_EQ(stored(), entry({"172.31.254.2"}));
}

TEST_F(TransientDNSWithStore, TheEntryDiesWithItsSession) {
    {
        TransientDNS dns;
        dns.enable(true);
        // Without this check an entry that was never added would pass as gone.
        ASSERT_TRUE(stored());
    }
    EXPECT_TRUE(eventuallyGone());
}

TEST_F(TransientDNSWithStore, AnotherSessionsEntryIsAConflictAndIsNeverRemoved) {
    // Stays open to the end of the test, because its temporary entry lasts only as long as the
    // session.
    auto other = platform::DynamicStore::open("other VPN");
    ASSERT_TRUE(other && other->addTemporaryValue(MacNetwork::dnsKey, entry({"10.8.0.1"})));
    TransientDNS dns;
    EXPECT_EQ(failureOf([&] { dns.enable(true); }), HelperFailure::conflictingNetwork);
    EXPECT_FALSE(dns.active());
    // This object holds nothing, yet the occupied key makes disable throw; with the key absent,
    // the next test shows it succeeding.
    EXPECT_EQ(failureOf([&] { dns.disable(); }), HelperFailure::cleanupFailed);
    EXPECT_EQ(stored(), entry({"10.8.0.1"}));
    EXPECT_TRUE(sandbox.log().empty());
}

TEST_F(TransientDNSWithStore, DisableWithNothingHeldSucceedsAndFlushesNothing) {
    TransientDNS dns;
    EXPECT_NO_THROW(dns.disable());
    EXPECT_TRUE(sandbox.log().empty());
}

TEST(TransientDNS, WithoutAStoreTheNetworkIsUnavailable) {
    SystemSandbox sandbox;
    TransientDNS dns;
    EXPECT_EQ(failureOf([&] { dns.enable(true); }), HelperFailure::networkUnavailable);
    EXPECT_EQ(failureOf([&] { dns.disable(); }), HelperFailure::networkUnavailable);
}

TEST(TransientDNS, ALostStoreLeavesDisableWithoutAClaimOfSuccess) {
    SystemSandbox sandbox;
    sandbox.startStore();
    TransientDNS dns;
    dns.enable(true);
    sandbox.store->stop();
    // With the store gone the removal cannot be confirmed, so disable throws, but the object still
    // gives up its active state.
    EXPECT_EQ(failureOf([&] { dns.disable(); }), HelperFailure::networkUnavailable);
    EXPECT_FALSE(dns.active());
}
