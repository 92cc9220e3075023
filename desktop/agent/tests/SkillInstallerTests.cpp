/*
 * Checks how the skill folders and the command-line link are installed, updated, refused and
 * removed within a fixture's home. Each test calls the installer with a home and a tool path, then
 * compares the returned status or error code and the files left on disk. Where a call must be
 * refused, a snapshot taken just before it has to equal one taken just after. The last test runs
 * the whole cleanup twice, with a foreign tool path and then with the app's own.
 */
#include "desktop/agent/SkillInstaller.h"

#include <gtest/gtest.h>

#include "desktop/agent/CommandLineLink.h"
#include "desktop/agent/IntegrationStatus.h"
#include "desktop/agent/SkillText.h"
#include "desktop/agent/tests/InstallFixture.h"

namespace kestrow_agent::install {
namespace {

using nlohmann::json;
using testing::InstallFixture;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// Folds success and failure into one string, so a failed expectation prints the error code instead
// of only saying that a value was missing. A success must carry "status", as at() throws without
// it.
std::string status_of(const Result<json>& result) {
    return result.ok() ? result.value->at("status").get<std::string>() : "error " + result.error;
}

TEST(SkillInstallerTests, InstallUpdateAndRemoveOnlyTheAppsOwnFolder) {
    InstallFixture f;
    const fs::path folder = skill_folder(f.home(), "claude");
    EXPECT_EQ(status_of(skill(f.home(), "claude", "install", f.tool())), "installed");
    EXPECT_EQ(read_text(folder / "SKILL.md"), skill_text);
    EXPECT_EQ(read_text(folder / "agents/openai.yaml"),
              "interface:\n  display_name: \"Велко VPN\"\n  short_description: \"Control the local Велко VPN app "
              "from Codex or Claude\"\n  default_prompt: \"Use $velkovpn to inspect and manage my local VPN "
              "connection.\"\n");
    EXPECT_EQ(read_text(folder / "command.txt"), f.tool().string() + "\n");
    EXPECT_TRUE(receipt(folder).ok());
    // Installing again with the same tool path gives the same status and no conflict.
    EXPECT_EQ(status_of(skill(f.home(), "claude", "install", f.tool())), "installed");

    // The app moved: an update rewrites all four files.
    const fs::path moved = f.root() / "Elsewhere/VelkoVPN.app/Contents/MacOS/velko";
    // Only the tool path differs from the one stored in command.txt, and that alone makes the
    // folder count as outdated.
    EXPECT_EQ(status_of(skill(f.home(), "claude", "status", moved)), "update_available");
    EXPECT_EQ(status_of(skill(f.home(), "claude", "install", moved)), "installed");
    EXPECT_EQ(read_text(folder / "command.txt"), moved.string() + "\n");

    // Remove keeps what the user added, and the folders holding it.
    write_text(folder / "agents/mine.yaml", "mine");
    // The app's own files and its marker go, but the folder stays for mine.yaml, so the status is
    // not "not_installed".
    EXPECT_EQ(status_of(skill(f.home(), "claude", "remove", moved)), "external_or_modified");
    EXPECT_EQ(read_text(folder / "agents/mine.yaml"), "mine");
    EXPECT_FALSE(fs::exists(folder / "SKILL.md"));
    EXPECT_FALSE(fs::exists(folder / std::string(marker_name)));
    // Now it fails the check: never written again.
    const auto before = f.snapshot();
    EXPECT_EQ(skill(f.home(), "claude", "install", moved).error, "skill_conflict");
    EXPECT_EQ(skill(f.home(), "claude", "remove", moved).error, "skill_conflict");
    EXPECT_EQ(f.snapshot(), before);

    // A fresh home, since the first one now holds a folder that the installer refuses.
    InstallFixture g;
    EXPECT_EQ(status_of(skill(g.home(), "codex", "install", g.tool())), "installed");
    EXPECT_EQ(status_of(skill(g.home(), "codex", "remove", g.tool())), "not_installed");
    EXPECT_FALSE(fs::exists(skill_folder(g.home(), "codex")));
    // Removing what is already gone succeeds with the same status and is no error.
    EXPECT_EQ(status_of(skill(g.home(), "codex", "remove", g.tool())), "not_installed");
}

TEST(SkillInstallerTests, ConflictsAndBadArgumentsWriteNothing) {
    // One refused call: make prepares the home, and code is the error expected from target and
    // operation.
    struct Case {
        const char* name;
        const char* target;
        const char* operation;
        std::function<void(InstallFixture&)> make;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"a hand copy", "claude", "install",
         [](InstallFixture& f) { write_text(skill_folder(f.home(), "claude") / "SKILL.md", "copied"); },
         "skill_conflict"},
        {"only the alternate codex folder", "codex", "install",
         [](InstallFixture& f) { fs::create_directories(f.home() / ".codex/skills/velkovpn"); }, "skill_conflict"},
        {"a plain file", "claude", "remove",
         [](InstallFixture& f) { write_text(skill_folder(f.home(), "claude"), "x"); }, "skill_conflict"},
        {"target in capitals", "Claude", "install", [](InstallFixture&) {}, "invalid_arguments"},
        {"the cli target", "cli", "install", [](InstallFixture&) {}, "invalid_arguments"},
        {"operation in capitals", "claude", "Install", [](InstallFixture&) {}, "invalid_arguments"},
    };
    for (const auto& c : cases) {
        InstallFixture f;
        c.make(f);
        // Taken after make, so the prepared files belong to the baseline and must survive the
        // refusal too.
        const auto before = f.snapshot();
        EXPECT_EQ(skill(f.home(), c.target, c.operation, f.tool()).error, c.code) << c.name;
        EXPECT_EQ(f.snapshot(), before) << c.name;
    }
}

TEST(SkillInstallerTests, TheCleanupRemovesWhatTheAppOwnsAndLeavesALinkThatPointsElsewhere) {
    InstallFixture f;
    ::setenv("SHELL", "/bin/zsh", 1);
    ASSERT_TRUE(skill(f.home(), "codex", "install", f.tool()).ok());
    ASSERT_TRUE(skill(f.home(), "claude", "install", f.tool()).ok());
    // With SHELL set to zsh above, the path block goes into .zprofile, where the checks below look
    // for it.
    ASSERT_TRUE(cli(f.home(), "install", f.tool()).ok());
    write_text(f.home() / ".claude/skills/other/SKILL.md", "someone else's");

    // The app was moved away from /Applications before it was trashed.
    remove_owned_integrations(f.home(), "/Applications/VelkoVPN.app/Contents/MacOS/velko");
    EXPECT_FALSE(fs::exists(skill_folder(f.home(), "codex")));
    EXPECT_FALSE(fs::exists(skill_folder(f.home(), "claude")));
    EXPECT_EQ(read_text(f.home() / ".claude/skills/other/SKILL.md"), "someone else's");
    // The link names f.tool() and not the path given to the cleanup, so the link and the path
    // block stay, while both skill folders went whatever the path.
    EXPECT_EQ(fs::read_symlink(link_path(f.home())), f.tool());
    EXPECT_EQ(read_text(f.home() / ".zprofile"), std::string(path_block));
    EXPECT_FALSE(fs::exists(link_setting_path(f.home())));

    // With the app's own path, the link and the block go too.
    remove_owned_integrations(f.home(), f.tool());
    // symlink_status looks at the link itself. A plain exists() follows it and would report a
    // leftover link with a missing target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_path(f.home()))));
    EXPECT_EQ(read_text(f.home() / ".zprofile"), "");
}

}  // namespace
}  // namespace kestrow_agent::install
