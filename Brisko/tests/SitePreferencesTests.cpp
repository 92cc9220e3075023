/*
 * Exercises the stored site preferences: their JSON form, the request bridge that answers in JSON,
 * the normalising of a typed address, and the routing policy built from the user's lists and the
 * managed ones. The policy tests pass the current time in, so the age of the managed lists is
 * fixed by the test and not by the machine's clock. A vetoed site, stale lists or the disabled
 * flag keep managed entries out, and the user's own lists survive each of these.
 */
#include "Brisko/SitePreferences.h"

#include <gtest/gtest.h>

#include "Brisko/tests/TunnelFixtures.h"

#include "Brisko/ModelJson.h"
#include "Brisko/PlovekError.h"

namespace Brisko {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t s) { return system_clock::time_point(seconds(s)); }

TEST(SitePreferencesTests, InitialValueEncodesSixMembers) {
    const SitePreferences initial;
    // The text is compared as a whole, so the order of the members counts as well as their values.
    EXPECT_EQ(initial.toJson().dump(),
              R"({"disabled":false,"veto":[],"managed":[],"managedHosts":[],"revision":0,"fetchedAt":0})");
    EXPECT_EQ(SitePreferences::fromJson(nlohmann::json::object()), initial);
    // A null member reads as its default, just like an absent one, and an unknown member is
    // skipped.
    EXPECT_EQ(SitePreferences::fromJson(nlohmann::json::parse(R"({"veto":null,"revision":null,"extra":[1]})")),
              initial);

    // The revision is the largest unsigned 64-bit number. Passing it through a signed integer or a
    // double would change it, and the round trip would fail.
    SitePreferences full{true, {"a.com"}, {"b.com", "c.com"}, {"www.b.com"}, 18446744073709551615ull, 1'700'000'000};
    EXPECT_EQ(SitePreferences::fromJson(nlohmann::json::parse(full.toJson().dump())), full);
}

TEST(SitePreferencesTests, WrongTypesFailDecoding) {
    // A member that is present has to fit: a negative revision, a fractional time and a string
    // inside quotes where a number belongs are errors, not defaults. The last case is an array
    // where the object should be.
    for (const char* text : {R"({"disabled":"yes"})", R"({"veto":"a.com"})", R"({"managed":[1]})", R"({"revision":-1})",
                             R"({"fetchedAt":1.5})", R"({"revision":"3"})", R"([])"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(SitePreferences::fromJson(nlohmann::json::parse(text)), DecodingError);
    }
}

TEST(SitePreferencesTests, CallPassesAnswersThrough) {
    // The empty lists are spelled as json::array() because an empty pair of braces would become
    // null.
    EXPECT_EQ(SitePreferences::call(
                  {{"op", "validate"}, {"sites", nlohmann::json::array()}, {"hosts", nlohmann::json::array()}}),
              true);
    // False is a real answer about the lists, unlike the null of a refused request below.
    EXPECT_EQ(
        SitePreferences::call({{"op", "validate"}, {"sites", {"www.example.com"}}, {"hosts", nlohmann::json::array()}}),
        false);
    // A refused request answers null, which is not a failure of the bridge.
    EXPECT_TRUE(SitePreferences::call({{"op", "Validate"}}).is_null());
    // The operation is known here, but the hosts member is absent, and that is refused too.
    EXPECT_TRUE(SitePreferences::call({{"op", "validate"}, {"sites", nlohmann::json::array()}}).is_null());
    const auto app = SitePreferences::call({{"op", "normalizeApp"}, {"path", " /Applications/Tool.app/ "}});
    EXPECT_EQ(app, nlohmann::json({{"path", "/Applications/Tool.app"}}));
    // Text that is not UTF-8 cannot be written: the writer's error comes through.
    EXPECT_THROW(SitePreferences::call({{"op", "normalize"}, {"url", "\xff"}}), nlohmann::json::exception);
}

TEST(SitePreferencesTests, NormalizeGivesUrlSiteAndHost) {
    // Blanks, the final dot of the host and the fragment go, scheme and host become lower case,
    // and path and query stay. The site is example.co.uk because co.uk is itself a public suffix,
    // which is also why co.uk alone is refused below.
    const auto site = SitePreferences::normalize("  HTTPS://News.Example.co.uk./a?b=1#frag ");
    EXPECT_EQ(site, (SitePreferences::NormalizedSite{"https://news.example.co.uk/a?b=1", "example.co.uk",
                                                     "news.example.co.uk"}));
    EXPECT_EQ(SitePreferences::normalize("example.com").url, "https://example.com/");

    for (const char* url : {"", "ftp://example.com", "https://10.0.0.1/", "https://user@example.com/", "co.uk",
                            "https://example.com:8443/"}) {
        SCOPED_TRACE(url);
        try {
            SitePreferences::normalize(url);
            ADD_FAILURE() << "normalised";
        } catch (const PlovekException& error) {
            EXPECT_EQ(error.error(), PlovekError::invalidPolicy);
        }
    }
}

TEST(SitePreferencesTests, PolicyAddsTheBuiltInManagedEntriesWhileNeverFetched) {
    const SitePreferences initial;
    const auto policy = initial.policy(true, {}, {}, at(1'700'000'000));
    EXPECT_TRUE(policy.countryRouting);
    ASSERT_EQ(policy.sites.size(), 1u);
    ASSERT_EQ(policy.hosts.size(), 1u);
    const auto& site = policy.sites[0];
    const auto& host = policy.hosts[0];
    // The dot in front of the site matters: without it a host such as notexample.com would count
    // as lying under example.com.
    EXPECT_TRUE(host == site || host.ends_with("." + site)) << host << " under " << site;
    EXPECT_TRUE(policy.apps.empty());
    EXPECT_NO_THROW(policy.validate());

    // The managed site that the user vetoed takes its host with it.
    SitePreferences vetoed;
    vetoed.veto = {site};
    EXPECT_EQ(vetoed.policy(false, {}, {}, at(1'700'000'000)), (RoutingPolicy{false, {}, {}, {}}));
}

TEST(SitePreferencesTests, PolicyMergesFreshManagedListsAndSorts) {
    SitePreferences preferences;
    preferences.managed = {"managed.org", "vetoed.net"};
    preferences.managedHosts = {"www.managed.org", "cdn.vetoed.net", "www.orphan.com"};
    preferences.veto = {"vetoed.net"};
    preferences.revision = 3;
    preferences.fetchedAt = 1'000'000;

    const auto fresh =
        preferences.policy(true, {"zeta.com", "alpha.com", "zeta.com"}, {"www.zeta.com"}, at(1'000'000 + 604'799));
    EXPECT_EQ(fresh.sites, (std::vector<std::string>{"alpha.com", "managed.org", "zeta.com"}));
    EXPECT_EQ(fresh.hosts, (std::vector<std::string>{"www.managed.org", "www.zeta.com"}));
    EXPECT_TRUE(fresh.apps.empty());

    // Stale lists add nothing, but the user's lists still come back sorted
    // and without duplicates.
    const auto stale = preferences.policy(true, {"zeta.com", "alpha.com", "zeta.com"}, {}, at(1'000'000 + 604'800));
    EXPECT_EQ(stale.sites, (std::vector<std::string>{"alpha.com", "zeta.com"}));
    EXPECT_TRUE(stale.hosts.empty());

    preferences.disabled = true;
    // The time equals fetchedAt, so the lists are fresh and the disabled flag alone keeps them
    // out.
    const auto disabled = preferences.policy(true, {"b.com", "a.com", "b.com"}, {}, at(1'000'000));
    EXPECT_EQ(disabled.sites, (std::vector<std::string>{"a.com", "b.com"}));
}

TEST(SitePreferencesTests, PolicyKeepsTheUserListsWhenTheCoreGivesNoAnswer) {
    // A list that cannot be written as JSON makes the request fail; the
    // user's lists come back untouched instead of an empty policy.
    const SitePreferences initial;
    const std::vector<std::string> sites{"b.com", "\xff", "a.com"};
    const auto policy = initial.policy(true, sites, {"x"}, at(1'700'000'000));
    EXPECT_EQ(policy.sites, sites);
    // Initial preferences would normally add a built-in host, so finding x alone shows that
    // nothing was merged.
    EXPECT_EQ(policy.hosts, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace Brisko
