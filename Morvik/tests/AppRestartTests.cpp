/*
 * Runs the application restart routine against real processes. The test binary doubles as the
 * application under test: a copy of it inside a bundle logs its pid and then pauses, so the launch
 * log counts the starts. The fixture hands AppRestart callbacks that read the fixture's own
 * fields, and the tests change those fields between the steps pick, prepare and reopen. Coroutines
 * progress while the fixture's loop is turned, so a test can rearrange the processes while a
 * reopen is suspended. TearDown kills spawned children and reopened instances alike.
 */
#include "Morvik/AppRestart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "Morvik/Runtime.h"
#include "Morvik/tests/ThisProgramBundle.h"
#include "platform/MainQueue.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Copies of this test program inside a bundle are the applications: run
// from <name>.app/Contents/MacOS they note their pid in <name>.launches next
// to the bundle and wait for a signal, ignoring SIGTERM when the bundle
// holds a file "ignore-term".
[[maybe_unused]] const bool runsAsTestApplication = [] {
    // Runs during static initialization, so a copy started from a bundle is caught here and does
    // not go on to run the tests itself.
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || self.parent_path().filename() != "MacOS") return false;
    // Three steps up from the executable: X.app/Contents/MacOS/X gives MacOS, then Contents, then
    // X.app.
    const fs::path bundle = self.parent_path().parent_path().parent_path();
    if (bundle.extension() != ".app") return false;
    // The signal is ignored before the launch line is written, so whoever has seen the line can
    // rely on SIGTERM having no effect.
    if (fs::exists(bundle / "ignore-term")) ::signal(SIGTERM, SIG_IGN);
    const std::string line = std::to_string(::getpid()) + "\n";
    // O_APPEND lets several instances of one bundle share the log. For Quitter.app the file is
    // Quitter.launches in the same folder.
    const int fd = ::open((bundle.parent_path() / (bundle.stem().string() + ".launches")).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
    // pause returns after a handled signal, hence the loop. The process leaves it by being killed,
    // and the lambda does not return in a bundled copy.
    for (;;) ::pause();
}();

// Takes the path by value so that the coroutine frame owns it; an awaitable starts later, when a
// reference to the caller's string could already dangle.
asio::awaitable<std::optional<std::string>> picked(std::optional<std::string> path) { co_return path; }

// Holds the surroundings that AppRestart sees. The callbacks capture this and read facts and
// keyWindow when called, so a change reaches a restart object that is already built.
struct AppRestartTests : ::testing::Test {
    platform::testing::TempFolder folder;
    platform::MainQueueLoop loop;
    // Declared after loop because it uses the loop's queue; members are destroyed in reverse, so
    // the runtime goes before the queue does.
    Morvik::Runtime runtime{loop.queue()};
    Morvik::AppRoutingFacts facts;
    std::vector<pid_t> children;
    int quitRequests = 0;
    bool keyWindow = true;
    // Runs inside the quit callback, after the request was sent and before AppRestart learns the
    // result. An empty function is skipped.
    std::function<void()> afterQuitRequest;

    // Uses SIGKILL because some of the copies ignore SIGTERM.
    void TearDown() override {
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        // Reaps the direct children. If a test has already reaped a pid, waitpid fails at once and
        // the result is ignored.
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        // Reopened instances are nobody's children.
        for (const auto& app : platform::runningApplications(::getuid())) {
            // The prefix of the temporary folder limits the kill to copies made by this test; the
            // list also holds the user's other programs.
            if (app.executable.string().starts_with(folder.path().string())) ::kill(app.pid, SIGKILL);
        }
    }

    // A bundle whose executable is a copy of this program.
    fs::path bundle(const std::string& name, bool ignoreTerm = false) {
        const fs::path root = Morvik::testing::thisProgramBundle(folder / "Applications", name);
        // The temporary stream creates an empty file and closes it. The copy checks for the file
        // at its start, so it has to exist before start is called.
        if (ignoreTerm) std::ofstream(root / "ignore-term");
        return root;
    }

    // Gives one pid per start, oldest first. A log that does not exist yet reads as an empty list,
    // meaning no launches.
    std::vector<std::string> launches(const fs::path& bundle) const {
        std::vector<std::string> lines;
        std::ifstream in(bundle.parent_path() / (bundle.stem().string() + ".launches"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    bool waitForLaunches(const fs::path& bundle, std::size_t count) {
        // At most 600 rounds of 50 ms, about 30 s. The sleep blocks this thread, so the main queue
        // loop does not turn meanwhile.
        for (int i = 0; i < 600 && launches(bundle).size() < count; ++i) std::this_thread::sleep_for(50ms);
        return launches(bundle).size() >= count;
    }

    // Returns once the new process has logged itself. Counting from the number of earlier launches
    // makes this work for a second instance of the same bundle too.
    pid_t start(const fs::path& bundle) {
        const std::size_t before = launches(bundle).size();
        const std::string executable = (bundle / "Contents" / "MacOS" / bundle.stem()).string();
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        pid_t pid = -1;
        // posix_spawn returns the error number itself instead of setting errno, so success is 0.
        EXPECT_EQ(::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ), 0);
        // Recorded before the wait, so TearDown also ends a child that did not log in time.
        children.push_back(pid);
        EXPECT_TRUE(waitForLaunches(bundle, before + 1));
        return pid;
    }

    bool alive(pid_t pid) const {
        for (const auto& app : platform::runningApplications(::getuid()))
            if (app.pid == pid) return true;
        return false;
    }

    // Builds the default callbacks. The picked path is fixed here, while the other answers follow
    // the fixture's fields; hasTerminated and ownProcess keep their defaults unless a test sets
    // them.
    Morvik::AppRestartSources sources(const std::optional<std::string>& pick) {
        Morvik::AppRestartSources s;
        s.keyWindowVisible = [this] { return keyWindow; };
        s.pick = [pick](bool) { return picked(pick); };
        s.normalize = [](const std::string& path) -> std::optional<std::string> {
            // Any path containing "refused" plays the one that normalization rejects; other paths
            // pass unchanged.
            if (path.find("refused") != std::string::npos) return std::nullopt;
            return path;
        };
        s.routing = [this] { return facts; };
        s.requestQuit = [this](const platform::RunningApplication& app) {
            // Counts the attempt before its outcome is known, so a count of 0 shows that no quit
            // was even tried.
            ++quitRequests;
            const bool sent = platform::requestQuit(app);
            if (afterQuitRequest) afterQuitRequest();
            return sent;
        };
        // Long enough for tests that end the process themselves; tests about the timeout shorten
        // it to 1 s.
        s.quitWait = 30s;
        s.pollInterval = 50ms;
        return s;
    }

    // Turns the loop until the member coroutine ends. The lambda refers to locals of this call, so
    // they have to outlive the task; the 120 s limit leaves room beyond the 30 s quit wait.
    template <typename T>
    T run(asio::awaitable<T> (Morvik::AppRestart::*operation)(), Morvik::AppRestart& restart) {
        T result{};
        auto task = runtime.spawn([&]() -> asio::awaitable<void> { result = co_await (restart.*operation)(); });
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }, 120s));
        return result;
    }

    std::optional<std::string> pick(Morvik::AppRestart& restart) {
        std::optional<std::string> result;
        auto task = runtime.spawn([&]() -> asio::awaitable<void> { result = co_await restart.pick(false); });
        EXPECT_TRUE(loop.runUntil([&] { return task.ended(); }));
        return result;
    }

    // An empty result means that the app was reopened, was found running again or the reopen was
    // cancelled; a string is an error code.
    std::optional<std::string> reopen(Morvik::AppRestart& restart) { return run(&Morvik::AppRestart::reopen, restart); }
};

TEST_F(AppRestartTests, AnAppThatQuitsIsOpenedAgainOnce) {
    const auto app = bundle("Quitter");
    facts = {true, {app.string()}, false};
    const pid_t first = start(app);
    Morvik::AppRestart restart(runtime, sources(app.string()));
    EXPECT_EQ(pick(restart), app.string());
    ASSERT_EQ(restart.prepare({app.string()}), "running");
    EXPECT_EQ(reopen(restart), std::nullopt);
    EXPECT_EQ(quitRequests, 1);
    // Waits for the log because reopen may return before the new process has written its line.
    ASSERT_TRUE(waitForLaunches(app, 2));
    ::waitpid(first, nullptr, 0);
    // The log counts starts, this list counts survivors. The first instance was reaped just above,
    // so one pid should remain, and a different one.
    std::vector<pid_t> instances;
    for (const auto& running : platform::runningApplications(::getuid()))
        if (running.executable.string().starts_with(app.string())) instances.push_back(running.pid);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_NE(instances[0], first);
    // The target was taken: a second reopen has nothing to restart.
    EXPECT_EQ(reopen(restart), "missingSelection");
}

TEST_F(AppRestartTests, AnAppThatIgnoresTheQuitIsCloseFailedAndStaysOpen) {
    const auto app = bundle("Stubborn", true);
    facts = {true, {app.string()}, false};
    const pid_t pid = start(app);
    auto s = sources(app.string());
    // The app ignores SIGTERM, so the whole wait elapses: 1 s at 50 ms intervals is about 20
    // checks.
    s.quitWait = 1s;
    Morvik::AppRestart restart(runtime, s);
    pick(restart);
    ASSERT_EQ(restart.prepare({app.string()}), "running");
    EXPECT_EQ(reopen(restart), "closeFailed");
    // One polite request is the limit: the app is neither asked twice nor killed when the time
    // runs out.
    EXPECT_EQ(quitRequests, 1);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(launches(app).size(), 1u);
}

TEST_F(AppRestartTests, ACancelDuringTheWaitOpensNothingEvenWhenTheAppQuitsLater) {
    const auto app = bundle("Slow", true);
    facts = {true, {app.string()}, false};
    const pid_t pid = start(app);
    Morvik::AppRestart restart(runtime, sources(app.string()));
    pick(restart);
    ASSERT_EQ(restart.prepare({app.string()}), "running");
    // A marker distinct from nullopt, so the later comparison proves that the coroutine ran to its
    // end and stored a result.
    std::optional<std::string> result = "unset";
    auto task = runtime.spawn([&]() -> asio::awaitable<void> { result = co_await restart.reopen(); });
    ASSERT_TRUE(loop.runUntil([&] { return quitRequests == 1; }));
    // Cancelled before the process is killed, so when the loop turns again the reopen finds both
    // and has to let the cancel win.
    restart.cancel();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }));
    EXPECT_EQ(result, std::nullopt);
    // Gives a wrongly opened instance time to log itself before the count is read.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(launches(app).size(), 1u);
    EXPECT_EQ(reopen(restart), "missingSelection");
}

TEST_F(AppRestartTests, ACancelledTaskStillWaitsBetweenItsChecks) {
    const auto app = bundle("Patient", true);
    facts = {true, {app.string()}, false};
    start(app);
    auto s = sources(app.string());
    s.quitWait = 1s;
    int checks = 0;
    s.hasTerminated = [&checks](const platform::RunningApplication& a) {
        ++checks;
        return platform::hasTerminated(a);
    };
    Morvik::AppRestart restart(runtime, s);
    pick(restart);
    ASSERT_EQ(restart.prepare({app.string()}), "running");
    std::optional<std::string> result;
    auto task = runtime.spawn([&]() -> asio::awaitable<void> { result = co_await restart.reopen(); });
    ASSERT_TRUE(loop.runUntil([&] { return quitRequests == 1; }));
    // Cancels the runtime task, not the restart object. The outcome is therefore the timeout's
    // "closeFailed" instead of the empty result of restart.cancel.
    task.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }));
    EXPECT_EQ(result, "closeFailed");
    // About one check per 50 ms wait; a loop without waits makes thousands.
    EXPECT_LT(checks, 500);
}

TEST_F(AppRestartTests, AnAppTheUserStartedAgainIsNotOpenedASecondTime) {
    const auto app = bundle("Eager", true);
    facts = {true, {app.string()}, false};
    const pid_t first = start(app);
    Morvik::AppRestart restart(runtime, sources(app.string()));
    pick(restart);
    ASSERT_EQ(restart.prepare({app.string()}), "running");
    std::optional<std::string> result = "unset";
    auto task = runtime.spawn([&]() -> asio::awaitable<void> { result = co_await restart.reopen(); });
    // While the reopen waits (the loop is not turning), the first instance
    // ends and the user opens the app again.
    ASSERT_TRUE(loop.runUntil([&] { return quitRequests == 1; }));
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    // Blocks until the second instance has logged, so it is surely running before the reopen
    // notices that the first one ended.
    start(app);
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }));
    EXPECT_EQ(result, std::nullopt);
    std::this_thread::sleep_for(500ms);
    // Both lines come from the two start calls; a third would be a launch by the reopen.
    EXPECT_EQ(launches(app).size(), 2u);
}

TEST_F(AppRestartTests, AReplacedExecutableIsCloseFailedBeforeTheQuitAndRoutingChangedAfterIt) {
    // Another file takes the executable's place (an update would bring a
    // whole new program; any other file has another identity).
    auto replace = [](const fs::path& app) {
        const auto executable = app / "Contents" / "MacOS" / app.stem();
        const auto fresh = executable.string() + ".new";
        std::ofstream(fresh) << "#!/bin/sh\n";
        fs::permissions(fresh, fs::perms(0755));
        // Renaming over the path gives it a new inode while the running process keeps the old
        // file. Writing into the executable of a running program would fail on Linux.
        fs::rename(fresh, executable);
    };
    const auto before = bundle("Updated");
    facts = {true, {before.string()}, false};
    const pid_t kept = start(before);
    {
        Morvik::AppRestart restart(runtime, sources(before.string()));
        pick(restart);
        ASSERT_EQ(restart.prepare({before.string()}), "running");
        // Swapped between prepare and reopen, so reopen has to compare the file again before it
        // asks the app to quit.
        replace(before);
        EXPECT_EQ(reopen(restart), "closeFailed");
        EXPECT_EQ(quitRequests, 0);
        EXPECT_TRUE(alive(kept));
    }
    const auto after = bundle("Reinstalled");
    facts = {true, {after.string()}, false};
    start(after);
    Morvik::AppRestart restart(runtime, sources(after.string()));
    pick(restart);
    ASSERT_EQ(restart.prepare({after.string()}), "running");
    // The swap now happens inside the quit callback, past the checks made before the quit, so the
    // check before opening must catch it.
    afterQuitRequest = [&] { replace(after); };
    EXPECT_EQ(reopen(restart), "routingChanged");
    EXPECT_EQ(quitRequests, 1);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(launches(after).size(), 1u);
}

TEST_F(AppRestartTests, WhatPrepareOffers) {
    const auto app = bundle("Twice");
    const fs::path tools = folder / "Applications" / "Tools";
    fs::create_directories(tools);
    facts = {true, {app.string(), tools.string()}, false};
    {
        Morvik::AppRestart restart(runtime, sources(app.string()));
        EXPECT_EQ(restart.prepare({app.string()}), "closed") << "nothing picked";
        pick(restart);
        EXPECT_EQ(restart.prepare({}), "closed") << "nothing added";
        EXPECT_EQ(restart.prepare({app.string()}), "closed") << "not running";
        const pid_t one = start(app);
        auto own = sources(app.string());
        // Declares the lone running instance to be the host itself, which leaves nothing to
        // restart and gives "closed".
        own.ownProcess = one;
        Morvik::AppRestart self(runtime, own);
        pick(self);
        EXPECT_EQ(self.prepare({app.string()}), "closed") << "the host's own process";
        start(app);
        EXPECT_EQ(restart.prepare({app.string()}), "manual") << "two instances";
        // The app is still picked and running; taking it off the routed list is enough for
        // "closed", and reopen is then left without a target.
        facts.apps = {tools.string()};
        EXPECT_EQ(restart.prepare({app.string()}), "closed") << "removed from the list again";
        EXPECT_EQ(reopen(restart), "missingSelection");
    }
    Morvik::AppRestart folderPick(runtime, sources(tools.string()));
    pick(folderPick);
    EXPECT_EQ(folderPick.prepare({tools.string()}), "folder");

    // Without a visible key window a pick shows nothing and changes nothing.
    keyWindow = false;
    // The empty result leaves the earlier selection in place, as the following prepare shows by
    // still answering "folder".
    EXPECT_EQ(pick(folderPick), std::nullopt);
    EXPECT_EQ(folderPick.prepare({tools.string()}), "folder");
    keyWindow = true;

    // A path the coordinator refuses still comes back, but nothing is selected.
    const std::string refused = (folder / "refused.app").string();
    Morvik::AppRestart refusing(runtime, sources(refused));
    EXPECT_EQ(pick(refusing), refused);
    // Puts the path on the routed list, so a missing list entry cannot be the reason for "closed".
    facts.apps = {refused};
    EXPECT_EQ(refusing.prepare({refused}), "closed");
}

TEST_F(AppRestartTests, SplitRoutingOffOrADifferingPolicyIsCloseFailed) {
    const auto app = bundle("Routed");
    const pid_t pid = start(app);
    // Both variants differ from the prepared facts in a single flag: the first one turns to false,
    // or the last one turns to true.
    for (const auto& changed :
         {Morvik::AppRoutingFacts{false, {app.string()}, false}, Morvik::AppRoutingFacts{true, {app.string()}, true}}) {
        facts = {true, {app.string()}, false};
        Morvik::AppRestart restart(runtime, sources(app.string()));
        pick(restart);
        ASSERT_EQ(restart.prepare({app.string()}), "running");
        // Changed after prepare, so reopen must read the routing afresh. No quit is sent, which
        // lets one process serve both rounds.
        facts = changed;
        EXPECT_EQ(reopen(restart), "closeFailed");
    }
    EXPECT_EQ(quitRequests, 0);
    EXPECT_TRUE(alive(pid));
}

TEST_F(AppRestartTests, TheExecutableNameOfABundleStaysInsideIt) {
    for (const std::string name : {"../../../bin/true", "..", "a/b", ""}) {
        // The name's length keeps the folders apart: "../../../bin/true" has 17 characters and
        // gives Odd17.app, ".." gives Odd2.app and "a/b" gives Odd3.app.
        const fs::path root = folder / ("Odd" + std::to_string(name.size()) + ".app");
        fs::create_directories(root / "Contents" / "MacOS");
        std::ofstream(root / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" << name
            << "</string></dict></plist>";
        EXPECT_EQ(Morvik::AppRestart::bundleExecutable(root), std::nullopt) << name;
    }
    EXPECT_EQ(Morvik::AppRestart::bundleExecutable(folder / "Missing.app"), std::nullopt);
    const auto app = bundle("Plain");
    EXPECT_EQ(Morvik::AppRestart::bundleExecutable(app), app / "Contents" / "MacOS" / "Plain");
}

TEST_F(AppRestartTests, AnIdOfAnEndedProcessIsNeverTheRecordedApp) {
    const auto app = bundle("Gone");
    const pid_t pid = start(app);
    auto recorded = platform::runningApplications(::getuid());
    auto it = std::find_if(recorded.begin(), recorded.end(), [&](const auto& a) { return a.pid == pid; });
    ASSERT_NE(it, recorded.end());
    EXPECT_FALSE(platform::hasTerminated(*it));
    auto reused = *it;
    // Same pid with another start time, as when the system hands the id to a new process. The
    // record must then count as ended.
    reused.startTime += 1;
    EXPECT_TRUE(platform::hasTerminated(reused));
    ::kill(pid, SIGKILL);
    // A zombie has ended too.
    for (int i = 0; i < 200 && !platform::hasTerminated(*it); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(platform::hasTerminated(*it));
    // The child stays unreaped until TearDown, so its pid is still taken here; the quit must be
    // refused because the process ended, not because the id vanished.
    EXPECT_FALSE(platform::requestQuit(*it));
}

}  // namespace
