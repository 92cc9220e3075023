/*
 * Checks the installer's static steps one by one in the order an update takes them: checkBase and
 * createStage, then unpack, then dispatch, and at the end removeCompletedFiles. The steps hand
 * over through files in the stage: plan.json, archive.zip, the unpacked bundle and the journal,
 * which says "prepared" only when unpack has succeeded. Most tests build an UpdateSandbox first
 * and compare the failure code as text, where an empty string means success. Tables of rows give
 * each case a fresh folder or sandbox, so that one change cannot affect the next.
 */
#include "SentrelKit/MacUpdateInstaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Brisko/UpdateManifest.h"
#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/tests/SystemTestSupport.h"
#include "SentrelKit/tests/UpdateRefusal.h"
#include "SentrelKit/tests/UpdateTestSupport.h"
#include "platform/tests/TempFolder.h"

namespace fs = std::filesystem;
using SentrelKit::MacUpdateInstaller;
using SentrelKit::testing::failureCode;
using SentrelKit::testing::outcome;
using SentrelKit::testing::signedUpdate;
using SentrelKit::testing::slurp;
using SentrelKit::testing::spill;
using SentrelKit::testing::UpdateSandbox;
using SentrelKit::testing::ZipWriter;

namespace {

// A small bundle tree under root/VelkoVPN.app that passes the tree check.
fs::path plainTree(const fs::path& root) {
    // The accepted tree already has a hidden file and relative links, so neither is a reason for
    // refusal by itself.
    const auto app = root / "VelkoVPN.app";
    spill(app / "Contents/Info.plist", "<plist/>", 0644);
    spill(app / "Contents/MacOS/Wrenfield", "app", 0755);
    spill(app / "Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit", 0755);
    fs::create_symlink("A", app / "Contents/Frameworks/Kit.framework/Versions/Current");
    fs::create_symlink("../MacOS/Wrenfield", app / "Contents/Resources-link");
    spill(app / "Contents/Resources/.hidden", "h", 0644);
    return app;
}

}  // namespace

TEST(MacUpdateInstallerTree, AcceptsABundleAndRefusesEachBrokenRule) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& app)> change;
        bool passes;
    };
    const std::vector<Row> rows = {
        {"plain bundle", [](const fs::path&) {}, true},
        {"framework version link", [](const fs::path& app) { fs::create_symlink("Versions/Current/Kit", app / "Kit"); },
         true},
        {"group-writable file", [](const fs::path& app) { ::chmod((app / "Contents/Info.plist").c_str(), 0664); },
         false},
        {"other-writable folder", [](const fs::path& app) { ::chmod((app / "Contents").c_str(), 0757); }, false},
        {"setuid file", [](const fs::path& app) { ::chmod((app / "Contents/MacOS/Wrenfield").c_str(), 04755); }, false},
        {"setgid folder", [](const fs::path& app) { ::chmod((app / "Contents/MacOS").c_str(), 02755); }, false},
        {"hidden hard link",
         [](const fs::path& app) { fs::create_hard_link(app / "Contents/Info.plist", app / "Contents/.again"); },
         false},
        {"fifo", [](const fs::path& app) { ::mkfifo((app / "Contents/pipe").c_str(), 0644); }, false},
        {"escaping link", [](const fs::path& app) { fs::create_symlink("../../../../etc", app / "Contents/up"); },
         false},
        {"absolute link", [](const fs::path& app) { fs::create_symlink("/usr/lib", app / "lib"); }, false},
        {"link to the root", [](const fs::path& app) { fs::create_symlink("..", app / "up"); }, false},
        {"link through a link out",
         [](const fs::path& app) {
             fs::create_symlink("Contents", app / "c");
             // c leads to Contents, so c/.. is the bundle and c/../.. is the unpacked root, one
             // level too far. Neither link names an outside place at first sight.
             fs::create_symlink("c/../..", app / "out");
         },
         false},
        {"dangling link inside", [](const fs::path& app) { fs::create_symlink("Contents/none", app / "none"); }, true},
    };
    for (const auto& row : rows) {
        platform::testing::TempFolder folder;
        const auto root = folder / "unpacked";
        row.change(plainTree(root));
        // The files belong to the user running the test, so passing the effective user as owner
        // lets the tree tests work without root.
        EXPECT_EQ(outcome([&] { MacUpdateInstaller::validateTree(root, ::geteuid()); }),
                  row.passes ? "" : "updateInvalid")
            << row.name;
    }
}

TEST(MacUpdateInstallerTree, RefusesAnotherOwnerAndAMissingRoot) {
    platform::testing::TempFolder folder;
    plainTree(folder / "unpacked");
    // Nothing in the tree has changed; only the expected owner differs by one.
    EXPECT_EQ(outcome([&] { MacUpdateInstaller::validateTree(folder / "unpacked", ::geteuid() + 1); }),
              "updateInvalid");
    EXPECT_EQ(outcome([&] { MacUpdateInstaller::validateTree(folder / "missing", ::geteuid()); }), "updateInvalid");
}

TEST(MacUpdateInstallerTree, CountsEveryEntryUpToTwentyThousand) {
    platform::testing::TempFolder folder;
    const auto app = folder / "unpacked" / "VelkoVPN.app";
    fs::create_directories(app);
    // The bundle folder is one entry; 19,999 files make 20,000.
    for (int i = 0; i < 19'999; ++i) spill(app / ("f" + std::to_string(i)), "", 0644);
    EXPECT_EQ(outcome([&] { MacUpdateInstaller::validateTree(folder / "unpacked", ::geteuid()); }), "");
    // Makes 20,001 entries, the first count that is refused. The unpacked root is not counted.
    spill(app / "one-more", "", 0644);
    EXPECT_EQ(outcome([&] { MacUpdateInstaller::validateTree(folder / "unpacked", ::geteuid()); }), "updateInvalid");
}

// ---- the stage and the plan ----

TEST(MacUpdateInstallerStage, CreatesAFreshStageWithThePlanAndAnEmptyArchive) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    // A result left by an earlier attempt, which a new stage must clear so that the old failure is
    // not reported for the new update.
    spill(MacUpdateInstaller::result(), R"({"phase":"failed","version":"1.0.0","percent":100})", 0600);
    const auto update = signedUpdate();

    MacUpdateInstaller::createStage(update, 501);

    struct stat st {};
    // lstat does not follow links, so a link in place of the folder or archive would show its own
    // mode. The mask 07777 also catches setuid, setgid and sticky bits.
    ASSERT_EQ(::lstat(system.stage().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((system.stage() / "archive.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    auto plan = MacUpdateInstaller::readPlan();
    EXPECT_EQ(plan.release, update);
    EXPECT_EQ(plan.owner, 501u);
    // Stays 0 until dispatch records the process to wait for.
    EXPECT_EQ(plan.appPID, 0);
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::result()));

    // A second stage is refused and the first stays as it was.
    EXPECT_EQ(failureCode([&] { MacUpdateInstaller::createStage(signedUpdate("1.2.4"), 501); }), "busy");
    EXPECT_EQ(MacUpdateInstaller::readPlan().release, update);
}

TEST(MacUpdateInstallerStage, NeedsStrictlyMoreThanFiveTimesTheSizeAndHalfAGigabyte) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    // 25,000 plus 500,000,000 gives 500,025,000 bytes. Exactly that much is refused, and one byte
    // more is accepted.
    const std::uint64_t required = 5000 * 5 + 500'000'000ULL;
    MacUpdateInstaller::setSpaceProbe([&](const fs::path&) { return std::optional<std::uint64_t>(required); });
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::createStage(signedUpdate(), 501); }), "updateNeedsSpace");
    EXPECT_FALSE(fs::exists(system.stage()));
    // Free space that cannot be determined counts as too little.
    MacUpdateInstaller::setSpaceProbe([&](const fs::path&) { return std::optional<std::uint64_t>(); });
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::createStage(signedUpdate(), 501); }), "updateNeedsSpace");
    MacUpdateInstaller::setSpaceProbe([&](const fs::path&) { return std::optional<std::uint64_t>(required + 1); });
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::createStage(signedUpdate(), 501); }), "");
    // The last probe refers to a local of this test, so it is cleared before the test returns.
    MacUpdateInstaller::setSpaceProbe({});
}

TEST(MacUpdateInstallerStage, RefusesWhatIsNotNewerOrNotSignedBeforeWritingAnything) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    // The running version itself is refused: an update has to be strictly newer.
    EXPECT_EQ(failureCode([] {
                  MacUpdateInstaller::createStage(signedUpdate(std::string(Brisko::UpdateTrust::version)), 501);
              }),
              "updateInvalid");
    auto forged = signedUpdate();
    // The payload now names 9.9.9 while the signature still belongs to 1.2.3. As 9.9.9 is newer,
    // the version rule would let it through, and only the signature check can refuse it.
    forged.payload = signedUpdate("9.9.9").payload;
    EXPECT_EQ(failureCode([&] { MacUpdateInstaller::createStage(forged, 501); }), "updateInvalid");
    EXPECT_FALSE(fs::exists(system.stage()));
}

// The expected codes tell two kinds of refusal apart: setupRequired for a helper installation that
// is damaged or too widely writable, and updateInvalid for a wrong owner or record, or an
// unsuitable Applications folder or app.
TEST(MacUpdateInstallerStage, TheBaseCheckRefusesEachUnsafeOrForeignPlace) {
    SENTREL_REQUIRE_ROOT();
    struct Row {
        const char* name;
        std::function<void(UpdateSandbox&)> change;
        std::uint32_t owner;
        const char* code;
    };
    const std::vector<Row> rows = {
        {"as installed", [](UpdateSandbox&) {}, 501, ""},
        {"owner below range", [](UpdateSandbox&) {}, 500, "updateInvalid"},
        {"another owner", [](UpdateSandbox&) {}, 502, "updateInvalid"},
        {"record without its line feed",
         [](UpdateSandbox& s) { spill(s.base / "owner", "com.velkovpn.desktop:501", 0644); }, 501, "updateInvalid"},
        {"record writable by the group", [](UpdateSandbox& s) { ::chmod((s.base / "owner").c_str(), 0664); }, 501,
         "setupRequired"},
        {"base writable by the group", [](UpdateSandbox& s) { ::chmod(s.base.c_str(), 0775); }, 501, "setupRequired"},
        {"state folder missing", [](UpdateSandbox&) { fs::remove_all(SentrelKit::HelperPaths::state()); }, 501,
         "setupRequired"},
        {"LaunchDaemons a link",
         [](UpdateSandbox& s) {
             // The real folder stays intact behind the link, so a check that followed links would
             // find nothing wrong.
             fs::rename(s.root() / "Library/LaunchDaemons", s.root() / "Library/Elsewhere");
             fs::create_directory_symlink(s.root() / "Library/Elsewhere", s.root() / "Library/LaunchDaemons");
         },
         501, "setupRequired"},
        {"Applications group 80 writable",
         [](UpdateSandbox& s) {
             ::chown((s.root() / "Applications").c_str(), 0, 80);
             ::chmod((s.root() / "Applications").c_str(), 0775);
         },
         501, ""},
        {"Applications another group writable",
         [](UpdateSandbox& s) {
             ::chown((s.root() / "Applications").c_str(), 0, 81);
             ::chmod((s.root() / "Applications").c_str(), 0775);
         },
         501, "updateInvalid"},
        {"Applications writable by others",
         [](UpdateSandbox& s) { ::chmod((s.root() / "Applications").c_str(), 0757); }, 501, "updateInvalid"},
        {"app of another user", [](UpdateSandbox&) { ::chown(Brisko::Brand::appPath().c_str(), 777, 0); }, 501,
         "updateInvalid"},
        {"app of the owner", [](UpdateSandbox&) { ::chown(Brisko::Brand::appPath().c_str(), 501, 0); }, 501, ""},
        {"app missing", [](UpdateSandbox&) { fs::remove_all(Brisko::Brand::appPath()); }, 501, "updateInvalid"},
    };
    for (const auto& row : rows) {
        // Built anew for each row, since the changes move, delete or re-own parts of the tree.
        UpdateSandbox system;
        row.change(system);
        EXPECT_EQ(failureCode([&] { MacUpdateInstaller::checkBase(row.owner); }), row.code) << row.name;
    }
}

TEST(MacUpdateInstallerStage, APlanTooLargeOrOfAnOwnerOutOfRangeIsRefused) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    MacUpdateInstaller::createStage(signedUpdate(), 501);
    // Read while the file is still valid, because the changed copy is written back further down.
    auto plan = MacUpdateInstaller::readPlan();
    std::string text = slurp(system.stage() / "plan.json");
    text.pop_back();  // the closing brace
    // The opening of the pad entry takes 8 characters and its closing quote and brace take 2,
    // hence the 10. The file ends up at exactly 32,768 bytes, a size that is already refused.
    text += ",\"pad\":\"" + std::string(32'768 - text.size() - 10, 'x') + "\"}";
    ASSERT_EQ(text.size(), 32'768u);
    spill(system.stage() / "plan.json", text, 0600);
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::readPlan(); }), "updateInvalid");
    // writePlan stores the out-of-range owner without complaint and replaces the padded file; the
    // range is enforced on reading.
    plan.owner = 70'000;
    MacUpdateInstaller::writePlan(plan);
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::readPlan(); }), "updateInvalid");
    ::chmod((system.stage() / "plan.json").c_str(), 0666);
    // The owner is still out of range, yet the code is setupRequired, so the file's permissions
    // are judged before its content.
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::readPlan(); }), "setupRequired");
}

// ---- unpacking ----

namespace {

// A stage holding the archive the builder writes, as the download leaves it.
void stageArchive(UpdateSandbox& system, const std::function<void(ZipWriter&)>& build) {
    // The plan names 1.2.3 whatever the builder puts in the archive. The stage comes first because
    // createStage refuses one that exists and makes the empty archive that is filled here.
    MacUpdateInstaller::createStage(signedUpdate(), 501);
    ZipWriter zip(system.stage() / "archive.zip");
    build(zip);
    zip.close();
}

// Only the version varies; unpack compares it with the version inside the bundle.
Brisko::UpdateManifest manifest(const std::string& version = "1.2.3") {
    auto made = Brisko::testing::goodManifest();
    made.version = version;
    return made;
}

void acceptSignatures(const fs::path&, const fs::path&, const fs::path&) {}

}  // namespace

// Follows the order inside unpack: bundle and helper files are laid out first, then the signatures
// are checked, and the journal is written last. A stop at any earlier point therefore leaves a
// stage that does not count as prepared.
TEST(MacUpdateInstallerUnpack, LeavesTheBundleTheNewHelperAndTheInstallerThenPrepared) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    stageArchive(system, [](ZipWriter& zip) { SentrelKit::testing::writeBundle(zip); });
    std::vector<fs::path> checked;
    MacUpdateInstaller::unpack(manifest(), 501,
                               [&](const fs::path& app, const fs::path& helper, const fs::path& engine) {
                                   checked = {app, helper, engine};
                                   // Runs in the middle of unpack, when the files to be checked
                                   // exist but the stage is not yet marked.
                                   EXPECT_FALSE(fs::exists(system.stage() / "journal"));
                               });
    const auto stage = system.stage();
    EXPECT_EQ(checked, (std::vector<fs::path>{stage / "unpacked/VelkoVPN.app", stage / "helper/Sentrel",
                                              stage / "helper/vpn-plovek"}));
    EXPECT_EQ(slurp(stage / "helper/Sentrel"), "new helper");
    EXPECT_EQ(slurp(stage / "helper/vpn-plovek"), "new engine");
    // This record holds just the number and a line feed, unlike the owner record in the base
    // folder, which also carries the identifier.
    EXPECT_EQ(slurp(stage / "helper/owner"), "501\n");
    EXPECT_EQ(fs::status(stage / "helper/owner").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(stage / "helper").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(stage / "unpacked").permissions() & fs::perms::all, fs::perms(0700));
    // The installer is a copy of the helper that is installed now, not of the one being delivered.
    EXPECT_EQ(slurp(stage / "installer"), "old helper");
    EXPECT_EQ(slurp(stage / "journal"), "prepared");
}

TEST(MacUpdateInstallerUnpack, RefusesABundleThatIsNotExactlyTheRelease) {
    SENTREL_REQUIRE_ROOT();
    struct Row {
        const char* name;
        std::function<void(ZipWriter&)> build;
        std::string version;
        const char* code;
    };
    using SentrelKit::testing::writeBundle;
    const std::vector<Row> rows = {
        {"a hidden second entry",
         [](ZipWriter& z) {
             writeBundle(z);
             // The archive may hold the bundle and nothing beside it, not even a hidden file.
             z.add(".DS_Store", "x");
         },
         "1.2.3", "updateInvalid"},
        {"another name", [](ZipWriter& z) { z.add("Other.app/Contents/Info.plist", "x"); }, "1.2.3", "updateInvalid"},
        {"a short version", [](ZipWriter& z) { writeBundle(z, "1.2"); }, "1.2.0", "updateInvalid"},
        {"another version", [](ZipWriter& z) { writeBundle(z, "1.2.4"); }, "1.2.3", "updateInvalid"},
        {"no property list", [](ZipWriter& z) { z.add("VelkoVPN.app/Contents/Info.plist", ""); }, "1.2.3",
         "updateInvalid"},
        {"a group-writable file",
         [](ZipWriter& z) {
             writeBundle(z);
             // The mode comes from the archive entry itself, and one such file spoils an otherwise
             // good bundle.
             z.add("VelkoVPN.app/Contents/Resources/x", "x", S_IFREG | 0664);
         },
         "1.2.3", "updateInvalid"},
        {"a traversal",
         [](ZipWriter& z) {
             writeBundle(z);
             // From the unpacked folder this climbs out of the bundle, out of unpacked and out of
             // the stage, so the file would land beside the stage.
             z.add("VelkoVPN.app/../../../escaped", "x");
         },
         "1.2.3", "updateInvalid"},
    };
    for (const auto& row : rows) {
        UpdateSandbox system;
        stageArchive(system, row.build);
        EXPECT_EQ(failureCode([&] { MacUpdateInstaller::unpack(manifest(row.version), 501, acceptSignatures); }),
                  row.code)
            << row.name;
        // Whatever the reason for the refusal, the stage must not be marked as prepared.
        EXPECT_FALSE(fs::exists(system.stage() / "journal")) << row.name;
    }
}

TEST(MacUpdateInstallerUnpack, AMissingRequiredFileIsSetupRequiredAndABadSignatureInvalid) {
    SENTREL_REQUIRE_ROOT();
    {
        UpdateSandbox system;
        stageArchive(system, [](ZipWriter& zip) { SentrelKit::testing::writeBundle(zip, "1.2.3", false); });
        EXPECT_EQ(failureCode([] { MacUpdateInstaller::unpack(manifest(), 501, acceptSignatures); }), "setupRequired");
    }
    {
        UpdateSandbox system;
        stageArchive(system, [](ZipWriter& zip) { SentrelKit::testing::writeBundle(zip); });
        // With no check passed in, unpack uses its own, and the made-up bundle carries no valid
        // signature.
        EXPECT_EQ(failureCode([] { MacUpdateInstaller::unpack(manifest(), 501); }), "updateInvalid");
        EXPECT_FALSE(fs::exists(system.stage() / "journal"));
    }
}

// ---- the update job ----

namespace {

// Leaves the stage as dispatch needs it, with the journal at "prepared".
void prepare(UpdateSandbox& system) {
    stageArchive(system, [](ZipWriter& zip) { SentrelKit::testing::writeBundle(zip); });
    MacUpdateInstaller::unpack(manifest(), 501, acceptSignatures);
}

}  // namespace

TEST(MacUpdateInstallerDispatch, WritesThePlanTheWorkerAndTheJobThenBootstrapsIt) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    prepare(system);
    MacUpdateInstaller::dispatch(4242, 501);

    EXPECT_EQ(MacUpdateInstaller::readPlan().appPID, 4242);
    // The job runs a copy of the old helper from its own path, so the installed helper can be
    // replaced while the job is at work.
    EXPECT_EQ(slurp(MacUpdateInstaller::worker()), "old helper");
    const std::string job = slurp(MacUpdateInstaller::daemon());
    EXPECT_NE(job.find("<key>Label</key><string>com.velkovpn.desktop.update</string>\n"), std::string::npos);
    EXPECT_NE(job.find("<key>ProgramArguments</key><array><string>" + MacUpdateInstaller::worker().string() +
                       "</string><string>--apply-update</string></array>\n"),
              std::string::npos);
    // launchd starts the job again after a failed exit but not after a successful one, so an
    // interrupted update is taken up again. The interval below keeps such starts at least 30
    // seconds apart.
    EXPECT_NE(job.find("<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"), std::string::npos);
    EXPECT_NE(job.find("<key>ThrottleInterval</key><integer>30</integer>\n"), std::string::npos);
    EXPECT_NE(job.find("<key>WorkingDirectory</key><string>" + MacUpdateInstaller::base().string() + "</string>\n"),
              std::string::npos);
    EXPECT_EQ(fs::status(MacUpdateInstaller::daemon()).permissions() & fs::perms::all, fs::perms(0644));
    const auto log = system.sandbox.log();
    ASSERT_FALSE(log.empty());
    // A job of the same label is removed first, since launchd would refuse to bootstrap a second
    // one. The bootstrap comes last because it reads the job file.
    EXPECT_EQ(log.front(), "launchctl bootout system/com.velkovpn.desktop.update");
    EXPECT_EQ(log.back(), "launchctl bootstrap system " + MacUpdateInstaller::daemon().string());
}

TEST(MacUpdateInstallerDispatch, RefusesNoAppAndAnUnpreparedStageWithoutWriting) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    MacUpdateInstaller::createStage(signedUpdate(), 501);
    // Process numbers 0 and 1 can never be the app, so both are refused before the journal
    // matters.
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::dispatch(1, 501); }), "updateInvalid");
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::dispatch(0, 501); }), "updateInvalid");
    // Without a journal the failure is not one of the helper's codes, and failureCode returns text
    // marked "other:" for it.
    EXPECT_NE(failureCode([] { MacUpdateInstaller::dispatch(4242, 501); }).find("other:"), std::string::npos);
    // Any state but "prepared" is refused, so an install under way is not dispatched again.
    spill(system.stage() / "journal", "installing", 0600);
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::dispatch(4242, 501); }), "updateInvalid");
    // The refusals come before the first write: the plan keeps its 0, and neither the job file nor
    // the worker appears.
    EXPECT_EQ(MacUpdateInstaller::readPlan().appPID, 0);
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::daemon()));
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::worker()));
}

TEST(MacUpdateInstallerDispatch, AFailedBootstrapLeavesNoJobFileOrWorkerBehind) {
    SENTREL_REQUIRE_ROOT();
    UpdateSandbox system;
    prepare(system);
    // Makes only the bootstrap fail, at a point where the worker and the job file have already
    // been written.
    system.sandbox.setFailures("launchctl-bootstrap");
    EXPECT_EQ(failureCode([] { MacUpdateInstaller::dispatch(4242, 501); }), "updateFailed");
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::daemon()));
    EXPECT_FALSE(fs::exists(MacUpdateInstaller::worker()));
    // The stage stays prepared, so the same update can be dispatched again without another
    // download.
    EXPECT_EQ(slurp(system.stage() / "journal"), "prepared");
}

TEST(MacUpdateInstallerCleanup, AFinishedUpdateIsRemovedWhileTheHelperRemovesTheSameStage) {
    // The helper's clean-up of a stage whose job file is gone runs beside the
    // worker's: the worker's must not fail, and nothing is left. Most rounds
    // threw while the worker gave up at an entry the helper took first.
    platform::testing::TempFolder folder;
    // The collision depends on timing, so it is tried 40 times, each with a new tree of 160 files
    // in four folders to keep both removals busy.
    for (int round = 0; round < 40; ++round) {
        const fs::path daemon = folder / "update.plist";
        const fs::path stage = folder / "update";
        spill(daemon, "<plist/>", 0644);
        for (int part = 0; part < 4; ++part)
            for (int file = 0; file < 40; ++file) spill(stage / std::to_string(part) / std::to_string(file), "x", 0600);
        // Ignores its errors, because entries may vanish under this removal just as they do under
        // the worker's.
        std::thread helper([&] {
            std::error_code ignored;
            fs::remove_all(stage, ignored);
        });
        EXPECT_NO_THROW(MacUpdateInstaller::removeCompletedFiles(daemon, stage)) << "round " << round;
        // Both removals must be over before the checks, and the thread refers to locals of this
        // round.
        helper.join();
        // symlink_status does not follow links, so a leftover dangling link would also count as
        // existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(daemon)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
    }
}
