/*
 * Checks what the installer reports about a user's machine: the home and tool paths, the
 * command-line link, the state of a skill folder and the JSON report made from them. Most status
 * cases install a skill for real through skill(), change one thing on disk and compare the status
 * that comes back. Each InstallFixture sets HOME and clears SHELL and CODEX_HOME for the whole
 * process, so two fixtures can't be used side by side, and a later fixture takes HOME away from an
 * earlier one.
 */
#include "desktop/agent/IntegrationStatus.h"

#include <gtest/gtest.h>

#include "desktop/agent/SkillInstaller.h"
#include "desktop/agent/tests/InstallFixture.h"

namespace kestrow_agent::install {
namespace {

using nlohmann::json;
using testing::InstallFixture;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

TEST(IntegrationStatusTests, HomeAndToolPaths) {
    InstallFixture f;
    // The agent's files follow HOME alone: an empty or missing one is no
    // home, never the user database's.
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home().error, "home_unavailable");
    // With no arguments the report looks up the home itself, so the missing home comes back as its
    // error instead of an empty report.
    EXPECT_EQ(integrations().error, "home_unavailable");
    ::unsetenv("HOME");
    EXPECT_EQ(home().error, "home_unavailable");
    // A relative HOME is taken as the user set it.
    ::setenv("HOME", "relative/home", 1);
    EXPECT_EQ(*home().value, fs::path("relative/home"));
    ::setenv("HOME", f.home().c_str(), 1);
    EXPECT_EQ(*home().value, f.home());

    // The expected path is the running test binary's folder plus velko. It is read from
    // /proc/self/exe, which ties this check to Linux.
    const auto tool = executable();
    ASSERT_TRUE(tool.ok());
    EXPECT_EQ(*tool.value, fs::read_symlink("/proc/self/exe").parent_path() / "velko");
    // Only the last part of the path is swapped: MacOS/VelkoVPN becomes MacOS/velko.
    EXPECT_EQ(*executable_beside("/Applications/VelkoVPN.app/Contents/MacOS/VelkoVPN").value,
              "/Applications/VelkoVPN.app/Contents/MacOS/velko");
    // Neither path ends in a file name that velko could stand beside, so the result is an error
    // and not /velko or a bare velko.
    EXPECT_EQ(executable_beside("/").error, "cli_unavailable");
    EXPECT_EQ(executable_beside("").error, "cli_unavailable");
}

TEST(IntegrationStatusTests, TheLinkIsOursOnlyWhenItStoresTheToolPath) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& link, const fs::path& tool)> make;
        bool ours;
    };
    // What counts is the text stored in the link, not the file it leads to: the relative link
    // reaches the very same tool and still isn't ours.
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&, const fs::path&) {}, false},
        {"exact", [](const fs::path& l, const fs::path& t) { fs::create_symlink(t, l); }, true},
        {"extra slashes",
         [](const fs::path& l, const fs::path& t) {
             // The inserted slash doubles the leading one, so /tmp/x/velko is stored as
             // //tmp/x/velko/. The comparison therefore has to overlook repeated and trailing
             // slashes. Index 1 is right only because the tool path is absolute.
             std::string text = t.string();
             text.insert(1, "/");
             fs::create_symlink(text + "/", l);
         },
         true},
        {"relative",
         [](const fs::path& l, const fs::path& t) { fs::create_symlink(fs::relative(t, l.parent_path()), l); }, false},
        {"elsewhere", [](const fs::path& l, const fs::path&) { fs::create_symlink("/usr/bin/true", l); }, false},
        {"a file", [](const fs::path& l, const fs::path&) { write_text(l, "velko"); }, false},
    };
    for (const auto& c : cases) {
        InstallFixture f;
        // create_symlink doesn't make missing parent folders, and a fresh home is empty.
        fs::create_directories(link_path(f.home()).parent_path());
        c.make(link_path(f.home()), f.tool());
        EXPECT_EQ(cli_installed(f.home(), f.tool()), c.ours) << c.name;
    }
}

TEST(IntegrationStatusTests, SkillStatuses) {
    struct Case {
        const char* name;
        const char* target;
        std::function<void(InstallFixture&)> make;
        std::string status;
        std::string path;  // relative to the home; empty for the target's folder
    };
    // ASSERT_TRUE returns from this lambda only, so after a failed install the case still goes on
    // to its status check.
    const auto install = [](InstallFixture& f, const char* target) {
        ASSERT_TRUE(skill(f.home(), target, "install", f.tool()).ok());
    };
    const auto claude = [](InstallFixture& f) { return skill_folder(f.home(), "claude"); };
    const std::vector<Case> cases = {
        {"nothing", "claude", [](InstallFixture&) {}, "not_installed", ""},
        {"installed", "claude", [&](InstallFixture& f) { install(f, "claude"); }, "installed", ""},
        {"extra file", "claude",
         [&](InstallFixture& f) {
             install(f, "claude");
             // The marker doesn't list this file, so it doesn't count as an edit.
             write_text(claude(f) / "notes.md", "mine");
         },
         "installed", ""},
        {"edited", "claude",
         [&](InstallFixture& f) {
             install(f, "claude");
             // The marker keeps the digest of the installed text, which the new bytes no longer
             // match.
             write_text(claude(f) / "SKILL.md", "mine");
         },
         "external_or_modified", ""},
        {"app moved", "claude",
         [&](InstallFixture& f) {
             install(f, "claude");
             // The folder has to agree with its own marker and differ only from what this tool
             // path would install; that makes it an update and not an edit. So command.txt changes
             // first and the digests are taken afterwards from the files on disk. Hashing before
             // the write would turn this into the edited case.
             write_text(claude(f) / "command.txt", "/Old/VelkoVPN.app/Contents/MacOS/velko\n");
             Receipt r{std::string(receipt_owner), {}};
             for (const char* key : {"SKILL.md", "agents/openai.yaml", "command.txt"})
                 r.files[key] = hash(read_text(claude(f) / key));
             write_text(claude(f) / std::string(marker_name), marker_text(r));
         },
         "update_available", ""},
        {"fourth marker entry", "claude",
         [&](InstallFixture& f) {
             install(f, "claude");
             auto marker = json::parse(read_text(claude(f) / std::string(marker_name)));
             // The extra file exists and its digest is right, so the only thing wrong is that the
             // marker lists a fourth name.
             marker["files"]["extra.md"] = hash("");
             write_text(claude(f) / "extra.md", "");
             write_text(claude(f) / std::string(marker_name), marker.dump());
         },
         "external_or_modified", ""},
        {"owner one letter off", "claude",
         [&](InstallFixture& f) {
             install(f, "claude");
             auto text = read_text(claude(f) / std::string(marker_name));
             // The digests still match; the owner alone is different. If the marker's text lost
             // skill.v1, find would give npos and replace would throw.
             text.replace(text.find("skill.v1"), 8, "skill.v2");
             write_text(claude(f) / std::string(marker_name), text);
         },
         "external_or_modified", ""},
        {"upper-case digest", "claude",
         [&](InstallFixture& f) {
             install(f, "claude");
             auto marker = json::parse(read_text(claude(f) / std::string(marker_name)));
             std::string digest = marker["files"]["SKILL.md"];
             // The digest has the same value in capitals, but the marker must spell it as hash()
             // does.
             for (auto& c : digest) c = static_cast<char>(std::toupper(c));
             marker["files"]["SKILL.md"] = digest;
             write_text(claude(f) / std::string(marker_name), marker.dump());
         },
         "external_or_modified", ""},
        {"symlinked folder", "claude",
         [&](InstallFixture& f) {
             install(f, "claude");
             // The files and marker are untouched; only the folder itself becomes a link. The
             // rename comes first because the link needs the name it frees.
             fs::rename(claude(f), f.root() / "copy");
             fs::create_symlink(f.root() / "copy", claude(f));
         },
         "external_or_modified", ""},
        {"hand copy without marker", "claude",
         [&](InstallFixture& f) {
             install(f, "claude");
             // The remaining files are exactly what was installed, but without the marker nothing
             // ties them to the installer.
             fs::remove(claude(f) / std::string(marker_name));
         },
         "external_or_modified", ""},
        {"alternate codex folder", "codex",
         [](InstallFixture& f) { fs::create_directories(f.home() / ".codex/skills/velkovpn"); }, "external",
         ".codex/skills/velkovpn"},
        {"primary beats the alternate", "codex",
         [&](InstallFixture& f) {
             install(f, "codex");
             // This same folder gives "external" in the case above, where the primary folder is
             // missing.
             fs::create_directories(f.home() / ".codex/skills/velkovpn");
         },
         "installed", ""},
        {"dangling link", "codex",
         [](InstallFixture& f) {
             fs::create_directories(skill_folder(f.home(), "codex").parent_path());
             // A check that follows links would find nothing here and answer not_installed, so the
             // link itself has to be noticed.
             fs::create_symlink(f.root() / "gone", skill_folder(f.home(), "codex"));
         },
         "external_or_modified", ""},
        {"codex home", "codex",
         [](InstallFixture& f) {
             ::setenv("CODEX_HOME", (f.root() / "codex").c_str(), 1);
             fs::create_directories(f.root() / "codex/skills/velkovpn");
         },
         "external", "../codex/skills/velkovpn"},
        {"empty codex home names no folder", "codex",
         [](InstallFixture&) {
             ::setenv("CODEX_HOME", "", 1);
             // The loop has made the fixture's root the working folder, so this lands in the
             // temporary folder. Joining an empty CODEX_HOME with skills/velkovpn would find it
             // and wrongly answer "external".
             fs::create_directories("skills/velkovpn");
         },
         "not_installed", ""},
    };
    for (const auto& c : cases) {
        InstallFixture f;
        // The working folder belongs to the whole process. It is put back before the ASSERT below
        // can leave the test and before the fixture's temporary folder goes away.
        const auto previous = fs::current_path();
        fs::current_path(f.root());
        c.make(f);
        const auto status = skill_status(f.home(), c.target, f.tool());
        fs::current_path(previous);
        ASSERT_TRUE(status.ok()) << c.name;
        // Normalising resolves the dots: <root>/home/../codex/skills/velkovpn becomes
        // <root>/codex/skills/velkovpn.
        const fs::path expected_path =
            c.path.empty() ? skill_folder(f.home(), c.target) : (f.home() / c.path).lexically_normal();
        EXPECT_EQ(*status.value, (json{{"path", expected_path.string()}, {"status", c.status}, {"target", c.target}}))
            << c.name;
        ::unsetenv("CODEX_HOME");
    }
    InstallFixture f;
    // Target names must match exactly, capitals included.
    for (const char* target : {"Codex", "cli", ""}) {
        EXPECT_EQ(skill_status(f.home(), target, f.tool()).error, "invalid_arguments") << target;
    }
}

TEST(IntegrationStatusTests, TheReportAndTheMarkerKeepTheirLayout) {
    InstallFixture f;
    ASSERT_TRUE(skill(f.home(), "claude", "install", f.tool()).ok());
    const auto report = integrations(f.home(), f.tool());
    ASSERT_TRUE(report.ok());
    const std::string home = f.home().string();
    // Comparing text pins the order too: the keys are sorted, while codex stands before claude in
    // the list. A skill that isn't installed still reports the path of its primary folder.
    EXPECT_EQ(report.value->dump(),
              R"({"cliInstalled":false,"executable":")" + f.tool().string() + R"(","skills":[{"path":")" + home +
                  R"(/.agents/skills/velkovpn","status":"not_installed","target":"codex"},{"path":")" + home +
                  R"(/.claude/skills/velkovpn","status":"installed","target":"claude"}]})");

    Receipt r{std::string(receipt_owner), {{"SKILL.md", "a"}, {"agents/openai.yaml", "b"}, {"command.txt", "c"}}};
    // The marker puts owner before files, which a sorted JSON dump would turn round, and ends
    // without a newline.
    EXPECT_EQ(marker_text(r),
              "{\n  \"owner\": \"com.velkovpn.desktop.skill.v1\",\n  \"files\": {\n    \"SKILL.md\": \"a\",\n"
              "    \"agents/openai.yaml\": \"b\",\n    \"command.txt\": \"c\"\n  }\n}");
    // A home that is not UTF-8 cannot go into the report.
    EXPECT_EQ(integrations(fs::path("/tmp/\xff"), f.tool()).error, "unavailable");
}

}  // namespace
}  // namespace kestrow_agent::install
