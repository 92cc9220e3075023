#include "platform/FileLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/tests/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileLock, OneHolderAtATimeAndAHolderThatEndsLetsGo) {
    platform::testing::TempFolder folder;
    const fs::path path = folder / "helper.lock";
    auto first = platform::lockExclusively(path, 0600);
    ASSERT_EQ(first.result, platform::FileLockResult::locked);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Another open file of the same process is refused at once, as another process would be.
    EXPECT_EQ(platform::lockExclusively(path, 0600).result, platform::FileLockResult::busy);

    // A process killed outright leaves no lock behind.
    first.fd.reset();
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto held = platform::lockExclusively(path, 0600);
        if (held.result != platform::FileLockResult::locked) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    bool busy = false;
    for (int i = 0; i < 500 && !busy; ++i) {
        busy = platform::lockExclusively(path, 0600).result == platform::FileLockResult::busy;
        if (!busy) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(busy);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(platform::lockExclusively(path, 0600).result, platform::FileLockResult::locked);

    // A link planted at the path is never followed.
    const fs::path planted = folder / "planted.lock";
    fs::create_symlink(folder / "elsewhere", planted);
    EXPECT_EQ(platform::lockExclusively(planted, 0600).result, platform::FileLockResult::failed);
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));
}

}  // namespace
