/*
 * Runs the restart of a picked app against live processes: a test starts a copy of this program,
 * lets the service pick, prepare and reopen it, and counts launches to see what really happened.
 * `make()` builds the coordinator and has to come before `service()` and `run()`, which both use
 * it. `run()` drives the main queue until the coroutine has ended. The last test instead feeds
 * `routingFacts` from a fake helper on the control socket and compares the helper's policy with
 * the preferences.
 */
#include "Morvik/CoordinatorAppRestart.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Brisko/HelperReply.h"
#include "Brisko/SitePreferences.h"
#include "Morvik/AppCoordinator.h"
#include "Morvik/NetworkController.h"
#include "Morvik/tests/AppFixtureFolder.h"
#include "Morvik/tests/ConnectedTunnel.h"
#include "Morvik/tests/CoordinatorHarness.h"
#include "Morvik/tests/FakeHelper.h"
#include "Morvik/tests/ThisProgramBundle.h"
#include "platform/MainQueue.h"
#include "platform/RunningApplications.h"
#include "platform/UUID.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

// The host's AppRestart wired to a real coordinator: its path normalisation,
// its preferences and its network controller's view of the helper. The
// applications are copies of this test program in bundles under the build
// folder (the policy core refuses the temporary folder); run from a bundle,
// the program notes its pid in <name>.launches beside it and waits (see
// AppRestartTests.cpp).
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// `path` is taken by value so that it lives in the coroutine frame; the argument is a temporary
// that is gone before the coroutine is awaited.
asio::awaitable<std::optional<std::string>> picked(std::optional<std::string> path) { co_return path; }

class CoordinatorAppRestartTests : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures = Morvik::testing::appFixtureFolder();
        home = temp.path() / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("VELKO_ANALYTICS_IGNORE", "1", 1);
        socketPath = (temp.path() / "control.sock").string();
    }
    void TearDown() override {
        // Everything is signalled first and reaped after, so no wait is spent on a copy that has
        // not been told to end.
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        // Instances the service reopened are not in `children`; they are found by their
        // executable's place under the fixture folder.
        for (const auto& app : platform::runningApplications(::getuid())) {
            if (app.executable.string().starts_with(fixtures.string())) ::kill(app.pid, SIGKILL);
        }
        coordinator.reset();
        std::error_code ignored;
        fs::remove_all(fixtures, ignored);
    }

    fs::path bundle(const std::string& name) { return Morvik::testing::thisProgramBundle(fixtures, name); }
    std::size_t launches(const fs::path& bundle) const {
        std::ifstream in(bundle.parent_path() / (bundle.stem().string() + ".launches"));
        // One line is one launch; a file that does not exist yet gives 0.
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }
    bool waitForLaunches(const fs::path& bundle, std::size_t count) const {
        // Up to 600 polls of 50 ms, about 30 seconds; the count is read once more for the answer.
        for (int i = 0; i < 600 && launches(bundle) < count; ++i) std::this_thread::sleep_for(50ms);
        return launches(bundle) >= count;
    }
    pid_t start(const fs::path& bundle) {
        // Taken before the spawn, since the file keeps earlier launches: with 1 line there
        // already, the wait below is for 2.
        const std::size_t before = launches(bundle);
        const std::string executable = (bundle / "Contents" / "MacOS" / bundle.stem()).string();
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
        EXPECT_TRUE(waitForLaunches(bundle, before + 1));
        return pid;
    }

    void make() {
        Morvik::AppCoordinator::Wiring wiring;
        wiring.queue = loop.queue();
        wiring.home = home;
        wiring.ownBundle = bundle("Velko");
        wiring.network.socketPath = socketPath;
        wiring.network.serverUID = ::getuid();
        wiring.account = std::make_shared<Morvik::testing::FakeAccount>();
        wiring.system = std::make_shared<Morvik::testing::FakeSystem>();
        coordinator = std::make_unique<Morvik::AppCoordinator>(std::move(wiring));
    }

    // The service as the entry uses it, with the sheet replaced by `path`.
    std::shared_ptr<Morvik::AppRestartService> service(const std::string& path) {
        auto sources = Morvik::appRestartSources(*coordinator);
        sources.keyWindowVisible = [] { return true; };
        // The lambda keeps its own copy of `path`, because the service outlives the string passed
        // in.
        sources.pick = [path](bool) { return picked(path); };
        sources.quitWait = 30s;
        sources.pollInterval = 50ms;
        return Morvik::makeAppRestartService(*coordinator, std::move(sources));
    }

    // Spawns `call` on the coordinator's runtime, pumps the loop until it ends and returns its
    // value. If it fails or takes over 120 seconds the result is `T{}`; for an optional that is
    // nullopt, which `reopen` also gives on success, so the two expectations inside are what
    // reveal the failure.
    template <typename T>
    T run(std::function<asio::awaitable<T>()> call) {
        std::optional<T> result;
        auto task = coordinator->runtime().spawn([&]() -> asio::awaitable<void> { result.emplace(co_await call()); });
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, 120s));
        EXPECT_FALSE(task.failure());
        return result.value_or(T{});
    }

    // Members are destroyed in reverse, so the loop outlives the coordinator that uses its queue
    // and the temporary folder goes last.
    platform::testing::TempFolder temp;
    platform::MainQueueLoop loop;
    fs::path fixtures;
    fs::path home;
    std::string socketPath;
    std::vector<pid_t> children;
    std::unique_ptr<Morvik::AppCoordinator> coordinator;
};

TEST_F(CoordinatorAppRestartTests, APickedPathIsNormalisedByTheCoordinatorAndTheRunningAppIsReopened) {
    const auto app = bundle("Routed");
    make();
    coordinator->preferences.countryRouting = true;
    coordinator->preferences.apps = {app.string()};
    const pid_t first = start(app);
    // The sheet may give a path inside the bundle: the selection is the bundle.
    auto restart = service((app / "Contents" / "MacOS").string());
    using Path = std::optional<std::string>;
    // `pick` hands back the path exactly as the sheet gave it; that `prepare` then finds the app
    // running under its bundle path shows the normalisation.
    EXPECT_EQ(run<Path>([&] { return restart->pick(false); }), (app / "Contents" / "MacOS").string());
    EXPECT_EQ(run<std::string>([&] { return restart->prepare({app.string()}); }), "running");
    EXPECT_EQ(run<Path>([&] { return restart->reopen(); }), std::nullopt);
    // A fatal check, because the waitpid after it would block for as long as the first instance
    // lived.
    ASSERT_TRUE(waitForLaunches(app, 2));
    ::waitpid(first, nullptr, 0);

    // With the reopened instance, split routing turned off after "prepare":
    // nothing is quit.
    EXPECT_EQ(run<Path>([&] { return restart->pick(false); }), (app / "Contents" / "MacOS").string());
    EXPECT_EQ(run<std::string>([&] { return restart->prepare({app.string()}); }), "running");
    coordinator->preferences.countryRouting = false;
    EXPECT_EQ(run<Path>([&] { return restart->reopen(); }), "closeFailed");
    EXPECT_EQ(launches(app), 2u);
}

TEST_F(CoordinatorAppRestartTests, APathTheCoordinatorRefusesSelectsNothing) {
    const auto app = bundle("Routed");
    make();
    coordinator->preferences.countryRouting = true;
    coordinator->preferences.apps = {app.string()};
    // The app is running throughout, so "closed" below comes from the empty selection and not from
    // an app that has ended.
    start(app);
    using Path = std::optional<std::string>;
    // The app's own bundle and the temporary folder come back, but select nothing.
    for (const std::string& path : {coordinator->wiring().ownBundle.string(), temp.path().string()}) {
        auto restart = service(path);
        EXPECT_EQ(run<Path>([&] { return restart->pick(false); }), path);
        EXPECT_EQ(run<std::string>([&] { return restart->prepare({app.string(), path}); }), "closed") << path;
        EXPECT_EQ(run<Path>([&] { return restart->reopen(); }), "missingSelection");
    }
}

TEST_F(CoordinatorAppRestartTests, TheRoutingFactsAreThePreferencesAndTheConnectedHelpersPolicy) {
    const auto device = *platform::UUID::fromString("6F3C1D2E-7A8B-4C9D-8E0F-112233445566");
    // The handler reads this at each request, so a test step changes it and then calls `refresh`.
    // Declared before `helper`, it outlives the handler that refers to it.
    std::optional<Brisko::RoutingPolicy> running;
    Morvik::testing::FakeHelper helper(socketPath, [&](const json&, int) {
        auto status = Morvik::testing::connectedTunnel(device);
        status.policy = running;
        return std::optional<Brisko::HelperReply>(Brisko::HelperReply(Brisko::HelperReply::Phase::connected, status));
    });
    make();
    auto& preferences = coordinator->preferences;
    preferences.countryRouting = true;
    preferences.apps = {"/Applications/Routed.app"};
    // Not connected yet: no difference is known.
    auto facts = Morvik::routingFacts(*coordinator);
    EXPECT_TRUE(facts.countryRouting);
    EXPECT_EQ(facts.apps, preferences.apps);
    EXPECT_FALSE(facts.policyDiffers);

    const auto refresh = [&] {
        auto task = coordinator->runtime().spawn([&]() { return coordinator->network->refresh(); });
        ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 60s));
    };
    // Connected with the policy the preferences give, then with one without the app.
    running = preferences.sitePreferences.policy(preferences.countryRouting, preferences.sites, preferences.hosts);
    // `policy` is not given the apps, so they are added by hand to match the preferences.
    running->apps = preferences.apps;
    refresh();
    EXPECT_FALSE(Morvik::routingFacts(*coordinator).policyDiffers);
    running->apps.clear();
    refresh();
    EXPECT_TRUE(Morvik::routingFacts(*coordinator).policyDiffers);
    // A connected helper that reports no policy differs too.
    running.reset();
    refresh();
    EXPECT_TRUE(Morvik::routingFacts(*coordinator).policyDiffers);
}

}  // namespace
