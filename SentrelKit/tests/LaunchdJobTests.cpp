#include "SentrelKit/LaunchdJob.h"

#include <gtest/gtest.h>

#include "Brisko/UpdateManifest.h"
#include "SentrelKit/MacUpdateInstaller.h"
#include "SentrelKit/tests/SystemTestSupport.h"

using namespace SentrelKit;
using namespace SentrelKit::testing;

TEST(LaunchdJob, AnUnknownJobTakesOneBootoutAndOnePrint) {
    SystemSandbox sandbox;
    LaunchdJob::stop("system/com.velkovpn.desktop.update", std::chrono::seconds(15));
    EXPECT_EQ(sandbox.log(), (std::vector<std::string>{"launchctl bootout system/com.velkovpn.desktop.update",
                                                       "launchctl print system/com.velkovpn.desktop.update"}));
}

TEST(LaunchdJob, ALoadedJobIsBootedOutAndWaitedFor) {
    SystemSandbox sandbox;
    spill(sandbox.folder / "state" / "launchd" / "system" / "com.velkovpn.desktop.update", "");
    LaunchdJob::stop("system/com.velkovpn.desktop.update", std::chrono::seconds(15));
    EXPECT_FALSE(
        std::filesystem::exists(sandbox.folder / "state" / "launchd" / "system" / "com.velkovpn.desktop.update"));
    // One bootout and one print again: once a print finds the job gone, nothing is polled further.
    EXPECT_EQ(sandbox.log().size(), 2u);
}

TEST(LaunchdJob, AStuckJobFailsAfterItsTimeOut) {
    SystemSandbox sandbox("launchctl-stuck");
    spill(sandbox.folder / "state" / "launchd" / "system" / "com.velkovpn.desktop.remove", "");
    try {
        LaunchdJob::stop("system/com.velkovpn.desktop.remove", std::chrono::seconds(1));
        FAIL() << "a stuck job was reported stopped";
    } catch (const Brisko::UpdateError& error) {
        EXPECT_EQ(error.failure(), Brisko::UpdateFailure::updateFailed);
    }
    auto log = sandbox.log();
    // Three entries are one bootout and at least two prints, which shows that the wait polled
    // again before giving up.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "launchctl bootout system/com.velkovpn.desktop.remove");
    // All entries but the first are prints, so with five entries four must match; a repeated
    // bootout would break the count.
    EXPECT_EQ(std::count(log.begin(), log.end(), "launchctl print system/com.velkovpn.desktop.remove"),
              static_cast<long>(log.size() - 1));
}

TEST(MacUpdateInstaller, ToolsRunWithExactlyTheThreeVariablesInTheRootFolder) {
    SystemSandbox sandbox;
    // A tool of the test's own that reports what it was given.
    spill(sandbox.tools / "usr/bin/report",
          "#!/bin/sh\n{ pwd; env | sort; } > \"" + (sandbox.folder / "report").string() +
              "\"\n[ -t 0 ] || [ -z \"$(cat)\" ] || exit 9\n",
          0755);
    ScopedEnvironment leak("VELKO_TOOL_LOG", "/should/not/reach");
    MacUpdateInstaller::command("/usr/bin/report", {});
    auto lines = linesOf(slurp(sandbox.folder / "report"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "/");
    std::vector<std::string> variables;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].starts_with("PWD=")) variables.push_back(lines[i]);  // the shell's own
    EXPECT_EQ(variables,
              (std::vector<std::string>{"HOME=/var/root", "LANG=en_US.UTF-8", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
}

TEST(MacUpdateInstaller, FailuresAreUpdateFailedAndLaunchErrors) {
    SystemSandbox sandbox;
    spill(sandbox.tools / "usr/bin/failing", "#!/bin/sh\nexit 3\n", 0755);
    // exec puts sleep in the shell's place, so the process that outlives the 200 ms limit is the
    // one that was launched.
    spill(sandbox.tools / "usr/bin/hanging", "#!/bin/sh\nexec /usr/bin/sleep 30\n", 0755);
    EXPECT_THROW(MacUpdateInstaller::command("/usr/bin/failing", {}), Brisko::UpdateError);
    EXPECT_THROW(MacUpdateInstaller::command("/usr/bin/hanging", {}, std::chrono::milliseconds(200)),
                 Brisko::UpdateError);
    EXPECT_THROW(MacUpdateInstaller::command("/usr/bin/velko-no-such-tool", {}), CommandLaunchError);
    EXPECT_THROW(MacUpdateInstaller::command("relative/tool", {}), CommandLaunchError);
}
