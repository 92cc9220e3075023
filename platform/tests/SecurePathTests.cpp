/*
 * Checks the path rules on real folders, links and modes below a temporary folder.
 * checkAncestorFolder reports why a path is unacceptable, while createDirectories and
 * makeFolderPrivate throw std::system_error when they refuse. Ownership cases depend on who runs
 * the tests: root can hand a folder to another user, and other users either ask on behalf of a
 * different user id or skip that part.
 */
#include "platform/SecurePath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::PathCheckFailure;
using platform::testing::TempFolder;

// Uses lstat, so a link would give its own mode and not its target's. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(AncestorFolders, LinksAreFollowedOnlyWhereNobodyElseCouldHavePlacedThem) {
    TempFolder folder;
    const uid_t user = ::geteuid();
    fs::create_directories(folder / "real-home");
    fs::create_directory_symlink(folder / "real-home", folder / "home");
    EXPECT_EQ(platform::checkAncestorFolder(folder / "home", user), std::nullopt);

    // A link whose target lies in a folder that others may write.
    fs::create_directories(folder / "shared" / "home");
    // Sets 0777 without the sticky bit, so other users could rename or replace what lies inside.
    fs::permissions(folder / "shared", fs::perms::all);
    fs::create_directory_symlink(folder / "shared" / "home", folder / "loose");
    EXPECT_EQ(platform::checkAncestorFolder(folder / "loose", user), PathCheckFailure::wrongMode);
    // The same with the sticky bit, but not owned by root.
    if (user != 0) {
        // As root the folder would belong to root, and this case is about a sticky folder owned by
        // someone else.
        fs::permissions(folder / "shared", fs::perms::sticky_bit, fs::perm_options::add);
        EXPECT_EQ(platform::checkAncestorFolder(folder / "loose", user), PathCheckFailure::wrongMode);
    }
    // A group-writable folder on the way.
    fs::create_directories(folder / "group" / "home");
    fs::permissions(folder / "group", fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(platform::checkAncestorFolder(folder / "group" / "home", user), PathCheckFailure::wrongMode);

    EXPECT_EQ(platform::checkAncestorFolder(folder / "nothing", user), PathCheckFailure::missing);
    platform::writeFileAtomically(folder / "file", "x");
    EXPECT_EQ(platform::checkAncestorFolder(folder / "file", user), PathCheckFailure::wrongType);
    EXPECT_EQ(platform::checkAncestorFolder("relative", user), PathCheckFailure::wrongType);
    // A folder of another user on the resolved path.
    if (user == 0) {
        // The owner is changed on the link's target, so the check has to look at the resolved
        // folder and not only at the link.
        ASSERT_EQ(::chown((folder / "real-home").c_str(), 4242, 4242), 0);
        EXPECT_EQ(platform::checkAncestorFolder(folder / "home", user), PathCheckFailure::wrongOwner);
    } else {
        // An ordinary user cannot give a folder away, so the check is asked about another user id
        // instead, to which real-home does not belong.
        EXPECT_EQ(platform::checkAncestorFolder(folder / "home", user + 4242), PathCheckFailure::wrongOwner);
    }
}

TEST(AncestorFolders, CreatingUnderALinkedHomeAndALinkedRunFolder) {
    TempFolder folder;
    fs::create_directories(folder / "real-home");
    fs::create_directory_symlink(folder / "real-home", folder / "home");
    platform::createDirectories(folder / "home" / "Library" / "Application Support" / "VelkoVPN", 0700);
    // Read through the real path, which shows that the folders were created behind the link and
    // that the last one has the requested mode.
    EXPECT_EQ(modeOf(folder / "real-home" / "Library" / "Application Support" / "VelkoVPN"), 0700u);

    // Debian's /var/run -> /run, inside a sandbox root.
    fs::create_directories(folder / "root" / "run");
    fs::create_directories(folder / "root" / "var");
    // The target is relative to the folder holding the link, so root/var/run leads to root/run
    // inside the temporary folder and not to the system's /run.
    fs::create_directory_symlink("../run", folder / "root" / "var" / "run");
    platform::createDirectories(folder / "root" / "var" / "run" / "com.velkovpn.desktop.helper", 0755);
    EXPECT_TRUE(fs::is_directory(folder / "root" / "run" / "com.velkovpn.desktop.helper"));

    // A link planted as the product's own folder is still refused.
    fs::create_directories(folder / "elsewhere");
    // Here the link is the last component of the requested path. The "home" link higher up is
    // accepted in the same call, so the position makes the difference.
    fs::create_directory_symlink(folder / "elsewhere", folder / "real-home" / "Library" / "Logs");
    EXPECT_THROW(platform::createDirectories(folder / "home" / "Library" / "Logs", 0700), std::system_error);
    // So is a link whose target others may write, even above the product's folder.
    fs::create_directories(folder / "shared" / "home");
    fs::permissions(folder / "shared", fs::perms::all);
    fs::create_directory_symlink(folder / "shared" / "home", folder / "loose");
    EXPECT_THROW(platform::createDirectories(folder / "loose" / "Library", 0700), std::system_error);
    // The refusal must come before anything is created behind the link.
    EXPECT_FALSE(fs::exists(folder / "shared" / "home" / "Library"));
}

TEST(PrivateFolder, TightensModesAndRefusesLinksAndOtherUsers) {
    TempFolder folder;
    fs::create_directories(folder / "data");
    fs::permissions(folder / "data", fs::perms::all);
    platform::makeFolderPrivate(folder / "data");
    EXPECT_EQ(modeOf(folder / "data"), 0700u);

    fs::create_directory_symlink(folder / "data", folder / "link");
    // The target is the user's own folder with mode 0700 by now, so the refusal is due to the link
    // alone.
    EXPECT_THROW(platform::makeFolderPrivate(folder / "link"), std::system_error);
    EXPECT_THROW(platform::makeFolderPrivate(folder / "missing"), std::system_error);
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    ASSERT_EQ(::chown((folder / "data").c_str(), 4242, 4242), 0);
    fs::permissions(folder / "data", fs::perms::all);
    EXPECT_THROW(platform::makeFolderPrivate(folder / "data"), std::system_error);
    // The mode is still 0777, so the owner is checked before the mode is changed; a refused folder
    // is left as it was.
    EXPECT_EQ(modeOf(folder / "data"), 0777u);
}

}  // namespace
