// The helper's self-update end to end, as root under a sandbox root: the
// real Sentrel runs as the launchd job of the install (through the launchctl
// stand-in's job runner), the signed test client speaks to it as the owner,
// the update comes signed from a loopback HTTPS origin, and the worker job
// that the daemon bootstraps swaps the app and the helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "Brisko/TrashedApplication.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/HelperService.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/DaemonSandbox.h"
#include "SentrelKit/tests/Eventually.h"
#include "SentrelKit/tests/FileTree.h"
#include "SentrelKit/tests/GuardTestSupport.h"
#include "SentrelKit/tests/SignedUpdateFixture.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "platform/DynamicStore.h"
#include "platform/ProcessRunner.h"

extern char** environ;

namespace SentrelKit::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The regular files of a tree and their digests: what an install copies,
// whatever modes the unpacking gave the folders.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file() && !item.is_symlink())
            out[item.path().lexically_relative(folder).string()] = sha256Hex(slurp(item.path()));
    return out;
}

// Every distinct text a file held while it was watched. The new helper
// removes the worker's result of its own release within one tick, so the
// file is read far more often than that.
class FileWatch {
public:
    explicit FileWatch(fs::path file)
        : file_(std::move(file)), thread_([this] {
              while (!stop_) {
                  auto text = slurp(file_);
                  std::lock_guard lock(mutex_);
                  if (!text.empty() && (seen_.empty() || seen_.back() != text)) seen_.push_back(text);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~FileWatch() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    fs::path file_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

class UpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root: run as root";
        // The archive URL names no port: the feed takes 443 in a namespace of its own.
        SENTREL_ENTER_NETWORK_NAMESPACE();
        for (fs::path p = sandbox.root; p != sandbox.folder.path().parent_path(); p = p.parent_path())
            ::chmod(p.c_str(), 0755);
        sandbox.startStore({"--set", std::string(platform::consoleUserKey) + R"(={"Name":"anna","UID":501,"GID":20})"});
        ::chmod(platform::dynamicStoreSocketPath().c_str(), 0666);
        feed = std::make_unique<UpdateFeedServer>(sandbox.folder / "feed");

        const fs::path install = HelperPaths::install();
        fs::create_directories(install);
        fs::copy_file(VELKO_SENTREL, install / "Sentrel");
        fs::copy_file(std::string(VELKO_SENTREL) + ".sig", install / "Sentrel.sig");
        fs::copy_file(VELKO_PLOVEK_STANDIN, install / "vpn-plovek");
        // Owners and modes as the install script leaves them.
        spill(install / "owner", "501\n", 0600);
        spill(install.parent_path() / "owner", HelperService::ownerMarker(501), 0600);
        spill(HelperPaths::state() / "owner", HelperService::ownerMarker(501), 0600);
        for (const auto& folder : {install, install.parent_path(), sandbox.root / "Applications"})
            ::chmod(folder.c_str(), 0755);
        ::chmod(HelperPaths::state().c_str(), 0700);
        oldHelper = tree(install);

        AppBundle old;
        old.version = std::string(Brisko::Brand::version);
        // The app's cleanup after the Trash: it records who ran it, and how.
        old.wrenfieldScript = "#!/bin/sh\n# the installed app\necho \"$(id -u) $*\" >> '" +
                              (sandbox.folder / "app-runs").string() + "'\nexit $(cat '" +
                              (sandbox.folder / "app-status").string() + "' 2>/dev/null || echo 0)\n";
        writeSignedApp(Brisko::Brand::appPath(), old, CodeSigner::development());
        spill(sandbox.folder / "app-runs", "", 0666);
        oldApp = tree(Brisko::Brand::appPath());

        DaemonSandbox::writeDaemonJob();

        std::vector<std::string> settings = {"VELKO_STANDIN_JOBS=run",
                                             "VELKO_STANDIN_THROTTLE=1",
                                             "VELKO_STANDIN_JOB_OUTPUT=" + sandbox.folder.path().string(),
                                             "VELKO_SYSTEM_ROOT=" + sandbox.root.string(),
                                             "VELKO_TOOL_ROOT=" + sandbox.tools.string(),
                                             "VELKO_TEAM_KEYS=" + (buildFolder() / "codesign" / "team-keys").string()};
        for (const auto& line : feed->environment()) settings.push_back(line);
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        if (withHome) {
            // uid 501 gets a home through nss-wrapper, in the jobs the daemon and they start.
            home = sandbox.folder / "home";
            // The desktop's Trash, as the owner's file manager makes it.
            const fs::path trash = Brisko::TrashedApplication::trashFolder(home);
            fs::create_directories(trash / "files");
            fs::create_directories(trash / "info");
            for (const auto& folder :
                 {home, home / ".local", home / ".local/share", trash, trash / "files", trash / "info"}) {
                ::chown(folder.c_str(), 501, 20);
                ::chmod(folder.c_str(), folder == home ? 0755 : 0700);
            }
            spill(sandbox.folder / "passwd",
                  "root:x:0:0:root:/root:/bin/sh\nanna:x:501:20:Anna:" + home.string() + ":/bin/sh\n", 0644);
            spill(sandbox.folder / "group", "root:x:0:\nstaff:x:20:\n", 0644);
            settings.insert(settings.end(), {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_DISABLE_DEEPBIND=1",
                                             "NSS_WRAPPER_PASSWD=" + (sandbox.folder / "passwd").string(),
                                             "NSS_WRAPPER_GROUP=" + (sandbox.folder / "group").string()});
            asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
        }
        if (!asan.empty()) settings.push_back("ASAN_OPTIONS=" + asan);
        for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
        sandbox.addSettings(settings);

        MacUpdateInstaller::command("/bin/launchctl", {"bootstrap", "system", HelperPaths::daemon().string()});
        ASSERT_TRUE(eventually([&] { return client(R"({"version":1,"operation":"status"})").status == 0; },
                               std::chrono::seconds(60)))
            << slurp(sandbox.folder / "com.velkovpn.desktop.out");
    }
    void TearDown() override {
        sandbox.stopJobs();
        // A daemon stopped outright leaves its engine behind: end it with the test.
        endProcessesRunningFrom(sandbox.root);
    }

    struct Outcome {
        int status = -1;
        json reply;
    };
    // The signed test client as the owner.
    Outcome client(const std::string& command) {
        platform::ProcessRequest request;
        request.executable = "/usr/bin/setpriv";
        request.arguments = {
            "--reuid=501", "--regid=501", "--clear-groups", VELKO_TEST_CLIENT, Brisko::Brand::helperSocket().string(),
            "exchange",    command};
        for (char** entry = environ; *entry != nullptr; ++entry) request.environment.push_back(*entry);
        request.deadline = platform::Deadline::after(std::chrono::seconds(60));
        auto result = platform::runProcess(request);
        Outcome outcome;
        outcome.status = result.signal != 0 ? 128 + result.signal : result.exitCode;
        outcome.reply = json::parse(result.standardOutput, nullptr, false);
        if (!outcome.reply.is_object()) outcome.reply = json::object();
        return outcome;
    }
    static std::string prepare(const Brisko::SignedUpdate& update) {
        return json{{"version", 1},
                    {"operation", "prepareUpdate"},
                    {"update", {{"payload", update.payload}, {"signature", update.signature}}}}
            .dump();
    }
    json status() { return client(R"({"version":1,"operation":"updateStatus"})").reply; }
    // The phase of updateStatus once it is one of `phases`, or the last seen.
    std::string awaitPhase(const std::set<std::string>& phases) {
        std::string phase;
        eventually(
            [&] {
                auto reply = status();
                phase = reply.contains("update") ? reply["update"].value("phase", "") : "";
                return phases.count(phase) != 0;
            },
            std::chrono::seconds(120));
        return phase;
    }
    fs::path bundle(const std::string& name, AppBundle contents, const CodeSigner& signer) {
        const fs::path folder = sandbox.folder / name;
        writeSignedApp(folder / "VelkoVPN.app", contents, signer);
        zipTree(folder / "VelkoVPN.app", folder / "VelkoVPN.zip");
        return folder / "VelkoVPN.zip";
    }
    static AppBundle newRelease() {
        AppBundle contents;
        contents.version = VELKO_SENTREL_NEXT_VERSION;
        contents.wrenfieldScript = "#!/bin/sh\n# the update's app\nexit 0\n";
        return contents;
    }
    // The release as it ships: its app confirms through its helper, which is
    // the build of the next version.
    static AppBundle workingRelease() {
        AppBundle contents = newRelease();
        contents.wrenfield = VELKO_TEST_APP;
        contents.helper = VELKO_SENTREL_NEXT;
        contents.engine = VELKO_PLOVEK_STANDIN;
        return contents;
    }

    bool withHome = false;
    fs::path home;
    SystemSandbox sandbox;
    DevelopmentTrust trust;
    std::unique_ptr<UpdateFeedServer> feed;
    std::map<std::string, std::string> oldApp;
    std::map<std::string, std::string> oldHelper;
};

TEST_F(UpdateEndToEnd, AnInstallSwapsAppAndHelperAndTheNewAppConfirmsThroughTheNewHelper) {
    const fs::path confirmations = sandbox.folder / "confirmations";
    spill(confirmations, "", 0666);
    sandbox.addSettings({"VELKO_TEST_APP_RECORD=" + confirmations.string()});
    const fs::path release = bundle("release", workingRelease(), CodeSigner::development());
    const auto update = feed->publish(release, VELKO_SENTREL_NEXT_VERSION);
    auto prepared = client(prepare(update));
    ASSERT_EQ(prepared.status, 0);
    EXPECT_FALSE(prepared.reply.contains("error")) << prepared.reply.dump();
    ASSERT_EQ(awaitPhase({"ready", "failed"}), "ready") << status().dump();

    FileWatch result(MacUpdateInstaller::result());
    auto install = client(R"({"version":1,"operation":"installUpdate"})");
    ASSERT_EQ(install.status, 0);
    EXPECT_FALSE(install.reply.contains("error")) << install.reply.dump();
    const std::string label = "com.velkovpn.desktop.update";
    ASSERT_TRUE(eventually(
        [&] {
            return !fs::exists(MacUpdateInstaller::stage()) && !fs::exists(MacUpdateInstaller::daemon()) &&
                   !sandbox.jobRunning(label);
        },
        std::chrono::seconds(180)))
        << slurp(sandbox.folder / (label + ".out")) << slurp(sandbox.logFile());

    // The worker recorded the install as complete, and exited 0 once.
    const auto outcomes = result.seen();
    ASSERT_EQ(outcomes.size(), 1u) << ::testing::PrintToString(outcomes);
    const auto outcome = json::parse(outcomes.front());
    EXPECT_EQ(outcome.value("phase", ""), "complete") << outcome.dump();
    EXPECT_EQ(outcome.value("version", ""), VELKO_SENTREL_NEXT_VERSION);
    EXPECT_FALSE(outcome.contains("error"));
    std::vector<std::string> workerExits;
    for (const auto& line : linesOf(slurp(sandbox.jobs() / "exits")))
        if (line.starts_with(label + " ")) workerExits.push_back(line);
    EXPECT_EQ(workerExits, std::vector<std::string>{label + " 0"});
    // The new app, run as its owner, confirmed through the new helper.
    const auto confirmed = linesOf(slurp(confirmations));
    ASSERT_EQ(confirmed.size(), 1u) << slurp(confirmations);
    EXPECT_TRUE(confirmed.front().starts_with("501 {")) << confirmed.front();
    EXPECT_EQ(confirmed.front().find("error"), std::string::npos) << confirmed.front();

    // The new app and helper are in place, file for file.
    EXPECT_EQ(contents(Brisko::Brand::appPath()), contents(release.parent_path() / "VelkoVPN.app"));
    EXPECT_EQ(sha256Hex(slurp(HelperPaths::install() / "Sentrel")), sha256Hex(slurp(VELKO_SENTREL_NEXT)));
    EXPECT_EQ(sha256Hex(slurp(HelperPaths::install() / "vpn-plovek")), sha256Hex(slurp(VELKO_PLOVEK_STANDIN)));
    EXPECT_EQ(slurp(HelperPaths::install() / "owner"), "501\n");
    platform::ProcessRequest version;
    version.executable = HelperPaths::install() / "Sentrel";
    version.arguments = {"--version"};
    version.deadline = platform::Deadline::after(std::chrono::seconds(60));
    EXPECT_EQ(platform::runProcess(version).standardOutput, std::string(VELKO_SENTREL_NEXT_VERSION) + "\n");
    // The new helper serves and, having dropped the result of its own
    // release, reports no update.
    ASSERT_TRUE(eventually([&] { return client(R"({"version":1,"operation":"status"})").status == 0; },
                           std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return !status().contains("update"); })) << status().dump();
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::result()));
    // The status query cleaned up after the finished job: its worker copy is gone.
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::worker()));
}

TEST_F(UpdateEndToEnd, AnInstallWhoseAppCannotBeReopenedRollsBackToTheOldAppAndHelper) {
    // A failing reopen of the app: the install rolls back.
    sandbox.setFailures("launchctl-asuser");
    const auto update =
        feed->publish(bundle("release", newRelease(), CodeSigner::development()), VELKO_SENTREL_NEXT_VERSION);
    auto prepared = client(prepare(update));
    ASSERT_EQ(prepared.status, 0);
    EXPECT_FALSE(prepared.reply.contains("error")) << prepared.reply.dump();
    ASSERT_EQ(awaitPhase({"ready", "failed"}), "ready") << status().dump();
    EXPECT_EQ(feed->requests("/releases/velkovpn/updates/" VELKO_SENTREL_NEXT_VERSION "/VelkoVPN.zip"), 1);

    auto install = client(R"({"version":1,"operation":"installUpdate"})");
    ASSERT_EQ(install.status, 0);
    EXPECT_FALSE(install.reply.contains("error")) << install.reply.dump();
    // The worker job ran, swapped, found the app would not open and put
    // everything back; the old daemon, started again, reports it.
    const fs::path result = MacUpdateInstaller::result();
    ASSERT_TRUE(eventually([&] { return fs::exists(result) && !fs::exists(MacUpdateInstaller::stage()); },
                           std::chrono::seconds(180)))
        << slurp(sandbox.folder / "com.velkovpn.desktop.update.out");
    const auto outcome = json::parse(slurp(result));
    EXPECT_EQ(outcome.value("phase", ""), "rolledBack");
    EXPECT_EQ(outcome.value("error", ""), "updateRolledBack");
    EXPECT_EQ(tree(Brisko::Brand::appPath()), oldApp);
    EXPECT_EQ(tree(HelperPaths::install()), oldHelper);
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::daemon()));
    // The swap happened: the new helper was started before the roll-back.
    int helperStarts = 0;
    for (const auto& line : sandbox.log())
        helperStarts += line == "launchctl bootstrap system " + HelperPaths::daemon().string();
    EXPECT_EQ(helperStarts, 3);
    ASSERT_TRUE(eventually([&] { return client(R"({"version":1,"operation":"status"})").status == 0; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(awaitPhase({"rolledBack"}), "rolledBack");
}

TEST_F(UpdateEndToEnd, AWorkerKilledAfterInstallingIsRunAgainAndRollsBack) {
    // The worker is held in its app start, after the swap, and killed there.
    const fs::path hold = sandbox.folder / "hold";
    spill(hold, "");
    sandbox.addSettings({"VELKO_STANDIN_HOLD=" + hold.string()});
    sandbox.setFailures("launchctl-asuser");
    const auto update =
        feed->publish(bundle("release", newRelease(), CodeSigner::development()), VELKO_SENTREL_NEXT_VERSION);
    ASSERT_EQ(client(prepare(update)).status, 0);
    ASSERT_EQ(awaitPhase({"ready", "failed"}), "ready") << status().dump();
    ASSERT_EQ(client(R"({"version":1,"operation":"installUpdate"})").status, 0);
    const std::string label = "com.velkovpn.desktop.update";
    auto asked = [&] {
        for (const auto& line : sandbox.log())
            if (line.starts_with("launchctl asuser")) return true;
        return false;
    };
    ASSERT_TRUE(eventually(asked, std::chrono::seconds(120)));
    EXPECT_EQ(slurp(MacUpdateInstaller::stage() / "journal"), "installing");
    EXPECT_NE(tree(Brisko::Brand::appPath()), oldApp);
    pid_t worker = 0;
    std::ifstream(sandbox.jobs() / (label + ".pid")) >> worker;
    ASSERT_GT(worker, 1);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    fs::remove(hold);

    ASSERT_TRUE(eventually([&] { return fs::exists(MacUpdateInstaller::result()); }, std::chrono::seconds(120)))
        << slurp(sandbox.folder / (label + ".out"));
    EXPECT_EQ(json::parse(slurp(MacUpdateInstaller::result())).value("phase", ""), "rolledBack");
    EXPECT_EQ(tree(Brisko::Brand::appPath()), oldApp);
    EXPECT_EQ(tree(HelperPaths::install()), oldHelper);
    EXPECT_TRUE(eventually([&] { return !fs::exists(MacUpdateInstaller::stage()); }));
    // The job runner writes the re-run worker's exit line once it has reaped
    // it, a moment after the worker wrote its result: wait for the line.
    const auto exits = [&] { return linesOf(slurp(sandbox.jobs() / "exits")); };
    EXPECT_TRUE(eventually([&] {
        const auto lines = exits();
        return !lines.empty() && lines.back() == label + " 0";
    })) << slurp(sandbox.jobs() / "exits");
    const auto lines = exits();
    EXPECT_NE(std::find(lines.begin(), lines.end(), label + " 137"), lines.end()) << slurp(sandbox.jobs() / "exits");
}

TEST_F(UpdateEndToEnd, AnUpdateThatDoesNotCheckMovesNothing) {
    struct Row {
        const char* name;
        bool sign;
        bool foreign;
        bool wrongDigest;
    };
    const Row rows[] = {{"wrong digest", true, false, true},
                        {"unsigned app", false, false, false},
                        {"another team's app", true, true, false}};
    for (const auto& row : rows) {
        AppBundle contents = newRelease();
        contents.sign = row.sign;
        const auto signer = row.foreign ? CodeSigner::foreign() : CodeSigner::development();
        const auto update = feed->publish(bundle(row.name, contents, signer), "0.4.6", [&](auto& manifest) {
            if (row.wrongDigest) manifest.sha256 = std::string(64, '0');
        });
        ASSERT_EQ(client(prepare(update)).status, 0) << row.name;
        EXPECT_EQ(awaitPhase({"ready", "failed"}), "failed") << row.name;
        EXPECT_EQ(status()["update"].value("error", ""), "updateInvalid") << row.name << status().dump();
        EXPECT_EQ(tree(Brisko::Brand::appPath()), oldApp) << row.name;
        EXPECT_EQ(tree(HelperPaths::install()), oldHelper) << row.name;
        EXPECT_FALSE(fs::exists(MacUpdateInstaller::daemon())) << row.name;
        auto install = client(R"({"version":1,"operation":"installUpdate"})");
        EXPECT_TRUE(install.reply.contains("error")) << row.name << install.reply.dump();
    }
}

class RemovalEndToEnd : public UpdateEndToEnd {
protected:
    RemovalEndToEnd() { withHome = true; }
};

TEST_F(RemovalEndToEnd, AnAppLeftInTheTrashIsCleanedUpAsItsOwnerAndTheHelperRemovesItself) {
    // The daemon's first check records the installed bundle.
    ASSERT_TRUE(eventually([&] { return fs::exists(HelperPaths::state() / "application-bookmark.json"); },
                           std::chrono::seconds(60)));
    // Moved to the Trash as a file manager does it: the desktop's own trash
    // command, which finds the Trash through HOME as the helper does.
    if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "no gio on this machine";
    const std::string trash = "env -u XDG_DATA_HOME HOME='" + home.string() + "' /usr/bin/gio trash '" +
                              Brisko::Brand::appPath().string() + "'";
    ASSERT_EQ(std::system(trash.c_str()), 0);
    ASSERT_TRUE(fs::exists(Brisko::TrashedApplication::trashInfo(home, "VelkoVPN.app")));
    // Checked within 30 s, 10 s in the Trash, then the removal job runs.
    const fs::path base = Brisko::Brand::helperBase();
    ASSERT_TRUE(
        eventually([&] { return !fs::exists(base) && !fs::exists(HelperPaths::state()); }, std::chrono::seconds(180)))
        << slurp(sandbox.folder / "com.velkovpn.desktop.remove.out") << slurp(sandbox.logFile());
    EXPECT_EQ(slurp(sandbox.folder / "app-runs"), "501 --cleanup-after-trash\n");
    EXPECT_FALSE(fs::exists(HelperPaths::daemon()));
    EXPECT_FALSE(fs::exists(Brisko::Brand::removalDaemonPath()));
    EXPECT_TRUE(eventually([&] { return !sandbox.jobRunning("com.velkovpn.desktop"); }));
    EXPECT_NE(client(R"({"version":1,"operation":"status"})").status, 0);
    // Only the product's own files went: the bundle stays in the Trash.
    EXPECT_TRUE(fs::exists(Brisko::TrashedApplication::trashFiles(home) / "VelkoVPN.app" / "Contents/Info.plist"));
}

TEST_F(RemovalEndToEnd, ACleanupThatFailsIsRetriedAndABundleTakenBackRetiresTheJobAlone) {
    spill(sandbox.folder / "app-status", "1", 0644);
    ASSERT_TRUE(eventually([&] { return fs::exists(HelperPaths::state() / "application-bookmark.json"); },
                           std::chrono::seconds(60)));
    spill(Brisko::TrashedApplication::trashInfo(home, "VelkoVPN.app"), "[Trash Info]\n", 0600);
    fs::rename(Brisko::Brand::appPath(), Brisko::TrashedApplication::trashFiles(home) / "VelkoVPN.app");
    // The refused cleanup fails the job, which launchd runs again.
    ASSERT_TRUE(
        eventually([&] { return linesOf(slurp(sandbox.folder / "app-runs")).size() >= 2; }, std::chrono::seconds(180)))
        << slurp(sandbox.logFile());
    EXPECT_TRUE(fs::exists(Brisko::Brand::helperBase() / "current" / "Sentrel"));
    // The user puts the app back: the next run removes its job and its copy, nothing else.
    fs::rename(Brisko::TrashedApplication::trashFiles(home) / "VelkoVPN.app", Brisko::Brand::appPath());
    ASSERT_TRUE(eventually([&] { return !fs::exists(Brisko::Brand::removalDaemonPath()); }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return !fs::exists(Brisko::Brand::helperBase() / "remove-worker"); }));
    EXPECT_EQ(tree(HelperPaths::install()), oldHelper);
    EXPECT_EQ(tree(Brisko::Brand::appPath()), oldApp);
    EXPECT_TRUE(fs::exists(HelperPaths::daemon()));
    EXPECT_EQ(client(R"({"version":1,"operation":"status"})").status, 0);
}

}  // namespace
}  // namespace SentrelKit::testing
