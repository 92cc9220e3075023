#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/SecurePath.h"
#include "platform/SystemRoot.h"
#include "platform/UUID.h"
#include "platform/tests/TempFolder.h"

namespace fs = std::filesystem;
using platform::testing::TempFolder;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(SystemRoot, PrefixesTheSandboxRootInDevelopmentBuilds) {
    ScopedEnv root("VELKO_SYSTEM_ROOT", "/tmp/sandbox");
    EXPECT_EQ(platform::systemPath("/Library/LaunchDaemons/x.plist"),
              fs::path("/tmp/sandbox/Library/LaunchDaemons/x.plist"));
    ScopedEnv none("VELKO_SYSTEM_ROOT", nullptr);
    EXPECT_EQ(platform::systemPath("/var/run/x"), fs::path("/var/run/x"));
}

TEST(SystemRoot, RefusesPathsThatCouldLeaveTheRoot) {
    ScopedEnv root("VELKO_SYSTEM_ROOT", "/tmp/sandbox");
    for (const char* bad : {"", "relative/path", "/Library/../etc/passwd", "/.."}) {
        EXPECT_THROW(platform::systemPath(bad), std::invalid_argument) << bad;
    }
    // A relative sandbox root is ignored rather than resolved against the working folder.
    ScopedEnv relative("VELKO_SYSTEM_ROOT", "sandbox");
    EXPECT_EQ(platform::systemPath("/Library"), fs::path("/Library"));
}

TEST(SystemRoot, ToolPathPrefersAStandInOnlyWhenItExists) {
    TempFolder tools;
    fs::create_directories(tools / "bin");
    { std::ofstream(tools / "bin/launchctl") << "#!/bin/sh\n"; }
    ScopedEnv root("VELKO_TOOL_ROOT", tools.path().c_str());
    EXPECT_EQ(platform::toolPath("/bin/launchctl"), tools / "bin/launchctl");
    EXPECT_EQ(platform::toolPath("/bin/pfctl"), fs::path("/bin/pfctl"));
}

TEST(AtomicFile, ReplacesTheWholeDocumentWithTheRequestedMode) {
    TempFolder folder;
    auto target = folder / "doc.json";
    platform::writeFileAtomically(target, "first", 0600);
    platform::writeFileAtomically(target, "second", 0644);
    EXPECT_EQ(platform::readFile(target), "second");
    EXPECT_EQ(modeOf(target), 0644u);
    // Nothing but the target is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureLeavesTheTargetUntouched) {
    TempFolder folder;
    auto target = folder / "doc.json";
    platform::writeFileAtomically(target, "kept");
    fs::create_directories(folder / "occupied");
    // Renaming a file over a folder fails; the old document and no temporary remain.
    EXPECT_THROW(platform::writeFileAtomically(folder / "occupied", "x"), std::system_error);
    EXPECT_EQ(platform::readFile(target), "kept");
    EXPECT_THROW(platform::writeFileAtomically(folder / "missing/doc", "x"), std::system_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
}

TEST(AtomicFile, ReadRefusesOversizedAndNonRegularFiles) {
    TempFolder folder;
    platform::writeFileAtomically(folder / "big", std::string(100, 'x'));
    try {
        platform::readFile(folder / "big", 99);
        FAIL() << "an oversized file was read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EFBIG);
    }
    EXPECT_EQ(platform::readFile(folder / "big", 100).size(), 100u);
    EXPECT_THROW(platform::readFile(folder.path()), std::system_error);
}

int errorOfRead(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(AtomicFile, AFifoIsRefusedAtOnceInsteadOfWaitingForAWriter) {
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(errorOfRead([&] { platform::readFile(folder / "fifo"); }), EINVAL);
}

TEST(AtomicFile, AReadFromAFolderOthersWriteIsJudgedOnTheOpenFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root";
    TempFolder folder;
    platform::writeFileAtomically(folder / "plist", "<plist/>");
    platform::writeFileAtomically(folder / "other", "<plist/>");
    ASSERT_EQ(::chown((folder / "other").c_str(), 502, 502), 0);
    fs::create_symlink(folder / "plist", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::chown((folder / "fifo").c_str(), 501, 501), 0);
    fs::create_directory(folder / "folder");

    EXPECT_EQ(platform::readFileOwnedBy(folder / "plist", {501, 0}, 8), "<plist/>");
    struct Case {
        const char* name;
        std::size_t limit;
        int error;
    };
    for (const auto& [name, limit, error] : std::vector<Case>{{"link", 64, ELOOP},
                                                              {"fifo", 64, EINVAL},
                                                              {"folder", 64, EINVAL},
                                                              {"other", 64, EPERM},
                                                              {"plist", 7, EFBIG},
                                                              {"missing", 64, ENOENT}}) {
        // clang 14 cannot capture a structured binding, so each comes by name.
        EXPECT_EQ(errorOfRead([&, name = name, limit = limit] {
                      platform::readFileOwnedBy(folder / name, {501, 0}, limit);
                  }),
                  error)
            << name;
    }
}

TEST(AtomicFile, AWriteClearsOnlyTheStaleTemporaryFilesOfItsOwnTarget) {
    TempFolder folder;
    const auto temporary = [&](const std::string& target, const std::string& uuid) {
        return folder / ("." + target + "." + uuid + ".tmp");
    };
    const std::string uuid = platform::UUID::random().toString();
    const auto age = [](const fs::path& path, std::chrono::seconds by) {
        const auto when = std::chrono::system_clock::now() - by;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const auto plant = [&](const fs::path& path, std::chrono::seconds old) {
        std::ofstream(path) << "torn";
        age(path, old);
    };
    using std::chrono::hours;
    using std::chrono::seconds;
    const fs::path stale = temporary("doc.json", platform::UUID::random().toString());
    const fs::path fresh = temporary("doc.json", platform::UUID::random().toString());
    const fs::path held = temporary("doc.json", platform::UUID::random().toString());
    const fs::path future = temporary("doc.json", platform::UUID::random().toString());
    const std::vector<fs::path> kept = {
        fresh,
        held,
        future,
        temporary("doc.json", platform::UUID::random().toLowerString()),
        temporary("other.json", platform::UUID::random().toString()),
        temporary("doc.json", platform::UUID::random().toString()) += ".x",
        temporary("doc.json", "not-a-uuid"),
    };
    plant(stale, hours(2));
    plant(fresh, seconds(0));
    plant(future, -hours(2));
    for (std::size_t i = 1; i < kept.size(); ++i)
        if (kept[i] != future) plant(kept[i], hours(2));
    // A writer that is still busy holds its lock, however long it takes.
    const int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    // A link by a temporary name is not the writer's file.
    const fs::path link = temporary("doc.json", uuid);
    fs::create_symlink(folder / "elsewhere", link);
    age(link, hours(2));

    platform::writeFileAtomically(folder / "doc.json", "whole");
    ::close(writer);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(platform::readFile(folder / "doc.json"), "whole");
}

TEST(AtomicFile, CreateDirectoriesAppliesTheModeDespiteTheUmask) {
    TempFolder folder;
    mode_t old = ::umask(022);
    platform::createDirectories(folder / "a/b/c", 0700);
    ::umask(old);
    EXPECT_EQ(modeOf(folder / "a"), 0700u);
    EXPECT_EQ(modeOf(folder / "a/b/c"), 0700u);
    platform::writeFileAtomically(folder / "file", "x");
    EXPECT_THROW(platform::createDirectories(folder / "file"), std::system_error);
}

TEST(SecurePath, AcceptsWhatMeetsTheRequirement) {
    TempFolder folder;
    platform::writeFileAtomically(folder / "owner", "x", 0600);
    platform::PathRequirement file{.type = platform::PathType::regularFile, .owner = ::getuid(), .exactMode = 0600};
    EXPECT_EQ(platform::checkSecurePath(folder / "owner", file), std::nullopt);
}

TEST(SecurePath, RefusesEachKindOfMismatch) {
    TempFolder folder;
    platform::writeFileAtomically(folder / "file", "x", 0644);
    fs::create_symlink(folder / "file", folder / "link");
    fs::create_directories(folder / "real");
    platform::writeFileAtomically(folder / "real/inner", "x", 0600);
    fs::create_directory_symlink(folder / "real", folder / "linkdir");

    using F = platform::PathCheckFailure;
    using T = platform::PathType;
    struct Case {
        const char* name;
        fs::path path;
        platform::PathRequirement requirement;
        F expected;
    };
    const Case cases[] = {
        {"missing", folder / "nothing", {.type = T::regularFile}, F::missing},
        {"symbolic link", folder / "link", {.type = T::regularFile}, F::symbolicLink},
        {"folder for file", folder / "real", {.type = T::regularFile}, F::wrongType},
        {"wrong owner", folder / "file", {.type = T::regularFile, .owner = ::getuid() + 1}, F::wrongOwner},
        {"group/other bits", folder / "file", {.type = T::regularFile, .allowedMode = 0600}, F::wrongMode},
        {"exact mode", folder / "file", {.type = T::regularFile, .exactMode = 0600}, F::wrongMode},
        {"link in a parent",
         folder / "linkdir/inner",
         {.type = T::regularFile, .checkParentsBelow = folder.path()},
         F::symbolicLink},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::checkSecurePath(c.path, c.requirement), c.expected) << c.name;
    }
    // Without the parent check, the same path through the link is accepted.
    EXPECT_EQ(platform::checkSecurePath(folder / "linkdir/inner", {.type = T::regularFile}), std::nullopt);
}
