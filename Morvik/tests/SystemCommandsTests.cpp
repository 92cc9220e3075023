/*
 * Sends JSON operations to a whole coordinator and checks the replies to setup, uninstall, quit,
 * billing, restart and update requests, together with what they leave on disk and in the
 * preferences. A test may first choose another bundle path, then calls start(), which lays out the
 * bundle, wires the coordinator and completes one status request. Where an account is needed,
 * signIn() writes it straight into the coordinator. The harness's `system` and `account` fakes
 * record the calls they get and throw failures a test has stored in them, so the recorded call
 * lists show how far an operation went before it ended.
 */
#include "Morvik/AppCoordinator.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include "Brisko/HelperReply.h"
#include "Brisko/TrashedApplication.h"
#include "Morvik/Cancelled.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/tests/ConnectedTunnel.h"
#include "Morvik/tests/CoordinatorHarness.h"
#include "ambrel/vpn_client.h"
#include "platform/tests/NamespaceForTest.h"
#include "platform/tests/SessionManagerFake.h"
#include "platform/tests/StandInTools.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Morvik::AppCoordinator;
using Morvik::HostPhase;
using Morvik::NativeError;
using Morvik::NativeException;
using Morvik::testing::pumpUntil;
using nlohmann::json;

// The helper's connected reply and the signed-in state both use this id, so the tunnel and the
// account belong to one device.
const auto device = *platform::UUID::fromString("6F3C1D2E-7A8B-4C9D-8E0F-112233445566");

Brisko::HelperReply connectedReply() { return Morvik::testing::connectedReply(device); }

// Lays out the least a bundle needs here: an Info.plist and the executable it names. Each stream
// is a temporary that closes at the end of its statement, so both files are complete on disk when
// this returns.
void layOutBundle(const std::filesystem::path& bundle) {
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.velkovpn.desktop</string>"
           "<key>CFBundleExecutable</key><string>Wrenfield</string></dict></plist>\n";
    std::ofstream(bundle / "Contents/MacOS/Wrenfield") << "#!/bin/sh\n";
}

// The coordinator of a test process, running from a bundle under the test's
// own system root: the installed app unless `bundle` names another.
struct SystemCommands : Morvik::testing::CoordinatorHarness {
    // start() reads this for the layout and for the wiring, so a test that wants another place has
    // to set it before start().
    std::filesystem::path bundle;

    void SetUp() override {
        CoordinatorHarness::SetUp();
        // A skip in the base set-up returns only from that function, so the rest of this one has
        // to be left out by hand.
        if (IsSkipped()) return;
        ::setenv("VELKO_SYSTEM_ROOT", (temp / "system").c_str(), 1);
        // Asked only after the variable is set, so that the path lies under this test's root.
        bundle = Brisko::Brand::appPath();
    }
    // The environment belongs to the whole process; left set, the variable would point later tests
    // at this test's folder.
    void TearDown() override { ::unsetenv("VELKO_SYSTEM_ROOT"); }

    // `adjust` runs after ownBundle is filled in, so a test can replace any part of the wiring, as
    // the restart test does with `system`. The status request at the end completes one round trip
    // before the test touches the coordinator's state.
    void start(std::function<void(AppCoordinator::Wiring&)> adjust = {}) {
        layOutBundle(bundle);
        wire([this, adjust](AppCoordinator::Wiring& wiring) {
            wiring.ownBundle = bundle;
            if (adjust) adjust(wiring);
        });
        requestJson({{"operation", "status"}});
    }
    // Sets the account by hand, with no sign-in request. The state and the identity must carry the
    // same device id, and `access` has to be "active" or setup answers "forbidden".
    void signIn() {
        auto& c = coordinator();
        c.state.access = "active";
        c.state.username = "someone@example.com";
        c.state.deviceID = device;
        c.credential = Morvik::Credential{};
        c.identity = Morvik::DeviceIdentity{device, std::vector<std::uint8_t>(32, 1)};
    }
};

// ---- set-up

TEST_F(SystemCommands, SetupOutsideTheApplicationsFolderInstallsNothing) {
    bundle = temp / "Downloads/VelkoVPN.app";
    start();
    signIn();
    // The account is signed in with active access, so the refusal can only come from where the
    // bundle lies.
    EXPECT_EQ(requestJson({{"operation", "setup"}})["error"], "installationRequired");
    EXPECT_TRUE(system->calls.empty());
    EXPECT_EQ(requestJson({{"operation", "uninstall"}})["error"], "installationRequired");
    EXPECT_TRUE(system->calls.empty());
    EXPECT_TRUE(std::filesystem::exists(bundle));
}

TEST_F(SystemCommands, SetupNeedsActiveAccessAndNoTunnelUnlessTheHelperIsOutdated) {
    // The fake helper gives the same connected reply to whatever it is asked, which makes
    // refresh() find a tunnel that is up.
    Morvik::testing::FakeHelper helper(
        socketPath, [](const json&, int) { return std::optional<Brisko::HelperReply>(connectedReply()); });
    start();
    auto& c = coordinator();
    // Nobody is signed in yet, so the missing access is reported before the tunnel is looked at.
    EXPECT_EQ(requestJson({{"operation", "setup"}})["error"], "forbidden");
    signIn();
    // run() hands back the failure of the body, so false means that refresh() succeeded. Without
    // the connected status checked next, "busy" below would say nothing about the tunnel.
    ASSERT_FALSE(run([&c]() { return c.network->refresh(); }));
    ASSERT_EQ(c.network->status(), Morvik::NetworkController::Status::connected);
    EXPECT_EQ(requestJson({{"operation", "setup"}})["error"], "busy");
    // The refusal comes ahead of every side effect: no install was tried and the tunnel was left
    // up.
    EXPECT_TRUE(system->calls.empty());
    EXPECT_EQ(account->disconnectCalls, 0);

    // An outdated helper: the tunnel comes down first, then the install.
    c.state.updateRequired = true;
    // The same request that was "busy" a moment ago now goes through, with only updateRequired
    // changed. One disconnect, one install and one connect follow, so the user ends up connected
    // again.
    auto reply = requestJson({{"operation", "setup"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(account->disconnectCalls, 1);
    EXPECT_EQ(system->calls, std::vector<std::string>{"installHelper"});
    EXPECT_EQ(account->connectCalls, 1);
    // The flag has to be cleared by the install; left set, it would go on letting a setup take
    // down a live tunnel.
    EXPECT_FALSE(c.state.updateRequired);
    EXPECT_TRUE(c.preferences.setupComplete);
}

TEST_F(SystemCommands, AConnectFailureAfterTheInstallKeepsTheSetUp) {
    start();
    signIn();
    // Setup connects after it has installed. The stored exception makes that connect fail, so the
    // install itself has already succeeded when the error appears.
    account->connectOutcomes.push_back(std::make_exception_ptr(NativeException(NativeError::networkUnavailable)));
    auto reply = requestJson({{"operation", "setup"}});
    EXPECT_EQ(reply["error"], "networkUnavailable");
    auto& c = coordinator();
    EXPECT_TRUE(c.preferences.setupComplete);
    // Loaded afresh from the store, so the mark is proved to be saved and not just set in memory.
    EXPECT_TRUE(Morvik::AppPreferences::load(c.defaults()).setupComplete);

    // A failed install ends before anything is recorded as set up.
    c.preferences.setupComplete = false;
    // Resets the stored value as well, so that the second attempt starts from false both in memory
    // and in the store.
    c.savePreferences();
    system->installFailure = std::make_exception_ptr(NativeException(NativeError::approvalRequired));
    EXPECT_EQ(requestJson({{"operation", "setup"}})["error"], "approvalRequired");
    EXPECT_FALSE(c.preferences.setupComplete);
    // Still the one connect of the first attempt: a failed install ends before the connect.
    EXPECT_EQ(account->connectCalls, 1);
}

// ---- uninstall

TEST_F(SystemCommands, AnUninstallReleasesTheAccountAndLeavesTheBundleInTheTrash) {
    start();
    signIn();
    auto& c = coordinator();
    // Both marks start as true, so finding them false after the uninstall shows that it cleared
    // them.
    c.preferences.desiredConnected = true;
    c.preferences.setupComplete = true;
    c.savePreferences();
    c.startTicker();
    auto reply = requestJson({{"operation", "uninstall"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["phase"], "uninstalled");
    EXPECT_FALSE(reply.contains("username"));
    // The order counts. The account goes last, so an uninstall that stops at the helper step, as
    // with a dismissed prompt, still has its account.
    EXPECT_EQ(system->calls, (std::vector<std::string>{"removeGuard", "uninstallHelper", "releaseAccount"}));
    EXPECT_FALSE(c.credential);
    EXPECT_FALSE(c.identity);
    EXPECT_FALSE(c.preferences.setupComplete);
    EXPECT_FALSE(c.preferences.desiredConnected);
    ASSERT_TRUE(c.ticker);
    // The ticker may end on a later turn of the loop than the reply, so its end is waited for and
    // not checked at once.
    EXPECT_TRUE(pumpUntil([&] { return c.ticker->ended(); }));
    // The bundle lies in the desktop's Trash with its record, where the
    // helper's Trash check finds it and a file manager can restore it from.
    const auto trashed = Brisko::TrashedApplication::trashFiles(home) / "VelkoVPN.app";
    EXPECT_FALSE(std::filesystem::exists(bundle));
    EXPECT_TRUE(Brisko::TrashedApplication::confirmed(trashed, Brisko::TrashedApplication::installed(), home));
    // A Trash record starts with its header line, followed here by the path. That path has to be
    // the place the bundle left, since a restore puts it back there.
    std::ifstream record(Brisko::TrashedApplication::trashInfo(home, "VelkoVPN.app"));
    std::string header, path;
    std::getline(record, header);
    std::getline(record, path);
    EXPECT_EQ(header, "[Trash Info]");
    EXPECT_EQ(path, "Path=" + bundle.string());
    // Nothing supervises any more.
    EXPECT_EQ(requestJson({{"operation", "status"}})["phase"], "uninstalled");
}

// A move that must fail is found before the uninstall undoes anything.
TEST_F(SystemCommands, ATrashThatCannotTakeTheAppStopsTheUninstallBeforeAnyStep) {
    start();
    signIn();
    std::filesystem::create_directories(Brisko::TrashedApplication::trashFolder(home).parent_path());
    // A plain file where the Trash folder belongs makes it impossible to create anything below it,
    // whatever rights the process has.
    std::ofstream(Brisko::TrashedApplication::trashFolder(home)) << "not a folder";
    auto reply = requestJson({{"operation", "uninstall"}});
    // value() yields an empty string when the key is missing, so a reply without an error fails
    // here too.
    EXPECT_FALSE(reply.value("error", "").empty());
    EXPECT_EQ(reply["username"], "someone@example.com");
    // No step ran, not even removeGuard, which comes first in a normal uninstall. That is why the
    // account is still in the reply and the bundle still in place.
    EXPECT_TRUE(system->calls.empty());
    EXPECT_TRUE(journal->empty());
    EXPECT_TRUE(std::filesystem::exists(bundle));
}

TEST_F(SystemCommands, AMoveThatFailsAfterTheReleaseResetsTheReleasedAccount) {
    start();
    signIn();
    // The Trash is spoilt from inside the release step. The check ahead of the uninstall has
    // passed by then, so the failure falls on the move itself.
    system->onRelease = [this] {
        const auto trash = Brisko::TrashedApplication::trashFolder(home);
        // Whatever stands at the path has to go first, because a file cannot be opened where a
        // folder is.
        std::filesystem::remove_all(trash);
        std::filesystem::create_directories(trash.parent_path());
        std::ofstream(trash) << "not a folder";
    };
    auto reply = requestJson({{"operation", "uninstall"}});
    EXPECT_FALSE(reply.value("error", "").empty());
    // The account is already released at this point, so the reply must not show it any more: the
    // error arrives together with the signed-out phase.
    EXPECT_FALSE(reply.contains("username"));
    EXPECT_FALSE(reply.contains("access"));
    EXPECT_EQ(reply["phase"], "signedOut");
    // The failed move must leave the bundle whole, with the executable still inside it.
    EXPECT_TRUE(std::filesystem::exists(bundle / "Contents/MacOS/Wrenfield"));
}

// HOME on another file system than the app: the bundle is copied into the
// Trash, whole, and only then leaves its folder.
TEST_F(SystemCommands, AnUninstallMovesTheAppIntoATrashOnAnotherFileSystem) {
    // A mount namespace of its own keeps the tmpfs below away from the rest of the system, and
    // MS_PRIVATE on the whole tree stops mounts from spreading back out. Where the process may not
    // do this, the test is skipped.
    if (platform::testing::unshareForTest(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace";
    const auto trash = Brisko::TrashedApplication::trashFolder(home);
    std::filesystem::create_directories(trash);
    // A rename cannot cross file systems, so a separate mount on the Trash folder leaves copying
    // as the only way to move the bundle.
    ASSERT_EQ(::mount("tmpfs", trash.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0);
    start();
    signIn();
    auto reply = requestJson({{"operation", "uninstall"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["phase"], "uninstalled");
    EXPECT_FALSE(std::filesystem::exists(bundle));
    EXPECT_TRUE(std::filesystem::exists(trash / "files/VelkoVPN.app/Contents/MacOS/Wrenfield"));
    ::umount2(trash.c_str(), MNT_DETACH);
}

TEST_F(SystemCommands, ADismissedAdministratorPromptEndsTheUninstallQuietly) {
    start();
    signIn();
    // A dismissed prompt arrives as Cancelled and not as a NativeException, and that difference
    // keeps the error out of the reply.
    system->uninstallFailure = std::make_exception_ptr(Morvik::Cancelled());
    auto reply = requestJson({{"operation", "uninstall"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(reply["username"], "someone@example.com");
    // The prompt belongs to the second step, so the guard is already gone, while releaseAccount
    // was never reached and the user stays signed in.
    EXPECT_EQ(system->calls, (std::vector<std::string>{"removeGuard", "uninstallHelper"}));
    // What was saved before the prompt stays saved.
    EXPECT_FALSE(Morvik::AppPreferences::load(coordinator().defaults()).desiredConnected);
    EXPECT_TRUE(std::filesystem::exists(bundle));
}

// ---- quit, billing, restart

TEST_F(SystemCommands, QuitStopsTheTickerUnlessTheHelperFails) {
    start();
    auto& c = coordinator();
    c.startTicker();
    // The first quit fails in its disconnect. The app then keeps running, so its ticker must keep
    // running too.
    account->disconnectFailure = std::make_exception_ptr(NativeException(NativeError::busy));
    EXPECT_EQ(requestJson({{"operation", "quit"}})["error"], "busy");
    ASSERT_TRUE(c.ticker);
    EXPECT_FALSE(c.ticker->ended());
    account->disconnectFailure = nullptr;
    EXPECT_FALSE(requestJson({{"operation", "quit"}}).contains("error"));
    // With the failure cleared, the same request succeeds and the ticker is ended, possibly a
    // little after the reply.
    EXPECT_TRUE(pumpUntil([&] { return c.ticker->ended(); }));
}

TEST_F(SystemCommands, BillingOpensTheWebsiteAndRestartClearsAnEarlierError) {
    platform::testing::StandInTools tools({"/usr/bin/xdg-open"});
    start();
    EXPECT_FALSE(requestJson({{"operation", "openBilling"}}).contains("error"));
    // The reply may come before the tool has written its line, so the line is waited for.
    EXPECT_TRUE(pumpUntil([&] { return !tools.lines().empty(); }));
    EXPECT_EQ(tools.lines(), std::vector<std::string>{"xdg-open " + Brisko::Brand::websiteOrigin() + "/billing"});
    EXPECT_FALSE(requestJson({{"operation", "openSystemSettings"}}).contains("error"));

    auto& c = coordinator();
    // An error left over from an earlier action: a restart that succeeds must not carry it into
    // its own reply.
    c.state.error = "networkUnavailable";
    EXPECT_FALSE(requestJson({{"operation", "restartComputer"}}).contains("error"));
    EXPECT_EQ(system->restartCalls, 1);
    system->restartFailure = std::make_exception_ptr(NativeException(NativeError::serviceUnavailable));
    EXPECT_EQ(requestJson({{"operation", "restartComputer"}})["error"], "serviceUnavailable");
}

// The product's own integration, not the recording one: the request goes
// to the desktop's session manager, which asks the user itself.
TEST_F(SystemCommands, RestartThroughTheStandardIntegrationAsksTheSessionManager) {
    platform::testing::TempFolder folder;
    platform::testing::RestartBuses buses(folder.path());
    // Sits on the session bus and takes the request, so the reboot on the system bus should stay
    // unused, as the last check confirms.
    platform::testing::SessionManagerFake gnome(buses.session->address(), platform::testing::SessionManagerFake::gnome);
    start([](AppCoordinator::Wiring& wiring) { wiring.system = nullptr; });
    coordinator().state.error = "networkUnavailable";
    auto reply = requestJson({{"operation", "restartComputer"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(gnome.calls(), std::vector<std::string>{"()"});
    EXPECT_TRUE(buses.system->rebootCalls().empty());
}

// ---- updates

TEST_F(SystemCommands, AFailingCheckCountsAndABusyOneLeavesTheScheduleAlone) {
    start();
    auto& c = coordinator();
    system->checkFailure = std::make_exception_ptr(NativeException(NativeError::networkUnavailable));
    EXPECT_EQ(requestJson({{"operation", "checkUpdates"}})["error"], "networkUnavailable");
    EXPECT_EQ(c.updateCheckFailures, 1u);
    // One failure gives a count of 1, so the next check is due at the current time plus the retry
    // delay for 1.
    EXPECT_EQ(c.nextUpdateCheck,
              wallClock->seconds() + static_cast<std::int64_t>(vpn_client_update_check_retry_delay(1)));

    // While another action runs, a check is refused and changes nothing.
    system->checkFailure = nullptr;
    // Keeps the connect pending until releaseConnect is set, which leaves the coordinator busy for
    // as long as the test needs.
    account->holdConnect = true;
    signIn();
    // send() returns without waiting for the reply, unlike requestJson, so a second request can be
    // made while this one runs.
    auto connecting = send({{"operation", "connect"}});
    ASSERT_TRUE(pumpUntil([&] { return account->connectCalls == 1; }));
    // Taken while the connect is already running, so a difference later on could only come from
    // the refused check.
    const auto next = c.nextUpdateCheck;
    EXPECT_EQ(requestJson({{"operation", "checkUpdates"}})["error"], "busy");
    EXPECT_EQ(c.updateCheckFailures, 1u);
    EXPECT_EQ(c.nextUpdateCheck, next);
    account->releaseConnect = true;
    // Lets the connect finish, so that no request is still pending when the fixture is taken down.
    ASSERT_TRUE(pumpUntil([&] { return connecting->done; }));
}

// A check that was cancelled (a quit, a sign-out) found out nothing either:
// the next one waits out the back-off like after any other failure.
TEST_F(SystemCommands, ACancelledCheckAdvancesTheBackOff) {
    start();
    auto& c = coordinator();
    system->checkFailure = std::make_exception_ptr(Morvik::Cancelled());
    (void)requestJson({{"operation", "checkUpdates"}});
    // Same count and same delay as after a network failure: a cancellation is not a free retry.
    EXPECT_EQ(c.updateCheckFailures, 1u);
    EXPECT_EQ(c.nextUpdateCheck,
              wallClock->seconds() + static_cast<std::int64_t>(vpn_client_update_check_retry_delay(1)));
}

TEST_F(SystemCommands, AnUpdateWithoutAReleaseEndsAndStatusAnswersDuringOne) {
    start();
    auto& c = coordinator();
    c.preferences.updateResultSeen = "0.4.4";
    // No release is set on the fake, so the update ends after its check without staging anything.
    // The marker of the last result is cleared all the same.
    EXPECT_FALSE(requestJson({{"operation", "update"}}).contains("error"));
    EXPECT_EQ(system->calls, std::vector<std::string>{"checkForUpdate"});
    EXPECT_FALSE(c.preferences.updateResultSeen);

    // Emptied so that the wait below sees the new check; the entry from the first update would
    // satisfy it at once.
    system->calls.clear();
    system->checkedRelease = Brisko::SignedUpdate{};
    system->holdCheck = true;
    auto updating = send({{"operation", "update"}});
    ASSERT_TRUE(pumpUntil([&] { return !system->calls.empty(); }));
    // Set by hand while the check is held, so what the next request proves is that status gets its
    // answer without waiting for the update.
    c.state.phase = HostPhase::updating;
    // The status loop is answered at once while the update runs.
    EXPECT_EQ(requestJson({{"operation", "status"}})["phase"], "updating");
    system->holdCheck = false;
    ASSERT_TRUE(pumpUntil([&] { return updating->done; }));
    // Once the held check returns a release, staging follows in the same request.
    EXPECT_EQ(system->calls, (std::vector<std::string>{"checkForUpdate", "stageUpdate"}));
}

// The markers cleared before the check may fail to save: the update goes on.
TEST_F(SystemCommands, AnUpdateWhoseMarkersCannotBeSavedStillStages) {
    start();
    auto& c = coordinator();
    c.preferences.updateResultSeen = "rolledBack:0.4.4";
    // The document's folder is taken by a file: every save fails, even for root.
    const auto folder = c.defaults().file().parent_path();
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    system->checkedRelease = Brisko::SignedUpdate{};
    auto reply = requestJson({{"operation", "update"}});
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_EQ(system->calls, (std::vector<std::string>{"checkForUpdate", "stageUpdate"}));
    // The marker is gone from memory although it could not be saved.
    EXPECT_FALSE(c.preferences.updateResultSeen);
}

TEST_F(SystemCommands, AnUpdateOutsideTheInstalledAppIsRefused) {
    // A sibling of the installed app: lying in the right parent folder is not enough, the path has
    // to be the installed one.
    bundle = Brisko::Brand::appPath().parent_path() / "VelkoVPN copy.app";
    start();
    EXPECT_EQ(requestJson({{"operation", "update"}})["error"], "installationRequired");
    EXPECT_EQ(requestJson({{"operation", "uninstall"}})["error"], "installationRequired");
    EXPECT_TRUE(system->calls.empty());
}

}  // namespace
