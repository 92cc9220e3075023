#include "desktop/agent/CommandLineLink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "desktop/agent/IntegrationStatus.h"
#include "desktop/agent/tests/InstallFixture.h"

namespace kestrow_agent::install {
namespace {

using nlohmann::json;
using testing::InstallFixture;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// A std::string, so that the expected texts can be joined to string literals with +.
const std::string block(path_block);

// The exit code, or -1 when there is none, and what the program wrote to both output streams.
struct Run {
    int status;
    std::string output;
};

// Runs the tool stand-in as the bundle's tool or through another path.
Run run_tool(const fs::path& program, const std::vector<std::string>& arguments) {
    // The quotes cover the program's path alone. Arguments reach the shell as written, so they
    // must be plain words such as install or 150.
    std::string command = "'" + program.string() + "'";
    for (const auto& argument : arguments) command += " " + argument;
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // pclose gives a wait status, not an exit code: exit code 1 arrives as 256 and is unpacked
    // below.
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    // One final line feed is dropped, so that a printed error code compares equal to its bare
    // text.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    // The -1 of a failed popen has its low seven bits set, so WIFEXITED is false for it and the -1
    // is passed on.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The stand-in copied to where the bundle's tool lives.
void place_tool(const InstallFixture& f) {
    // The fixture already has a file at this path, and copy_file would fail on it without
    // overwrite_existing.
    fs::copy_file(VELKO_LINKTOOL, f.tool(), fs::copy_options::overwrite_existing);
    fs::permissions(f.tool(), fs::perms(0755));
}

TEST(CommandLineLinkTests, InstallLinksTheToolAndPutsTheBlockInTheChosenProfileOnce) {
    InstallFixture f;
    ::setenv("SHELL", "/bin/zsh", 1);
    ASSERT_TRUE(cli(f.home(), "install", f.tool()).ok());
    EXPECT_EQ(read_text(f.home() / ".zprofile"), block);
    EXPECT_FALSE(fs::exists(f.home() / ".bash_profile"));
    // read_symlink gives the link's own text, so this asks for the tool's exact path and not just
    // for a link that leads there.
    EXPECT_EQ(fs::read_symlink(link_path(f.home())), f.tool());
    EXPECT_EQ(read_text(link_setting_path(f.home())), R"({"enabled":true})");
    // {"enabled":true} is 16 characters and the false form 17, so a line feed at the end would
    // fail the test.
    EXPECT_EQ(fs::file_size(link_setting_path(f.home())), 16u);

    // A second install writes no profile.
    struct stat before {};
    ::stat((f.home() / ".zprofile").c_str(), &before);
    ASSERT_TRUE(cli(f.home(), "install", f.tool()).ok());
    struct stat after {};
    ::stat((f.home() / ".zprofile").c_str(), &after);
    // A profile written as a new file and renamed over the old one would show another inode, even
    // with the same text.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_text(f.home() / ".zprofile"), block);

    // The shell changed to bash: the block moves.
    ::setenv("SHELL", "/opt/homebrew/bin/bash", 1);
    ASSERT_TRUE(cli(f.home(), "install", f.tool()).ok());
    EXPECT_EQ(read_text(f.home() / ".zprofile"), "");
    EXPECT_EQ(read_text(f.home() / ".bash_profile"), block);

    ASSERT_TRUE(cli(f.home(), "remove", f.tool()).ok());
    // symlink_status looks at the link itself. A plain exists(path) follows it and would take a
    // dangling link for a removed one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_path(f.home()))));
    EXPECT_EQ(read_text(f.home() / ".bash_profile"), "");
    EXPECT_EQ(read_text(link_setting_path(f.home())), R"({"enabled":false})");
    EXPECT_EQ(fs::file_size(link_setting_path(f.home())), 17u);
}

// Install takes every copy of the block out of the text and puts one at the end; remove takes it
// out again. With the block after both "a" and "b", install leaves "a", "b" and one block, and
// remove leaves "a" and "b". A missing final line feed is not added to the user's text.
TEST(CommandLineLinkTests, ProfilesComeBackByteForByte) {
    struct Case {
        const char* name;
        std::string before;
        std::string installed;
        std::string removed;
    };
    const std::vector<Case> cases = {
        {"one line", "export A=1\n", "export A=1\n" + block, "export A=1\n"},
        {"no final line feed", "export A=1", "export A=1" + block, "export A=1"},
        {"block twice", "a\n" + block + "b\n" + block, "a\nb\n" + block, "a\nb\n"},
        {"block in the middle", "a\n" + block + "b\n", "a\nb\n" + block, "a\nb\n"},
    };
    for (const auto& c : cases) {
        InstallFixture f;
        write_text(f.home() / ".zprofile", c.before);
        ::chmod((f.home() / ".zprofile").c_str(), 0640);
        ASSERT_TRUE(cli(f.home(), "install", f.tool()).ok()) << c.name;
        EXPECT_EQ(read_text(f.home() / ".zprofile"), c.installed) << c.name;
        struct stat info {};
        ::stat((f.home() / ".zprofile").c_str(), &info);
        // st_mode holds the file type as well; the mask keeps the permission bits alone.
        EXPECT_EQ(info.st_mode & 0777, 0640u) << c.name << ": the profile keeps its mode";
        ASSERT_TRUE(cli(f.home(), "remove", f.tool()).ok()) << c.name;
        EXPECT_EQ(read_text(f.home() / ".zprofile"), c.removed) << c.name;
    }
}

// A bash login shell reads the first it finds of .bash_profile, .bash_login and .profile. A new
// .bash_profile would therefore hide the user's older file, so it starts with a line that sources
// that file.
TEST(CommandLineLinkTests, ANewBashProfileKeepsTheFileBashReadBefore) {
    struct Case {
        const char* existing;
        // Empty when no older file exists: the new profile is then the block alone.
        std::string first_line;
    };
    for (const auto& c :
         {Case{".profile", "[ -f \"$HOME/.profile\" ] && . \"$HOME/.profile\"\n"},
          Case{".bash_login", "[ -f \"$HOME/.bash_login\" ] && . \"$HOME/.bash_login\"\n"}, Case{nullptr, ""}}) {
        InstallFixture f;
        ::setenv("SHELL", "/bin/bash", 1);
        if (c.existing != nullptr) write_text(f.home() / c.existing, "export B=2\n");
        ASSERT_TRUE(cli(f.home(), "install", f.tool()).ok());
        EXPECT_EQ(read_text(f.home() / ".bash_profile"), c.first_line + block) << (c.existing ? c.existing : "none");
    }
}

// Both operations must refuse before their first write, so the whole fixture is compared and not
// just the file at fault.
TEST(CommandLineLinkTests, ForeignLinksEditedBlocksAndOddProfilesChangeNothing) {
    struct Case {
        const char* name;
        const char* shell;
        std::function<void(InstallFixture&)> make;
        std::string code;
    };
    // The parent folder comes first, as create_symlink does not make it.
    const auto link = [](InstallFixture& f, const fs::path& target) {
        fs::create_directories(link_path(f.home()).parent_path());
        fs::create_symlink(target, link_path(f.home()));
    };
    // The expected code follows from what stands in the way. Note the relative link: it reaches
    // the right tool and is still a conflict, so leading to the tool is not enough for a link to
    // count as ours.
    const std::vector<Case> cases = {
        {"a file at the link", "/bin/zsh", [](InstallFixture& f) { write_text(link_path(f.home()), "x"); },
         "cli_conflict"},
        {"a link elsewhere", "/bin/zsh", [&](InstallFixture& f) { link(f, "/usr/bin/true"); }, "cli_conflict"},
        {"a relative link to the tool", "/bin/zsh",
         [&](InstallFixture& f) { link(f, fs::relative(f.tool(), link_path(f.home()).parent_path())); },
         "cli_conflict"},
        {"an edited block", "/bin/zsh",
         [](InstallFixture& f) {
             // The edited block is in .bash_profile while SHELL is zsh: the profile that was not
             // chosen is checked too.
             write_text(f.home() / ".bash_profile",
                        "\n# >>> Велко VPN CLI\nexport PATH=\"$HOME/bin:$PATH\"\n# <<< Велко VPN CLI\n");
         },
         "cli_conflict"},
        {"the chosen profile is a link", "/bin/bash",
         [](InstallFixture& f) {
             write_text(f.root() / "dotfiles/bash_profile", "x\n");
             fs::create_symlink(f.root() / "dotfiles/bash_profile", f.home() / ".bash_profile");
         },
         "cli_conflict"},
        {"the chosen profile is a folder", "/bin/zsh",
         [](InstallFixture& f) { fs::create_directories(f.home() / ".zprofile"); }, "cli_conflict"},
        {"not UTF-8", "/bin/zsh", [](InstallFixture& f) { write_text(f.home() / ".zprofile", "a\xff\xfe\n"); },
         "storage_unavailable"},
    };
    for (const auto& c : cases) {
        for (const char* operation : {"install", "remove"}) {
            InstallFixture f;
            ::setenv("SHELL", c.shell, 1);
            c.make(f);
            // Taken after make, so that the odd file itself is part of what must stay the same.
            const auto before = f.snapshot();
            EXPECT_EQ(cli(f.home(), operation, f.tool()).error, c.code) << c.name << " " << operation;
            EXPECT_EQ(f.snapshot(), before) << c.name << " " << operation;
        }
    }
    // The other profile as a link is left alone.
    InstallFixture f;
    ::setenv("SHELL", "/bin/zsh", 1);
    // The linked file holds the block on purpose. In a plain .bash_profile an install for zsh
    // would take it out, as the first test shows for the opposite move; behind a link it must
    // stay.
    write_text(f.root() / "dotfiles/bash_profile", block);
    fs::create_symlink(f.root() / "dotfiles/bash_profile", f.home() / ".bash_profile");
    ASSERT_TRUE(cli(f.home(), "install", f.tool()).ok());
    EXPECT_EQ(read_text(f.root() / "dotfiles/bash_profile"), block);
    EXPECT_TRUE(fs::is_symlink(f.home() / ".bash_profile"));
    // Operations are exact text, checked after the conflicts.
    for (const char* operation : {"Install", "status", ""}) {
        // A clean fixture, so that no conflict is reported ahead of the bad operation.
        InstallFixture g;
        EXPECT_EQ(cli(g.home(), operation, g.tool()).error, "invalid_arguments") << operation;
        // A missing setting means a first start to the start-up step, so a refused operation must
        // not create one.
        EXPECT_FALSE(fs::exists(link_setting_path(g.home())));
    }
    // A missing tool cannot be linked.
    InstallFixture g;
    fs::remove(g.tool());
    EXPECT_EQ(cli(g.home(), "install", g.tool()).error, "cli_unavailable");
}

TEST(CommandLineLinkTests, TheToolRunThroughItsOwnLinkRecognisesIt) {
    InstallFixture f;
    place_tool(f);
    ::setenv("SHELL", "/bin/zsh", 1);
    auto run = run_tool(f.tool(), {"install"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(json::parse(run.output)["cliInstalled"], true) << run.output;
    // Started through ~/.local/bin/velko, it still finds the bundle's path.
    run = run_tool(link_path(f.home()), {"install"});
    ASSERT_EQ(run.status, 0) << run.output;
    // The path reported is the tool's and not the link's. Otherwise a second install would point
    // the link at itself.
    EXPECT_EQ(json::parse(run.output)["executable"], f.tool().string());
    run = run_tool(link_path(f.home()), {"remove"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(json::parse(run.output)["cliInstalled"], false);
    EXPECT_EQ(read_text(f.home() / ".zprofile"), "");
    // The removal deleted the link this program was last started through, so the install goes
    // through the bundle's path again.
    run = run_tool(f.tool(), {"install"});
    ASSERT_EQ(run.status, 0) << run.output;
}

TEST(CommandLineLinkTests, AFullDiskLeavesTheOldProfileWhole) {
    InstallFixture f;
    place_tool(f);
    // With its line feed the old profile is 201 bytes, already over the limit of 150 that the tool
    // runs under, so no longer version of it can be written.
    const std::string old_profile(200, '#');
    write_text(f.home() / ".zprofile", old_profile + "\n");
    // Files may not grow past 150 bytes: the new profile cannot be written.
    const auto run = run_tool(f.tool(), {"install", "150"});
    EXPECT_EQ(run.output, "storage_unavailable");
    EXPECT_EQ(read_text(f.home() / ".zprofile"), old_profile + "\n");
    // The half-written copy must be gone as well as the old text kept.
    for (const auto& entry : fs::directory_iterator(f.home()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(CommandLineLinkTests, TheStartUpStepFollowsTheLinkSetting) {
    struct Case {
        const char* name;
        bool in_bundle;
        // No value means that no setting file is written.
        std::optional<std::string> setting;
        bool linked;
    };
    // A missing file counts as yes, but only in a bundle. A file that is there must be whole JSON
    // with the boolean true: spaces around it are fine, while a trailing x or the text "yes"
    // leaves the link off.
    for (const auto& c : {Case{"first start", true, std::nullopt, true},
                          Case{"enabled", true, std::string(R"({"enabled": true} )"), true},
                          Case{"removed by the user", true, std::string(R"({"enabled":false})"), false},
                          Case{"not a boolean", true, std::string(R"({"enabled":"yes"})"), false},
                          Case{"garbage", true, std::string("{\"enabled\":true}x"), false},
                          Case{"outside a bundle", false, std::nullopt, false}}) {
        InstallFixture f;
        fs::path program = f.tool();
        if (c.in_bundle) {
            place_tool(f);
        } else {
            program = f.root() / "bin/velko";
            fs::create_directories(program.parent_path());
            fs::copy_file(VELKO_LINKTOOL, program);
        }
        if (c.setting) write_text(link_setting_path(f.home()), *c.setting);
        // The step exits with 0 even when it makes no link, so the outcome has to be read from the
        // files.
        ASSERT_EQ(run_tool(program, {"startup"}).status, 0) << c.name;
        EXPECT_EQ(fs::is_symlink(link_path(f.home())), c.linked) << c.name;
        EXPECT_EQ(fs::exists(f.home() / ".zprofile"), c.linked) << c.name;
    }
    // While enabled, a start puts back a block deleted by hand.
    InstallFixture f;
    place_tool(f);
    ASSERT_EQ(run_tool(f.tool(), {"startup"}).status, 0);
    // Overwrites the profile that the first start made, which drops the block while the setting
    // stays enabled.
    write_text(f.home() / ".zprofile", "export A=1\n");
    ASSERT_EQ(run_tool(f.tool(), {"startup"}).status, 0);
    EXPECT_EQ(read_text(f.home() / ".zprofile"), "export A=1\n" + block);
}

}  // namespace
}  // namespace kestrow_agent::install
