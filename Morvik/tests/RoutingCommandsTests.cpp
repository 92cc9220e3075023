/*
 * Sends JSON requests for apps, sites, country routing and the routing notice to a coordinator and
 * checks three things: the reply, the preferences file on disk and the commands that reach a fake
 * helper. A test first calls wireStored(), which saves the seeded preferences and keeps the file's
 * bytes in `before`, so a refused request can be shown to have written nothing. Tests that need a
 * tunnel then call connect(), which puts a RoutingHelper on the socket and marks the coordinator
 * connected. That helper reports back the last policy it accepted, and this is how the coordinator
 * can tell whether its preferences are already in force. App bundles are built as real folders
 * under `fixtures`, because app paths are resolved on the file system.
 */
#include "Morvik/AppCoordinator.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "Brisko/HelperReply.h"
#include "Brisko/SitePreferences.h"
#include "Morvik/tests/AppFixtureFolder.h"
#include "Morvik/tests/ConnectedTunnel.h"
#include "Morvik/tests/CoordinatorHarness.h"
#include "platform/AtomicFile.h"
#include "platform/UUID.h"
#include "platform/tests/StandInTools.h"

namespace {

using namespace std::chrono_literals;
using Morvik::AppPreferences;
using Morvik::HostPhase;
using Morvik::testing::pumpUntil;
using nlohmann::json;
using Lines = std::vector<std::string>;

// Used on both sides, as the coordinator's identity and as the device of the tunnel the helper
// reports, so that the two match.
const std::string thisDevice = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// A helper with this device's tunnel up. It keeps the policy it was last
// sent and reports it, answers site checks with the finding the test set,
// and counts traffic.
class RoutingHelper {
public:
    explicit RoutingHelper(const std::string& path)
        : helper_(path, [this](const json& command, int) { return answer(command); }) {}

    // The code stays in force for every later policy command until it is replaced or cleared with
    // nullopt.
    void fail(std::optional<std::string> code) {
        std::lock_guard hold(lock_);
        policyError_ = std::move(code);
    }
    void finding(std::optional<Brisko::SiteFinding> finding) {
        std::lock_guard hold(lock_);
        finding_ = std::move(finding);
    }
    std::vector<json> commands() const { return helper_.commands(); }
    Lines operations() const { return helper_.operations(); }

private:
    // Answers one command under the lock, which the setters also take, so a test can change the
    // outcome between requests. A site check without a finding set gets a reply with neither
    // finding nor error. A refused policy is not stored: the status sent with the error still
    // shows the policy accepted before it.
    std::optional<Brisko::HelperReply> answer(const json& command) {
        std::lock_guard hold(lock_);
        const auto operation = command.value("operation", "");
        if (operation == "siteCheck") {
            return Brisko::HelperReply(Brisko::HelperReply::Phase::idle, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, finding_);
        }
        if (operation == "policy") {
            if (policyError_) return Brisko::HelperReply(Brisko::HelperReply::Phase::connected, status(), policyError_);
            policy_ = Brisko::RoutingPolicy::fromJson(command["policy"]);
        }
        return Brisko::HelperReply(Brisko::HelperReply::Phase::connected, status());
    }
    // Called by answer() with `lock_` already held. The mutex is not recursive, so locking here as
    // well would deadlock.
    Brisko::ProviderStatus status() const {
        auto status = Morvik::testing::connectedTunnel(*platform::UUID::fromString(thisDevice));
        // Empty until the first policy command is accepted, so a freshly connected helper does not
        // report the policy the preferences ask for.
        status.policy = policy_;
        Brisko::TunnelStatistics counters;
        counters.receivedBytes = 1000;
        counters.sentBytes = 200;
        status.statistics = counters;
        return status;
    }

    mutable std::mutex lock_;
    std::optional<Brisko::RoutingPolicy> policy_;
    std::optional<std::string> policyError_;
    std::optional<Brisko::SiteFinding> finding_;
    // Declared last so that it is built after the lock and the values its callback uses, and
    // destroyed before them.
    Morvik::testing::FakeHelper helper_;
};

class Routing : public Morvik::testing::CoordinatorHarness {
protected:
    void SetUp() override {
        CoordinatorHarness::SetUp();
        fixtures = Morvik::testing::appFixtureFolder();
        bundle("Own");
    }
    // The error_code overload keeps a failed clean-up from throwing out of the fixture.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(fixtures, ignored);
    }

    // A coordinator with the given preferences stored, so "unchanged" means
    // byte for byte.
    void wireStored(const std::function<void(AppPreferences&)>& seed = {}) {
        // Makes the Own.app built in SetUp count as the host's own bundle, which the appAdd test
        // expects to be refused.
        wire([this](Morvik::AppCoordinator::Wiring& wiring) { wiring.ownBundle = fixtures / "Own.app"; });
        requestJson({{"operation", "status"}});
        auto& c = coordinator();
        c.state.phase = HostPhase::disconnected;
        // The seed writes straight into the preferences and so bypasses the commands' checks; this
        // is how tests start with a list that is already full. The snapshot must come after the
        // save, or `before` would lack the seed.
        if (seed) seed(c.preferences);
        c.savePreferences();
        before = stored();
    }
    // Call after wireStored(), since it works on the coordinator wired there. The helper has to be
    // listening before the refresh asks it for its state. A failed assertion returns from this
    // function only, leaving the phase as it was.
    void connect() {
        helper = std::make_unique<RoutingHelper>(socketPath);
        auto& c = coordinator();
        c.identity = Morvik::DeviceIdentity{*platform::UUID::fromString(thisDevice), std::vector<std::uint8_t>(32, 7)};
        ASSERT_FALSE(run([&c]() { return c.network->refresh(); }));
        c.state.phase = HostPhase::connected;
    }
    std::string stored() { return platform::readFile(coordinator().defaults().file()); }
    // Parses the file again instead of looking at the coordinator's memory, so a change that was
    // made but not saved fails the test.
    AppPreferences storedPreferences() { return AppPreferences::load(coordinator().defaults()); }

    // `rawName`, when given, goes into CFBundleName byte for byte, as a
    // hand-written property list may hold it.
    std::string bundle(const std::string& name, std::optional<std::string> rawName = std::nullopt) {
        // Builds a minimal bundle: an Info.plist naming Main as the executable, and an executable
        // script of that name. Without `rawName` the list is written by libplist and has no
        // CFBundleName at all.
        const auto root = fixtures / (name + ".app");
        std::filesystem::create_directories(root / "Contents/MacOS");
        if (rawName) {
            std::ofstream(root / "Contents/Info.plist", std::ios::binary)
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                << "<key>CFBundleExecutable</key><string>Main</string>"
                << "<key>CFBundleName</key><string>" << *rawName << "</string></dict></plist>\n";
        } else {
            plist_t dict = plist_new_dict();
            // The dictionary takes ownership of the string node, so freeing the dictionary below
            // frees both. The XML buffer is separate and needs its own free.
            plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string("Main"));
            char* data = nullptr;
            std::uint32_t length = 0;
            plist_to_xml(dict, &data, &length);
            std::ofstream(root / "Contents/Info.plist", std::ios::binary).write(data, length);
            std::free(data);
            plist_free(dict);
        }
        std::ofstream(root / "Contents/MacOS/Main") << "#!/bin/sh\n";
        ::chmod((root / "Contents/MacOS/Main").c_str(), 0755);
        // Canonical, with links resolved, so the result can be compared with a stored path even
        // when the temporary folder is itself reached through a link.
        return std::filesystem::canonical(root).string();
    }

    std::filesystem::path fixtures;
    std::string before;
    std::unique_ptr<RoutingHelper> helper;
};

TEST_F(Routing, TheSixtyFifthAppIsRefusedAndAListedOneStillPasses) {
    std::vector<std::string> apps;
    for (int i = 0; i < 65; ++i) apps.push_back(bundle("App" + std::to_string(i)));
    // Entries 0 to 63 fill the list, which leaves apps[64] as the sixty-fifth.
    wireStored([&](AppPreferences& preferences) { preferences.apps.assign(apps.begin(), apps.begin() + 64); });
    EXPECT_EQ(requestJson({{"operation", "appAdd"}, {"appPath", apps[64]}})["error"], "tooManyApps");
    EXPECT_EQ(stored(), before);
    // A path inside a listed bundle stands for that bundle. It resolves to apps[10], adds no entry
    // and therefore passes although the list is full.
    auto reply = requestJson({{"operation", "appAdd"}, {"appPath", apps[10] + "/Contents/MacOS/Main"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(storedPreferences().apps.size(), 64u);
    // The list still holds 64 apps, so these two refusals must be decided before the limit is, or
    // both would answer tooManyApps.
    EXPECT_EQ(requestJson({{"operation", "appAdd"}})["error"], "invalid_request");
    EXPECT_EQ(requestJson({{"operation", "appAdd"}, {"appPath", (fixtures / "Own.app").string()}})["error"],
              "ownAppNotAllowed");
}

// A name that is not UTF-8 costs its bad bytes, never the host's answers:
// each later reply, and a coordinator that loads the stored list afresh,
// still carries a whole state.
TEST_F(Routing, ABundleNameThatIsNotUtf8StillLeavesEveryAnswerAState) {
    const std::string odd = bundle("Odd", "\xFF\xFEOdd");
    wireStored();
    auto added = requestJson({{"operation", "appAdd"}, {"appPath", odd}});
    EXPECT_FALSE(added.contains("error")) << added;
    EXPECT_EQ(storedPreferences().apps, Lines{odd});
    for (int round = 0; round < 2; ++round) {
        auto status = requestJson({{"operation", "status"}});
        ASSERT_TRUE(status.contains("revision")) << status;
        ASSERT_EQ(status["apps"].size(), 1u) << status;
        EXPECT_EQ(status["apps"][0]["path"], odd);
        // Each of the two bad bytes, FF and FE, becomes one replacement character, and the
        // readable "Odd" after them survives.
        EXPECT_EQ(status["apps"][0]["name"], "\uFFFD\uFFFDOdd");
        // As after a restart: the stored list read again, no views cached.
        coordinator().preferences = storedPreferences();
        coordinator().cachedAppViews.reset();
    }
}

// A link may lead to a folder whose name is not UTF-8, which no stored
// document can hold: such a path is refused and nothing is saved.
TEST_F(Routing, AnAppPathThatResolvesToBytesThatAreNotUtf8IsRefused) {
    const auto odd = fixtures / "\xFF";
    std::filesystem::create_directories(odd);
    // The bundle is made under a plain name and moved afterwards, because bundle() writes below
    // `fixtures` itself.
    std::filesystem::rename(bundle("Inside"), odd / "Inside.app");
    std::filesystem::create_directory_symlink(odd, fixtures / "plain");
    wireStored();
    // The path as sent is valid UTF-8, so JSON can carry it; the bad byte shows up only once the
    // link is resolved. A check of the request text alone would let it through.
    auto reply = requestJson({{"operation", "appAdd"}, {"appPath", (fixtures / "plain/Inside.app").string()}});
    EXPECT_EQ(reply["error"], "unsupportedAppPath") << reply;
    EXPECT_EQ(stored(), before);
    EXPECT_TRUE(requestJson({{"operation", "status"}}).contains("revision"));
}

TEST_F(Routing, AppRemoveOfAPathThatNoLongerNormalisesRemovesItAsSent) {
    const std::string kept = bundle("Kept");
    const std::string gone = bundle("Gone");
    wireStored([&](AppPreferences& preferences) { preferences.apps = {gone, kept}; });
    std::filesystem::remove_all(gone);
    // With the folder gone the path can no longer be resolved. It still matches because bundle()
    // returned the same canonical string that was seeded, and without this fallback a deleted app
    // could not be taken off the list.
    auto reply = requestJson({{"operation", "appRemove"}, {"appPath", gone}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(storedPreferences().apps, Lines{kept});
}

TEST_F(Routing, SiteRemoveTakesTheSiteAndTheHostsBelowItAndVetoesIt) {
    wireStored([](AppPreferences& preferences) {
        // badexample.com ends in the same letters but is another site. It must survive, which
        // shows that hosts are matched at a dot and not by their ending alone: a.example.com goes,
        // badexample.com stays.
        preferences.sites = {"example.com", "badexample.com"};
        preferences.hosts = {"example.com", "a.example.com", "badexample.com"};
    });
    auto reply = requestJson({{"operation", "siteRemove"}, {"siteURL", "https://example.com/page"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    const auto after = storedPreferences();
    EXPECT_EQ(after.sites, Lines{"badexample.com"});
    EXPECT_EQ(after.hosts, Lines{"badexample.com"});
    EXPECT_EQ(after.sitePreferences.veto, Lines{"example.com"});

    // Adding it again lifts the veto and lists it once, however often.
    requestJson({{"operation", "siteAdd"}, {"siteURL", "example.com"}});
    requestJson({{"operation", "siteAdd"}, {"siteURL", "https://example.com/"}});
    const auto again = storedPreferences();
    EXPECT_EQ(again.sites, (Lines{"badexample.com", "example.com"}));
    EXPECT_TRUE(again.sitePreferences.veto.empty());
}

TEST_F(Routing, ASiteRefusalNamesItsReasonAndAHostBelowAListedSiteIsTaken) {
    wireStored([](AppPreferences& preferences) {
        // site0.com to site63.com fill both lists to their limit of 64, so site64.com is one too
        // many as a site and mail.site1.com one too many as a host.
        for (int i = 0; i < 64; ++i) preferences.sites.push_back("site" + std::to_string(i) + ".com");
        preferences.hosts = preferences.sites;
    });
    const std::pair<json, std::string> refused[] = {
        {{{"operation", "siteAdd"}, {"siteURL", "site64.com"}}, "too_many_domains"},
        {{{"operation", "siteOpen"}, {"siteURL", "site64.com"}}, "too_many_domains"},
        {{{"operation", "siteAdd"}, {"siteURL", "not a site"}}, "invalid_domain"},
        {{{"operation", "siteAdd"}, {"siteURL", "co.uk"}}, "invalid_domain"},
        {{{"operation", "siteAdd"}, {"siteURL", "ftp://site1.com"}}, "invalid_domain"},
        {{{"operation", "siteRemove"}, {"siteURL", "https://user@site1.com"}}, "invalid_domain"},
        // One more host is over the hosts' limit, though its site is listed.
        {{{"operation", "siteAdd"}, {"siteURL", "mail.site1.com"}}, "too_many_domains"},
    };
    for (const auto& [action, code] : refused) {
        EXPECT_EQ(requestJson(action)["error"], code) << action;
        EXPECT_EQ(stored(), before) << action;
    }
    // A site already listed changes nothing and passes, even with the list full.
    auto reply = requestJson({{"operation", "siteAdd"}, {"siteURL", "https://Site3.com./"}});
    EXPECT_FALSE(reply.contains("error")) << reply;

    // Below the limits a host under a listed site is added as a host.
    requestJson({{"operation", "siteRemove"}, {"siteURL", "site63.com"}});
    reply = requestJson({{"operation", "siteAdd"}, {"siteURL", "mail.site1.com"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(storedPreferences().sites.size(), 63u);
    EXPECT_EQ(storedPreferences().hosts.back(), "mail.site1.com");
}

TEST_F(Routing, TheTwoHundredFiftySeventhVetoIsRefused) {
    wireStored([](AppPreferences& preferences) {
        // site0.com to site255.com are 256 vetoes, so vetoing example.org would make 257. The
        // refusal has to come before the save, as the comparison with `before` shows.
        for (int i = 0; i < 256; ++i) preferences.sitePreferences.veto.push_back("site" + std::to_string(i) + ".com");
    });
    EXPECT_EQ(requestJson({{"operation", "siteRemove"}, {"siteURL", "example.org"}})["error"], "invalid_request");
    EXPECT_EQ(stored(), before);
    // One already vetoed adds nothing, so it passes.
    auto reply = requestJson({{"operation", "siteRemove"}, {"siteURL", "site7.com"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
}

TEST_F(Routing, RefusedInputChangesNothing) {
    wireStored();
    // Each operation is known but lacks its argument: a site, a flag or an app path.
    const json refused[] = {
        {{"operation", "siteAdd"}},        {{"operation", "siteRemove"}}, {{"operation", "siteManaged"}},
        {{"operation", "countryRouting"}}, {{"operation", "appRemove"}},
    };
    for (const auto& action : refused) {
        EXPECT_EQ(requestJson(action)["error"], "invalid_request") << action;
        EXPECT_EQ(stored(), before) << action;
    }
}

TEST_F(Routing, AnyChangeWhileConnectingIsBusy) {
    wireStored();
    const json changes[] = {
        {{"operation", "siteAdd"}, {"siteURL", "example.com"}},
        {{"operation", "siteRemove"}, {"siteURL", "example.com"}},
        {{"operation", "siteOpen"}, {"siteURL", "example.com"}},
        {{"operation", "siteManaged"}, {"enabled", false}},
        {{"operation", "countryRouting"}, {"countryRouting", false}},
        {{"operation", "appAdd"}, {"appPath", "/Applications/Any.app"}},
        {{"operation", "appRemove"}, {"appPath", "/Applications/Any.app"}},
    };
    for (const auto phase : {HostPhase::connecting, HostPhase::disconnecting}) {
        coordinator().state.phase = phase;
        for (const auto& action : changes) {
            EXPECT_EQ(requestJson(action)["error"], "busy") << action;
            EXPECT_EQ(stored(), before) << action;
            // Set again after each request, so every action meets the same phase whatever the one
            // before it did to the state.
            coordinator().state.phase = phase;
        }
    }
    coordinator().state.phase = HostPhase::disconnected;
    // A required update blocks changes as well, even in the disconnected phase where they are
    // otherwise taken.
    coordinator().state.updateRequired = true;
    EXPECT_EQ(requestJson({{"operation", "countryRouting"}, {"countryRouting", false}})["error"], "busy");
}

TEST_F(Routing, DisconnectedAChangeIsSavedAndNothingIsSent) {
    // A helper is listening and the identity is set, so an empty command list means the
    // coordinator chose not to send, not that it had nobody to send to.
    Morvik::testing::FakeHelper idle(
        socketPath, [](const json&, int) { return Brisko::HelperReply(Brisko::HelperReply::Phase::idle); });
    wireStored();
    coordinator().identity =
        Morvik::DeviceIdentity{*platform::UUID::fromString(thisDevice), std::vector<std::uint8_t>(32, 7)};
    auto reply = requestJson({{"operation", "siteManaged"}, {"enabled", false}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    // The request says `enabled` while the preference stores the opposite, so false becomes
    // disabled = true.
    EXPECT_TRUE(storedPreferences().sitePreferences.disabled);
    EXPECT_TRUE(idle.commands().empty());
}

TEST_F(Routing, ConnectedTheHelperGetsThePolicyForThisDeviceAndTheCountersAreCopied) {
    wireStored();
    connect();
    auto reply = requestJson({{"operation", "countryRouting"}, {"countryRouting", false}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    const auto commands = helper->commands();
    // Counts everything sent since connect() created the helper, including its refresh, so the
    // policy is expected as the second and last command.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1]["operation"], "policy");
    // Compared as parsed UUIDs, so upper or lower case in the text makes no difference.
    EXPECT_EQ(platform::UUID::fromString(commands[1]["deviceID"].get<std::string>()),
              platform::UUID::fromString(thisDevice));
    EXPECT_EQ(commands[1]["policy"]["countryRouting"], false);
    EXPECT_EQ(reply["receivedBytes"], 1000);
    EXPECT_EQ(reply["sentBytes"], 200);
    // The helper took the policy and reports it back, so nothing is left to apply.
    EXPECT_EQ(reply["routingPending"], false);

    // The helper refuses the next one: the new preferences stay saved.
    helper->fail("busy");
    reply = requestJson({{"operation", "siteAdd"}, {"siteURL", "example.com"}});
    EXPECT_EQ(reply["error"], "busy");
    // The save comes before the send, so a refusal by the helper does not undo it. countryRouting
    // is still false from the first request, which shows that the second save kept the earlier
    // change.
    EXPECT_EQ(storedPreferences().sites, Lines{"example.com"});
    EXPECT_FALSE(storedPreferences().countryRouting);
}

TEST_F(Routing, SiteOpenDisconnectedSavesTheSiteAndThenIsBusy) {
    // Stands in for the real xdg-open and records its calls, so no browser starts and an empty
    // record proves that nothing was opened.
    platform::testing::StandInTools tools({"/usr/bin/xdg-open"});
    wireStored();
    EXPECT_EQ(requestJson({{"operation", "siteOpen"}, {"siteURL", "example.com"}})["error"], "busy");
    EXPECT_EQ(storedPreferences().sites, Lines{"example.com"});
    // Changed in memory only. With country routing off the answer names that reason, although the
    // coordinator is still disconnected and would otherwise say busy.
    coordinator().preferences.countryRouting = false;
    EXPECT_EQ(requestJson({{"operation", "siteOpen"}, {"siteURL", "example.org"}})["error"], "splitRoutingDisabled");
    EXPECT_TRUE(tools.lines().empty());
}

TEST_F(Routing, SiteOpenOpensAReadySiteInTheBrowserAndNeverAnotherScheme) {
    platform::testing::StandInTools tools({"/usr/bin/xdg-open"});
    wireStored();
    connect();
    // Gives the url, site and host that the findings below and the expected browser call are built
    // from.
    const auto site = Brisko::SitePreferences::normalize("https://example.com/page");
    for (const std::string refused : {"javascript:alert(1)", "file:///etc/passwd", "ftp://example.com/"}) {
        EXPECT_EQ(requestJson({{"operation", "siteOpen"}, {"siteURL", refused}})["error"], "invalid_domain") << refused;
    }
    EXPECT_EQ(stored(), before);

    // Not ready yet: busy, and nothing opens.
    helper->finding(Brisko::SiteFinding{site.url, site.site, site.host, "proxy", "direct", "split", false});
    EXPECT_EQ(requestJson({{"operation", "siteOpen"}, {"siteURL", "https://example.com/page"}})["error"], "busy");
    helper->finding(Brisko::SiteFinding{site.url, site.site, site.host, "proxy", "direct", "split", true});
    auto reply = requestJson({{"operation", "siteOpen"}, {"siteURL", "https://example.com/page"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    // The finding is not kept.
    EXPECT_FALSE(reply.contains("siteFinding"));
    ASSERT_TRUE(pumpUntil([&] { return !tools.lines().empty(); }));
    EXPECT_EQ(tools.lines(), Lines{"xdg-open " + site.url});

    std::vector<json> checks;
    for (const auto& command : helper->commands())
        if (command["operation"] == "siteCheck") checks.push_back(command);
    // One check for each of the two valid requests. The three refused schemes never reached the
    // helper.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1]["siteURL"], site.url);
    EXPECT_EQ(checks[1]["readyOnly"], true);
    EXPECT_EQ(platform::UUID::fromString(checks[1]["deviceID"].get<std::string>()),
              platform::UUID::fromString(thisDevice));
}

TEST_F(Routing, SiteCheckClearsTheOldFindingOnlyPastItsPreconditions) {
    wireStored();
    const Brisko::SiteFinding old{"https://old.example/", "old.example", "old.example", "a", "b", "c", std::nullopt};
    // The three refusals below all say busy, so this planted finding is what tells them apart: it
    // survives the first two and is gone after the third.
    coordinator().state.siteFinding = old;
    // Disconnected: refused, the old finding stays.
    EXPECT_EQ(requestJson({{"operation", "siteCheck"}, {"siteURL", "example.com"}})["error"], "busy");
    EXPECT_EQ(coordinator().state.siteFinding, old);

    connect();
    // The helper runs another policy than the preferences ask for.
    EXPECT_EQ(requestJson({{"operation", "siteCheck"}, {"siteURL", "example.com"}})["error"], "busy");
    EXPECT_EQ(coordinator().state.siteFinding, old);
    // The preference is already true, as the last comparison with `before` requires, so this
    // request changes no saved byte. It is here to get the policy to the helper, which then
    // reports it and meets the precondition.
    requestJson({{"operation", "countryRouting"}, {"countryRouting", true}});

    // Past the preconditions a failing check leaves no finding.
    auto reply = requestJson({{"operation", "siteCheck"}, {"siteURL", "example.com"}});
    // The helper has no finding set yet, and its reply without one counts as a failed check.
    EXPECT_EQ(reply["error"], "busy");
    EXPECT_FALSE(reply.contains("siteFinding"));

    const auto site = Brisko::SitePreferences::normalize("example.com");
    const Brisko::SiteFinding found{site.url, site.site, site.host, "proxy", "direct", "split", std::nullopt};
    helper->finding(found);
    reply = requestJson({{"operation", "siteCheck"}, {"siteURL", "example.com"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["siteFinding"]["verdict"], "split");
    EXPECT_EQ(stored(), before) << "a check changes no preference";
}

TEST_F(Routing, DismissRoutingNoticeClearsAnErrorAndAFailedSaveKeepsTheNotice) {
    wireStored([](AppPreferences& preferences) { preferences.routingNotice = true; });
    auto& c = coordinator();
    // A leftover error from earlier must not show up in the reply to a successful dismissal.
    c.state.error = "busy";
    auto reply = requestJson({{"operation", "dismissRoutingNotice"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_FALSE(storedPreferences().routingNotice);

    c.preferences.routingNotice = true;
    // The document's folder is taken by a file: the write fails, as a full
    // disk would make it, even for root.
    const auto folder = c.defaults().file().parent_path();
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    reply = requestJson({{"operation", "dismissRoutingNotice"}});
    EXPECT_TRUE(reply.contains("error")) << reply;
    // The notice was to be cleared, but the save failed, so it has to be back in memory and in the
    // reply. Otherwise it would vanish from view while the dismissal was never stored.
    EXPECT_TRUE(c.preferences.routingNotice);
    EXPECT_EQ(reply["routingNotice"], true);
}

}  // namespace
