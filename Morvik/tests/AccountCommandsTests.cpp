/*
 * Runs the account commands of a coordinator (refresh, promo codes, sign-out, device list and
 * revocation) against scripted service answers. A test wires the coordinator, sets answers per
 * path, then either runs a coroutine, whose failure comes back as an exception, or sends a JSON
 * operation, whose failure comes back in the reply's error field. Results are read from the
 * journal, which holds side effects in the order they ran, from the requests the server received,
 * and from the preferences document on disk.
 */
#include "Morvik/AppCoordinator.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>

#include "Brisko/HelperReply.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/tests/ConnectedTunnel.h"
#include "Morvik/tests/SignedInHarness.h"
#include "platform/AtomicFile.h"
#include "platform/tests/NamespaceForTest.h"

namespace {

using namespace std::chrono_literals;
using Morvik::AppCoordinator;
using Morvik::AppPreferences;
using Morvik::CredentialVault;
using Morvik::testing::accountJson;
using Morvik::testing::deviceJson;
using Morvik::testing::otherDeviceText;
using Morvik::testing::pumpUntil;
using Morvik::testing::thisDeviceText;
using nlohmann::json;
using Lines = std::vector<std::string>;

// The text is parsed and dereferenced unchecked, so callers pass a well-formed UUID.
Brisko::HelperReply connectedReply(const std::string& device) {
    return Morvik::testing::connectedReply(*platform::UUID::fromString(device));
}

std::string failureCode(const std::exception_ptr& failure) {
    return failure ? AppCoordinator::errorCode(failure) : "none";
}

class Account : public Morvik::testing::SignedInHarness {
protected:
    // A helper whose tunnel is up for this device; the controller learns it.
    void connectTunnel() {
        // The handler ignores the command and gives the same connected reply to each one, so a
        // single refresh is enough to move the controller to connected.
        helper = std::make_unique<Morvik::testing::FakeHelper>(
            socketPath, [](const json&, int) { return connectedReply(thisDeviceText); });
        auto& c = coordinator();
        ASSERT_EQ(failureCode(run([&c]() { return c.network->refresh(); })), "none");
        ASSERT_EQ(c.network->status(), Morvik::NetworkController::Status::connected);
    }
    // An empty string means that the preferences file does not exist yet, which is how tests show
    // that a command saved nothing.
    std::string storedDocument() {
        return std::filesystem::exists(coordinator().defaults().file())
                   ? platform::readFile(coordinator().defaults().file())
                   : std::string();
    }

    std::unique_ptr<Morvik::testing::FakeHelper> helper;
};

// A paused account takes the tunnel down but does not end the refresh: the access, the device
// limit and the device list are still taken over.
TEST_F(Account, APausedAccountWhileConnectedStopsTheTunnelAndStillAppliesTheDevices) {
    wireSignedIn();
    connectTunnel();
    auto& c = coordinator();
    c.preferences.desiredConnected = true;
    answer("/client/account", 200, accountJson("paused").dump());

    EXPECT_EQ(failureCode(run([&c]() { return c.refreshAccount(); })), "none");
    EXPECT_EQ(c.state.access, "paused");
    EXPECT_EQ(c.state.deviceLimit, 3);
    EXPECT_FALSE(AppPreferences::load(c.defaults()).desiredConnected);
    // The order counts: the tunnel goes first, then the filter, and the device list is applied
    // last.
    EXPECT_EQ(*journal, (Lines{"disconnect", "filter off", "applyDevices"}));
    EXPECT_EQ(c.lastAccountCheck, 1'800'000'000u);
}

// With no tunnel up there is nothing to stop, so the same paused answer leads to no stop and no
// save. The device list is applied all the same.
TEST_F(Account, APausedAccountWhileDisconnectedSavesAndSendsNothing) {
    wireSignedIn();
    auto& c = coordinator();
    answer("/client/account", 200, accountJson("paused").dump());
    EXPECT_EQ(failureCode(run([&c]() { return c.refreshAccount(); })), "none");
    EXPECT_EQ(c.state.access, "paused");
    EXPECT_EQ(storedDocument(), "");
    EXPECT_EQ(*journal, Lines{"applyDevices"});
}

// The two answers are not one transaction: a good account answer is kept although the device list
// then fails. The check time stays at 0, so the refresh does not count as done.
TEST_F(Account, ADeviceListFailureKeepsTheAccessButNotTheCheckTime) {
    wireSignedIn();
    auto& c = coordinator();
    answer("/client/account", 200, accountJson("expired").dump());
    answer("/client/devices", 503, R"({"code":"unavailable"})");
    EXPECT_EQ(failureCode(run([&c]() { return c.refreshAccount(); })), "unavailable");
    EXPECT_EQ(c.state.access, "expired");
    EXPECT_EQ(c.lastAccountCheck, 0u);
    EXPECT_EQ(account->applyDevicesCalls, 0);
}

TEST_F(Account, AnAccountFailureEndsTheRefreshOnlyOnceTheDeviceFetchIsOver) {
    wireSignedIn();
    auto& c = coordinator();
    answer("/client/account", 503, R"({"code":"unavailable"})");
    delay("/client/devices", 1500ms);
    // The account fails only once the device fetch is under way.
    auto devicesAsked = std::make_shared<std::atomic<bool>>(false);
    // The hook holds the account request until the device request has been seen, which needs both
    // fetches to run side by side. If the refresh asked one after the other, the account would be
    // answered only after the 20 s limit, with no delayed device answer to count, and the test
    // would fail instead of hanging.
    onRequest = [devicesAsked](const std::string& path) {
        if (path == "/client/devices") *devicesAsked = true;
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (path == "/client/account" && !*devicesAsked && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
    };
    EXPECT_EQ(failureCode(run([&c]() { return c.refreshAccount(); })), "unavailable");
    // The device answer had left the service when the routine gave up, and
    // nothing was applied.
    EXPECT_EQ(delayedAnswers.load(), 1);
    EXPECT_FALSE(c.state.access);
    EXPECT_EQ(account->applyDevicesCalls, 0);
}

TEST_F(Account, WithoutASessionTheRefreshAsksNobody) {
    wire();
    requestJson({{"operation", "status"}});
    auto& c = coordinator();
    EXPECT_EQ(failureCode(run([&c]() { return c.refreshAccount(); })), "none");
    // Six characters pass the length check, so this refusal comes from the lack of a session and
    // not from the format.
    EXPECT_EQ(failureCode(run([&c]() { return c.redeemPromoCode("ABCDEF"); })), "signInRequired");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Account, APromoCodeIsTrimmedUpperCasedStoredAndSentAndAShortOneStoresNothing) {
    wireSignedIn();
    auto& c = coordinator();
    // Five characters are one too few; six are accepted below. The format is checked before
    // anything is saved or sent.
    EXPECT_EQ(failureCode(run([&c]() { return c.redeemPromoCode("abc12"); })), "promo_format");
    EXPECT_EQ(storedDocument(), "");
    EXPECT_TRUE(server.requests().empty());

    answer("/client/promo/redeem", 400, R"({"code":"promo_invalid"})");
    // The outer spaces and the line break go and the letters are raised, so " abc123 \n" becomes
    // "ABC123" for both the service and the saved preferences.
    EXPECT_EQ(failureCode(run([&c]() { return c.redeemPromoCode(" abc123 \n"); })), "promo_invalid");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(json::parse(server.requests()[0].body).value("code", ""), "ABC123");
    // Refused: the code stays pending for the next attempt.
    EXPECT_EQ(AppPreferences::load(c.defaults()).pendingPromo, "ABC123");

    answer("/client/promo/redeem", 200, accountJson("active").dump());
    EXPECT_EQ(failureCode(run([&c]() { return c.redeemPromoCode("abc123"); })), "none");
    EXPECT_FALSE(AppPreferences::load(c.defaults()).pendingPromo);
    EXPECT_EQ(c.state.access, "active");
}

// Connected, a refused code is shown until the user acts again: the tick
// that finds the tunnel ready clears only the connection's own errors.
TEST_F(Account, APromoRefusalWhileConnectedOutlivesTheNextTick) {
    wireSignedIn();
    auto& c = coordinator();
    // A tunnel of this device that already applies the wanted policy.
    auto up = connectedReply(thisDeviceText);
    up.status->policy = AppCoordinator::effectivePolicy(c.preferences);
    helper = std::make_unique<Morvik::testing::FakeHelper>(socketPath, [up](const json&, int) { return up; });
    ASSERT_EQ(failureCode(run([&c]() { return c.network->refresh(); })), "none");
    // Set to the harness's current time, so the account counts as just checked when the tick runs.
    c.lastAccountCheck = 1'800'000'000;
    answer("/client/promo/redeem", 200, R"({"nonsense":true})");
    auto reply = requestJson({{"operation", "redeemPromo"}, {"promoCode", "ABCDEF1"}});
    EXPECT_EQ(reply["error"], "invalid_response") << reply;
    ASSERT_FALSE(run([&c]() { return c.tick(); }));
    reply = requestJson({{"operation", "status"}});
    EXPECT_EQ(reply["phase"], "connected") << reply;
    EXPECT_EQ(reply["error"], "invalid_response") << reply;
    // A connection error the tick set itself still clears once it is ready.
    c.state.error = "dnsUnavailable";
    ASSERT_FALSE(run([&c]() { return c.tick(); }));
    EXPECT_FALSE(requestJson({{"operation", "status"}}).contains("error"));
}

// The journal fixes the order: tunnel and filter go down, the session ends, and only then are the
// account's two cached profiles deleted. The fields are filled in beforehand so that the checks
// find values that sign-out really had to clear.
TEST_F(Account, SignOutStopsTheTunnelBeforeTheServiceHearsAndForgetsTheCachedProfiles) {
    wireSignedIn();
    auto& c = coordinator();
    c.preferences.desiredConnected = true;
    c.preferences.pendingPromo = "ABC123";
    c.pendingKillSwitchAccount = 42;
    // The last session's counters.
    c.state.statisticsAvailable = true;
    c.state.receivedBytes = 5000;
    c.state.sentBytes = 700;
    c.state.connectedSince = 1'799'999'000;
    c.state.activeTransport = std::string("wireguard");
    auto reply = requestJson({{"operation", "signOut"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["phase"], "signedOut");
    EXPECT_FALSE(reply.contains("username"));
    EXPECT_EQ(reply["statisticsAvailable"], false);
    EXPECT_EQ(reply["receivedBytes"], 0);
    EXPECT_EQ(reply["sentBytes"], 0);
    EXPECT_FALSE(c.state.connectedSince);
    EXPECT_FALSE(c.state.activeTransport.value);
    // The device key is kept: the device stays registered.
    EXPECT_EQ(*journal, (Lines{"disconnect", "filter off", "signOutSession", "delete profile:42", "delete vless:42"}));
    EXPECT_FALSE(c.credential);
    EXPECT_FALSE(c.identity);
    EXPECT_FALSE(c.api);
    EXPECT_FALSE(c.pendingKillSwitchAccount);
    // Loaded again from disk: the wish to connect and the code must be gone there too, or the next
    // start would bring them back.
    const auto stored = AppPreferences::load(c.defaults());
    EXPECT_FALSE(stored.desiredConnected);
    EXPECT_FALSE(stored.pendingPromo);
}

// HOME's file system is full: sign-out stops at its first save, before the
// tunnel or the service hear of it, the user stays signed in, and the code
// is the one whose text asks to free disk space.
TEST_F(Account, SignOutOnAFullDiskStopsAtItsFirstSaveWithStorageUnavailable) {
    // A private mount namespace keeps the tmpfs below out of the rest of the system, and
    // MS_PRIVATE on the whole tree stops mounts from spreading back.
    if (platform::testing::unshareForTest(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace";
    wireSignedIn();
    auto& c = coordinator();
    const auto folder = c.defaults().file().parent_path();
    std::filesystem::create_directories(folder);
    // Mounted over the preferences folder, which therefore has to exist first; only files under it
    // run out of space.
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    {
        // 64k holds at most 16 blocks of 4096 bytes, so the loop soon ends with a failed write and
        // no room is left for the preferences.
        std::ofstream filler(folder / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {}
    }
    c.preferences.desiredConnected = true;
    auto reply = requestJson({{"operation", "signOut"}});
    EXPECT_EQ(reply["error"], "storageUnavailable") << reply;
    EXPECT_TRUE(reply.contains("username")) << reply;
    EXPECT_TRUE(journal->empty());
    EXPECT_TRUE(c.credential);
    EXPECT_FALSE(c.preferences.desiredConnected);
    ::umount2(folder.c_str(), MNT_DETACH);
}

// Without a credential there is no user number to name cached profiles by, so the journal ends
// after the session step.
TEST_F(Account, SignOutWithoutACredentialSkipsTheKeyChain) {
    wire();
    requestJson({{"operation", "status"}});
    auto reply = requestJson({{"operation", "signOut"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["phase"], "signedOut");
    EXPECT_EQ(*journal, (Lines{"disconnect", "filter off", "signOutSession"}));
}

TEST_F(Account, SignOutCompletesWhenTheAccountServiceCannotBeReached) {
    // Nothing listens there.
    sessionURL = "https://127.0.0.1:9";
    account->realSession = true;
    wireSignedIn();
    const CredentialVault vault(std::nullopt, service);
    vault.save(Morvik::DeviceIdentity{*platform::UUID::fromString(thisDeviceText), std::vector<std::uint8_t>(32, 7)},
               CredentialVault::deviceAccount(42));
    for (const auto& item : {CredentialVault::profileAccount(42), CredentialVault::vlessAccount(42)}) {
        // A credential is stored under both profile names and later loaded as the same type, so an
        // empty load at the end means that the item was deleted, not that it could not be decoded.
        vault.save(Morvik::Credential{42, "stand-in", "a", "b", 0}, item);
    }
    auto reply = requestJson({{"operation", "signOut"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["phase"], "signedOut");
    EXPECT_FALSE(vault.load<Morvik::Credential>(CredentialVault::sessionAccount));
    EXPECT_FALSE(vault.load<Morvik::Credential>(CredentialVault::profileAccount(42)));
    EXPECT_FALSE(vault.load<Morvik::Credential>(CredentialVault::vlessAccount(42)));
    EXPECT_TRUE(vault.load<Morvik::DeviceIdentity>(CredentialVault::deviceAccount(42)));
}

// Revoking the device in use reports device_revoked yet leaves the user signed in: the tunnel, the
// filter and the saved wish to connect go, and the new list no longer holds this device.
TEST_F(Account, RevokingThisDeviceTakesTheTunnelDownAndKeepsTheSignIn) {
    wireSignedIn();
    connectTunnel();
    auto& c = coordinator();
    c.preferences.desiredConnected = true;
    answer("/client/revoke", 200, deviceJson(thisDeviceText).dump());
    answer("/client/devices", 200, json::array({deviceJson(otherDeviceText, "Other")}).dump());
    answer("/client/revoke", 200, deviceJson(thisDeviceText, "Mac", "revoked").dump());
    auto reply = requestJson({{"operation", "revoke"}, {"deviceID", thisDeviceText}});
    EXPECT_EQ(reply["error"], "device_revoked") << reply;
    EXPECT_EQ(reply["username"], "tester");
    EXPECT_TRUE(c.credential);
    EXPECT_FALSE(AppPreferences::load(c.defaults()).desiredConnected);
    EXPECT_EQ(*journal, (Lines{"disconnect", "filter off", "applyDevices"}));
    ASSERT_EQ(c.state.devices.size(), 1u);
    EXPECT_EQ(c.state.devices[0].name, "Other");
}

// For another device only the list is read again, after the revocation. The old error is set first
// to show that a new action clears it.
TEST_F(Account, RevokingAnotherDeviceLeavesTheTunnelAndTheStateAlone) {
    wireSignedIn();
    auto& c = coordinator();
    c.state.error = "busy";
    answer("/client/revoke", 200, deviceJson(otherDeviceText, "Other", "revoked").dump());
    auto reply = requestJson({{"operation", "revoke"}, {"deviceID", otherDeviceText}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(*journal, Lines{"applyDevices"});
    EXPECT_EQ(storedDocument(), "");
    EXPECT_EQ(paths(), (Lines{"POST /client/revoke", "GET /client/devices"}));
}

// Signed out, the two commands fail differently, and neither gets as far as a request to the
// service.
TEST_F(Account, RevokeAndDevicesRefuseWhatTheyCannotDo) {
    wire();
    requestJson({{"operation", "status"}});
    EXPECT_EQ(requestJson({{"operation", "revoke"}, {"deviceID", otherDeviceText}})["error"], "invalid_request");
    EXPECT_EQ(requestJson({{"operation", "devices"}})["error"], "signInRequired");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Account, ACancelledDevicesRequestKeepsTheList) {
    wireSignedIn();
    auto& c = coordinator();
    c.state.devices.push_back({"kept", "Kept", "active", "applied", true, std::nullopt});
    delay("/client/devices", 1000ms);
    auto listing = send({{"operation", "devices"}});
    // The list request must have reached the server before the disconnect is sent, otherwise the
    // test would cancel work that had not begun. The 1 s delay keeps the answer back meanwhile.
    ASSERT_TRUE(pumpUntil([&] { return !server.requests().empty(); }));
    // disconnect supersedes the running request.
    auto stopped = requestJson({{"operation", "disconnect"}});
    ASSERT_TRUE(pumpUntil([&] { return listing->done; }));
    // A superseded request is still answered, without an error, and its late device list is
    // dropped.
    EXPECT_FALSE(json::parse(listing->text).contains("error")) << listing->text;
    EXPECT_FALSE(stopped.contains("error")) << stopped;
    EXPECT_EQ(account->applyDevicesCalls, 0);
    ASSERT_EQ(c.state.devices.size(), 1u);
    EXPECT_EQ(c.state.devices[0].id, "kept");
}

}  // namespace
