/*
 * Drives the real connection side of the coordinator through JSON commands while its surroundings
 * are scripted: the service's HTTP answers, the helper's replies, the guards, the windows and the
 * clocks. A connect passes the account and set-up gates, obtains a profile from the service or the
 * keychain, turns the filter on if wanted, hands the profile to the helper and waits for a tunnel
 * of this device. Tests judge it by the returned state and the recorded requests, helper commands
 * and guard calls. Sign-in tests add a browser callback; the last one uses services in their own
 * process.
 */
#include "Morvik/AppConnection.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Brisko/tests/TunnelFixtures.h"
#include "Morvik/AuthSession.h"
#include "Morvik/ControlAPI.h"
#include "Morvik/CredentialVault.h"
#include "Morvik/HostEntry.h"
#include "Morvik/KeychainWorker.h"
#include "Morvik/ServiceTransport.h"
#include "Morvik/tests/CoordinatorHarness.h"
#include "Morvik/tests/ServicesProcess.h"
#include "Morvik/tests/SessionFixture.h"
#include "api/runtime/testing/TestServer.h"
#include "platform/Curve25519.h"
#include "platform/UUID.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Brisko::HelperReply;
using Morvik::testing::FakeHelper;
using Phase = HelperReply::Phase;

// Taken from the fixture profile, so the identity saved in the vault, the device JSON and the
// profile all name one device; a cached profile naming another is not used as a fallback.
const platform::UUID thisDevice = Brisko::testing::validProfile().deviceID;
const platform::UUID otherDevice = *platform::UUID::fromString("11111111-2222-3333-4444-555555555555");
// Must match the subject "42" in the JSON bodies below; the vault's account names are made from it
// too.
const std::int64_t user = 42;

// The defaults describe a device in good order. Status and enforcement vary separately because a
// revoked status takes the tunnel down while an expired enforcement does not.
Json deviceJson(const platform::UUID& id = thisDevice, const std::string& status = "active",
                const std::string& enforcement = "applied") {
    return {{"id", id.toString()},
            {"subject", "42"},
            {"name", "Test Mac"},
            {"status", status},
            {"enforcement", enforcement},
            {"createdAt", 1},
            {"leaseExpiresAt", 2'000'000'000},
            {"receivedBytes", 0},
            {"sentBytes", 0}};
}

// The lease is in Unix seconds. 2'000'000'000 counts as current in these tests, and expired leases
// are made by subtracting from the wall clock. Going through text turns the profile's own JSON
// into the type used here.
Json profileJson(std::int64_t lease = 2'000'000'000) {
    auto profile = Brisko::testing::validProfile();
    profile.leaseExpiresAt = lease;
    return Json::parse(profile.toJson().dump());
}

Json vlessJson() { return Json::parse(Brisko::testing::validVless().toJson().dump()); }

// Without the flag the plan has no vless key at all, which makes the connection delete the cached
// VLESS record.
Json ready(bool withVless = false) {
    Json plan = {{"state", "ready"}, {"device", deviceJson()}, {"profile", profileJson()}};
    if (withVless) plan["vless"] = vlessJson();
    return plan;
}

Json accountJson(const std::string& access) {
    return {{"subject", "42"}, {"access", access}, {"role", "user"}, {"deviceLimit", 3}, {"deviceCount", 1}};
}

// All three readiness flags are set, so whether the wait accepts this tunnel depends on the device
// alone.
Brisko::ProviderStatus tunnel(const platform::UUID& id) {
    Brisko::ProviderStatus status;
    status.deviceID = id;
    status.ready = true;
    status.dnsReady = true;
    status.proxyReady = true;
    return status;
}

// The guard extension, its filter and the recovery guard, recorded.
class RecordingGuards final : public Morvik::TunnelGuards {
public:
    // One list for all guard calls, so that tests can check their order as well as their presence.
    std::vector<std::string> calls;
    // The answer isFilterEnabled gives. Installing the configuration does not change it; a test
    // sets it by hand.
    bool filterEnabled = false;
    std::exception_ptr activationFailure;

    asio::awaitable<void> activateExtension() override {
        calls.push_back("activate");
        // The call is recorded before the failure is raised, so a failed activation still shows in
        // the list.
        if (activationFailure) std::rethrow_exception(activationFailure);
        co_return;
    }
    asio::awaitable<bool> isFilterEnabled() override {
        calls.push_back("isFilterEnabled");
        co_return filterEnabled;
    }
    asio::awaitable<void> installFilterConfiguration() override {
        calls.push_back("installFilter");
        co_return;
    }
    asio::awaitable<void> installRecovery() override {
        calls.push_back("installRecovery");
        co_return;
    }
    asio::awaitable<void> startRecovery() override {
        calls.push_back("startRecovery");
        co_return;
    }
    asio::awaitable<std::function<void()>> retireRecovery() override {
        calls.push_back("retireRecovery");
        // Retiring and stopping are two steps: the returned function adds stopRecovery only when
        // it is called. It holds a plain pointer to this object, which the fixture's shared
        // pointer keeps alive.
        co_return std::function<void()>([this] { calls.push_back("stopRecovery"); });
    }
};

class RecordingWindows final : public Morvik::HostWindows {
public:
    // All three lookups return this one value, so clearing it means that the app has no window of
    // any kind.
    std::optional<Window> key = 5;
    std::vector<std::string> calls;
    std::optional<Window> keyWindow() override { return key; }
    std::optional<Window> firstVisibleWindow() override { return key; }
    std::optional<Window> firstWindow() override { return key; }
    void present(Window window) override { calls.push_back("present " + std::to_string(window)); }
    void activate() override { calls.push_back("activate"); }
};

// A signed-in coordinator whose services answer from a script: the account
// service's token end point, the VPN service's paths (a queue per path,
// then a steady answer, else 404), a scripted helper and recorded guards.
struct Connection : Morvik::testing::CoordinatorHarness {
    api::testing::TestServer server;
    // Guards the two answer tables, which the server reads while a test may be changing them.
    std::mutex lock;
    std::map<std::string, std::deque<api::testing::CannedResponse>> queued;
    std::map<std::string, api::testing::CannedResponse> steady;
    // A random name per test keeps its keychain records apart from others and lets TearDown remove
    // them all by that name.
    std::string service = "com.velkovpn.test." + platform::UUID::random().toString();
    std::shared_ptr<RecordingGuards> guards = std::make_shared<RecordingGuards>();
    std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
    std::vector<std::string> opened;
    bool openerWorks = true;
    std::shared_ptr<Morvik::AppConnection> connection;
    // Never destroyed: the coordinator and its session outlive the test body.
    Morvik::KeychainWorker* keychain = new Morvik::KeychainWorker;
    // Counts the waits between connection plans, which take no real time here.
    int sleeps = 0;
    std::optional<FakeHelper> helper;
    // What the helper's tunnel reports once it is up.
    platform::UUID tunnelDevice = thisDevice;
    std::optional<std::string> startError;
    // The connection plan stalls once after this many answers (-1: never).
    std::atomic<int> stallAfter = -1;
    std::atomic<bool> stallEnded = false;

    void SetUp() override {
        CoordinatorHarness::SetUp();
        // GTEST_SKIP in the base returns only from the base's SetUp, so the skip has to be passed
        // on here.
        if (IsSkipped()) return;
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
        server.respondWith([this](const api::testing::RecordedRequest& request) { return dated(answerTo(request)); });
        // The standing answers let a connect and an account refresh succeed; a test replaces only
        // the ones it is about.
        answer("/client/device", 200, ready());
        answer("/client/connection", 200, ready());
        answer("/client/account", 200, accountJson("active"));
        answer("/client/devices", 200, Json::array({deviceJson()}));
    }
    void TearDown() override {
        // The helper goes first because its handler uses this fixture. TearDown also runs after a
        // skipped SetUp, so the session bus is looked for again before the keyring is touched.
        helper.reset();
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) platform::Keychain().removeAll(service);
    }

    // The VPN service's clock, as its "Date" header tells it.
    static constexpr std::int64_t serviceTime = 784'111'777;
    // The date is the same moment as serviceTime, so the seed of a start can be compared exactly.
    // Change the two together.
    static api::testing::CannedResponse dated(api::testing::CannedResponse response) {
        response.headers.emplace_back("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
        return response;
    }
    api::testing::CannedResponse answerTo(const api::testing::RecordedRequest& request) {
        // With stallAfter at 2, the first two plan requests lower it to 1 and 0; the third finds
        // 0, lowers it to -1 and stalls, and the test for 0 or more then keeps later ones from
        // counting. The 3 s sleep comes before the lock, so other requests are still answered.
        if (stallAfter >= 0 && request.path == "/client/connection" && stallAfter-- == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            stallEnded = true;
        }
        std::lock_guard guard(lock);
        // Token requests get new tokens whatever the script says, so a session that refreshes does
        // not disturb a test.
        if (request.path == "/oidc/token")
            return api::testing::CannedResponse{.body = morvik_testing::tokenBody("access-2", "refresh-2")};
        auto& line = queued[request.path];
        // Queued answers are used up one by one, oldest first; the standing answer serves once
        // they are gone.
        if (!line.empty()) {
            auto next = line.front();
            line.pop_front();
            return next;
        }
        if (auto found = steady.find(request.path); found != steady.end()) return found->second;
        return api::testing::CannedResponse{.status = 404, .body = R"({"code":"not_found"})"};
    }

    void answer(const std::string& path, int status, const Json& body) {
        std::lock_guard guard(lock);
        steady[path] = {.status = status, .body = body.dump()};
    }
    void queue(const std::string& path, int status, const Json& body) {
        std::lock_guard guard(lock);
        queued[path].push_back({.status = status, .body = body.dump()});
    }
    // Token requests are left out, so a session's refresh does not show in the lists. Other
    // account paths, such as the user's own data, stay in.
    std::vector<std::string> servicePaths() {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) {
            if (request.path != "/oidc/token") out.push_back(request.method + " " + request.path);
        }
        return out;
    }

    Morvik::CredentialVault vault() const { return Morvik::CredentialVault(std::nullopt, service); }

    // The helper answers status with idle at first, a start with connecting,
    // and every later status with the tunnel of `tunnelDevice`.
    void startHelper() {
        // Replacing the optional ends the earlier fake before the new one is built, so both can
        // use the same socket path.
        helper.emplace(socketPath, [this](const Json& command, int) -> std::optional<HelperReply> {
            const auto operation = command.value("operation", "");
            if (operation == "connect") {
                // A refused start leaves the flag down, so later status requests keep answering
                // idle.
                connected = !startError;
                if (startError) return HelperReply(Phase::idle, std::nullopt, startError);
                return HelperReply(Phase::connecting);
            }
            if (operation == "disconnect") {
                connected = false;
                return HelperReply(Phase::idle);
            }
            // The device is read at each status, so a test can let the tunnel come up for another
            // device.
            if (connected) return HelperReply(Phase::connected, tunnel(tunnelDevice));
            return HelperReply(Phase::idle);
        });
    }
    std::atomic<bool> connected = false;

    // Builds the coordinator with the real connection side, signed in as
    // user 42 with this device's identity, set-up complete and an active
    // account.
    void signedIn(std::function<void(Morvik::AppConnection::Options&)> adjust = {}) {
        Morvik::AppConnection::Options options;
        options.guards = guards;
        options.wallClock = wallClock;
        options.monotonicClock = monotonicClock;
        options.deviceName = [] { return std::string("Test Mac"); };
        options.login.authOrigin = server.baseURL();
        options.login.windows = windows;
        options.login.opener = [this](const std::string& url) {
            opened.push_back(url);
            return openerWorks;
        };
        // Waiting moves the monotonic clock on instead of sleeping, so thirty seconds of polling
        // pass at once. The cancellation check lets a superseded request end here, as it would in
        // a real wait.
        options.sleep = [this](std::chrono::nanoseconds length) -> asio::awaitable<void> {
            ++sleeps;
            monotonicClock->advance(length);
            co_await Morvik::checkCancellation();
        };
        // Applied last, so a test can override any option set above.
        if (adjust) adjust(options);
        connection = std::make_shared<Morvik::AppConnection>(std::move(options));
        auto* self = this;
        wire([self](Morvik::AppCoordinator::Wiring& wiring) {
            wiring.account = self->connection;
            wiring.vaultService = self->service;
        });
        auto& c = coordinator();
        // The access token has an hour left on the harness's clock, so requests can go out without
        // a refresh first.
        Morvik::Credential credential{user, "tester", "access-1", "refresh-1",
                                      Morvik::Credential::fromUnix(double(wallClock->seconds()) + 3600)};
        // The session works from the vault and the coordinator from its own copy, so the
        // credential goes to both.
        vault().save(credential, Morvik::CredentialVault::sessionAccount);
        vault().save(Morvik::DeviceIdentity{thisDevice,
                                            [] {
                                                auto key = platform::Curve25519::generatePrivateKey();
                                                return std::vector<std::uint8_t>(key.begin(), key.end());
                                            }()},
                     Morvik::CredentialVault::deviceAccount(user));
        c.session = std::make_shared<Morvik::AuthSession>(
            c.runtime(), *keychain,
            Morvik::AuthSession::Options{server.baseURL(), server.transport(), vault(), wallClock});
        c.credential = credential;
        // Read back from the vault, so the key in memory is the one stored; it is generated anew
        // for each test.
        c.identity = vault().deviceIdentity(user);
        c.api = std::make_shared<Morvik::ControlAPI>(c.runtime(), user, *c.session, server.baseURL(),
                                                     server.transport(), wallClock);
        // Set-up and an active account are the two gates that a connect has to pass before it asks
        // for a profile.
        c.preferences.setupComplete = true;
        c.state.access = "active";
        startHelper();
    }

    void cacheProfile(std::int64_t lease, const platform::UUID& device = thisDevice) {
        auto profile = Brisko::testing::validProfile();
        profile.deviceID = device;
        profile.leaseExpiresAt = lease;
        vault().save(profile, Morvik::CredentialVault::profileAccount(user));
    }
    std::optional<Brisko::TunnelProfile> cachedProfile() {
        return vault().load<Brisko::TunnelProfile>(Morvik::CredentialVault::profileAccount(user));
    }
    std::optional<Brisko::VlessProfile> cachedVless() {
        return vault().load<Brisko::VlessProfile>(Morvik::CredentialVault::vlessAccount(user));
    }

    Json connect() { return requestJson({{"operation", "connect"}}); }
    std::optional<Json> startRequest() {
        // Finds the first start this helper was given. A test that needs the request of a later
        // connect starts a new helper, since the earlier command would be found instead.
        for (const auto& command : helper->commands()) {
            if (command.value("operation", "") == "connect") return command["request"];
        }
        return std::nullopt;
    }
    bool accepted() {
        for (const auto& line : analyticsEvents()) {
            if (line.rfind("action_accepted", 0) == 0) return true;
        }
        return false;
    }
};

TEST_F(Connection, ASuccessfulConnectSendsTheRequestAndRecordsTheConnectedState) {
    signedIn();
    coordinator().preferences.protocolMode = "VLESS";
    // A raised delay shows that success sets it back to 2.
    coordinator().retryDelay = 16;
    auto state = connect();
    EXPECT_EQ(state["phase"], "connected") << state.dump();
    EXPECT_FALSE(state.contains("error") && !state["error"].is_null()) << state.dump();
    EXPECT_EQ(coordinator().retryDelay, 2u);
    EXPECT_TRUE(coordinator().preferences.desiredConnected);
    EXPECT_EQ(servicePaths(), (std::vector<std::string>{"POST /client/device", "POST /client/connection"}));
    // The registration names this device with its public key and the machine's name.
    auto registration = Json::parse(server.requests().front().body);
    EXPECT_EQ(registration["name"], "Test Mac");
    EXPECT_EQ(registration["publicKey"], coordinator().identity->publicKeyBase64());

    auto request = startRequest();
    ASSERT_TRUE(request);
    // "VLESS" is not a mode: the match is exact, so the choice is auto.
    EXPECT_EQ((*request)["protocolMode"], "auto");
    // With the kill switch off the key is left out rather than sent as false, and the guard
    // extension is not activated: only the recovery guard starts.
    EXPECT_FALSE(request->contains("protection"));
    // The seed is the service's clock, the "Date" of its last answer.
    EXPECT_EQ((*request)["handshakeSeed"], serviceTime);
    EXPECT_EQ(guards->calls, (std::vector<std::string>{"startRecovery"}));
    // No VLESS profile from the service: none cached.
    EXPECT_TRUE(cachedProfile());
    EXPECT_FALSE(cachedVless());
}

TEST_F(Connection, TheVlessRecordIsWrittenWithAPlanThatHasOneAndDeletedByOneWithout) {
    signedIn();
    answer("/client/connection", 200, ready(true));
    EXPECT_EQ(connect()["phase"], "connected");
    auto request = startRequest();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->contains("vless"));
    EXPECT_TRUE(cachedVless());

    // Disconnecting first makes the second connect a new start that fetches a new plan.
    ASSERT_EQ(requestJson({{"operation", "disconnect"}})["phase"], "disconnected");
    answer("/client/connection", 200, ready(false));
    EXPECT_EQ(connect()["phase"], "connected");
    EXPECT_FALSE(cachedVless());
}

// The fetched profile's records are written while the tunnel is handed
// over. A write that fails fails the connect with its own error, as when it
// came first, and the tunnel started beside it is stopped again.
TEST_F(Connection, AProfileRecordThatCannotBeWrittenStopsTheTunnelStartedBesideIt) {
    // The records go to a collection that does not exist, so their write fails while the plan and
    // the helper's start succeed.
    signedIn([](Morvik::AppConnection::Options& options) { options.recordsKeychain = "velko-no-such-collection"; });
    auto state = connect();
    EXPECT_EQ(state["error"], "keychainUnavailable") << state.dump();
    EXPECT_NE(state["phase"], "connected");
    const auto operations = helper->operations();
    EXPECT_NE(std::find(operations.begin(), operations.end(), "connect"), operations.end());
    ASSERT_FALSE(operations.empty());
    // The start did reach the helper, and the last command it got is the stop.
    EXPECT_EQ(operations.back(), "disconnect");
    EXPECT_FALSE(connected);
    EXPECT_TRUE(std::find(guards->calls.begin(), guards->calls.end(), "startRecovery") == guards->calls.end());
    EXPECT_TRUE(system->filterCalls.empty());
    EXPECT_NE(coordinator().state.phase, Morvik::HostPhase::connected);
}

// The gate lies before acceptance: the wish to connect stays off, no action_accepted event is
// logged and neither the service nor the helper hears of it.
TEST_F(Connection, SetupIncompleteStopsBeforeAcceptanceWithNothingSent) {
    signedIn();
    coordinator().preferences.setupComplete = false;
    auto state = connect();
    EXPECT_EQ(state["error"], "setupRequired");
    EXPECT_EQ(coordinator().state.phase, Morvik::HostPhase::setup);
    EXPECT_FALSE(coordinator().preferences.desiredConnected);
    EXPECT_FALSE(accepted());
    // An active account with set-up incomplete needs no refresh either.
    EXPECT_TRUE(servicePaths().empty());
    EXPECT_FALSE(startRequest());
}

// With protection up, an expired account does not get the refresh that the next test shows for the
// unprotected case. The filter is turned off at once; otherwise it would stay on with no tunnel to
// come.
TEST_F(Connection, AnExpiredAccountUnderProtectionIsReleasedWithoutAskingTheService) {
    signedIn();
    coordinator().state.access = "expired";
    coordinator().state.protectionActive = true;
    auto state = connect();
    EXPECT_EQ(state["error"], "expired");
    EXPECT_TRUE(servicePaths().empty());
    EXPECT_FALSE(startRequest());
    EXPECT_EQ(system->filterCalls, (std::vector<bool>{false}));
    EXPECT_EQ(coordinator().state.protectionActive, false);
}

TEST_F(Connection, AnInactiveAccountIsRefreshedOnceAndGoesOnOnlyWhenActiveAgain) {
    // The option's lambda keeps references to these two, so they are declared before it and
    // outlive the requests.
    int refreshes = 0;
    std::optional<std::string> refreshed;
    signedIn([&](Morvik::AppConnection::Options& options) {
        options.refreshAccount = [&](Morvik::AppCoordinator& c) -> asio::awaitable<void> {
            ++refreshes;
            c.state.access = refreshed;
            co_return;
        };
    });
    struct Row {
        std::optional<std::string> refreshed;
        std::string expected;
    };
    const Row rows[] = {
        {"active", ""},
        {"paused", "paused"},
        {"invite_required", "invite_required"},
        // A status the vocabulary does not name, or none at all.
        {"mystery", "forbidden"},
        {std::nullopt, "forbidden"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.refreshed.value_or("none"));
        refreshes = 0;
        refreshed = row.refreshed;
        coordinator().state.access = "expired";
        // Each row starts from expired and unprotected: an active account would need no refresh,
        // and protection would end the connect without one.
        coordinator().state.protectionActive = false;
        auto state = connect();
        EXPECT_EQ(refreshes, 1);
        if (row.expected.empty()) {
            EXPECT_EQ(state["phase"], "connected") << state.dump();
            ASSERT_EQ(requestJson({{"operation", "disconnect"}})["phase"], "disconnected");
        } else {
            EXPECT_EQ(state["error"], row.expected) << state.dump();
        }
    }
    // No status while set-up is incomplete: one refresh, and an active
    // account then meets the set-up gate.
    refreshes = 0;
    refreshed = "active";
    // An unset status counts as not active: it is refreshed before the set-up gate is reached,
    // whereas an active account stops at that gate without a refresh.
    coordinator().state.access.reset();
    coordinator().preferences.setupComplete = false;
    EXPECT_EQ(connect()["error"], "setupRequired");
    EXPECT_EQ(refreshes, 1);
    // An unknown stored status asks the service and fails as forbidden.
    refreshes = 0;
    refreshed = "mystery";
    coordinator().state.access = "mystery";
    coordinator().preferences.setupComplete = true;
    EXPECT_EQ(connect()["error"], "forbidden");
    EXPECT_EQ(refreshes, 1);
}

// A URL that nothing listens on: the service is unreachable.
void unreachable(Morvik::AppCoordinator& c, api::testing::TestServer& server) {
    // Only the service client is replaced. The session still uses the test server, so the failure
    // comes from the connection to the service and not from the tokens.
    c.api = std::make_shared<Morvik::ControlAPI>(c.runtime(), user, *c.session, "https://127.0.0.1:9",
                                                 server.transport(), std::shared_ptr<platform::Clock>());
}

TEST_F(Connection, TheKillSwitchTakesTheCachedProfileOfThisDeviceFirst) {
    signedIn();
    auto& c = coordinator();
    c.preferences.killSwitch = true;
    system->bundled = true;
    // Sixty seconds past on the harness's clock, so the lease is out of date whatever the real
    // time is.
    const std::int64_t expired = wallClock->seconds() - 60;

    // Under active protection an expired lease is used without the service.
    cacheProfile(expired);
    c.state.protectionActive = true;
    auto state = connect();
    EXPECT_EQ(state["phase"], "connected") << state.dump();
    // An empty list shows that under protection the cached profile is taken before the service is
    // even tried.
    EXPECT_TRUE(servicePaths().empty());
    auto request = startRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["protection"], true);
    EXPECT_EQ((*request)["profile"]["leaseExpiresAt"], expired);
    // Activation comes first and the recovery guard last, once the tunnel is up.
    EXPECT_EQ(guards->calls, (std::vector<std::string>{"activate", "startRecovery"}));
    EXPECT_EQ(system->filterCalls, (std::vector<bool>{true}));
}

TEST_F(Connection, AnExpiredCachedProfileWithoutProtectionIsFetchedAgainOrTakenWhenTheServiceIsUnreachable) {
    signedIn();
    auto& c = coordinator();
    c.preferences.killSwitch = true;
    const std::int64_t expired = wallClock->seconds() - 60;
    cacheProfile(expired);
    // Without protection the same expired profile is only a reserve: the service is asked first
    // and its plan, with the lease 2'000'000'000, replaces the record.
    c.state.protectionActive = false;
    EXPECT_EQ(connect()["phase"], "connected");
    EXPECT_EQ(servicePaths(), (std::vector<std::string>{"POST /client/device", "POST /client/connection"}));
    ASSERT_TRUE(cachedProfile());
    EXPECT_EQ(cachedProfile()->leaseExpiresAt, 2'000'000'000);
    ASSERT_EQ(requestJson({{"operation", "disconnect"}})["phase"], "disconnected");

    // Unreachable: the expired cached profile and its VLESS profile carry the start.
    cacheProfile(expired);
    vault().save(Brisko::testing::validVless(), Morvik::CredentialVault::vlessAccount(user));
    c.state.protectionActive = false;
    unreachable(c, server);
    helper->stop();
    startHelper();
    auto state = connect();
    EXPECT_EQ(state["phase"], "connected") << state.dump();
    auto request = startRequest();
    ASSERT_TRUE(request);
    // Still the expired lease, which shows that the profile came from the vault and not from a
    // plan.
    EXPECT_EQ((*request)["profile"]["leaseExpiresAt"], expired);
    EXPECT_TRUE(request->contains("vless"));
}

TEST_F(Connection, WithoutTheKillSwitchAnUnreachableServiceFallsBackOnlyToThisDevicesProfile) {
    signedIn();
    auto& c = coordinator();
    unreachable(c, server);
    // The lease is current, so the only thing against this profile is its device. The connect then
    // fails with the service's error and nothing reaches the helper.
    cacheProfile(2'000'000'000, otherDevice);
    EXPECT_EQ(connect()["error"], "api_unreachable");
    EXPECT_FALSE(startRequest());

    cacheProfile(2'000'000'000);
    EXPECT_EQ(connect()["phase"], "connected");
    EXPECT_TRUE(startRequest());
}

TEST_F(Connection, PendingIsAskedEverySecondForThirtySecondsAfterTheFirstAnswer) {
    signedIn();
    const Json pending = {{"state", "pending"}, {"device", deviceJson()}};
    // Three queued pending answers, then the standing ready one: four requests with three waits
    // between them.
    for (int i = 0; i < 3; ++i) queue("/client/connection", 200, pending);
    EXPECT_EQ(connect()["phase"], "connected");
    EXPECT_EQ(sleeps, 3);
    ASSERT_EQ(requestJson({{"operation", "disconnect"}})["phase"], "disconnected");

    // Nothing cached to fall back to.
    vault().remove(Morvik::CredentialVault::profileAccount(user));
    sleeps = 0;
    answer("/client/connection", 200, pending);
    auto state = connect();
    EXPECT_EQ(state["error"], "node_unavailable") << state.dump();
    // Each wait advances the clock by its length, so thirty waits of 1 s use up the limit, and the
    // connect ends with node_unavailable instead of polling on.
    EXPECT_EQ(sleeps, 30);
    // A plan without a profile is no plan.
    answer("/client/connection", 200, Json{{"state", "ready"}, {"device", deviceJson()}});
    EXPECT_EQ(connect()["error"], "invalid_response");
}

TEST_F(Connection, AServiceThatStallsWhilePendingEndsTheConnectUnreachable) {
    signedIn();
    auto& c = coordinator();
    // The request limit of 1 s is shorter than the 3 s stall, so the third plan request times out
    // while the server is still holding it.
    auto quick = std::make_shared<api::CurlTransport>(api::CurlTransport::Settings{
        .caCertificatesPem = server.caCertificatePem(), .requestTimeout = 1000ms, .resourceTimeout = 2000ms});
    c.api = std::make_shared<Morvik::ControlAPI>(c.runtime(), user, *c.session, server.baseURL(), quick, wallClock);
    answer("/client/connection", 200, Json{{"state", "pending"}, {"device", deviceJson()}});
    stallAfter = 2;
    auto state = connect();
    EXPECT_EQ(state["error"], "api_unreachable") << state.dump();
    // Two pending answers brought two waits; the stalled third request brought none. With an empty
    // cache there is nothing to fall back to.
    EXPECT_EQ(sleeps, 2);
    EXPECT_FALSE(startRequest());
    EXPECT_FALSE(cachedProfile());
    // The stalled answer still reads the script: let it finish first.
    EXPECT_TRUE(Morvik::testing::pumpUntil([&] { return stallEnded.load(); }));
}

// Who turned the filter on decides whether a failure turns it off. Protection that was off goes on
// and off again with the attempt, {true, false}; protection that was already on is only confirmed,
// {true}, since releasing it would drop a block that this attempt did not create.
TEST_F(Connection, AHelperRefusalReleasesOnlyAFilterThisAttemptTurnedOn) {
    signedIn();
    auto& c = coordinator();
    c.preferences.killSwitch = true;
    system->bundled = true;
    startError = "busy";

    c.state.protectionActive = false;
    EXPECT_EQ(connect()["error"], "busy");
    EXPECT_EQ(system->filterCalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(c.state.protectionActive, false);
    // The helper had the request: it was told to stop.
    EXPECT_EQ(helper->operations().back(), "disconnect");

    system->filterCalls.clear();
    c.state.protectionActive = true;
    EXPECT_EQ(connect()["error"], "busy");
    EXPECT_EQ(system->filterCalls, (std::vector<bool>{true}));
    EXPECT_EQ(c.state.protectionActive, true);
}

TEST_F(Connection, ATunnelThatNeverComesUpForThisDeviceKeepsTheFilterAndStartsNoRecoveryGuard) {
    signedIn();
    auto& c = coordinator();
    c.preferences.killSwitch = true;
    c.state.protectionActive = false;
    // The helper reports a ready tunnel, but of another device, and the wait does not count that
    // as its own.
    tunnelDevice = otherDevice;
    auto answer = send({{"operation", "connect"}});
    // At least three status requests show that the wait is running. If the clock moved before the
    // wait had begun, the 45 s would be counted from the later time and would not run out.
    ASSERT_TRUE(Morvik::testing::pumpUntil([&] {
        auto ops = helper->operations();
        return std::count(ops.begin(), ops.end(), "status") >= 3;
    }));
    // 45 s of the boot clock: the wait gives up and stops the tunnel.
    bootClock->advance(46s);
    ASSERT_TRUE(Morvik::testing::pumpUntil([&] { return answer->done; }));
    EXPECT_EQ(Json::parse(answer->text)["error"], "serviceUnavailable");
    EXPECT_EQ(helper->operations().back(), "disconnect");
    // A timed-out wait is no reason to drop the filter: the tunnel may still come.
    EXPECT_EQ(system->filterCalls, (std::vector<bool>{true}));
    EXPECT_TRUE(std::find(guards->calls.begin(), guards->calls.end(), "startRecovery") == guards->calls.end());
    // The delay stands at 4 after this failure, where a success leaves it at 2.
    EXPECT_EQ(c.retryDelay, 4u);
}

TEST_F(Connection, AHelperThatDiesInTheWaitReleasesTheFilterThisAttemptTurnedOn) {
    signedIn();
    auto& c = coordinator();
    c.preferences.killSwitch = true;
    c.state.protectionActive = false;
    system->bundled = true;
    helper.reset();
    // Commands are numbered from 0. The status numbered 0 answers idle, the start and the polls
    // answer connecting, and the helper ends itself on a status numbered 3, so the connection
    // breaks in the middle of the wait.
    helper.emplace(socketPath, [](const Json& command, int index) -> std::optional<HelperReply> {
        const auto operation = command.value("operation", "");
        if (operation == "status" && index == 3) FakeHelper::die();  // before it answers
        if (operation == "status" && index == 0) return HelperReply(Phase::idle);
        return HelperReply(Phase::connecting);
    });
    EXPECT_EQ(connect()["error"], "serviceUnavailable");
    // The socket's failure is the helper's protocol error: no tunnel is left
    // to protect, so the filter this attempt turned on goes off again.
    EXPECT_EQ(system->filterCalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(c.state.protectionActive, false);
    EXPECT_TRUE(std::find(guards->calls.begin(), guards->calls.end(), "startRecovery") == guards->calls.end());
}

TEST_F(Connection, DisconnectRetiresTheRecoveryGuardAndStopsItsTunnelAfterTheHelper) {
    signedIn();
    ASSERT_EQ(connect()["phase"], "connected");
    // Cleared so that the list holds only what the disconnect does, not the startRecovery of the
    // connect.
    guards->calls.clear();
    EXPECT_EQ(requestJson({{"operation", "disconnect"}})["phase"], "disconnected");
    // The second entry appears only if the function from retireRecovery was called, so both halves
    // of the retirement are checked.
    EXPECT_EQ(guards->calls, (std::vector<std::string>{"retireRecovery", "stopRecovery"}));
    auto ops = helper->operations();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "disconnect"), ops.end());
}

TEST_F(Connection, ARevokedCurrentDeviceDropsItsProfilesAndTheTunnel) {
    signedIn();
    auto& c = coordinator();
    answer("/client/connection", 200, ready(true));
    ASSERT_EQ(connect()["phase"], "connected");
    ASSERT_TRUE(cachedProfile());
    ASSERT_TRUE(cachedVless());
    std::vector<Dornick::Components::Schemas::Device> devices;
    // The first list holds two things that must not stop the tunnel: another device that is
    // revoked, and this device with an expired enforcement.
    devices.push_back(Dornick::decode<Dornick::Components::Schemas::Device>(deviceJson(otherDevice, "revoked")));
    devices.push_back(
        Dornick::decode<Dornick::Components::Schemas::Device>(deviceJson(thisDevice, "active", "expired")));
    auto failure = run([&]() -> asio::awaitable<void> { co_await connection->applyDevices(c, devices); });
    EXPECT_FALSE(failure);
    auto ops = helper->operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "disconnect"), 0);
    ASSERT_EQ(c.state.devices.size(), 2u);
    // The current flag is worked out from this device's own id; the service's JSON has no such
    // field.
    EXPECT_FALSE(c.state.devices[0].current);
    EXPECT_EQ(c.state.devices[0].status, "revoked");
    EXPECT_TRUE(c.state.devices[1].current);
    EXPECT_EQ(c.state.devices[1].enforcement, "expired");
    EXPECT_TRUE(cachedProfile());
    EXPECT_TRUE(c.preferences.desiredConnected);

    // Now this device's own entry turns to revoked, and both cached records, the saved wish to
    // connect and the tunnel go, with device_revoked as the error.
    devices[1] = Dornick::decode<Dornick::Components::Schemas::Device>(deviceJson(thisDevice, "revoked"));
    failure = run([&]() -> asio::awaitable<void> { co_await connection->applyDevices(c, devices); });
    EXPECT_FALSE(failure);
    EXPECT_FALSE(cachedProfile());
    EXPECT_FALSE(cachedVless());
    EXPECT_FALSE(c.preferences.desiredConnected);
    EXPECT_FALSE(Morvik::AppPreferences::load(c.defaults()).desiredConnected);
    EXPECT_EQ(c.state.error, "device_revoked");
    EXPECT_EQ(helper->operations().back(), "disconnect");
    EXPECT_FALSE(c.network->isTunnelReady(thisDevice));
}

TEST_F(Connection, TheKillSwitchPreparesAProfileOnlyWhenItMust) {
    signedIn();
    auto& c = coordinator();
    // An empty exception pointer means success, hence EXPECT_FALSE on the result.
    const auto enable = [&] {
        return run([&]() -> asio::awaitable<void> { co_await connection->enableKillSwitch(c); });
    };
    // The filter already on: no profile work, even with none cached.
    guards->filterEnabled = true;
    EXPECT_FALSE(enable());
    EXPECT_TRUE(servicePaths().empty());
    EXPECT_TRUE(c.preferences.killSwitch);
    EXPECT_TRUE(Morvik::AppPreferences::load(c.defaults()).killSwitch);
    // The configurations are installed before the filter's state is read; an enabled filter then
    // ends the work without a profile.
    EXPECT_EQ(guards->calls, (std::vector<std::string>{"installFilter", "installRecovery", "isFilterEnabled"}));

    // Off, with an expired cached profile: a fresh one is fetched and written.
    guards->filterEnabled = false;
    // One second past its lease is enough to count as expired, and only a fetch can lead to the
    // later lease checked below.
    cacheProfile(wallClock->seconds() - 1);
    EXPECT_FALSE(enable());
    EXPECT_EQ(servicePaths(), (std::vector<std::string>{"POST /client/device", "POST /client/connection"}));
    EXPECT_EQ(cachedProfile()->leaseExpiresAt, 2'000'000'000);

    // A current one: nothing is asked.
    server.clearRequests();
    // The profile fetched a moment ago is current, so the same call now makes do with the vault.
    EXPECT_FALSE(enable());
    EXPECT_TRUE(servicePaths().empty());

    // Signed out: the two configurations and the preference only.
    c.credential.reset();
    guards->calls.clear();
    // The expired profile would cause a fetch if a user were signed in; here neither the service
    // nor the filter's state is asked.
    cacheProfile(wallClock->seconds() - 1);
    EXPECT_FALSE(enable());
    EXPECT_TRUE(servicePaths().empty());
    EXPECT_EQ(guards->calls, (std::vector<std::string>{"installFilter", "installRecovery"}));
}

TEST_F(Connection, TheURLRequestIsAnsweredAtOnceAndNeedsATextURL) {
    signedIn();
    // A url that is absent or not text gets the fixed refusal, and no window comes forward.
    EXPECT_EQ(request(R"({"operation":"receiveURL"})"), Morvik::invalidRequestAnswer);
    EXPECT_EQ(request(R"({"operation":"receiveURL","url":5})"), Morvik::invalidRequestAnswer);
    EXPECT_TRUE(windows->calls.empty());
    EXPECT_EQ(request(R"({"operation":"receiveURL","url":"com.velkovpn.desktop://open"})"), "{}");
    EXPECT_EQ(windows->calls, (std::vector<std::string>{"present 5", "activate"}));
    // A callback with no sign-in waiting is answered in the same way; the reply only confirms
    // receipt and says nothing about the result.
    EXPECT_EQ(request(R"({"operation":"receiveURL","url":"com.velkovpn.desktop://auth/callback?code=x&state=y"})"),
              "{}");
}

// ---- the sign-in commands

struct SignIn : Connection {
    void SetUp() override {
        Connection::SetUp();
        if (IsSkipped()) return;
        // The service client a sign-in makes talks to the built-in origin:
        // here, the test server, trusted through its own CA.
        const auto ca = temp.path() / "service-ca.pem";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is passed on.
        std::ofstream(ca) << server.caCertificatePem();
        ::setenv("VELKO_SERVICE_ORIGIN", server.baseURL().c_str(), 1);
        ::setenv("VELKO_SERVICE_CA_FILE", ca.c_str(), 1);
    }
    // Signed out, with the session and the services of a signed-in run.
    void signedOut() {
        // Starting from a signed-in run leaves this device's identity in the vault, so a later
        // sign-in as the same user finds it again instead of making a new one.
        signedIn();
        auto& c = coordinator();
        c.credential.reset();
        c.api.reset();
        c.identity.reset();
        c.state.access.reset();
        c.state.phase = Morvik::HostPhase::signedOut;
        answer("/user/me", 200, Json::parse(morvik_testing::userBody(user, "tester")));
    }
    // Waits for the browser, then answers with the callback the page would send.
    std::shared_ptr<Morvik::testing::Answer> browserSignIn(const Json& action) {
        // Counted before sending, so a second sign-in waits for its own page. An answer without a
        // page, as after a refusal, ends the wait too.
        const auto before = opened.size();
        auto answer = send(action);
        EXPECT_TRUE(Morvik::testing::pumpUntil([&] { return opened.size() > before || answer->done; }));
        return answer;
    }
    std::string stateOfPage() {
        const auto& url = opened.back();
        // Takes the text between "state=", six characters long, and the next "&", or the rest of
        // the URL if none follows: "a?state=xy&b=1" gives "xy".
        const auto at = url.find("state=");
        const auto end = url.find('&', at);
        return url.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
    }
    // The callback has to carry the state of the page opened last. Delivering it returns "{}" at
    // once, so the result is read from the answer to the sign-in itself.
    Json finish(const std::shared_ptr<Morvik::testing::Answer>& answer) {
        EXPECT_EQ(request(Json{{"operation", "receiveURL"},
                               {"url", "com.velkovpn.desktop://auth/callback?code=the-code&state=" + stateOfPage()}}
                              .dump()),
                  "{}");
        EXPECT_TRUE(Morvik::testing::pumpUntil([&] { return answer->done; }));
        return Json::parse(answer->text);
    }
    std::optional<std::string> savedPromo() {
        return Morvik::AppPreferences::load(coordinator().defaults()).pendingPromo;
    }
};

TEST_F(SignIn, ASignedInUserIsOnlyRefreshedAndTheActionsCodeReplacesTheSavedOne) {
    signedIn();
    auto& c = coordinator();
    c.preferences.pendingPromo = "SAVED1";
    c.savePreferences();

    // A malformed code changes nothing and sends nothing.
    EXPECT_EQ(requestJson({{"operation", "signIn"}, {"promoCode", "ABCDE"}})["error"], "promo_format");
    EXPECT_EQ(savedPromo(), "SAVED1");
    EXPECT_TRUE(servicePaths().empty());

    // No code keeps the saved one; the account is read, no browser opens.
    auto state = requestJson({{"operation", "signIn"}});
    EXPECT_TRUE(state["error"].is_null()) << state.dump();
    // Leaving the code out and sending an empty one differ: the first keeps the saved code, the
    // second clears it.
    EXPECT_EQ(savedPromo(), "SAVED1");
    EXPECT_TRUE(opened.empty());
    auto paths = servicePaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "GET /client/account"), 1);
    EXPECT_NE(state["phase"], "signingIn");

    // An empty code clears it.
    EXPECT_TRUE(requestJson({{"operation", "signIn"}, {"promoCode", ""}})["error"].is_null());
    EXPECT_EQ(savedPromo(), std::nullopt);
    EXPECT_EQ(c.preferences.pendingPromo, std::nullopt);
}

TEST_F(SignIn, TheBrowserSignInSetsUpTheSessionAndDropsACodeAnActiveAccountDoesNotNeed) {
    signedOut();
    auto& c = coordinator();
    // Trimmed and raised to "SUMMER-2024_A"; the hyphen and the underscore are allowed and stay.
    auto waiting = browserSignIn({{"operation", "signIn"}, {"promoCode", "  summer-2024_a\n"}});
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(server.baseURL() + "/oidc/authorize?", 0), 0u) << opened[0];
    EXPECT_EQ(opened[0].find("prompt=select_account"), std::string::npos);
    // The code is on disk before the browser comes back, so it would outlast an app that ends
    // during the sign-in.
    EXPECT_EQ(savedPromo(), "SUMMER-2024_A");
    EXPECT_EQ(requestJson({{"operation", "status"}})["phase"], "signingIn");

    auto state = finish(waiting);
    EXPECT_TRUE(state["error"].is_null()) << state.dump();
    ASSERT_TRUE(c.credential);
    EXPECT_EQ(c.credential->userID, user);
    EXPECT_EQ(state["username"], "tester");
    ASSERT_TRUE(c.identity);
    EXPECT_EQ(c.identity->id, thisDevice);
    ASSERT_TRUE(c.api);
    EXPECT_EQ(state["access"], "active");
    // An active account needs no code: it is dropped unredeemed.
    EXPECT_EQ(savedPromo(), std::nullopt);
    auto paths = servicePaths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /client/promo/redeem"), 0);
    // These calls come from the callback: receiving it brings the app's window forward.
    EXPECT_EQ(windows->calls, (std::vector<std::string>{"present 5", "activate"}));
}

TEST_F(SignIn, SwitchAccountSignsOutClearsTheCodeAndAsksForAChoiceOfAccounts) {
    signedIn();
    auto& c = coordinator();
    answer("/user/me", 200, Json::parse(morvik_testing::userBody(user, "tester")));
    answer("/oidc/revoke", 200, Json::object());
    c.preferences.pendingPromo = "SAVED1";
    c.savePreferences();
    auto waiting = browserSignIn({{"operation", "switchAccount"}});
    ASSERT_FALSE(opened.empty()) << (waiting->done ? waiting->text : "");
    EXPECT_NE(opened.back().find("prompt=select_account"), std::string::npos);
    EXPECT_EQ(savedPromo(), std::nullopt);
    // By the time the page opens, the old sign-in and the saved code are gone, so an abandoned
    // switch leaves the user signed out.
    EXPECT_FALSE(c.credential);
    auto state = finish(waiting);
    EXPECT_TRUE(state["error"].is_null()) << state.dump();
    EXPECT_TRUE(c.credential);
}

TEST_F(SignIn, AnInactiveAccountRedeemsThePendingCodeAndAFailedRedemptionKeepsBoth) {
    signedOut();
    auto& c = coordinator();
    // This status makes the sign-in redeem the pending code, where the active account of the
    // earlier test dropped it.
    answer("/client/account", 200, accountJson("invite_required"));
    answer("/client/promo/redeem", 400, Json{{"code", "promo_invalid"}});
    auto waiting = browserSignIn({{"operation", "signIn"}, {"promoCode", "spring-2025"}});
    auto state = finish(waiting);
    EXPECT_EQ(state["error"], "promo_invalid") << state.dump();
    // Still signed in, the code saved for the next attempt.
    EXPECT_TRUE(c.credential);
    EXPECT_EQ(state["username"], "tester");
    EXPECT_EQ(savedPromo(), "SPRING-2025");
    auto requests = server.requests();
    auto redeem =
        std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/client/promo/redeem"; });
    ASSERT_NE(redeem, requests.end());
    EXPECT_EQ(Json::parse(redeem->body)["code"], "SPRING-2025");

    // redeemPromo needs a code; a bad one is refused before anything is kept.
    EXPECT_EQ(requestJson({{"operation", "redeemPromo"}})["error"], "invalid_request");
    EXPECT_EQ(requestJson({{"operation", "redeemPromo"}, {"promoCode", "ABCDE"}})["error"], "promo_format");
    EXPECT_EQ(savedPromo(), "SPRING-2025");
    // Both answers change together, so a read of the account after the redemption does not bring
    // back invite_required.
    answer("/client/promo/redeem", 200, accountJson("active"));
    answer("/client/account", 200, accountJson("active"));
    state = requestJson({{"operation", "redeemPromo"}, {"promoCode", " spring-2025 "}});
    EXPECT_TRUE(state["error"].is_null()) << state.dump();
    EXPECT_EQ(savedPromo(), std::nullopt);
    EXPECT_EQ(state["access"], "active");
}

TEST_F(SignIn, CancelSignInEndsTheWaitingAttemptBeforeItIsAnswered) {
    signedOut();
    auto waiting = browserSignIn({{"operation", "signIn"}});
    ASSERT_TRUE(connection->webLogin()->pending());
    auto cancelled = requestJson({{"operation", "cancelSignIn"}});
    // Admission waited for the sign-in to end: nothing is pending any more.
    EXPECT_FALSE(connection->webLogin()->pending());
    EXPECT_TRUE(cancelled["error"].is_null()) << cancelled.dump();
    EXPECT_EQ(cancelled["phase"], "signedOut");
    ASSERT_TRUE(Morvik::testing::pumpUntil([&] { return waiting->done; }));
    // The cancelled request is answered too, and without an error: giving up is the user's choice,
    // not a failure.
    EXPECT_TRUE(Json::parse(waiting->text)["error"].is_null()) << waiting->text;
    EXPECT_FALSE(coordinator().credential);
    // Outside a sign-in it changes nothing.
    EXPECT_EQ(requestJson({{"operation", "cancelSignIn"}})["phase"], "signedOut");
}

TEST_F(SignIn, ReopenShowsThePendingPageAgainOutsideAdmissionAndReportsABrowserThatFails) {
    signedOut();
    // Nothing pending: nothing opens and nothing fails.
    EXPECT_TRUE(requestJson({{"operation", "reopenSignIn"}})["error"].is_null());
    EXPECT_TRUE(opened.empty());

    auto waiting = browserSignIn({{"operation", "signIn"}});
    ASSERT_EQ(opened.size(), 1u);
    auto state = requestJson({{"operation", "reopenSignIn"}});
    EXPECT_EQ(state["phase"], "signingIn");
    ASSERT_EQ(opened.size(), 2u);
    // The same URL carries the same state, so the callback of either page completes the one
    // waiting attempt.
    EXPECT_EQ(opened[1], opened[0]);
    openerWorks = false;
    EXPECT_EQ(requestJson({{"operation", "reopenSignIn"}})["error"], "authenticationUnavailable");
    // The attempt waits on: its callback still signs in. The reopen's error
    // stays shown until the next action clears it.
    auto signedIn = finish(waiting);
    EXPECT_EQ(signedIn["username"], "tester") << signedIn.dump();
    EXPECT_TRUE(coordinator().credential);
    EXPECT_TRUE(requestJson({{"operation", "admit"}})["error"].is_null());
}

TEST_F(SignIn, WithoutAWindowToAnchorItSignInIsBusyAndOpensNothing) {
    signedOut();
    windows->key.reset();
    EXPECT_EQ(requestJson({{"operation", "signIn"}})["error"], "busy");
    EXPECT_TRUE(opened.empty());
}

// ---- end to end, against the account and VPN service stand-ins as a process

// The browser of this test: it loads the authorization page, which approves
// at once, and hands the redirect's Location to the app as the system would,
// through the URL request, from a thread of its own.
struct EndToEnd : Morvik::testing::CoordinatorHarness {
    platform::testing::TempFolder state;
    std::unique_ptr<morvik_testing::ServicesProcess> process;
    // What the process reports once it is up: its CA file and the origins of the two services.
    Json ready;
    std::shared_ptr<api::CurlTransport> transport;
    std::string service = "com.velkovpn.test." + platform::UUID::random().toString();
    std::shared_ptr<RecordingGuards> guards = std::make_shared<RecordingGuards>();
    std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
    Morvik::KeychainWorker* keychain = new Morvik::KeychainWorker;
    std::vector<std::thread> browsers;
    std::atomic<int> redirects = 0;
    std::optional<FakeHelper> helper;

    void SetUp() override {
        CoordinatorHarness::SetUp();
        if (IsSkipped()) return;
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
        process = std::make_unique<morvik_testing::ServicesProcess>(state / "services");
        ASSERT_GT(process->pid(), 0);
        auto document = process->awaitReady();
        ASSERT_TRUE(document);
        ready = *document;
        ::setenv("VELKO_SERVICE_CA_FILE", ready["caFile"].get<std::string>().c_str(), 1);
        ::setenv("VELKO_SERVICE_ORIGIN", ready["serviceOrigin"].get<std::string>().c_str(), 1);
        ::setenv("VELKO_ACCOUNT_ORIGIN", ready["accountOrigin"].get<std::string>().c_str(), 1);
        // Made after the variables above are set, so that they are in place when the transport is
        // built.
        transport = Morvik::makeServiceTransport();
    }
    void TearDown() override {
        // The threads use the transport and this fixture, and destroying a std::thread that is
        // still joinable ends the program, so they are joined first.
        for (auto& browser : browsers) browser.join();
        helper.reset();
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) platform::Keychain().removeAll(service);
    }

    void open(const std::string& url) {
        const std::string origin = ready["accountOrigin"];
        // The thread lets the opener return at once, as a system browser would; a request made in
        // place would hold up the sign-in that has to receive the callback.
        browsers.emplace_back([this, url, origin] {
            // The transport takes origin and path apart, so the origin's length is cut from the
            // front: the URL must begin with it.
            auto answer = transport->send({.method = api::Method::get, .path = url.substr(origin.size())}, std::nullopt,
                                          origin, "getOidcAuthorize");
            // Without a redirect there is no callback to deliver, and the count of redirects stays
            // as it was.
            if (answer.response.status != 302) return;
            ++redirects;
            const auto text =
                Json{{"operation", "receiveURL"}, {"url", answer.response.headers.value("Location").value_or("")}}
                    .dump();
            // Goes through the library's C entry point, from a thread the library did not start;
            // the answer is ignored, as it only confirms receipt.
            morvik_request(
                reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::intptr_t>(text.size()),
                [](const char*, void*) {}, nullptr);
        });
    }

    void start() {
        Morvik::AppConnection::Options options;
        options.guards = guards;
        options.login.windows = windows;
        options.login.opener = [this](const std::string& url) {
            open(url);
            return true;
        };
        auto connection = std::make_shared<Morvik::AppConnection>(std::move(options));
        auto* self = this;
        // The real clocks: the service's leases and tokens are real time.
        wallClock->set(std::chrono::system_clock::now().time_since_epoch());
        wire([self, connection](Morvik::AppCoordinator::Wiring& wiring) {
            wiring.account = connection;
            wiring.vaultService = self->service;
        });
        auto& c = coordinator();
        c.session = std::make_shared<Morvik::AuthSession>(
            c.runtime(), *keychain,
            Morvik::AuthSession::Options{ready["accountOrigin"].get<std::string>(), transport,
                                         Morvik::CredentialVault(std::nullopt, service), wallClock});
        helper.emplace(socketPath, [this](const Json& command, int) -> std::optional<HelperReply> {
            const auto operation = command.value("operation", "");
            // The handler and the test both use upFor, so each takes this lock.
            std::lock_guard hold(tunnelLock);
            if (operation == "connect") {
                // The device is taken from the start request itself, so a connected state for this
                // device shows that the request's profile named it.
                upFor = *platform::UUID::fromString(command["request"]["profile"]["deviceID"].get<std::string>());
                return HelperReply(Phase::connecting);
            }
            if (operation == "disconnect") {
                upFor.reset();
                return HelperReply(Phase::idle);
            }
            if (upFor) return HelperReply(Phase::connected, tunnel(*upFor));
            return HelperReply(Phase::idle);
        });
    }
    std::mutex tunnelLock;
    std::optional<platform::UUID> upFor;
};

TEST_F(EndToEnd, SignInThroughTheBrowserThenConnectThisDeviceAndDisconnect) {
    start();
    auto& c = coordinator();
    // Returns only after the browser's thread has delivered the redirect and the sign-in has used
    // it.
    auto signedIn = requestJson({{"operation", "signIn"}});
    EXPECT_TRUE(signedIn["error"].is_null()) << signedIn.dump();
    EXPECT_EQ(redirects, 1);
    EXPECT_EQ(signedIn["username"], "tester");
    EXPECT_EQ(signedIn["access"], "active");
    ASSERT_TRUE(c.credential);
    ASSERT_TRUE(c.identity);
    // The session and this device's key are in the keyring.
    Morvik::CredentialVault vault(std::nullopt, service);
    EXPECT_TRUE(vault.load<Morvik::Credential>(Morvik::CredentialVault::sessionAccount));
    // The stored identity equals the one in memory, so a later run could load the same device
    // again.
    EXPECT_EQ(vault.deviceIdentity(c.credential->userID), *c.identity);

    c.preferences.setupComplete = true;
    auto connected = requestJson({{"operation", "connect"}});
    EXPECT_EQ(connected["phase"], "connected") << connected.dump();
    EXPECT_EQ(connected["deviceID"], c.identity->id.toString());
    EXPECT_TRUE(c.network->isTunnelReady(c.identity->id));
    EXPECT_TRUE(vault.load<Brisko::TunnelProfile>(Morvik::CredentialVault::profileAccount(c.credential->userID)));

    auto disconnected = requestJson({{"operation", "disconnect"}});
    EXPECT_EQ(disconnected["phase"], "disconnected") << disconnected.dump();
    std::lock_guard hold(tunnelLock);
    EXPECT_FALSE(upFor);
}

}  // namespace
