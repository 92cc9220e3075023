/*
 * Checks the journal from outside, by running it in child processes and reading the files they
 * leave. A Driver starts a child with a chosen HOME and a pipe on its standard output; the test
 * waits for the "ready" line or for the exit before it reads anything, since the files are settled
 * only then. Separate processes let a test kill a run, start the next one or fill a disk without
 * touching the journal state of the test program.
 */
#include "desktop/diagnostics/runtime/Runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/diagnostics/runtime/tests/JournalTestSupport.h"

extern char** environ;

namespace pindle::runtime {
namespace {

using namespace testing;

// The journal driver, started with HOME set; standard output on a pipe.
struct Driver {
    pid_t pid = -1;
    int out = -1;

    Driver(const fs::path& home, std::vector<std::string> args, const std::string& program = PINDLE_JOURNAL_DRIVER) {
        std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        args.insert(args.begin(), program);
        std::vector<char*> argv, envp;
        // argv and envp hold pointers into these strings, so neither args nor env may change
        // between here and posix_spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on
        // descriptor 1 loses that flag and stays open. On failure pid and out keep -1.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's write end is closed by now, so read_line meets end of file when the child
        // exits instead of blocking.
        out = fds[0];
    }
    ~Driver() {
        // wait resets pid to -1, which keeps a reaped child from being signalled; kill with -1
        // would reach every process the user may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
        if (out >= 0) ::close(out);
    }
    // Reads one byte at a time, so nothing after the line feed is lost to the next call. End of
    // file or an error also ends the line, which may then be empty.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    // Returns the raw status, to be taken apart with WIFEXITED and WEXITSTATUS. A signal that
    // interrupts waitpid only repeats the call.
    int wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        pid = -1;
        return status;
    }
};

class RuntimeTest : public ::testing::Test, public JournalFixture {};

TEST_F(RuntimeTest, AKilledRunIsReportedByTheNextStartAndACleanOneIsNot) {
    std::string old_run;
    {
        Driver hang(home, {"hang"});
        // The child prints this after its flush, so its records are on disk before it is killed.
        ASSERT_EQ(hang.read_line(), "ready");
        old_run = records().front()["runID"];
        ::kill(hang.pid, SIGKILL);
        hang.wait();
    }
    Driver next(home, {"clean"});
    ASSERT_EQ(WEXITSTATUS(next.wait()), 0);
    auto files = files_in(runs, "run-");
    ASSERT_EQ(files.size(), 2u);
    auto lines = lines_of(read_file(files[1]));
    ASSERT_GE(lines.size(), 3u);
    auto first = json::parse(lines[0]);
    auto second = json::parse(lines[1]);
    EXPECT_EQ(first["event"], "processStarted");
    EXPECT_EQ(first["sequence"], 1);
    EXPECT_EQ(second["event"], "previousRunIncomplete");
    EXPECT_EQ(second["sequence"], 2);
    EXPECT_EQ(second["session"], old_run);
    EXPECT_EQ(json::parse(lines.back())["event"], "processStopped");
    auto incident = files_in(incidents, "incident-");
    ASSERT_EQ(incident.size(), 1u);
    // The incident holds just the lines up to the report of the incomplete run, without the later
    // processStopped.
    EXPECT_EQ(lines_of(read_file(incident[0])), (std::vector<std::string>{lines[0], lines[1]}));

    // A clean end followed by blank lines is still a clean end.
    std::ofstream(files[1], std::ios::app) << "\n   \n\n";
    Driver third(home, {"clean"});
    ASSERT_EQ(WEXITSTATUS(third.wait()), 0);
    auto after = files_in(runs, "run-");
    ASSERT_EQ(after.size(), 3u);
    // The killed run's file is still among the three, yet this start must not report it again.
    for (const auto& line : lines_of(read_file(after[2]))) {
        EXPECT_NE(json::parse(line)["event"], "previousRunIncomplete");
    }
}

TEST_F(RuntimeTest, ASecondStartMakesNoSecondWriter) {
    Driver twice(home, {"twice"});
    ASSERT_EQ(WEXITSTATUS(twice.wait()), 0);
    // The driver starts twice but emits one checkpoint; a second writer would show as another file
    // or another processStarted.
    ASSERT_EQ(files_in(runs, "run-").size(), 1u);
    EXPECT_EQ(records_of("processStarted").size(), 1u);
    EXPECT_EQ(records_of("startupCheckpoint").size(), 1u);
}

TEST_F(RuntimeTest, WithoutHomeTheJournalStaysOff) {
    std::string program = PINDLE_JOURNAL_DRIVER;
    std::vector<char*> argv{program.data(), const_cast<char*>("clean"), nullptr};
    // Driver always sets HOME, so this child is spawned by hand with an empty environment. Exit
    // code 0 shows that the journal calls still return.
    char* envp[] = {nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RuntimeTest, OnAFullDiskFailedLinesAreCountedAndReachTheIncident) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    fs::path disk = folder.path() / "disk";
    fs::path out = folder.path() / "out";
    fs::create_directories(disk);
    fs::create_directories(out);
    // Older run files, recent enough that only a fault would delete them.
    auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Two seconds and one second old, so both names carry earlier times than the new run's file,
    // which files.back() picks below.
    std::string older = std::to_string(now_ms - 2000) + " " + std::to_string(now_ms - 1000);
    // In the script $1 is the small disk, $2 the output folder and $3 the driver. The tmpfs
    // vanishes with its mount namespace, so the logs are copied out before the shell ends, and "||
    // true" lets that copy happen even when the driver fails under set -e.
    std::string script = R"(set -e
mount -t tmpfs -o size=64k,mode=0755 tmpfs "$1" || exit 77
logs="$1/home/Library/Logs/com.velkovpn.desktop/runtime"
mkdir -p "$logs"
for t in )" + older + R"(; do
  printf '{"event":"processStopped"}\n' > "$logs/run-$t-)" +
                         std::string(uuid_a) + R"(.jsonl"
done
HOME="$1/home" "$3" fulldisk "$1/filler" || true
cp -a "$1/home" "$2/"
)";
    Driver shell(folder.path(),
                 {"-m", "/bin/sh", "-c", script, "sh", disk.string(), out.string(), PINDLE_JOURNAL_DRIVER},
                 "/usr/bin/unshare");
    int status = shell.wait();
    // A container without the right to mount: nothing to test here.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 1) && !fs::exists(out / "home")) {
        GTEST_SKIP() << "no private mount namespace with a tmpfs here";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    fs::path copied = out / "home" / "Library" / "Logs" / "com.velkovpn.desktop" / "runtime";
    auto files = files_in(copied, "run-");
    ASSERT_EQ(files.size(), 3u);  // both older files stay
    std::vector<json> lines;
    for (const auto& line : lines_of(read_file(files.back()))) lines.push_back(json::parse(line));
    std::vector<std::string> events;
    for (auto& line : lines) events.push_back(line["event"]);
    EXPECT_EQ(std::count(events.begin(), events.end(), "ipcFinished"), 1);
    json failure;
    for (auto& line : lines) {
        if (line["event"] == "ipcFinished") failure = line;
    }
    // The event is tested first because operator[] on a const json requires the key to exist.
    std::size_t written_loads = std::count_if(lines.begin(), lines.end(), [](const json& l) {
        return l["event"] == "startupCheckpoint" && l["stage"] == "pageLoad";
    });
    // Each of the 40 pageLoad records is either in the file or counted as dropped: if 3 still
    // fitted, droppedRecords must be 37.
    EXPECT_EQ(failure["droppedRecords"].get<std::uint64_t>() + written_loads, 40u);
    EXPECT_GE(failure["droppedRecords"].get<std::uint64_t>(), 1u);

    auto incident = files_in(copied / "incidents", "incident-");
    ASSERT_EQ(incident.size(), 1u);
    std::size_t loads_in_incident = 0;
    for (const auto& line : lines_of(read_file(incident[0]))) {
        auto record = json::parse(line);  // whole lines only
        // record is not const, so a missing stage reads as null and compares unequal.
        if (record["stage"] == "pageLoad") ++loads_in_incident;
    }
    // All 40 are here, including those the run file lost, so the incident cannot be a copy of that
    // file.
    EXPECT_EQ(loads_in_incident, 40u);
}

}  // namespace
}  // namespace pindle::runtime
