#include "Morvik/SystemSetup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Brisko/Brand.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlSocket.h"
#include "Brisko/SetupIdentity.h"
#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/tests/FakeHelper.h"
#include "Morvik/tests/NativeFailure.h"
#include "Morvik/tests/StandInProcess.h"
#include "platform/tests/StandInTools.h"
#include "platform/tests/TempFolder.h"

namespace {

using Morvik::testing::nativeError;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Morvik::NativeError;
using State = Morvik::SystemSetup::ExtensionState;
namespace Registry = platform::ServiceRegistry;
const std::string plist(Brisko::SetupIdentity::plist);

// A helper that comes up on its socket some time after the install.
class LateHelper {
public:
    explicit LateHelper(std::chrono::milliseconds after)
        : thread_([this, after] {
              std::unique_lock guard(lock_);
              // True means that the destructor asked for a stop, and then no helper is started.
              // After the full delay the predicate is still false and the socket comes up.
              if (changed_.wait_for(guard, after, [this] { return stopping_; })) return;
              helper_.emplace(Brisko::Brand::helperSocket().string(),
                              [](const Json&, int) { return Brisko::HelperReply(Brisko::HelperReply::Phase::idle); });
          }) {}
    // The flag is set under the lock, so the thread cannot miss it between testing it and going to
    // sleep. The join comes before the members go away, so the thread never touches a destroyed
    // helper_.
    ~LateHelper() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::optional<Morvik::testing::FakeHelper> helper_;
    // Declared last because the thread starts in the initialiser list and uses the members above,
    // which have to exist by then.
    std::thread thread_;
};

struct Setup : ::testing::Test {
    platform::testing::TempFolder root;
    Morvik::testing::DevelopmentTrust trust;
    platform::MainQueueLoop loop;
    Morvik::Runtime runtime{loop.queue()};
    std::unique_ptr<Morvik::testing::SetupServiceProcess> service;
    std::vector<std::string> scripts;

    void SetUp() override {
        ::setenv("VELKO_SYSTEM_ROOT", (root / "system").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        std::filesystem::create_directories(Brisko::Brand::appPath());
        std::filesystem::create_directories(Brisko::Brand::runtimeDirectory());
        service = std::make_unique<Morvik::testing::SetupServiceProcess>(root.path());
    }
    void TearDown() override {
        // The service is stopped while the variables still point at this test's folders.
        service.reset();
        ::unsetenv("VELKO_SYSTEM_ROOT");
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // The system's own pieces, except the signature of the installed app
    // (the test bundle is an empty folder) and the helper's server uid (the
    // fake helper runs as this test).
    Morvik::SystemSetup::Dependencies dependencies() {
        Morvik::SystemSetup::Dependencies d;
        d.bundle = Brisko::Brand::appPath();
        d.service.serviceUID = ::getuid();
        d.validateSignature = [] {};
        // The removal script's owner: a user's id, also when the test runs
        // as root.
        d.owner = 501;
        // The install takes a call that does not throw as a helper that is up, so the reply itself
        // can be dropped.
        d.helperStatus = [] {
            (void)Brisko::HelperControlSocket::exchange(Brisko::HelperCommand(Brisko::HelperCommand::Operation::status),
                                                        Brisko::Brand::helperSocket().string(), ::getuid());
        };
        return d;
    }
    // Turns the loop until the task ends and returns its exception, or null on success. The
    // default limit is far longer than the wait for a helper that never answers, so that wait can
    // run out inside it.
    std::exception_ptr run(Morvik::Task::Body body, std::chrono::seconds limit = 60s) {
        auto task = runtime.spawn(std::move(body));
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, limit));
        return task.failure();
    }
    std::exception_ptr install(Morvik::SystemSetup& setup) {
        return run([&]() -> asio::awaitable<void> { co_await setup.install(); });
    }
    std::exception_ptr uninstall(Morvik::SystemSetup& setup) {
        return run([&]() -> asio::awaitable<void> { co_await setup.uninstall(); });
    }
    // Status refreshes run in the background. Waiting for them here makes the cached values fit to
    // check.
    void settle(Morvik::SystemSetup& setup) {
        ASSERT_TRUE(loop.runUntil([&] { return !setup.refreshRunning(); }, 30s));
    }
};

TEST_F(Setup, AnInstallWhoseHelperComesUpAfterThreeSecondsEndsReady) {
    Morvik::SystemSetup setup(runtime, dependencies());
    LateHelper helper(3s);
    const auto started = std::chrono::steady_clock::now();
    // The first status attempts find no socket. The install has to keep trying and not take the
    // first failure as final.
    EXPECT_FALSE(install(setup));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(setup.extensionState(), State::ready);
    // The service was asked once; waiting for the helper does not repeat the request.
    EXPECT_EQ(service->operations(), std::vector<std::string>{"install"});
    // The daemon is registered only for the install.
    EXPECT_EQ(Registry::status(plist), Registry::Status::notRegistered);
    settle(setup);
    EXPECT_EQ(setup.setupState(), "ready");
}

TEST_F(Setup, AHelperThatNeverAnswersFailsTheInstallAfterItsWait) {
    Morvik::SystemSetup setup(runtime, dependencies());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(nativeError(install(setup)), NativeError::serviceUnavailable);
    const auto took = std::chrono::steady_clock::now() - started;
    // Measured on the real clock: the install gives the helper at least ten seconds before it
    // reports the service as unavailable.
    EXPECT_GE(took, 10s);
    EXPECT_EQ(setup.extensionState(), State::failed);
}

// The wait counts the time the machine slept: a helper that has not
// answered when the machine wakes past the wait's end is not waited for again.
TEST_F(Setup, TheWaitForTheHelperCountsTimeAsleep) {
    auto d = dependencies();
    auto clock = std::make_shared<platform::ManualClock>();
    // Only the clock that measures the wait is replaced, so the test can move it without sleeping.
    d.continuousClock = clock;
    int attempts = 0;
    d.helperStatus = [clock, &attempts] {
        // The first attempt fails; the machine then sleeps through the wait.
        if (++attempts == 1) {
            // Eleven seconds take the clock past the end of the wait in one step. A second attempt
            // would succeed, as only the first throws, so the error together with a count of 1
            // shows that none was made.
            clock->advance(11s);
            throw std::runtime_error("no helper yet");
        }
    };
    Morvik::SystemSetup setup(runtime, d);
    EXPECT_EQ(nativeError(install(setup)), NativeError::serviceUnavailable);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(setup.extensionState(), State::failed);
}

TEST_F(Setup, ApprovalPendingKeepsApprovalRequiredAndALaterServiceRefusalFails) {
    Registry::setApprovalRequired(plist, true);
    Morvik::SystemSetup setup(runtime, dependencies());
    EXPECT_EQ(nativeError(install(setup)), NativeError::approvalRequired);
    EXPECT_EQ(setup.extensionState(), State::approvalRequired);
    // Approval is needed before the service can be reached, so the install stops without having
    // asked it.
    EXPECT_TRUE(service->calls().empty());
    settle(setup);
    EXPECT_EQ(setup.setupState(), "approvalRequired");

    // Approved now; the service answers busy: failed, and the daemon stays
    // registered, so the next removal goes through the service.
    Registry::setApprovalRequired(plist, false);
    // The service now refuses the install with "busy", and that error reaches the caller
    // unchanged.
    service->answer({{"install", "busy"}});
    EXPECT_EQ(nativeError(install(setup)), NativeError::busy);
    EXPECT_EQ(setup.extensionState(), State::failed);
    EXPECT_EQ(Registry::status(plist), Registry::Status::enabled);

    auto d = dependencies();
    // Records the script instead of running it, so an uninstall that took this way would show up
    // in `scripts`.
    d.administratorScript = [this](std::string script) -> asio::awaitable<void> {
        scripts.push_back(script);
        co_return;
    };
    // A new object knows nothing of the failed install. It has to find the registered daemon in
    // the registry and choose the service from that.
    Morvik::SystemSetup removal(runtime, d);
    EXPECT_FALSE(uninstall(removal));
    EXPECT_EQ(service->operations(), (std::vector<std::string>{"install", "uninstall"}));
    EXPECT_TRUE(scripts.empty());
    EXPECT_EQ(removal.extensionState(), State::unknown);
    EXPECT_EQ(Registry::status(plist), Registry::Status::notRegistered);
}

TEST_F(Setup, ARegistrationTheRegistryRefusesIsItsErrorAndASecondInstallIsBusy) {
    Registry::setRegistrationFails(plist, true);
    Morvik::SystemSetup setup(runtime, dependencies());
    auto failure = install(setup);
    // The registry's own exception passes through and is not turned into a NativeError.
    EXPECT_THROW(std::rethrow_exception(failure), std::system_error);
    EXPECT_EQ(setup.extensionState(), State::failed);

    Registry::setRegistrationFails(plist, false);
    // The second's delay keeps the first install running long enough for the calls below to run
    // into it.
    service->answer({{"install", {{"delayMs", 1000}, {"reply", nullptr}}}});
    LateHelper helper(0ms);
    auto first = runtime.spawn([&]() -> asio::awaitable<void> { co_await setup.install(); });
    // Without this wait the second install could come before the first had begun, and "busy" would
    // prove nothing.
    ASSERT_TRUE(loop.runUntil([&] { return setup.extensionState() == State::activating; }, 10s));
    EXPECT_EQ(nativeError(install(setup)), NativeError::busy);
    // Installing and removing exclude each other as well, not just two installs.
    EXPECT_EQ(nativeError(uninstall(setup)), NativeError::busy);
    ASSERT_TRUE(loop.runUntil([&] { return first.ended(); }, 60s));
    EXPECT_FALSE(first.failure());
    // The two refused calls must leave the state of the running install alone.
    EXPECT_EQ(setup.extensionState(), State::ready);
}

TEST_F(Setup, OutsideTheInstalledAppOrWithABadSignatureNothingIsTouched) {
    auto d = dependencies();
    d.bundle = root / "Downloads/VelkoVPN.app";
    // The folder exists, so the refusal is about its place and not about a missing bundle.
    std::filesystem::create_directories(d.bundle);
    Morvik::SystemSetup elsewhere(runtime, d);
    EXPECT_EQ(nativeError(uninstall(elsewhere)), NativeError::installationRequired);
    // A refused uninstall leaves the state as it was, while the refused install below sets it to
    // failed.
    EXPECT_EQ(elsewhere.extensionState(), State::unknown);
    EXPECT_EQ(nativeError(install(elsewhere)), NativeError::installationRequired);
    EXPECT_EQ(elsewhere.extensionState(), State::failed);

    auto unsigned_ = dependencies();
    // The bundle is in the right place this time, so only the signature can stop the work. The
    // plain runtime_error comes out as setupSignatureInvalid.
    unsigned_.validateSignature = [] { throw std::runtime_error("not signed"); };
    Morvik::SystemSetup forged(runtime, unsigned_);
    EXPECT_EQ(nativeError(install(forged)), NativeError::setupSignatureInvalid);
    EXPECT_EQ(nativeError(uninstall(forged)), NativeError::setupSignatureInvalid);
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(Registry::status(plist), Registry::Status::notRegistered);
}

TEST_F(Setup, TheAdministratorScriptRemovesTheHelperAndADismissedPromptRestoresTheState) {
    LateHelper helper(0ms);
    Morvik::SystemSetup setup(runtime, dependencies());
    // A finished install leaves the daemon unregistered, which is why the uninstalls below go
    // through the administrator script and not the service.
    ASSERT_FALSE(install(setup));
    ASSERT_EQ(setup.extensionState(), State::ready);
    {
        platform::testing::StandInTools tools({"/usr/bin/pkexec"}, "pkexec-dismiss");
        auto failure = uninstall(setup);
        EXPECT_TRUE(Morvik::isCancellation(failure));
        // The state returns to what it was before the attempt, since a dismissed prompt has
        // changed nothing on the system.
        EXPECT_EQ(setup.extensionState(), State::ready);
        // A dismissed prompt is not shown again.
        EXPECT_EQ(tools.lines().size(), 1u);
    }
    {
        // Not authorised: the script never runs.
        platform::testing::StandInTools tools({"/usr/bin/pkexec"}, "pkexec-refuse");
        EXPECT_EQ(nativeError(uninstall(setup)), NativeError::setupFailed);
        // Unlike a dismissal, a refusal counts as a failure and does not bring back the ready
        // state.
        EXPECT_EQ(setup.extensionState(), State::failed);
    }
    // The script went to the prompt, never to the setup service.
    EXPECT_EQ(service->operations(), std::vector<std::string>{"install"});
}

TEST_F(Setup, TheLoginItemAndTheThrottledRefresh) {
    Morvik::SystemSetup setup(runtime, dependencies());
    // Any refresh started on construction has to end first, or the generation noted next could
    // belong to a refresh still under way.
    settle(setup);
    const auto generation = setup.refreshGeneration();
    EXPECT_FALSE(setup.launchAtLoginEnabled());
    EXPECT_FALSE(setup.daemonEnabled());
    // Reading the two flags so soon after a refresh starts no new one, so the generation stays the
    // same.
    EXPECT_EQ(setup.refreshGeneration(), generation);

    ASSERT_FALSE(run([&]() -> asio::awaitable<void> { co_await setup.setLaunchAtLogin(true); }));
    // Checked before settle(): the change shows in the cached status without waiting for the
    // refresh.
    EXPECT_TRUE(setup.cachedMainAppStatus() == platform::LoginItem::Status::enabled);
    EXPECT_EQ(platform::LoginItem::status(), platform::LoginItem::Status::enabled);
    // A change of the login item does start a refresh, throttled or not.
    EXPECT_GT(setup.refreshGeneration(), generation);
    settle(setup);
    EXPECT_TRUE(setup.launchAtLoginEnabled());
    ASSERT_FALSE(run([&]() -> asio::awaitable<void> { co_await setup.setLaunchAtLogin(false); }));
    EXPECT_EQ(platform::LoginItem::status(), platform::LoginItem::Status::notRegistered);

    // A login entry someone else put there as a folder is not ours to delete.
    std::filesystem::create_directories(platform::LoginItem::entryPath());
    // run() returns the exception, so true means that the removal failed. The folder stays, and
    // the item still reads as enabled afterwards.
    EXPECT_TRUE(run([&]() -> asio::awaitable<void> { co_await setup.setLaunchAtLogin(false); }));
    settle(setup);
    EXPECT_TRUE(setup.launchAtLoginEnabled());

    // A forced refresh supersedes a running one; only the newest applies.
    setup.refreshStatus(true);
    setup.refreshStatus(true);
    settle(setup);
    EXPECT_FALSE(setup.refreshRunning());
}

TEST_F(Setup, TheInstalledHelperIsComparedWithTheBundledOne) {
    const auto bundle = Brisko::Brand::appPath();
    const auto resources = bundle / "Contents/Resources/Helper";
    const auto installed = Brisko::Brand::helperInstall();
    std::filesystem::create_directories(resources);
    std::filesystem::create_directories(installed);
    for (const auto* name : {"Sentrel", "vpn-plovek"}) {
        // Name and content match on both sides, so the first comparison finds nothing to update.
        std::ofstream(resources / name) << name << " build 1";
        std::ofstream(installed / name) << name << " build 1";
    }
    auto required = [&](std::filesystem::path b) {
        // The body holds its own share of the result, so the write stays valid even if run() gives
        // up at its limit.
        auto answer = std::make_shared<bool>();
        EXPECT_FALSE(run([&, answer]() -> asio::awaitable<void> {
            *answer = co_await Morvik::SystemSetup::helperUpdateRequired(runtime, b);
        }));
        return *answer;
    };
    EXPECT_FALSE(required(bundle));
    // A missing file on the installed side counts as outdated.
    std::filesystem::remove(installed / "vpn-plovek");
    EXPECT_TRUE(required(bundle));
    // The file is back, but "build 2" differs from the bundled "build 1", so the content decides
    // and not mere presence.
    std::ofstream(installed / "vpn-plovek") << "vpn-plovek build 2";
    EXPECT_TRUE(required(bundle));
    // A bundle that does not exist gives true as well: what cannot be compared is not taken as
    // current.
    EXPECT_TRUE(required(root / "nowhere.app"));

    // Both helper files exist here, but a file written through a stream has no execute permission,
    // so the helper does not count as installed.
    EXPECT_FALSE(Morvik::SystemSetup::isHelperInstalled());
    ::chmod((installed / "Sentrel").c_str(), 0755);
    // Executable now, but the daemon's file is still missing. Only with both in place does the
    // last check turn true.
    EXPECT_FALSE(Morvik::SystemSetup::isHelperInstalled());
    std::filesystem::create_directories(Brisko::Brand::daemonPath().parent_path());
    std::ofstream(Brisko::Brand::daemonPath()) << "plist";
    EXPECT_TRUE(Morvik::SystemSetup::isHelperInstalled());
}

}  // namespace
