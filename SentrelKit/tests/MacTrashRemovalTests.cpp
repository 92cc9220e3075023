/*
 * The tests carry an app bundle through installation, the Trash and back, and watch when a removal
 * job is started and what that job does. Time is passed to MacTrashMonitor::tick as an argument,
 * so waits of 10, 30 and 60 seconds take no real time. TrashSystem supplies the console user and
 * the home folder, while files and launchctl calls stay in the sandbox. The monitor must record
 * the bundle before it is trashed, and a started job must exist before MacTrashRemoval::run is
 * tested.
 */
#include "SentrelKit/MacTrashRemoval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Brisko/Brand.h"
#include "Brisko/TrashedApplication.h"
#include "SentrelKit/tests/UpdateTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SentrelKit::MacTrashMonitor;
using SentrelKit::MacTrashRemoval;
using SentrelKit::testing::slurp;
using SentrelKit::testing::spill;
using SentrelKit::testing::UpdateSandbox;

namespace {

// Any fixed moment would do, since the tests use it just as the base for offsets. This one is
// 438,000 hours after the clock's epoch.
const auto start = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));

// An installed system whose owner 501 has a home with a Trash, and a
// console held by whoever the test says.
class TrashSystem : public UpdateSandbox {
public:
    TrashSystem() {
        home = sandbox.folder / "home";
        fs::create_directories(Brisko::TrashedApplication::trashFiles(home));
        fs::create_directories(Brisko::TrashedApplication::trashInfo(home, "x").parent_path());
        spill(Brisko::Brand::appPath() / "Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
              "<string>com.velkovpn.desktop</string><key>CFBundleExecutable</key><string>Wrenfield</string>"
              "</dict></plist>",
              0644);
        // Both functions read the members when they are called, so a test can change console after
        // the monitor was built. They hold a pointer to this object, which therefore has to
        // outlive the monitor.
        system.consoleUser = [this] { return console; };
        system.home = [this](uid_t uid) -> std::optional<fs::path> {
            if (uid != 501) return std::nullopt;
            return home;
        };
    }
    fs::path trashed() const { return Brisko::TrashedApplication::trashFiles(home) / "VelkoVPN.app"; }
    // As a file manager trashes and restores: the record, then the move.
    void trash() {
        spill(Brisko::TrashedApplication::trashInfo(home, "VelkoVPN.app"), "[Trash Info]\n", 0600);
        // A rename keeps the inode, so the trashed bundle still has the one that was recorded
        // while it was installed. Both places lie in the sandbox folder, which lets a plain rename
        // work.
        fs::rename(Brisko::Brand::appPath(), trashed());
    }
    void restore() {
        fs::rename(trashed(), Brisko::Brand::appPath());
        fs::remove(Brisko::TrashedApplication::trashInfo(home, "VelkoVPN.app"));
    }
    // The bundle recorded at the first check, then put in the Trash, where
    // the check 30 s on finds it.
    void trashAndCheck(MacTrashMonitor& monitor) {
        // Without this first tick there would be no record to compare the trashed bundle with.
        monitor.tick(start);
        trash();
        monitor.tick(start + 30s);
    }
    // Then 10 s in the Trash: the check starts the removal job.
    void trashUntilRemoval(MacTrashMonitor& monitor) {
        trashAndCheck(monitor);
        monitor.tick(start + 40s);
    }
    // Attempts are counted from the command log, including those that were made to fail. rfind
    // with position 0 tests whether the line starts with the text.
    int bootstraps() const {
        int count = 0;
        for (const auto& line : sandbox.log()) count += line.rfind("launchctl bootstrap system", 0) == 0;
        return count;
    }

    fs::path home;
    // An empty value stands for a console that nobody holds.
    std::optional<uid_t> console = 501;
    MacTrashRemoval::System system;
};

}  // namespace

TEST(MacTrashMonitor, RecordsTheInstalledBundleOnceAndAgainWhenItIsReplaced) {
    SENTREL_REQUIRE_ROOT();
    TrashSystem machine;
    MacTrashMonitor monitor(501, machine.system);
    monitor.tick(start);
    struct stat st {};
    ASSERT_EQ(::lstat(MacTrashRemoval::record().c_str(), &st), 0);
    // The record is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto first = MacTrashRemoval::readRecord();
    EXPECT_EQ(first.owner, 501u);
    ASSERT_EQ(::lstat(Brisko::Brand::appPath().c_str(), &st), 0);
    EXPECT_EQ(first.inode, static_cast<std::uint64_t>(st.st_ino));

    // A new bundle in the same place is recorded at the next check, 30 s on.
    fs::rename(Brisko::Brand::appPath(), machine.sandbox.folder / "old.app");
    // The old bundle is moved aside, not deleted, so its inode stays in use and the copy is bound
    // to get a different number.
    fs::copy(machine.sandbox.folder / "old.app", Brisko::Brand::appPath(), fs::copy_options::recursive);
    // Two seconds on, the next look at the installed bundle is not due, so the record still holds
    // the old inode.
    monitor.tick(start + 2s);
    EXPECT_EQ(MacTrashRemoval::readRecord().inode, first.inode);
    monitor.tick(start + 30s);
    EXPECT_NE(MacTrashRemoval::readRecord().inode, first.inode);
}

TEST(MacTrashMonitor, StartsTheRemovalJobAfterTenSecondsInTheOwnersTrash) {
    SENTREL_REQUIRE_ROOT();
    TrashSystem machine;
    MacTrashMonitor monitor(501, machine.system);
    machine.trashAndCheck(monitor);
    // The wait counts from the check that found the bundle, at 30 s, not from the moment it was
    // moved. At 38 s it has lasted 8 s and nothing starts; at 40 s the 10 s are full.
    EXPECT_EQ(monitor.pendingSince(), start + 30s);
    monitor.tick(start + 38s);
    EXPECT_FALSE(fs::exists(MacTrashRemoval::daemon()));
    monitor.tick(start + 40s);
    EXPECT_TRUE(fs::exists(MacTrashRemoval::daemon()));
    EXPECT_EQ(machine.bootstraps(), 1);
    // The job runs from a copy of the installed helper, whose content in the sandbox is "old
    // helper", so it does not depend on the installed file.
    EXPECT_EQ(slurp(MacTrashRemoval::worker()), "old helper");
    const auto job = slurp(MacTrashRemoval::daemon());
    EXPECT_NE(job.find("<key>ThrottleInterval</key><integer>60</integer>"), std::string::npos);
    EXPECT_NE(job.find("<string>--remove-after-trash</string>"), std::string::npos);
    // While the job exists the monitor rests.
    monitor.tick(start + 42s);
    EXPECT_FALSE(monitor.pendingSince());
}

TEST(MacTrashMonitor, StartsNothingForARestoredDeletedOrOtherUsersBundle) {
    SENTREL_REQUIRE_ROOT();
    {
        // Each block uses a fresh system, so no record or pending time carries over from the case
        // before.
        TrashSystem machine;
        MacTrashMonitor monitor(501, machine.system);
        machine.trashAndCheck(monitor);
        machine.restore();
        // The full 10 s have passed by now, so a job would start if the monitor did not look again
        // and find the bundle gone from the Trash.
        monitor.tick(start + 40s);
        EXPECT_FALSE(monitor.pendingSince());
        EXPECT_FALSE(fs::exists(MacTrashRemoval::daemon()));
    }
    {
        TrashSystem machine;
        MacTrashMonitor monitor(501, machine.system);
        monitor.tick(start);
        // A bundle deleted outright is missing from its place too, but it is not in the Trash, so
        // no wait begins.
        fs::remove_all(Brisko::Brand::appPath());
        monitor.tick(start + 30s);
        EXPECT_FALSE(monitor.pendingSince());
    }
    {
        TrashSystem machine;
        MacTrashMonitor monitor(501, machine.system);
        monitor.tick(start);
        machine.trash();
        // The owner is still 501, but the console has passed to 502. The two checks are 15 s
        // apart, longer than the wait, and still nothing is pending.
        machine.console = 502;
        monitor.tick(start + 30s);
        monitor.tick(start + 45s);
        EXPECT_FALSE(monitor.pendingSince());
        EXPECT_FALSE(fs::exists(MacTrashRemoval::daemon()));
    }
}

TEST(MacTrashMonitor, AFailedStartIsRetriedNoSoonerThanSixtySecondsLater) {
    SENTREL_REQUIRE_ROOT();
    TrashSystem machine;
    machine.sandbox.setFailures("launchctl-bootstrap");
    MacTrashMonitor monitor(501, machine.system);
    machine.trashUntilRemoval(monitor);
    EXPECT_EQ(machine.bootstraps(), 1);
    // A failed start takes its job file away again and clears the pending time.
    EXPECT_FALSE(fs::exists(MacTrashRemoval::daemon()));
    EXPECT_FALSE(monitor.pendingSince());
    machine.sandbox.setFailures("");
    // The attempt was made at 40 s, so the next is allowed from 100 s. These 29 ticks, from 42 s
    // to 98 s, must not start one although launchctl would succeed by now.
    for (auto at = start + 42s; at < start + 100s; at += 2s) monitor.tick(at);
    EXPECT_EQ(machine.bootstraps(), 1);
    monitor.tick(start + 100s);
    EXPECT_EQ(machine.bootstraps(), 2);
    EXPECT_TRUE(fs::exists(MacTrashRemoval::daemon()));
}

TEST(MacTrashMonitor, ARecordOfAnotherOwnerIsIgnoredWithoutClearingThePendingTime) {
    SENTREL_REQUIRE_ROOT();
    TrashSystem machine;
    MacTrashMonitor monitor(501, machine.system);
    machine.trashAndCheck(monitor);
    ASSERT_TRUE(monitor.pendingSince());
    // Just the owner is changed; the inode still matches the trashed bundle, so the owner alone
    // makes the monitor pass over the record.
    auto record = MacTrashRemoval::readRecord();
    record.owner = 502;
    MacTrashRemoval::writeRecord(record);
    monitor.tick(start + 40s);
    // At 40 s the removal would have been due. The pending time stays at 30 s instead of being
    // reset.
    EXPECT_EQ(monitor.pendingSince(), start + 30s);
    EXPECT_FALSE(fs::exists(MacTrashRemoval::daemon()));
}

// ---- the removal job ----

namespace {

// The trashed app's cleanup as a stand-in: records the user it runs as and
// exits with the status the test wrote.
void standInCleanup(TrashSystem& machine, int status) {
    const auto app = machine.trashed() / "Contents/MacOS/Wrenfield";
    spill(app,
          "#!/bin/sh\nid -u > \"" + (machine.home / "cleanup-uid").string() +
              "\"\n[ \"$1\" = --cleanup-after-trash ] || exit 9\nexit " + std::to_string(status) + "\n",
          0755);
    // uid 501 reaches its home and the bundle through the sandbox.
    machine.sandbox.openToOthers(machine.home);
    ::chown(machine.home.c_str(), 501, 501);
}

}  // namespace

TEST(MacTrashRemoval, TheJobRunsTheCleanupAsTheOwnerAndFailsWhenItRefuses) {
    SENTREL_REQUIRE_ROOT();
    TrashSystem machine;
    MacTrashMonitor monitor(501, machine.system);
    machine.trashUntilRemoval(monitor);
    ASSERT_TRUE(fs::exists(MacTrashRemoval::daemon()));
    standInCleanup(machine, 1);
    EXPECT_EQ(SentrelKit::testing::failureCode([&] { MacTrashRemoval::run(machine.system); }), "setupRequired");
    // The job itself runs as root, so 501 here shows that it changed to the owner before starting
    // the app's code.
    EXPECT_EQ(slurp(machine.home / "cleanup-uid"), "501\n");
    // After a refusal nothing is taken away: the job file, its worker and the installation are all
    // kept.
    EXPECT_TRUE(fs::exists(MacTrashRemoval::daemon()));
    EXPECT_TRUE(fs::exists(MacTrashRemoval::worker()));
    EXPECT_TRUE(fs::exists(SentrelKit::HelperPaths::install()));
}

TEST(MacTrashRemoval, ARestoredBundleMakesTheJobRemoveOnlyItsOwnFiles) {
    SENTREL_REQUIRE_ROOT();
    TrashSystem machine;
    MacTrashMonitor monitor(501, machine.system);
    machine.trashUntilRemoval(monitor);
    ASSERT_TRUE(fs::exists(MacTrashRemoval::daemon()));
    // The bundle returns after the job was started but before it runs, so the job has to look for
    // itself and cannot rely on what the monitor saw.
    machine.restore();
    MacTrashRemoval::run(machine.system);
    EXPECT_FALSE(fs::exists(MacTrashRemoval::daemon()));
    EXPECT_FALSE(fs::exists(MacTrashRemoval::worker()));
    EXPECT_TRUE(fs::exists(Brisko::Brand::appPath()));
    EXPECT_EQ(slurp(SentrelKit::HelperPaths::install() / "Sentrel"), "old helper");
    // Taking itself out of launchctl is the last command the job runs; back() would show anything
    // issued after it.
    EXPECT_EQ(machine.sandbox.log().back(), "launchctl remove com.velkovpn.desktop.remove");
}

TEST(MacTrashRemoval, AJobThatStartsWhileAnotherUserHoldsTheConsoleOrAnUpdateRunsRetires) {
    SENTREL_REQUIRE_ROOT();
    for (const bool updating : {false, true}) {
        SCOPED_TRACE(updating ? "an update job exists" : "user 502 holds the console");
        TrashSystem machine;
        MacTrashMonitor monitor(501, machine.system);
        machine.trashUntilRemoval(monitor);
        ASSERT_TRUE(fs::exists(MacTrashRemoval::daemon()));
        standInCleanup(machine, 0);
        if (updating) {
            // The file's mere presence counts as an update in progress; its text is no real job
            // description.
            spill(SentrelKit::MacUpdateInstaller::daemon(), "update job", 0644);
        } else {
            machine.console = 502;
        }
        MacTrashRemoval::run(machine.system);
        // The app was not asked to clean up, and only the job's own files went.
        EXPECT_FALSE(fs::exists(machine.home / "cleanup-uid"));
        EXPECT_FALSE(fs::exists(MacTrashRemoval::daemon()));
        EXPECT_FALSE(fs::exists(MacTrashRemoval::worker()));
        EXPECT_EQ(slurp(SentrelKit::HelperPaths::install() / "Sentrel"), "old helper");
        EXPECT_TRUE(fs::exists(machine.trashed() / "Contents/Info.plist"));
        EXPECT_EQ(machine.sandbox.log().back(), "launchctl remove com.velkovpn.desktop.remove");
        if (!updating) continue;
        // While the update job exists the monitor starts nothing either.
        monitor.tick(start + 80s);
        // The ticks at 80 s and 120 s are 40 s apart, well over the 10 s wait, so a pending
        // removal would have led to a job by now.
        monitor.tick(start + 120s);
        EXPECT_FALSE(monitor.pendingSince());
        EXPECT_FALSE(fs::exists(MacTrashRemoval::daemon()));
    }
}
