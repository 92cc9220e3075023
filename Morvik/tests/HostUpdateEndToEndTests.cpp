// The user's update end to end, as the product runs it: the real Sentrel as
// root under a sandbox root, run as the install's launchd job (the launchctl
// stand-in runs its jobs), a signed feed and archive from a loopback HTTPS
// origin, and the real libMorvik.so in the installed app (the test host,
// signed as the app) run as the helper's owner. The update's worker, a job
// the helper starts, swaps the app and the helper and opens the app; the
// test takes each opened app over through HostProcess::Opening. A release
// whose helper is this build confirms nothing and rolls back; one whose
// helper is the next version (sentrel-next) is installed.
#include "Morvik/tests/HostProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "Brisko/Brand.h"
#include "Brisko/TrashedApplication.h"
#include "Morvik/tests/HelperWorld.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "SentrelKit/tests/FileTree.h"
#include "SentrelKit/tests/SignedUpdateFixture.h"
#include "platform/AtomicFile.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using Morvik::testing::HostProcess;
using SentrelKit::testing::AppBundle;
using SentrelKit::testing::CodeSigner;
using SentrelKit::testing::DaemonSandbox;
using SentrelKit::testing::eventually;
using SentrelKit::testing::slurp;
using SentrelKit::testing::tree;

const json status = {{"operation", "status"}};
const std::string label = std::string(Brisko::Brand::bundleId);

std::string bundleVersion(const fs::path& app) {
    return Brisko::TrashedApplication::propertyListString(slurp(app / "Contents/Info.plist"),
                                                          "CFBundleShortVersionString");
}

class HostUpdateEndToEnd : public ::testing::Test, protected Morvik::testing::HelperWorld {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root: run as root";
        if (auto tool = missingHostTool(); !tool.empty()) GTEST_SKIP() << "needs " << tool;
        // The product refuses an archive URL that names a port: the feed
        // takes 443 in a network namespace of this test's own, which the
        // helper, its jobs and the hosts share.
        SENTREL_ENTER_NETWORK_NAMESPACE();
        auto& sandbox = helper.sandbox;
        layOutHelper();
        const fs::path folder = sandbox.folder.path();
        const fs::path install = Brisko::Brand::helperInstall();
        // Copied, so every process of the test runs from inside the sandbox.
        fs::remove(install / "Sentrel");
        fs::remove(install / "Sentrel.sig");
        fs::copy_file(VELKO_SENTREL, install / "Sentrel");
        fs::copy_file(std::string(VELKO_SENTREL) + ".sig", install / "Sentrel.sig");
        // Owners and modes as the install script leaves them.
        for (const auto& marker : {install.parent_path() / "owner", Brisko::Brand::stateDirectory() / "owner"})
            ::chmod(marker.c_str(), 0600);
        ::chmod((install / "owner").c_str(), 0600);
        ::chmod(Brisko::Brand::stateDirectory().c_str(), 0700);
        oldHelper = tree(install);
        feed = std::make_unique<SentrelKit::testing::UpdateFeedServer>(folder / "feed");
        ::chmod(feed->caFile().c_str(), 0644);

        // The installed app is the host, signed as the app, with the helper
        // the install put in place.
        AppBundle installed;
        installed.version = std::string(Brisko::Brand::version);
        installed.wrenfield = VELKO_TEST_HOST;
        installed.helper = VELKO_SENTREL;
        installed.engine = VELKO_PLOVEK_STANDIN;
        const auto signer = CodeSigner::development();
        SentrelKit::testing::writeSignedApp(Brisko::Brand::appPath(), installed, signer);
        for (fs::path p = Brisko::Brand::appPath(); p != folder; p = p.parent_path()) ::chmod(p.c_str(), 0755);
        oldApp = tree(Brisko::Brand::appPath());
        release = installed;

        DaemonSandbox::writeDaemonJob();

        std::vector<std::string> environment = {"VELKO_ACCOUNT_ORIGIN=http://127.0.0.1:9",
                                                "VELKO_SERVICE_ORIGIN=http://127.0.0.1:9",
                                                "VELKO_ANALYTICS_ORIGIN=http://127.0.0.1:9"};
        for (const auto& line : feed->environment()) environment.push_back(line);
        options = setUpOwner(Brisko::Brand::appPath() / "Contents/MacOS/Wrenfield", environment);
        options.inPlace = true;
        opening = std::make_unique<HostProcess::Opening>(folder / "open.sock");

        // What the helper's jobs see; the opened app gets the VELKO_ lines.
        std::vector<std::string> settings = {"VELKO_STANDIN_JOBS=run",
                                             "VELKO_STANDIN_THROTTLE=1",
                                             "VELKO_STANDIN_JOB_OUTPUT=" + folder.string(),
                                             "VELKO_SYSTEM_ROOT=" + sandbox.root.string(),
                                             "VELKO_TOOL_ROOT=" + sandbox.tools.string(),
                                             "VELKO_TEAM_KEYS=" + std::string(std::getenv("VELKO_TEAM_KEYS")),
                                             opening->setting()};
        for (const auto& line : feed->environment()) settings.push_back(line);
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
        sandbox.addSettings(settings);
        launchctl({"bootstrap", "system", Brisko::Brand::daemonPath().string()});
        ASSERT_TRUE(helper.awaitSocket()) << jobOutput(label);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto* host : {first.get(), opened.get(), reopened.get()})
                if (host) std::cerr << host->errorLog() << ":\n" << host->log();
            std::cerr << "helper:\n"
                      << jobOutput(label) << "worker:\n"
                      << jobOutput(label + ".update") << "tools:\n"
                      << slurp(helper.sandbox.logFile());
        }
        for (auto* host : {first.get(), opened.get(), reopened.get()})
            if (host) host->stop();
        helper.sandbox.stopJobs();
        // Whatever still runs from the sandbox (an engine, an opened app) ends with the test.
        SentrelKit::testing::endProcessesRunningFrom(helper.sandbox.folder.path());
    }

    // Publishes `contents` as the feed's release `version`.
    void publish(const AppBundle& contents, const std::string& version) {
        const fs::path folder = helper.sandbox.folder / "release";
        SentrelKit::testing::writeSignedApp(folder / "VelkoVPN.app", contents, CodeSigner::development());
        SentrelKit::testing::zipTree(folder / "VelkoVPN.app", folder / "VelkoVPN.zip");
        fs::remove_all(folder / "VelkoVPN.app");
        feed->publish(folder / "VelkoVPN.zip", version);
    }
    void launchctl(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {(helper.sandbox.tools / "bin/launchctl").string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto outcome = SentrelKit::testing::runProgram(command);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
    }
    std::string jobOutput(const std::string& job) const {
        return slurp(helper.sandbox.folder / (job + ".out")) + slurp(helper.sandbox.folder / (job + ".err"));
    }
    HostProcess::Options optionsLogging(const std::string& name) const {
        auto named = options;
        named.logName = name;
        return named;
    }
    json updateResult() const {
        return json::parse(slurp(Brisko::Brand::stateDirectory() / "update-result.json"), nullptr, false);
    }
    json savedPreferences() const { return HostProcess::savedPreferences(options.home); }

    std::unique_ptr<SentrelKit::testing::UpdateFeedServer> feed;
    std::unique_ptr<HostProcess::Opening> opening;
    HostProcess::Options options;
    std::unique_ptr<HostProcess> first, opened, reopened;
    std::map<std::string, std::string> oldApp, oldHelper;
    // The installed app's programs, to build a release from.
    AppBundle release;
};

TEST_F(HostUpdateEndToEnd, AReleaseWhoseHelperDoesNotConfirmItIsRolledBackAndTheOldAppSaysSoOnce) {
    // The new app never confirms, so the worker waits its whole limit: long
    // enough for the new app to start and ask under load, shorter than the
    // product's minute.
    helper.sandbox.addSettings({"VELKO_UPDATE_CONFIRM_SECONDS=30"});
    // The same programs, one version on.
    release.version = "0.4.6";
    publish(release, "0.4.6");
    const std::string archive = "/releases/velkovpn/updates/0.4.6/VelkoVPN.zip";
    first = std::make_unique<HostProcess>(optionsLogging("host-first.err"));
    auto before = first->ask(status);
    EXPECT_EQ(before["helperInstalled"], true) << before.dump();

    // The user's update: checked, staged through the helper until ready,
    // installed; the app then quits for the worker.
    auto updating = first->ask({{"operation", "update"}}, 240s);
    EXPECT_EQ(updating["phase"], "restarting") << updating.dump();
    EXPECT_TRUE(updating["error"].is_null()) << updating.dump();
    EXPECT_EQ(feed->requests(archive), 1);
    first->stop();

    // The worker swapped both and opened the new app, whose start-up asks
    // the new helper to confirm. That helper is this build's, version
    // 0.4.5: the release is not its own, so it refuses, and the worker,
    // waiting for 0.4.6, rolls back.
    opened = std::make_unique<HostProcess>(optionsLogging("host-opened.err"), *opening, 180s);
    opened->ask(status);
    EXPECT_EQ(bundleVersion(Brisko::Brand::appPath()), "0.4.6");
    std::optional<json> refused;
    EXPECT_TRUE(eventually(
        [&] {
            refused = opened->helper(helper.socket, {{"version", 1}, {"operation", "confirmUpdate"}});
            return refused.has_value();
        },
        60s));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("error", ""), "updateInvalid") << refused->dump();
    EXPECT_FALSE(fs::exists(Brisko::Brand::helperBase() / "update/acknowledged"));
    // The roll-back ends the new app and opens the old one.
    EXPECT_TRUE(eventually([&] { return !opened->running(); }, 180s));
    reopened = std::make_unique<HostProcess>(optionsLogging("host-reopened.err"), *opening, 180s);
    EXPECT_EQ(bundleVersion(Brisko::Brand::appPath()), std::string(Brisko::Brand::version));
    // The worker writes its result once the old app is open again.
    EXPECT_TRUE(eventually([&] { return updateResult().is_object(); }, 60s));
    const auto result = updateResult();
    EXPECT_EQ(result.value("phase", ""), "rolledBack") << result.dump();
    EXPECT_EQ(result.value("error", ""), "updateRolledBack") << result.dump();
    EXPECT_EQ(tree(Brisko::Brand::appPath()), oldApp);
    EXPECT_EQ(tree(Brisko::Brand::helperInstall()), oldHelper);

    // Its start-up (status, helper comparison, confirmUpdate, updateStatus)
    // finds the roll-back and says so; the next start does not again.
    EXPECT_TRUE(statusUntil(*reopened, [](const json& s) { return s.value("error", "") == "updateRolledBack"; }))
        << last.dump();
    reopened->stop();
    EXPECT_TRUE(savedPreferences().contains("updateResultSeen")) << savedPreferences().dump();
    first = std::make_unique<HostProcess>(optionsLogging("host-again.err"));
    // Its start-up and a few of its passes that poll the helper's status.
    for (int pass = 0; pass < 4; ++pass) {
        auto again = first->ask(status);
        EXPECT_FALSE(again.contains("error")) << again.dump();
        EXPECT_EQ(again["helperInstalled"], true) << again.dump();
        std::this_thread::sleep_for(1s);
    }
}

TEST_F(HostUpdateEndToEnd, AReleaseTheNewAppConfirmsThroughItsNewHelperIsInstalledAndLeavesNoResult) {
    // The release's helper is the next version's build: it confirms it.
    release.version = VELKO_SENTREL_NEXT_VERSION;
    release.helper = VELKO_SENTREL_NEXT;
    publish(release, release.version);
    first = std::make_unique<HostProcess>(optionsLogging("host-first.err"));
    auto updating = first->ask({{"operation", "update"}}, 240s);
    EXPECT_EQ(updating["phase"], "restarting") << updating.dump();
    EXPECT_TRUE(updating["error"].is_null()) << updating.dump();
    first->stop();

    // The new app's start-up confirms through the new helper; the worker
    // commits, clears its stage and leaves the app running.
    opened = std::make_unique<HostProcess>(optionsLogging("host-opened.err"), *opening, 180s);
    // The app's shell asks for the state as it opens; the start-up runs then.
    auto starting = opened->ask(status);
    EXPECT_FALSE(starting.contains("error")) << starting.dump();
    EXPECT_TRUE(eventually([&] { return !fs::exists(Brisko::Brand::helperBase() / "update"); }, 120s));
    EXPECT_TRUE(eventually(
        [&] {
            const auto exits = SentrelKit::testing::linesOf(slurp(helper.sandbox.jobs() / "exits"));
            return std::find(exits.begin(), exits.end(), label + ".update 0") != exits.end();
        },
        60s));
    EXPECT_EQ(bundleVersion(Brisko::Brand::appPath()), release.version);
    EXPECT_EQ(SentrelKit::testing::sha256Hex(slurp(Brisko::Brand::helperInstall() / "Sentrel")),
              SentrelKit::testing::sha256Hex(slurp(VELKO_SENTREL_NEXT)));
    EXPECT_TRUE(opened->running());
    auto answer = opened->ask(status);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    EXPECT_FALSE(answer.contains("updateProgress")) << answer.dump();

    // Started again, its start-up finds no result: the new helper dropped
    // the one of its own release.
    opened->stop();
    EXPECT_TRUE(eventually([&] { return !updateResult().is_object(); }, 60s)) << updateResult().dump();
    first = std::make_unique<HostProcess>(optionsLogging("host-again.err"));
    auto again = first->ask(status);
    EXPECT_FALSE(again.contains("error")) << again.dump();
    EXPECT_FALSE(again.contains("updateProgress")) << again.dump();
    EXPECT_EQ(again["helperInstalled"], true) << again.dump();
    EXPECT_EQ(again["updateRequired"], false) << again.dump();
    auto pending = first->helper(helper.socket, {{"version", 1}, {"operation", "updateStatus"}});
    ASSERT_TRUE(pending);
    EXPECT_FALSE(pending->contains("update")) << pending->dump();
    EXPECT_FALSE(savedPreferences().contains("updateResultSeen")) << savedPreferences().dump();
}

}  // namespace
