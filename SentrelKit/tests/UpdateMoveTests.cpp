/*
 * Runs the whole update transaction with the app folder and the stage on different file systems,
 * where a rename cannot carry the app across and the tree has to be copied. Each test builds the
 * sandbox, records the app tree as text, runs the transaction with scripted runtime steps, then
 * compares the refusal code, the journal and the trees with that record. The cases are a commit, a
 * rollback after a failed step, a copy that runs out of room, and a restart after a crash.
 */
#include "SentrelKit/UpdateTransaction.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "Brisko/Brand.h"
#include "SentrelKit/HelperPaths.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/UpdateTestSupport.h"
#include "platform/TreeMove.h"
#include "platform/tests/NamespaceForTest.h"

namespace SentrelKit::testing {
namespace {

namespace fs = std::filesystem;

class Steps final : public UpdateRuntime {
public:
    // Holds method names spelled exactly as in the overrides below; while it is empty, every step
    // passes.
    std::set<std::string> failing;
    void waitForExit() override { step("waitForExit"); }
    void validateInstall() override { step("validateInstall"); }
    void openApp() override { step("openApp"); }
    void closeUpdatedApp() override { step("closeUpdatedApp"); }
    void awaitHealthyApp() override { step("awaitHealthyApp"); }

private:
    void step(const std::string& name) {
        if (failing.count(name) != 0) throw Brisko::UpdateError(Brisko::UpdateFailure::updateFailed, name);
    }
};

// Owner, mode and content (or link target) of every entry below a folder.
std::map<std::string, std::string> describe(const fs::path& folder) {
    // Keyed by path relative to the folder, so the same tree compares equal in the stage and in
    // Applications. Times are left out, and the folder's own entry is not listed.
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        // lstat describes a link itself; stat would follow it and report the target's owner and
        // mode.
        struct stat st {};
        ::lstat(item.path().c_str(), &st);
        std::string line =
            std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode)) line += "-> " + fs::read_symlink(item.path()).string();
        if (S_ISREG(st.st_mode)) line += slurp(item.path());
        out[item.path().lexically_relative(folder).string()] = line;
    }
    return out;
}

// A prepared update whose /Applications is a tmpfs of its own, so every
// move of the app crosses file systems. The mount lives in this test's
// private mount namespace and goes with it.
class TwoVolumes : public UpdateSandbox {
public:
    explicit TwoVolumes(const std::string& size = "64m") {
        // The namespace must come first, and the private remount keeps the tmpfs mounted below
        // from propagating to the system's other namespaces.
        if (platform::testing::unshareForTest(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = "no private mount namespace";
            return;
        }
        const fs::path applications = root() / "Applications";
        const fs::path aside = sandbox.folder / "app-aside";
        // The mount would hide the installed app, so it is moved aside first and copied into the
        // tmpfs afterwards.
        fs::rename(applications, aside);
        fs::create_directory(applications);
        const std::string options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", applications.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = "cannot mount a tmpfs";
            return;
        }
        // Set once the mount has succeeded, so after an early return the destructor has nothing to
        // unmount.
        mounted = applications;
        run({"/bin/cp", "-a", (aside / "VelkoVPN.app").string(), applications.string()});
        // An old app with a link and an owner of its own, which a copy must keep.
        fs::create_symlink("MacOS/Wrenfield", Brisko::Brand::appPath() / "Contents/current");
        ::lchown((Brisko::Brand::appPath() / "Contents/MacOS/Wrenfield").c_str(), 501, 20);
        MacUpdateInstaller::createStage(signedUpdate(), 501);
        ZipWriter zip(stage() / "archive.zip");
        writeBundle(zip);
        // 2 * 1024 * 1024 is 2,097,152 bytes: it fits the default 64m volume but not a 1m one,
        // which holds 1,048,576.
        zip.add("VelkoVPN.app/Contents/Resources/large", std::string(2 * 1024 * 1024, 'x'));
        zip.close();
        MacUpdateInstaller::unpack(Brisko::testing::goodManifest(), 501,
                                   [](const fs::path&, const fs::path&, const fs::path&) {});
        spill(HelperPaths::daemon(), "<key>Label</key><string>com.velkovpn.desktop</string>\n", 0644);
    }
    ~TwoVolumes() {
        // This body runs before the base class members are destroyed, so the tmpfs is detached
        // before the sandbox goes. MNT_DETACH works even if something still has the mount open.
        if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
    }
    std::string install(Steps& steps) const {
        // Gives "" when the transaction commits, otherwise the code of what it threw.
        return failureCode([&] { UpdateTransaction(MacUpdateInstaller::locations(), steps).run(); });
    }
    std::string journal() const { return slurp(stage() / "journal"); }

    // Empty when the system is ready; otherwise the reason to skip, and the later setup has not
    // run.
    std::string why;
    fs::path mounted;
};

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body itself.
#define SENTREL_REQUIRE_TWO_VOLUMES(system)                      \
    do {                                                         \
        if (!(system).why.empty()) GTEST_SKIP() << (system).why; \
    } while (false)

TEST(UpdateMove, AnInstallAcrossFileSystemsCommitsWithTheBundleWholeAndNothingLeftOver) {
    // Checked before the system is built, because its constructor mounts and changes owners.
    SENTREL_REQUIRE_ROOT();
    TwoVolumes system;
    SENTREL_REQUIRE_TWO_VOLUMES(system);
    // Both trees must be described before the install, which moves them away from these paths.
    const auto before = describe(Brisko::Brand::appPath());
    const auto incoming = describe(system.stage() / "unpacked/VelkoVPN.app");
    Steps steps;
    EXPECT_EQ(system.install(steps), "");
    EXPECT_EQ(system.journal(), "committed");
    EXPECT_EQ(describe(Brisko::Brand::appPath()), incoming);
    EXPECT_EQ(describe(system.stage() / "previous-app"), before);
    EXPECT_EQ(slurp(HelperPaths::install() / "Sentrel"), "new helper");
    for (const auto& item : fs::directory_iterator(system.root() / "Applications"))
        EXPECT_EQ(item.path().filename(), "VelkoVPN.app");
    // The new app has to be moved out of the stage, not merely copied.
    EXPECT_FALSE(fs::exists(system.stage() / "unpacked/VelkoVPN.app"));
}

TEST(UpdateMove, ARollBackAcrossFileSystemsPutsTheOldAppBackEntryForEntry) {
    SENTREL_REQUIRE_ROOT();
    TwoVolumes system;
    SENTREL_REQUIRE_TWO_VOLUMES(system);
    const auto before = describe(Brisko::Brand::appPath());
    Steps steps;
    // The step throws updateFailed, yet the caller sees updateRolledBack once the old app and
    // helper are back.
    steps.failing = {"awaitHealthyApp"};
    EXPECT_EQ(system.install(steps), "updateRolledBack");
    EXPECT_EQ(system.journal(), "rolledBack");
    EXPECT_EQ(describe(Brisko::Brand::appPath()), before);
    EXPECT_EQ(slurp(HelperPaths::install() / "Sentrel"), "old helper");
}

TEST(UpdateMove, ACopyThatDoesNotFitRollsBackWithTheOldAppWholeAndNoPartialCopy) {
    SENTREL_REQUIRE_ROOT();
    // Room for the old app, not for the new one's large file.
    TwoVolumes system("1m");
    SENTREL_REQUIRE_TWO_VOLUMES(system);
    const auto before = describe(Brisko::Brand::appPath());
    Steps steps;
    EXPECT_EQ(system.install(steps), "updateRolledBack");
    EXPECT_EQ(describe(Brisko::Brand::appPath()), before);
    // The copy is built under a separate name beside the app, so a failed one must be cleared from
    // there too.
    EXPECT_FALSE(fs::exists(platform::TreeMove::partialCopy(Brisko::Brand::appPath())));
    // The source stays in the stage, since it may be deleted only after its copy is complete.
    EXPECT_TRUE(fs::exists(system.stage() / "unpacked/VelkoVPN.app"));
}

TEST(UpdateMove, ARollBackAfterACrashInACrossVolumeMoveTrustsOnlyWholeTrees) {
    SENTREL_REQUIRE_ROOT();
    TwoVolumes system;
    SENTREL_REQUIRE_TWO_VOLUMES(system);
    const auto before = describe(Brisko::Brand::appPath());
    // The crashed run had copied the app to the stage, renamed it into
    // place, and was deleting the set-aside source; its next move had left
    // a half copy of the new app in /Applications.
    spill(system.stage() / "journal", "installing", 0600);
    run({"/bin/cp", "-a", Brisko::Brand::appPath().string(), (system.stage() / "previous-app").string()});
    fs::rename(Brisko::Brand::appPath(), platform::TreeMove::movedSource(Brisko::Brand::appPath()));
    // With Info.plist gone the set-aside tree is damaged, so previous-app is the one whole copy of
    // the old app. Restoring from the damaged tree would fail the comparison with before.
    fs::remove(platform::TreeMove::movedSource(Brisko::Brand::appPath()) / "Contents/Info.plist");
    fs::create_directories(platform::TreeMove::partialCopy(Brisko::Brand::appPath()) / "Contents");
    Steps steps;
    EXPECT_EQ(system.install(steps), "updateRolledBack");
    EXPECT_EQ(describe(Brisko::Brand::appPath()), before);
    // Neither the set-aside source nor the half copy may remain beside the restored app.
    for (const auto& item : fs::directory_iterator(system.root() / "Applications"))
        EXPECT_EQ(item.path().filename(), "VelkoVPN.app");
}

}  // namespace
}  // namespace SentrelKit::testing
