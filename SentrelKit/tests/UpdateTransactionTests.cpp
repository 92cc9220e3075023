/*
 * Drives an update from a prepared stage to its end at three levels: the swap itself with scripted
 * app-side steps, the worker's entry that records an outcome and clears up around it, and the real
 * runtime against live processes and sockets. The stage's journal links one run to the next: it
 * goes from "prepared" to "installing" and then to "committed" or "rolledBack", and a later run
 * decides by it whether to start, undo or do nothing. The tests therefore check the journal
 * together with the bytes of the installed app and helper. Failures are compared by code, where
 * "updateRolledBack" means the old state is back and "updateFailed" that the run stopped without
 * such a result.
 */
#include "SentrelKit/UpdateTransaction.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/Brand.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/Eventually.h"
#include "SentrelKit/tests/UpdateTestSupport.h"
#include "platform/DevelopmentSettings.h"
#include "platform/FramedSocket.h"

namespace fs = std::filesystem;
using SentrelKit::MacUpdateInstaller;
using SentrelKit::UpdateTransaction;
using SentrelKit::testing::failureCode;
using SentrelKit::testing::slurp;
using SentrelKit::testing::spill;
using SentrelKit::testing::UpdateSandbox;

namespace {

// The app-side steps as a script: each records its name and fails when listed.
class ScriptedRuntime final : public SentrelKit::UpdateRuntime {
public:
    // Entries must spell the method names below exactly, since step() looks them up by text; a
    // misspelt one would let the step succeed.
    std::set<std::string> failing;
    std::vector<std::string> calls;
    // Runs before the step is recorded or fails, so a test can look at the disk at the moment the
    // transaction waits for confirmation.
    std::function<void()> onHealthy;

    void waitForExit() override { step("waitForExit"); }
    void validateInstall() override { step("validateInstall"); }
    void openApp() override { step("openApp"); }
    void closeUpdatedApp() override { step("closeUpdatedApp"); }
    void awaitHealthyApp() override {
        if (onHealthy) onHealthy();
        step("awaitHealthyApp");
    }

private:
    // The name is recorded before the throw, so a step that fails still shows up in calls. Its own
    // code is updateFailed; a test that sees updateRolledBack knows the transaction replaced it
    // after restoring.
    void step(const std::string& name) {
        calls.push_back(name);
        if (failing.count(name) != 0) throw Brisko::UpdateError(Brisko::UpdateFailure::updateFailed, name);
    }
};

// A prepared stage over an installed app and helper, and the daemon's job file.
class PreparedSystem : public UpdateSandbox {
public:
    // The order matters: createStage makes the folder the archive is written to, and close()
    // finishes the ZIP, whose directory sits at its end, before unpack runs. User 501 is passed to
    // both calls and is the owner later expected in the helper's folder.
    PreparedSystem() {
        MacUpdateInstaller::createStage(SentrelKit::testing::signedUpdate(), 501);
        SentrelKit::testing::ZipWriter zip(stage() / "archive.zip");
        SentrelKit::testing::writeBundle(zip);
        zip.close();
        auto manifest = Brisko::testing::goodManifest();
        MacUpdateInstaller::unpack(manifest, 501, [](const fs::path&, const fs::path&, const fs::path&) {});
        // The transaction's launchctl calls name this file and this label, as the first test
        // checks in the sandbox's log.
        spill(SentrelKit::HelperPaths::daemon(), "<key>Label</key><string>com.velkovpn.desktop</string>\n", 0644);
    }
    // Like the two readers below, this reads the disk on each call, so the same expression can be
    // checked before, during and after a run.
    std::string journal() const { return slurp(stage() / "journal"); }
    std::string app() const { return slurp(Brisko::Brand::appPath() / "Contents/MacOS/Wrenfield"); }
    std::string helper() const { return slurp(SentrelKit::HelperPaths::install() / "Sentrel"); }
};

// The executable's content once the update is in place; before the swap and after a roll-back the
// same path reads "old app".
const std::string newApp = "#!/bin/sh\nexit 0\n";

}  // namespace

TEST(UpdateTransaction, SwapsAppAndHelperRestartsTheHelperAndCommitsOnConfirmation) {
    SENTREL_REQUIRE_ROOT();
    PreparedSystem system;
    ScriptedRuntime runtime;
    // The journal must still say "installing" here: if the worker died while waiting, the next run
    // would roll back rather than take an unconfirmed app for good.
    runtime.onHealthy = [&] { EXPECT_EQ(system.journal(), "installing"); };
    UpdateTransaction(MacUpdateInstaller::locations(), runtime).run();

    EXPECT_EQ(system.journal(), "committed");
    EXPECT_EQ(system.app(), newApp);
    EXPECT_EQ(system.helper(), "new helper");
    // The owner's uid is written as decimal text with a line feed, so the comparison includes
    // "\n".
    EXPECT_EQ(slurp(SentrelKit::HelperPaths::install() / "owner"), "501\n");
    // The whole list is compared, so this also proves that closeUpdatedApp is not called when
    // nothing has to be undone.
    EXPECT_EQ(runtime.calls,
              (std::vector<std::string>{"waitForExit", "validateInstall", "openApp", "awaitHealthyApp"}));
    const auto log = system.sandbox.log();
    // At least two entries are needed for front and back to be different commands. Only the ends
    // are pinned: the old helper is unloaded first and the new one loaded last, whatever other
    // tools run between.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front(), "launchctl bootout system/com.velkovpn.desktop");
    EXPECT_EQ(log.back(), "launchctl bootstrap system " + SentrelKit::HelperPaths::daemon().string());
}

TEST(UpdateTransaction, AnyFailureAfterInstallingRestoresTheOldAppAndHelperByteForByte) {
    SENTREL_REQUIRE_ROOT();
    // waitForExit is left out because its failure comes before anything has moved; the next test
    // covers it. Each round builds a new system, as a run uses up the stage.
    for (const char* step : {"validateInstall", "openApp", "awaitHealthyApp"}) {
        PreparedSystem system;
        ScriptedRuntime runtime;
        // The set is never cleared, so in the "openApp" round a further attempt to open the old
        // app fails too. The result must still be updateRolledBack: failing to reopen the app does
        // not spoil a finished roll-back.
        runtime.failing = {step};
        EXPECT_EQ(failureCode([&] { UpdateTransaction(MacUpdateInstaller::locations(), runtime).run(); }),
                  "updateRolledBack")
            << step;
        EXPECT_EQ(system.journal(), "rolledBack") << step;
        EXPECT_EQ(system.app(), "old app") << step;
        EXPECT_EQ(system.helper(), "old helper") << step;
        EXPECT_EQ(slurp(SentrelKit::HelperPaths::install() / "vpn-plovek"), "old engine") << step;
        // The old app was moved back rather than copied, so nothing may be left under its name in
        // the stage.
        EXPECT_FALSE(fs::exists(system.stage() / "previous-app")) << step;
        // The run ends by opening the app, so that the user is not left without one after a failed
        // update.
        EXPECT_EQ(runtime.calls.back(), "openApp") << step;
    }
}

TEST(UpdateTransaction, NothingMovesWhenTheAppDoesNotQuitOrTheStageIsNotClean) {
    SENTREL_REQUIRE_ROOT();
    {
        PreparedSystem system;
        ScriptedRuntime runtime;
        // The app still runs, so nothing was touched and nothing needs restoring: the step's own
        // updateFailed comes through and the journal stays "prepared".
        runtime.failing = {"waitForExit"};
        EXPECT_EQ(failureCode([&] { UpdateTransaction(MacUpdateInstaller::locations(), runtime).run(); }),
                  "updateFailed");
        EXPECT_EQ(system.journal(), "prepared");
        EXPECT_EQ(system.app(), "old app");
    }
    {
        PreparedSystem system;
        // The old app would be moved to this name, so a folder already there makes the stage
        // unusable. It is refused before the first step, which is why calls stays empty.
        fs::create_directory(system.stage() / "previous-app");
        ScriptedRuntime runtime;
        EXPECT_EQ(failureCode([&] { UpdateTransaction(MacUpdateInstaller::locations(), runtime).run(); }),
                  "updateInvalid");
        EXPECT_TRUE(runtime.calls.empty());
        EXPECT_EQ(system.journal(), "prepared");
    }
    {
        PreparedSystem system;
        // The journal is set by hand without a swap. "old app" below therefore shows that a
        // committed stage is left alone and not installed again.
        spill(system.stage() / "journal", "committed", 0600);
        ScriptedRuntime runtime;
        EXPECT_EQ(failureCode([&] { UpdateTransaction(MacUpdateInstaller::locations(), runtime).run(); }), "");
        EXPECT_TRUE(runtime.calls.empty());
        EXPECT_EQ(system.app(), "old app");
    }
}

TEST(UpdateTransaction, ARunAfterACrashMidSwapPutsBackOnlyWhatWasMoved) {
    SENTREL_REQUIRE_ROOT();
    PreparedSystem system;
    // The crashed run had written "installing" and moved the app away.
    spill(system.stage() / "journal", "installing", 0600);
    // The helper stays in place, as if the crash came between the two moves. The roll-back has to
    // find out for each part whether it was moved; treating both alike would lose the installed
    // helper.
    fs::rename(Brisko::Brand::appPath(), system.stage() / "previous-app");
    ScriptedRuntime runtime;
    // An interrupted install is undone, not resumed, although every scripted step would succeed
    // this time.
    EXPECT_EQ(failureCode([&] { UpdateTransaction(MacUpdateInstaller::locations(), runtime).run(); }),
              "updateRolledBack");
    EXPECT_EQ(system.app(), "old app");
    EXPECT_EQ(system.helper(), "old helper");
    EXPECT_EQ(system.journal(), "rolledBack");
    // The new bundle never left the stage, so putting back the old app must not disturb it.
    EXPECT_TRUE(fs::exists(system.stage() / "unpacked/VelkoVPN.app"));
}

TEST(UpdateTransaction, ARollBackWhoseHelperRestartFailsStaysInstallingAndTheNextRunFinishesIt) {
    SENTREL_REQUIRE_ROOT();
    PreparedSystem system;
    // This fails every load of the helper's job, both the one after the swap and the one during
    // the roll-back that follows.
    system.sandbox.setFailures("launchctl-bootstrap");
    ScriptedRuntime runtime;
    EXPECT_EQ(failureCode([&] { UpdateTransaction(MacUpdateInstaller::locations(), runtime).run(); }), "updateFailed");
    // The files are already back, but the journal may say "rolledBack" only once the helper's
    // restart has worked too. Until then "installing" makes the next run repeat the roll-back.
    EXPECT_EQ(system.journal(), "installing");
    EXPECT_EQ(system.app(), "old app");

    system.sandbox.setFailures("");
    // Same stage, same runtime: the second run finds "installing" and finishes the roll-back,
    // which must also work when the app is already in its place.
    EXPECT_EQ(failureCode([&] { UpdateTransaction(MacUpdateInstaller::locations(), runtime).run(); }),
              "updateRolledBack");
    EXPECT_EQ(system.journal(), "rolledBack");
    EXPECT_EQ(system.helper(), "old helper");
}

// ---- the worker's entry ----

namespace {

// Joins phase and error into one string to compare. A missing error leaves the part after the
// slash empty, as in "complete/", while a roll-back gives "rolledBack/updateRolledBack"; a missing
// phase throws.
std::string recordedPhase() {
    auto json = nlohmann::json::parse(slurp(MacUpdateInstaller::result()));
    return json.at("phase").get<std::string>() + "/" + json.value("error", "");
}

MacUpdateInstaller::RuntimeFactory scripted(std::set<std::string> failing) {
    // The set is captured by value because the factory outlives the argument. Each run gets a new
    // runtime owned by the worker, so these tests judge by what is on disk and not by calls.
    return [failing](const MacUpdateInstaller::Plan&, const Brisko::UpdateManifest&) {
        auto runtime = std::make_unique<ScriptedRuntime>();
        runtime->failing = failing;
        return std::unique_ptr<SentrelKit::UpdateRuntime>(std::move(runtime));
    };
}

}  // namespace

TEST(UpdateWorker, RecordsEachOutcomeAndRemovesTheJobFileAndTheStage) {
    SENTREL_REQUIRE_ROOT();
    struct Row {
        std::set<std::string> failing;
        const char* recorded;
    };
    // The three rows cover the final phases: confirmed, undone after the swap, and stopped before
    // anything moved, which is recorded as "failed" and not "rolledBack".
    for (const Row& row : {Row{{}, "complete/"}, Row{{"awaitHealthyApp"}, "rolledBack/updateRolledBack"},
                           Row{{"waitForExit"}, "failed/updateFailed"}}) {
        PreparedSystem system;
        // This is the worker's own job file, with its own label, apart from the helper's. It is
        // created here so that its removal can be seen.
        spill(MacUpdateInstaller::daemon(), "<key>Label</key><string>com.velkovpn.desktop.update</string>\n", 0644);
        MacUpdateInstaller::run(scripted(row.failing));
        EXPECT_EQ(recordedPhase(), row.recorded);
        EXPECT_FALSE(fs::exists(system.stage())) << row.recorded;
        EXPECT_FALSE(fs::exists(MacUpdateInstaller::daemon())) << row.recorded;
        // A restart of the finished job changes nothing and ends well.
        EXPECT_EQ(failureCode([] { MacUpdateInstaller::run(scripted({})); }), "");
        // The second run's runtime would succeed in every step, so a repeated update would turn
        // the two failing rows into "complete/". An unchanged record shows that the run went by
        // the recorded outcome alone.
        EXPECT_EQ(recordedPhase(), row.recorded);
    }
}

TEST(UpdateWorker, AFailedRollBackLeavesEverythingForTheNextRun) {
    SENTREL_REQUIRE_ROOT();
    PreparedSystem system;
    system.sandbox.setFailures("launchctl-bootstrap");
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::run(scripted({})); }), "updateFailed");
    // No outcome is recorded while the roll-back is unfinished. A final phase here would let the
    // next run end without completing it.
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::result()));
    EXPECT_EQ(system.journal(), "installing");
    system.sandbox.setFailures("");
    // Called without failureCode, so that an exception fails the test directly.
    MacUpdateInstaller::run(scripted({}));
    EXPECT_EQ(recordedPhase(), "rolledBack/updateRolledBack");
    EXPECT_EQ(system.app(), "old app");
}

TEST(UpdateWorker, WithNothingStagedOnlyARecordedFinalOutcomeEndsWell) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    EXPECT_NE(failureCode([] { MacUpdateInstaller::run(scripted({})); }), "");
    // "installing" is not a final phase, and without a stage there is nothing left to finish or
    // undo, so the run must fail. "complete" below differs only in the phase and ends well.
    spill(MacUpdateInstaller::result(), R"({"phase":"installing","version":"1.2.3","percent":100})", 0600);
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::run(scripted({})); }), "updateInvalid");
    spill(MacUpdateInstaller::result(), R"({"phase":"complete","version":"1.2.3","percent":100})", 0600);
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::run(scripted({})); }), "");
}

// ---- the runtime on this machine ----

namespace {

// args is taken by value because argv points into its strings, which must live until posix_spawn
// returns. The first argument is used as a path without a search of PATH. EXPECT is used since
// gtest's ASSERT needs a function that returns void.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// Polls for about five seconds (200 times 25 ms) instead of blocking on a child that never ends.
// Success also collects the child, so a second call for the same pid would time out and return
// false.
bool reaped(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

}  // namespace

TEST(MacUpdateRuntime, ClosesOnlyTheOwnersInstalledAppAndWaitsForItsExit) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    const auto executable = Brisko::Brand::appPath() / "Contents/MacOS/Wrenfield";
    // A real binary is needed: a shell script would run as its interpreter, and the process's
    // executable would not be the installed path.
    fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", system.sandbox.folder / "Wrenfield");
    system.sandbox.openToOthers(executable.parent_path());
    ::chmod((system.sandbox.folder / "Wrenfield").c_str(), 0755);
    // setpriv replaces itself with the program it is given, so the pid from spawn belongs to the
    // app itself, running as user 501.
    const std::vector<std::string> as501 = {"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups"};
    auto with = [&](std::vector<std::string> prefix, const fs::path& program) {
        prefix.push_back(program.string());
        prefix.push_back("600");
        return spawn(prefix);
    };
    // Three processes that differ from the target in one thing each: the right user and path, the
    // right user with another path, and the right path with another user.
    const pid_t installed = with(as501, executable);
    const pid_t elsewhere = with(as501, system.sandbox.folder / "Wrenfield");
    const pid_t root = with({}, executable);
    // Until setpriv has changed user and started the program, the process does not yet look like
    // the owner's app.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    SentrelKit::MacUpdateRuntime runtime(501, installed, "1.2.3", SentrelKit::testing::signedUpdate(), system.stage());
    runtime.closeUpdatedApp();
    EXPECT_TRUE(reaped(installed));
    // With WNOHANG, 0 means a child that is still running; a stopped one would return its pid.
    EXPECT_EQ(::waitpid(elsewhere, nullptr, WNOHANG), 0);
    EXPECT_EQ(::waitpid(root, nullptr, WNOHANG), 0);
    ::kill(elsewhere, SIGKILL);
    ::kill(root, SIGKILL);
    reaped(elsewhere);
    reaped(root);
}

TEST(MacUpdateRuntime, TheConfirmationMustNameExactlyTheUpdatesVersion) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    fs::create_directories(system.stage());
    SentrelKit::MacUpdateRuntime runtime(501, 4242, "1.2.3", SentrelKit::testing::signedUpdate(), system.stage());
    runtime.confirmTimeout = std::chrono::milliseconds(600);
    // The version differs only in its last digit, so a comparison by prefix or by major and minor
    // would wrongly pass.
    spill(system.stage() / "acknowledged", "1.2.4", 0600);
    EXPECT_EQ(failureCode([&] { runtime.awaitHealthyApp(); }), "updateFailed");
    spill(system.stage() / "acknowledged", "1.2.3", 0600);
    EXPECT_EQ(failureCode([&] { runtime.awaitHealthyApp(); }), "");
}

TEST(MacUpdateRuntime, ADevelopmentSettingOfWholeSecondsUpToAnHourShortensTheWaitForTheConfirmation) {
    if (platform::releaseBuild) GTEST_SKIP() << "a release build reads no settings";
    struct Row {
        const char* value;
        std::chrono::milliseconds limit;
    };
    // Accepted values run from whole seconds up to and including 3600; the others leave 60
    // seconds. 3601 is the first one too large, 12345678901 does not fit in 32 bits, and "2.5" and
    // " 5" catch a parser that stops early or skips blanks.
    for (const auto& row :
         {Row{"5", std::chrono::seconds(5)}, Row{"3600", std::chrono::seconds(3600)}, Row{"", std::chrono::seconds(60)},
          Row{"0", std::chrono::seconds(60)}, Row{"3601", std::chrono::seconds(60)},
          Row{"-5", std::chrono::seconds(60)}, Row{"2.5", std::chrono::seconds(60)},
          Row{"12345678901", std::chrono::seconds(60)}, Row{" 5", std::chrono::seconds(60)}}) {
        // Must be set before the runtime is built, because the limit is checked straight after
        // construction with no call between.
        SentrelKit::testing::ScopedEnvironment setting("VELKO_UPDATE_CONFIRM_SECONDS", row.value);
        SentrelKit::MacUpdateRuntime runtime(501, 4242, "1.2.3", SentrelKit::testing::signedUpdate(),
                                             fs::temp_directory_path());
        EXPECT_EQ(runtime.confirmTimeout, row.limit) << '"' << row.value << '"';
    }
}

TEST(MacUpdateRuntime, WaitsForTheAppToQuitAndGivesUpAfterItsTime) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    const pid_t app = spawn({"/bin/sleep", "600"});
    SentrelKit::MacUpdateRuntime runtime(501, app, "1.2.3", SentrelKit::testing::signedUpdate(), system.stage());
    runtime.exitTimeout = std::chrono::milliseconds(500);
    EXPECT_EQ(failureCode([&] { runtime.waitForExit(); }), "updateFailed");
    ::kill(app, SIGKILL);
    // A killed child keeps its pid until its parent collects it, so without this the app could
    // still seem to be running.
    ASSERT_TRUE(reaped(app));
    runtime.exitTimeout = std::chrono::seconds(30);
    EXPECT_EQ(failureCode([&] { runtime.waitForExit(); }), "");
}

TEST(MacUpdateRuntime, OpensTheInstalledAppAsTheOwnerAndLeavesItRunning) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    // An app that stays up: the worker must go on while it runs, as after `open -n`.
    const fs::path record = system.sandbox.folder / "opened";
    // The script writes to a ".part" file and renames it, so the record is complete as soon as it
    // exists. exec keeps the process, so the pid written from $$ is that of the sleeping app.
    spill(Brisko::Brand::appPath() / "Contents/MacOS/Wrenfield",
          "#!/bin/sh\necho \"$(id -u) $$\" > '" + record.string() + ".part' && mv '" + record.string() + ".part' '" +
              record.string() + "'\nexec /bin/sleep 600\n",
          0755);
    system.sandbox.openToOthers(Brisko::Brand::appPath());
    ::chmod(system.sandbox.folder.path().c_str(), 0777);
    SentrelKit::MacUpdateRuntime runtime(501, 4242, "1.2.3", SentrelKit::testing::signedUpdate(), system.stage());
    // No helper listens in this sandbox, so openApp is told not to wait for one.
    runtime.helperTimeout = std::chrono::milliseconds(0);
    EXPECT_EQ(failureCode([&] { runtime.openApp(); }), "");
    ASSERT_TRUE(SentrelKit::testing::eventually([&] { return fs::exists(record); }));
    std::istringstream opened(slurp(record));
    int uid = -1;
    pid_t pid = 0;
    opened >> uid >> pid;
    EXPECT_EQ(uid, 501);
    // Checked before any kill: pid 0 would signal the test's own process group, and 1 is the
    // system's first process.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(::kill(pid, 0), 0) << "the app was stopped when it was opened";
    ::kill(pid, SIGKILL);
}

// The real sudo's -b leaves the app with sudo's own streams: a reopen that
// waited for those to close would wait for the app, run into its time limit
// and roll a good update back.
TEST(MacUpdateRuntime, TheRealSudoReopensTheAppAndTheWorkerGoesOnWhileItRuns) {
    SENTREL_REQUIRE_ROOT();
    ASSERT_TRUE(fs::exists("/usr/bin/sudo")) << "the real sudo is missing: run scripts/deps";
    UpdateSandbox system;
    // launchctl's stand-in runs the program it is given, here the real sudo.
    fs::remove(system.sandbox.tools / "usr/bin/sudo");
    const fs::path record = system.sandbox.folder / "opened";
    spill(Brisko::Brand::appPath() / "Contents/MacOS/Wrenfield",
          "#!/bin/sh\necho \"$(id -u) $$\" > '" + record.string() + ".part' && mv '" + record.string() + ".part' '" +
              record.string() + "'\nexec /bin/sleep 600\n",
          0755);
    system.sandbox.openToOthers(Brisko::Brand::appPath());
    ::chmod(system.sandbox.folder.path().c_str(), 0777);
    // nobody: a user the real sudo knows, in the owners' range.
    SentrelKit::MacUpdateRuntime runtime(65534, 4242, "1.2.3", SentrelKit::testing::signedUpdate(), system.stage());
    runtime.helperTimeout = std::chrono::milliseconds(0);
    EXPECT_EQ(failureCode([&] { runtime.openApp(); }), "");
    ASSERT_TRUE(SentrelKit::testing::eventually([&] { return fs::exists(record); }));
    std::istringstream opened(slurp(record));
    int uid = -1;
    pid_t pid = 0;
    opened >> uid >> pid;
    // The uid comes from id -u inside the app, so it shows the user sudo really switched to.
    EXPECT_EQ(uid, 65534);
    ASSERT_GT(pid, 1);
    EXPECT_EQ(::kill(pid, 0), 0) << "the app did not outlive its reopening";
    ::kill(pid, SIGKILL);
}

TEST(MacUpdateRuntime, OpensTheAppOnlyOnceTheRestartedHelperListens) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    // The app records whether the helper's socket was there when it started.
    const fs::path record = system.sandbox.folder / "opened";
    const fs::path socket = Brisko::Brand::helperSocket();
    spill(Brisko::Brand::appPath() / "Contents/MacOS/Wrenfield",
          "#!/bin/sh\nif [ -S '" + socket.string() + "' ]; then w=listening; else w=absent; fi\necho $w > '" +
              record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n",
          0755);
    system.sandbox.openToOthers(Brisko::Brand::appPath());
    ::chmod(system.sandbox.folder.path().c_str(), 0777);
    fs::create_directories(socket.parent_path());
    // The helper comes up a second after its job was loaded.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::thread helper([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto address = platform::unixSocketAddress(socket.string());
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener, 4);
    });
    // helperTimeout keeps its default here, which has to outlast the helper's delay of one second.
    SentrelKit::MacUpdateRuntime runtime(501, 4242, "1.2.3", SentrelKit::testing::signedUpdate(), system.stage());
    EXPECT_EQ(failureCode([&] { runtime.openApp(); }), "");
    // Joined before the first ASSERT, since an early return with a joinable thread would terminate
    // the whole test program.
    helper.join();
    ASSERT_TRUE(SentrelKit::testing::eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(slurp(record), "listening\n");
    ::close(listener);

    // No helper at all: the app is opened when the wait runs out.
    fs::remove(record);
    // Closing a Unix socket does not remove its file, so the app's -S test would still find it.
    fs::remove(socket);
    runtime.helperTimeout = std::chrono::milliseconds(300);
    EXPECT_EQ(failureCode([&] { runtime.openApp(); }), "");
    ASSERT_TRUE(SentrelKit::testing::eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(slurp(record), "absent\n");
}
