/*
 * Runs copies of bash as real processes and checks which of them endProcessesRunning stops, given
 * an executable, a uid and a grace period. Before the call, runs waits until /proc shows the
 * expected executable; afterwards ended reaps what was stopped. The processes are children of the
 * test, so an ended one keeps its pid until waitpid collects it.
 */
#include "platform/ProcessTable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/TempFolder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first word must be a path, as posix_spawn does not search PATH. The caller has to reap the
// child; -1 means that none was started.
pid_t start(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Whether the child ended (and is reaped) within the limit.
bool ended(pid_t pid, std::chrono::seconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // Reaps on success, so asking again for the same pid would run to the limit and give
        // false.
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Whether the process runs `executable` yet (it has exec'd).
bool runs(pid_t pid, const fs::path& executable) {
    // Waits about 5 s at most, 500 tries 10 ms apart. A process started through setpriv shows that
    // program until it execs the engine under the same pid.
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == executable) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ProcessTable, EndsOnlyProcessesOfTheUserRunningTheExecutable) {
    if (::geteuid() != 0) GTEST_SKIP() << "signals another user's process: run as root";
    platform::testing::TempFolder folder;
    fs::permissions(folder.path(), fs::perms(0755));
    const fs::path engine = folder / "engine";
    const fs::path other = folder / "other";
    fs::copy_file("/bin/bash", engine);
    fs::copy_file("/bin/bash", other);
    // The loop keeps bash itself running; bash may replace itself with a lone command, and /proc
    // would then name sleep.
    const std::string loop = "while :; do /bin/sleep 0.1; done";

    // Root's copy that ends on SIGTERM, root's copy that ignores it, the
    // same file run by an ordinary user, and another program of root.
    const pid_t polite = start({engine.string(), "-c", loop});
    const pid_t stubborn = start({engine.string(), "-c", "trap '' TERM; " + loop});
    const pid_t user =
        start({"/usr/bin/setpriv", "--reuid=501", "--regid=501", "--clear-groups", engine.string(), "-c", loop});
    const pid_t unrelated = start({other.string(), "-c", loop});
    for (pid_t pid : {polite, stubborn, user}) ASSERT_TRUE(runs(pid, engine)) << pid;
    ASSERT_TRUE(runs(unrelated, other));

    // The 2 are polite and stubborn; user differs in uid and unrelated in executable.
    EXPECT_EQ(platform::endProcessesRunning(engine, 0, 500ms), 2u);
    EXPECT_TRUE(ended(polite, 1s));
    EXPECT_TRUE(ended(stubborn, 1s)) << "SIGKILL follows the grace";
    EXPECT_EQ(::kill(user, 0), 0) << "another user's process runs on";
    EXPECT_EQ(::kill(unrelated, 0), 0) << "another executable runs on";
    EXPECT_EQ(platform::endProcessesRunning(folder / "missing", 0, 500ms), 0u);

    // These two loop without end, so the test must kill and reap them itself.
    for (pid_t pid : {user, unrelated}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
