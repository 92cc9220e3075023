/*
 * Drives the coordinator's background pass by hand and checks what it does to the phase, the shown
 * error, the saved preferences and the outgoing calls. A test wires a coordinator, usually starts
 * a scripted helper on the harness's socket, then moves a fake wall clock and calls tick(), so
 * waits of minutes or hours are simulated. What the helper answers comes from a HelperView that
 * the test edits between passes. What the coordinator does in turn is read from counters and logs
 * on the account, system and journal fakes; the connect counter runs on through a test, so checks
 * compare totals or differences.
 */
#include "Morvik/AppCoordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "Brisko/HelperReply.h"
#include "Morvik/SessionProtectionActivation.h"
#include "Morvik/tests/SignedInHarness.h"

namespace {

using namespace std::chrono_literals;
using Morvik::AppPreferences;
using Morvik::HostPhase;
using Morvik::NativeError;
using Morvik::NativeException;
using Morvik::testing::thisDeviceText;
using nlohmann::json;
using Lines = std::vector<std::string>;

// Must parse as a UUID, because HelperView::reply dereferences the parsed result without a check,
// and must differ from thisDeviceText for the busy case to mean anything.
const std::string otherDevice = "0e5a5d7c-1111-4222-8333-944455556666";

// What the scripted helper reports, changed by the test between passes.
struct HelperView {
    // Held by reply() while it builds an answer and by set() while it changes phase and device, so
    // an answer cannot pair a new phase with the old device.
    std::mutex lock;
    Brisko::HelperReply::Phase phase = Brisko::HelperReply::Phase::idle;
    // Empty means no tunnel: reply() then sends the phase alone, with no provider status, whatever
    // the flags below say.
    std::optional<std::string> device;
    bool ready = true;
    bool dnsReady = true;
    bool retryingProtection = false;
    // The policy the helper was last sent, reported back.
    std::optional<Brisko::RoutingPolicy> policy;

    // A policy command is remembered before the device check, so a policy sent while no tunnel
    // exists is still reported once a device is set. The byte counters are fixed at 70 and 30,
    // which makes any traffic difference between two passes exactly 0.
    Brisko::HelperReply reply(const json& command) {
        std::lock_guard hold(lock);
        if (command.value("operation", "") == "policy") policy = Brisko::RoutingPolicy::fromJson(command["policy"]);
        if (!device) return Brisko::HelperReply(phase);
        Brisko::ProviderStatus status;
        status.deviceID = *platform::UUID::fromString(*device);
        status.ready = ready;
        status.dnsReady = dnsReady;
        status.proxyReady = ready;
        Brisko::TunnelStatistics counters;
        counters.receivedBytes = 70;
        counters.sentBytes = 30;
        status.statistics = counters;
        status.policy = policy;
        return Brisko::HelperReply(phase, status, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   retryingProtection);
    }
    void set(Brisko::HelperReply::Phase newPhase, std::optional<std::string> newDevice) {
        std::lock_guard hold(lock);
        phase = newPhase;
        device = std::move(newDevice);
    }
};

// Fixture that joins the harness's coordinator to the scripted helper. The tests choose the order
// of startHelper() and the wiring, since one of them needs a coordinator that finds no helper at
// first.
class Supervision : public Morvik::testing::SignedInHarness {
protected:
    // A signed-in coordinator without a service client (the account refresh
    // then asks nobody), set up and wanting the connection.
    void wireLocal() {
        // The status request comes before the fields are filled in, so nothing it does to the
        // state can undo the values set here. Account number 42 is the one the kill switch test
        // matches its pending request against.
        wire();
        requestJson({{"operation", "status"}});
        auto& c = coordinator();
        c.credential = Morvik::Credential{42, "tester", "a", "r", 0};
        c.identity =
            Morvik::DeviceIdentity{*platform::UUID::fromString(thisDeviceText), std::vector<std::uint8_t>(32, 7)};
        c.preferences.setupComplete = true;
        c.preferences.desiredConnected = true;
        c.state.phase = HostPhase::disconnected;
    }
    void startHelper() {
        // The callback reads view through this. view is declared before helper, so on teardown the
        // helper is destroyed first and cannot call into a view that is already gone.
        helper = std::make_unique<Morvik::testing::FakeHelper>(
            socketPath, [this](const json& command, int) { return view.reply(command); });
    }
    void tick() {
        auto& c = coordinator();
        // Runs one pass to its end and requires that it reports no error; a failure inside the
        // pass is expected to show up in c.state.error instead. ASSERT_FALSE returns from tick()
        // only, so the calling test carries on after a failed pass.
        ASSERT_FALSE(run([&c]() { return c.tick(); }));
    }
    Lines helperOperations() { return helper ? helper->operations() : Lines{}; }

    HelperView view;
    std::unique_ptr<Morvik::testing::FakeHelper> helper;
};

TEST_F(Supervision, NoPassAndNoHelperRequestWhileACommandRunsOrInAPausedPhase) {
    startHelper();
    wireLocal();
    auto& c = coordinator();
    for (const auto phase : {HostPhase::updating, HostPhase::restarting, HostPhase::uninstalled}) {
        c.state.phase = phase;
        tick();
        EXPECT_EQ(c.state.phase, phase);
    }
    c.state.phase = HostPhase::disconnected;
    // The phase is back to one that allows a pass, and the two flags are switched one at a time,
    // so each is shown to block the pass on its own.
    c.sessionActive = false;
    tick();
    c.sessionActive = true;
    c.systemSleeping = true;
    tick();
    c.systemSleeping = false;
    EXPECT_TRUE(helperOperations().empty());

    // Parks the connect command inside the account fake, so the next pass meets a command that has
    // started but not finished.
    account->holdConnect = true;
    auto connecting = send({{"operation", "connect"}});
    ASSERT_TRUE(Morvik::testing::pumpUntil([&] { return account->connectCalls == 1; }));
    tick();
    EXPECT_TRUE(helperOperations().empty());
    account->releaseConnect = true;
    ASSERT_TRUE(Morvik::testing::pumpUntil([&] { return connecting->done; }));

    // Idle again: a pass asks the helper.
    c.state.phase = HostPhase::disconnected;
    tick();
    // Comparing the whole list proves two things: the helper was reachable, so the empty lists
    // above were not caused by a dead socket, and neither the set-up nor the connect command sent
    // it a request.
    EXPECT_EQ(helperOperations(), Lines{"status"});
}

TEST_F(Supervision, TheAccountIsRefreshedOncePerMinuteAlsoAfterAFailure) {
    startHelper();
    wireSignedIn();
    auto& c = coordinator();
    c.preferences.setupComplete = true;
    // Counts over the whole test, so the expected numbers are running totals. Requests are due at
    // 0 s, 62 s and 122 s: the passes at 2 s and 92 s come less than 60 s after the last attempt,
    // and the failed attempt at 62 s restarts the minute like a successful one.
    const auto accountRequests = [&] {
        int count = 0;
        for (const auto& path : paths()) count += path == "GET /client/account" ? 1 : 0;
        return count;
    };
    // Managed sites are fetched by the first pass only.
    tick();
    EXPECT_EQ(accountRequests(), 1);
    EXPECT_EQ(c.state.access, "active");
    wallClock->advance(2s);
    tick();
    EXPECT_EQ(accountRequests(), 1);

    // A stalled or killed service is an outage: dropped, and the pass goes on.
    answer("/client/account", 503, R"({"code":"unavailable"})");
    wallClock->advance(60s);
    tick();
    EXPECT_EQ(accountRequests(), 2);
    EXPECT_FALSE(c.state.error);
    // An outage must not cost the user the session; only a refused token refresh, as in the next
    // test, drops the credential.
    EXPECT_TRUE(c.credential);
    wallClock->advance(30s);
    tick();
    EXPECT_EQ(accountRequests(), 2);
    wallClock->advance(30s);
    tick();
    EXPECT_EQ(accountRequests(), 3);
}

TEST_F(Supervision, ARefusedTokenRefreshSignsTheUserOut) {
    startHelper();
    wireSignedIn();
    auto& c = coordinator();
    // The stored token is about to expire, and the account service refuses
    // its refresh.
    wallClock->advance(3600s);
    answer("/oidc/token", 400, R"({"error":"invalid_grant","error_description":"","message":""})");
    // The refusal is handled inside the pass: tick() still requires that the pass itself ends
    // without an error, and the sign-out is visible only in the state.
    tick();
    EXPECT_EQ(c.state.error, "signInRequired");
    EXPECT_FALSE(c.credential);
    EXPECT_EQ(c.state.phase, HostPhase::signedOut);
}

TEST_F(Supervision, ManagedSitesAreFetchedEverySixHoursAndOnlyANewOrEqualValidRevisionIsTaken) {
    startHelper();
    wireSignedIn();
    auto& c = coordinator();
    const auto sitesRequests = [&] {
        int count = 0;
        for (const auto& path : paths()) count += path == "GET /client/sites" ? 1 : 0;
        return count;
    };
    // Reads the preferences back from storage, so the checks below cover what was saved and not
    // just what the coordinator holds in memory.
    const auto stored = [&] { return AppPreferences::load(c.defaults()).sitePreferences; };
    // Tokens are renewed as the hours pass.
    answer("/oidc/token", 200,
           json{{"access_token", "access-2"},
                {"token_type", "Bearer"},
                {"expires_in", 86400},
                {"refresh_token", "r-2"},
                {"scope", "openid profile offline_access"}}
               .dump());
    const auto after = [&](std::chrono::seconds length) {
        wallClock->advance(length);
        tick();
    };

    // The first pass fetches; a failure waits 6 h.
    answer("/client/sites", 503, R"({"code":"unavailable"})");
    tick();
    EXPECT_EQ(sitesRequests(), 1);
    EXPECT_FALSE(c.state.error);
    // One second short of the limit. The pass at 21599 s must not ask and the one at 21600 s must,
    // which pins the wait after a failure to the full six hours.
    after(6h - 1s);
    EXPECT_EQ(sitesRequests(), 1);

    answer("/client/sites", 200,
           json{{"revision", 5}, {"domains", {"example.com"}}, {"hosts", {"a.example.com"}}}.dump());
    after(1s);
    EXPECT_EQ(sitesRequests(), 2);
    EXPECT_EQ(stored().managed, Lines{"example.com"});
    EXPECT_EQ(stored().revision, 5u);
    const auto firstFetch = stored().fetchedAt;
    EXPECT_EQ(firstFetch, static_cast<std::uint64_t>(wallClock->seconds()));

    // Each body breaks one rule against the stored revision 5: an older revision, a negative one,
    // a host that is not below a listed domain, and a domain that is not a host name. The last two
    // carry the newer revision 9, so only their content can get them dropped.
    const json dropped[] = {
        {{"revision", 4}, {"domains", {"example.org"}}, {"hosts", json::array()}},
        {{"revision", -1}, {"domains", {"example.org"}}, {"hosts", json::array()}},
        {{"revision", 9}, {"domains", {"example.org"}}, {"hosts", {"not-below.example.net"}}},
        {{"revision", 9}, {"domains", {"not a site"}}, {"hosts", json::array()}},
    };
    for (const auto& body : dropped) {
        answer("/client/sites", 200, body.dump());
        after(6h);
        EXPECT_EQ(stored().managed, Lines{"example.com"}) << body;
        // The fetch time belongs to the last accepted list, not to the last attempt, so a dropped
        // answer must leave it alone.
        EXPECT_EQ(stored().fetchedAt, firstFetch) << body;
    }

    // The same revision with different domains is accepted: it replaces the list and moves the
    // fetch time forward.
    answer("/client/sites", 200, json{{"revision", 5}, {"domains", {"example.net"}}, {"hosts", json::array()}}.dump());
    after(6h);
    EXPECT_EQ(stored().managed, Lines{"example.net"});
    EXPECT_GT(stored().fetchedAt, firstFetch);
}

TEST_F(Supervision, TheHelpersTunnelDecidesThePhase) {
    startHelper();
    wireLocal();
    auto& c = coordinator();

    // Ready for this device.
    view.set(Brisko::HelperReply::Phase::connected, thisDeviceText);
    c.state.error = "dnsUnavailable";
    // A delay left over from earlier failures. A ready tunnel must bring it back to the starting 2
    // s, or the next outage would begin with a long wait.
    c.retryDelay = 16;
    tick();
    EXPECT_EQ(c.state.phase, HostPhase::connected);
    EXPECT_FALSE(c.state.error);
    EXPECT_EQ(c.retryDelay, 2u);
    EXPECT_EQ(c.state.receivedBytes, 70u);

    // The same with the helper needing an update: the error stays.
    c.state.updateRequired = true;
    c.state.error = "dnsUnavailable";
    tick();
    EXPECT_EQ(c.state.phase, HostPhase::update);
    EXPECT_EQ(c.state.error, "dnsUnavailable");
    c.state.updateRequired = false;

    // Protection being retried: connecting, and the pass ends before the
    // policy step.
    view.retryingProtection = true;
    view.ready = false;
    tick();
    EXPECT_EQ(c.state.phase, HostPhase::connecting);
    EXPECT_EQ(account->disconnectCalls, 0);
    view.retryingProtection = false;

    // This device's tunnel without DNS, not recovering by itself: taken down.
    view.ready = true;
    view.dnsReady = false;
    tick();
    EXPECT_EQ(account->disconnectCalls, 1);

    // Another device's tunnel: busy, and no reconnect.
    view.dnsReady = true;
    view.set(Brisko::HelperReply::Phase::connected, otherDevice);
    tick();
    EXPECT_EQ(c.state.error, "busy");
    // The count covers the whole test, so it also shows that taking down the tunnel without DNS
    // was not followed by a connect in the same pass, although the connection is still wanted.
    EXPECT_EQ(account->connectCalls, 0);
}

TEST_F(Supervision, AHelperThatStopsAnsweringIsNotReconnectedUntilItAnswersAgain) {
    wireLocal();
    auto& c = coordinator();
    // The files are there but nothing listens on the socket, which tells a helper that is silent
    // for now from one that was removed.
    system->helperInstalled = true;
    tick();
    EXPECT_EQ(c.state.phase, HostPhase::connecting);
    EXPECT_EQ(account->connectCalls, 0);

    // Answering again: the next pass reconnects with no user command.
    startHelper();
    // The clock has not moved since the failed pass, so the reconnect depends on the helper
    // answering and not on a delay running out. The view still reports idle; the connected phase
    // comes from the connect that succeeded.
    tick();
    EXPECT_EQ(account->connectCalls, 1);
    EXPECT_EQ(c.state.phase, HostPhase::connected);

    // With its files gone, set-up is marked incomplete and saved.
    helper.reset();
    system->helperInstalled = false;
    c.preferences.desiredConnected = false;
    c.state.phase = HostPhase::disconnected;
    // Up to three passes are allowed for the missing helper to be noticed; the test does not fix
    // which of them marks the set-up incomplete.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_FALSE(c.preferences.setupComplete);
    EXPECT_FALSE(AppPreferences::load(c.defaults()).setupComplete);
    EXPECT_EQ(account->connectCalls, 1);
}

TEST_F(Supervision, FailingReconnectsBackOffTwoFourEightSixteenThirtyTwoThenSixtySeconds) {
    startHelper();
    wireLocal();
    auto& c = coordinator();
    // One failure for each attempt the loop below waits for; it stops at eight, before a ninth
    // could find the queue empty.
    for (int i = 0; i < 8; ++i)
        account->connectOutcomes.push_back(std::make_exception_ptr(NativeException(NativeError::dnsUnavailable)));
    std::vector<std::int64_t> attempts;
    const auto start = wallClock->seconds();
    // One pass per simulated second, noting the second at which a connect was made. The attempts
    // fall at 0, 2, 6, 14, 30, 62, 122 and 182 s, so 200 s is enough for all eight. The delay
    // doubles up to 32 and is then held at 60 instead of 64; the second gap of 60 shows that the
    // limit stays.
    for (int second = 0; second <= 200 && attempts.size() < 8; ++second) {
        const int before = account->connectCalls;
        tick();
        if (account->connectCalls != before) attempts.push_back(wallClock->seconds() - start);
        wallClock->advance(1s);
    }
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < attempts.size(); ++i) gaps.push_back(attempts[i] - attempts[i - 1]);
    EXPECT_EQ(gaps, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 60, 60}));
    EXPECT_EQ(c.state.error, "dnsUnavailable");
}

TEST_F(Supervision, AnAutomaticConnectFollowsTheWishToBeConnected) {
    startHelper();
    wireLocal();
    auto& c = coordinator();
    // The inputs that decide an automatic connect, and whether one is expected. An empty
    // protectionActive, meaning no known value, has to count the same as not active.
    struct Case {
        bool autoConnect;
        std::optional<bool> protectionActive;
        bool desiredConnected;
        std::optional<bool> resumeAfterUpdate;
        bool connects;
    };
    // The wish to be connected is not enough alone: it needs autoConnect or active protection
    // beside it, and autoConnect without the wish does nothing either. A pending resume after an
    // update connects with both of them off.
    const Case cases[] = {
        {false, true, true, std::nullopt, true},          {false, std::nullopt, true, std::nullopt, false},
        {true, std::nullopt, false, std::nullopt, false}, {true, std::nullopt, true, std::nullopt, true},
        {false, std::nullopt, false, true, true},
    };
    for (const auto& row : cases) {
        c.preferences.autoConnect = row.autoConnect;
        c.state.protectionActive = row.protectionActive;
        c.preferences.desiredConnected = row.desiredConnected;
        c.preferences.resumeAfterUpdate = row.resumeAfterUpdate;
        // A row that connects may leave another phase behind, so each row starts again from
        // disconnected and counts only its own connects.
        c.state.phase = HostPhase::disconnected;
        const int before = account->connectCalls;
        tick();
        EXPECT_EQ(account->connectCalls - before, row.connects ? 1 : 0)
            << row.autoConnect << " " << row.protectionActive.value_or(false) << " " << row.desiredConnected;
    }
}

TEST_F(Supervision, TheUpdateCheckRunsWhenDueAndAReadyTunnelSamplesItsTraffic) {
    startHelper();
    wireLocal();
    auto& c = coordinator();
    c.preferences.desiredConnected = false;
    const auto checks = [this] { return std::count(system->calls.begin(), system->calls.end(), "checkForUpdate"); };
    system->checkFailure = std::make_exception_ptr(NativeException(NativeError::serviceUnavailable));
    // The first pass checks at once; a failure waits 120 s.
    tick();
    EXPECT_EQ(checks(), 1);
    wallClock->advance(118s);
    tick();
    EXPECT_EQ(checks(), 1);
    wallClock->advance(2s);
    tick();
    EXPECT_EQ(checks(), 2);
    EXPECT_EQ(c.updateCheckFailures, 2u);

    // A tunnel that comes up checks again at once after a failure, and
    // starts a traffic sample at its 70 + 30 bytes.
    view.set(Brisko::HelperReply::Phase::connected, thisDeviceText);
    wallClock->advance(2s);
    tick();
    // The pass that first sees the tunnel, at 122 s, makes no check itself. The third one is seen
    // at 182 s, only 62 s after the second failure, so the tunnel coming up did cut the 120 s wait
    // short.
    EXPECT_EQ(checks(), 2);
    EXPECT_TRUE(c.trafficSampleAt);
    EXPECT_EQ(c.trafficSampleBytes, 100u);
    // One reading gives no difference yet. The flag turns true 60 s later at the second reading,
    // where 100 - 100 gives a delta of 0; the flag is what tells that measured 0 from no
    // measurement.
    EXPECT_FALSE(c.hasTrafficSample);
    system->checkFailure = nullptr;
    wallClock->advance(60s);
    tick();
    EXPECT_EQ(checks(), 3);
    EXPECT_TRUE(c.hasTrafficSample);
    EXPECT_EQ(c.trafficDelta60s, 0u);

    // Down again: the sample starts over.
    view.set(Brisko::HelperReply::Phase::idle, std::nullopt);
    tick();
    EXPECT_FALSE(c.trafficSampleAt);
    EXPECT_FALSE(c.hasTrafficSample);
}

TEST_F(Supervision, AKillSwitchThatWaitedForApprovalIsCompletedForItsOwnAccountOnce) {
    startHelper();
    wireLocal();
    auto& c = coordinator();
    // Shared by the whole process, so the approval set here would be seen by later tests; the last
    // line of this test turns it off again.
    auto& activation = Morvik::SessionProtectionActivation::shared();
    // No connect in these passes: its success would clear the error too.
    c.preferences.desiredConnected = false;
    struct Case {
        const char* name;
        std::optional<std::int64_t> pending;
        bool activated;
        bool alreadyOn;
        bool enables;
    };
    // The rows before the last each differ from "ready" in a single condition, so every condition
    // is shown to be needed: a pending request, the signed-in account 42, the approval, and a kill
    // switch that is still off.
    const Case cases[] = {
        {"nothing pending", std::nullopt, true, false, false},
        {"another account's", 7, true, false, false},
        {"not approved yet", 42, false, false, false},
        {"already on", 42, true, true, false},
        {"ready", 42, true, false, true},
    };
    const auto enabled = [&] { return std::count(journal->begin(), journal->end(), "enableKillSwitch"); };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        c.preferences.killSwitch = row.alreadyOn;
        c.pendingKillSwitchAccount = row.pending;
        activation.activated = row.activated;
        // Set again for each row, so the checks can tell an error that was cleared by the
        // completed request from one that was left alone.
        c.state.error = "approvalRequired";
        journal->clear();
        tick();
        EXPECT_EQ(enabled(), row.enables ? 1 : 0);
        if (row.enables) {
            EXPECT_FALSE(c.pendingKillSwitchAccount);
            EXPECT_TRUE(AppPreferences::load(c.defaults()).killSwitch);
            EXPECT_FALSE(c.state.error);
            // Done: the next pass does not ask again.
            tick();
            EXPECT_EQ(enabled(), 1);
        } else {
            // When the request cannot be completed it is kept, not thrown away, so that a later
            // pass or the approval can still finish it.
            EXPECT_EQ(c.pendingKillSwitchAccount, row.pending);
            EXPECT_EQ(c.state.error, "approvalRequired");
        }
    }

    // A failure is shown, and the wish is not retried.
    c.preferences.killSwitch = false;
    c.pendingKillSwitchAccount = 42;
    account->enableFailure = std::make_exception_ptr(NativeException(NativeError::keychainUnavailable));
    tick();
    EXPECT_EQ(c.state.error, "keychainUnavailable");
    // The request is used up even though enabling failed; otherwise each later pass would try
    // again and show the error anew.
    EXPECT_FALSE(c.pendingKillSwitchAccount);

    // The approval itself completes it, unless the phase pauses background
    // work.
    account->enableFailure = nullptr;
    c.pendingKillSwitchAccount = 42;
    journal->clear();
    c.state.phase = HostPhase::updating;
    // The call made during the update must leave the request pending, because the second call,
    // with only the phase changed, is expected to complete it.
    ASSERT_FALSE(run([&c]() { return c.protectionApproved(); }));
    EXPECT_EQ(enabled(), 0);
    c.state.phase = HostPhase::disconnected;
    ASSERT_FALSE(run([&c]() { return c.protectionApproved(); }));
    EXPECT_EQ(enabled(), 1);
    EXPECT_FALSE(c.pendingKillSwitchAccount);
    activation.activated = false;
}

}  // namespace
