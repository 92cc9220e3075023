#include "platform/AdministratorScript.h"

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "platform/tests/StandInTools.h"

namespace {

using platform::AdministratorScriptOutcome;
using platform::testing::StandInTools;

TEST(AdministratorScript, TheScriptReachesTheShellOnItsInputUnchanged) {
    StandInTools tools({"/usr/bin/pkexec"});
    const auto out = tools.folder() / "seen";
    // Quotes, backslashes, "$", a heredoc word and a line of its own: nothing
    // is quoted on the way, so nothing can be doubled or lost.
    const std::string tricky = "say \"hi\" \\\\ 'there' $HOME `id` \\\"\nEOF-NOT\n";
    // The quoted delimiter stops the shell from expanding $HOME or `id`, and only a line reading
    // VELKO_END ends the heredoc, so the file must match tricky byte for byte.
    const std::string script = "cat > '" + out.string() + "' <<'VELKO_END'\n" + tricky + "VELKO_END\n";
    EXPECT_EQ(platform::runAdministratorScript(script), AdministratorScriptOutcome::succeeded);
    EXPECT_EQ(platform::readFile(out), tricky);
    EXPECT_EQ(tools.lines(), std::vector<std::string>{"pkexec /bin/sh -s"});
}

TEST(AdministratorScript, ADismissedPromptIsTellableFromEveryOtherFailure) {
    {
        StandInTools tools({"/usr/bin/pkexec"}, "pkexec-dismiss");
        const auto marker = tools.folder() / "ran";
        EXPECT_EQ(platform::runAdministratorScript("touch '" + marker.string() + "'\n"),
                  AdministratorScriptOutcome::dismissed);
        // A missing marker shows that the script never ran, not merely that its outcome was
        // reported as dismissed.
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    {
        StandInTools tools({"/usr/bin/pkexec"}, "pkexec-refuse");
        EXPECT_EQ(platform::runAdministratorScript("exit 0\n"), AdministratorScriptOutcome::failed);
    }
    StandInTools tools({"/usr/bin/pkexec"});
    EXPECT_EQ(platform::runAdministratorScript("exit 3\n"), AdministratorScriptOutcome::failed);
    // With set -e the shell stops at false with status 1; without it the echo would end the script
    // with 0.
    EXPECT_EQ(platform::runAdministratorScript("set -e\nfalse\necho never\n"), AdministratorScriptOutcome::failed);
}

}  // namespace
