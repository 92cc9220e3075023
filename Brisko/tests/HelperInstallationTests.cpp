/*
 * Checks the shell script that installs the privileged helper, first as text and then by running
 * it. plan() builds the text from paths, digests, owner and team and refuses bad arguments;
 * script() starts from a folder and checks the executables in it before the text is made. The
 * later tests run the script as root in a sandbox, then look at the files, markers, job and
 * command log it leaves. They cover install, upgrade, rollback and refusal; whenever a newer
 * release fails, the old one must still be in place.
 */
#include "Brisko/HelperInstallation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "Brisko/HelperControlError.h"
#include "Brisko/HelperRemoval.h"
#include "Brisko/tests/HelperScriptTestSupport.h"
#include "platform/Sha256.h"

namespace Brisko {
namespace {

namespace fs = std::filesystem;
using testing::HelperScriptSandbox;

constexpr const char* team = "A1B2C3D4E5";
// 64 lower-case hex digits, the length of a SHA-256 digest in text. It lives at namespace scope,
// so the lambdas below can use it without a capture.
const std::string digest(64, 'a');

// Turns the expected exception into its error code for a plain comparison. A call that does not
// throw is recorded as a failure here, so the returned invalidMessage cannot make such a test
// pass. Exceptions of other types go through to the caller.
HelperControlError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const HelperControlException& error) {
        return error.error();
    }
    ADD_FAILURE() << "accepted";
    return HelperControlError::invalidMessage;
}

TEST(HelperInstallationTest, PlanChecksItsArguments) {
    EXPECT_EQ(errorOf([] { HelperInstallation::plan("/a/Sentrel", "/a/vpn-plovek", digest, digest, 500, team); }),
              HelperControlError::invalidMessage);
    EXPECT_EQ(errorOf([] { HelperInstallation::plan("/a/Sentrel", "/a/vpn-plovek", digest, digest, 65'536, team); }),
              HelperControlError::invalidMessage);
    // With the two refusals above, this fixes the range of owner ids at both ends: 500 is out, 501
    // and 65,535 are in, 65,536 is out.
    for (std::uint32_t owner : {501u, 65'535u})
        EXPECT_NO_THROW(HelperInstallation::plan("/a/Sentrel", "/a/vpn-plovek", digest, digest, owner, team));
    EXPECT_EQ(errorOf([] { HelperInstallation::plan("a/Sentrel", "/a/vpn-plovek", digest, digest, 501, team); }),
              HelperControlError::invalidMessage);
    EXPECT_EQ(errorOf([] {
                  // The length of 11 keeps the zero byte and the "trel" after it in the view.
                  // Built from the bare literal, the view would end at "/a/Sen", an ordinary
                  // absolute path.
                  HelperInstallation::plan(std::string_view("/a/Sen\0trel", 11), "/a/vpn-plovek", digest, digest, 501,
                                           team);
              }),
              HelperControlError::invalidMessage);
    // One upper-case digit is enough for a refusal, although the text is still valid hex of the
    // right length.
    std::string upper = digest;
    upper[3] = 'A';
    EXPECT_EQ(errorOf([&] { HelperInstallation::plan("/a/Sentrel", "/a/vpn-plovek", digest, upper, 501, team); }),
              HelperControlError::invalidMessage);
    // A malformed team has an error code of its own, unlike the paths, digests and owner ids
    // above.
    EXPECT_EQ(errorOf([] { HelperInstallation::plan("/a/Sentrel", "/a/vpn-plovek", digest, digest, 501, "bad team"); }),
              HelperControlError::untrustedPeer);
}

TEST(HelperInstallationTest, PathsThatCouldBreakOutOfTheScriptOrTheJobAreRefused) {
    // A bundle moved into such a folder must not reach the root script: a line
    // break would end the property list's heredoc, markup would add job keys.
    for (std::string folder : {"/Apps/a\nKESTROW_PLIST\ntouch /tmp/owned\n", "/Apps/a\rb", "/Apps/<key>RunAtLoad</key>",
                               "/Apps/a>b", "/Apps/R&D"}) {
        SCOPED_TRACE(folder);
        // Each folder is tried once for the helper and once for the engine, with a good path in
        // the other place, so both arguments have to be checked.
        const std::string helper = folder + "/Sentrel";
        const std::string core = folder + "/vpn-plovek";
        EXPECT_EQ(errorOf([&] { HelperInstallation::plan(helper, "/a/vpn-plovek", digest, digest, 501, team); }),
                  HelperControlError::invalidMessage);
        EXPECT_EQ(errorOf([&] { HelperInstallation::plan("/a/Sentrel", core, digest, digest, 501, team); }),
                  HelperControlError::invalidMessage);
    }
    // Quotes, blanks and "$" stay ordinary: the shell words are single-quoted.
    EXPECT_NO_THROW(HelperInstallation::plan("/Apps/it's $HOME/Sentrel", "/a/vpn-plovek", digest, digest, 501, team));
}

TEST(HelperInstallationTest, TextIsValidShellAndQuotesPaths) {
    auto text = HelperInstallation::plan("/Apps/it's here/Sentrel", "/a/vpn-plovek", digest, digest, 777, team);
    EXPECT_TRUE(testing::syntaxIsValid(text));
    // A quote inside a single-quoted word is written as '\'': close the word, add an escaped
    // quote, open it again. The shell reads the pieces as one path.
    EXPECT_NE(text.find("'/Apps/it'\\''s here/Sentrel'"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("-R '="), std::string::npos);
    // The owner's id: folder-marker test and write, release-marker test and
    // write, and the check as that user.
    for (const char* piece : {"= 'com.velkovpn.desktop:777' ]", "printf '%s\\n' 'com.velkovpn.desktop:777'",
                              "= '777' ]", "printf '%s\\n' '777'", "-u '#777' --"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    EXPECT_TRUE(testing::syntaxIsValid(HelperInstallation::uninstallPlan(777)));
    // Installing and removing must stop the job with the same shell function, so a change to one
    // has to reach the other.
    EXPECT_EQ(HelperInstallation::stopJobFunction, HelperRemoval::stopJobFunction);
}

TEST(HelperInstallationTest, ScriptPinsTheExecutablesItReads) {
    testing::TempFolder folder;
    // The file has to exist before resize_file() can set its length. Growing it fills it with
    // zeros, so even the 200 MB case needs no content written by the test.
    auto write = [&](const char* name, std::uintmax_t size) {
        testing::writeText(folder.path() / name, "");
        fs::resize_file(folder.path() / name, size);
    };
    // Both sizes sit on a limit: 1,000 bytes is the least the helper may have, as 999 fails below,
    // and 200,000,000 the most for the engine, as one byte more fails.
    write("Sentrel", 1000);
    write("vpn-plovek", 200'000'000);
    auto text = HelperInstallation::script(folder.path(), 501, team);
    EXPECT_NE(text.find(platform::toHex(platform::sha256File(folder.path() / "Sentrel"))), std::string::npos);

    write("Sentrel", 20'000'000);
    EXPECT_NO_THROW(HelperInstallation::script(folder.path(), 501, team));
    write("Sentrel", 999);
    EXPECT_EQ(errorOf([&] { HelperInstallation::script(folder.path(), 501, team); }),
              HelperControlError::invalidMessage);
    write("Sentrel", 1000);
    write("vpn-plovek", 200'000'001);
    EXPECT_EQ(errorOf([&] { HelperInstallation::script(folder.path(), 501, team); }),
              HelperControlError::invalidMessage);
    EXPECT_EQ(errorOf([&] { HelperInstallation::script("relative", 501, team); }), HelperControlError::invalidMessage);
    // A missing folder shows up as a system error and not as a HelperControlException, so
    // errorOf() would not catch it.
    EXPECT_THROW(HelperInstallation::script(folder.path() / "missing", 501, team), std::system_error);
}

class HelperInstallationRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the scripts run as root";
    }
    // Writes both executables with the tag inside and returns the script made for them. The tag
    // later shows which release is installed. A second call writes the same names again, so run
    // each script before asking for the next.
    std::string installText(const std::string& tag, std::uint32_t owner = 501) {
        auto helper = sandbox->writeExecutable("Sentrel", tag);
        auto core = sandbox->writeExecutable("vpn-plovek", tag + " engine");
        return HelperInstallation::script(helper.parent_path(), owner, team);
    }
    fs::path base() const { return sandbox->root / "Library/PrivilegedHelperTools/com.velkovpn.desktop"; }
    fs::path state() const { return sandbox->root / "Library/Application Support/VelkoVPN"; }
    fs::path daemon() const { return sandbox->root / "Library/LaunchDaemons/com.velkovpn.desktop.plist"; }
    fs::path runtime() const { return sandbox->root / "var/run/com.velkovpn.desktop"; }

    // The sandbox is built with the fixture, before SetUp() decides whether to skip. The path
    // helpers above all point below its root, not at the real system folders.
    std::unique_ptr<HelperScriptSandbox> sandbox = std::make_unique<HelperScriptSandbox>();
};

TEST_F(HelperInstallationRunTest, InstallsTheReleaseWithItsMarkersAndJob) {
    auto run = sandbox->run(installText("first"));
    ASSERT_EQ(run.status, 0) << run.output << run.log;

    EXPECT_EQ(sandbox->ownerModeOf(sandbox->root / "Library/PrivilegedHelperTools"), "0:755");
    EXPECT_EQ(sandbox->ownerModeOf(base()), "0:755");
    EXPECT_EQ(sandbox->ownerModeOf(state()), "0:700");
    EXPECT_EQ(sandbox->ownerModeOf(runtime()), "0:755");
    // The three folder markers hold the product's identifier and the owner's id, while the marker
    // inside the release holds the id alone. All four are readable by root only.
    for (const fs::path& folder : {base(), state(), runtime()}) {
        EXPECT_EQ(sandbox->ownerModeOf(folder / "owner"), "0:600") << folder;
        EXPECT_EQ(testing::readText(folder / "owner"), "com.velkovpn.desktop:501\n") << folder;
    }
    EXPECT_EQ(sandbox->ownerModeOf(base() / "current"), "0:755");
    EXPECT_EQ(sandbox->ownerModeOf(base() / "current/Sentrel"), "0:755");
    EXPECT_EQ(sandbox->ownerModeOf(base() / "current/vpn-plovek"), "0:755");
    EXPECT_EQ(sandbox->ownerModeOf(base() / "current/owner"), "0:600");
    EXPECT_EQ(testing::readText(base() / "current/owner"), "501\n");
    EXPECT_NE(testing::readText(base() / "current/Sentrel").find("# first"), std::string::npos);
    // A finished install leaves neither the copy kept for a rollback nor a working folder. A
    // leftover .previous would also make the next install refuse to start.
    EXPECT_FALSE(fs::exists(base() / ".previous"));
    for (const auto& item : fs::directory_iterator(base()))
        EXPECT_FALSE(item.path().filename().string().starts_with(".install.")) << item.path();

    EXPECT_EQ(sandbox->ownerModeOf(daemon()), "0:644");
    std::string plist = testing::readText(daemon());
    EXPECT_NE(plist.find("<key>Label</key><string>com.velkovpn.desktop</string>"), std::string::npos);
    EXPECT_NE(plist.find("<array><string>" + (base() / "current/Sentrel").string() + "</string></array>"),
              std::string::npos);
    // The property list takes the mask as a decimal number: 63 is 7 * 8 + 7, octal 077, which
    // removes all access for group and others from files the job creates.
    EXPECT_NE(plist.find("<key>Umask</key><integer>63</integer>"), std::string::npos);
    EXPECT_TRUE(sandbox->loaded("com.velkovpn.desktop"));

    // The log shows the arguments after the shell has taken off the quotes, so the requirement
    // begins with a bare "=" here and with "'=" in the script text.
    EXPECT_NE(run.log.find("codesign --verify --strict -R =anchor"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("com.velkovpn.desktop.plovek"), std::string::npos);
    EXPECT_NE(run.log.find("sudo -u #501 -- " + (base() / "current/Sentrel").string() + " --check"), std::string::npos);
}

// Without its detached signature beside it, an installed helper could neither
// prove itself to its clients nor check them.
TEST_F(HelperInstallationRunTest, TheDetachedSignaturesTravelWithTheExecutables) {
    testing::writeText(sandbox->folder.path() / "resources/Sentrel.sig", "helper signature");
    testing::writeText(sandbox->folder.path() / "resources/vpn-plovek.sig", "engine signature");
    auto run = sandbox->run(installText("signed"));
    ASSERT_EQ(run.status, 0) << run.output << run.log;
    EXPECT_EQ(sandbox->ownerModeOf(base() / "current/Sentrel.sig"), "0:644");
    EXPECT_EQ(testing::readText(base() / "current/Sentrel.sig"), "helper signature");
    EXPECT_EQ(testing::readText(base() / "current/vpn-plovek.sig"), "engine signature");
}

TEST_F(HelperInstallationRunTest, APathWithAQuoteStaysOneWord) {
    // The executables are copied into a folder with a quote and a blank in its name, so the
    // quoting is tried by a real run and not only compared as text.
    auto resources = sandbox->folder.path() / "it's apps";
    fs::create_directories(resources);
    fs::copy_file(sandbox->writeExecutable("Sentrel", "quoted"), resources / "Sentrel");
    fs::copy_file(sandbox->writeExecutable("vpn-plovek", "quoted engine"), resources / "vpn-plovek");
    auto run = sandbox->run(HelperInstallation::script(resources, 501, team));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(testing::readText(base() / "current/Sentrel").find("# quoted"), std::string::npos);
}

TEST_F(HelperInstallationRunTest, UpgradeReplacesTheReleaseAndRestartsTheJob) {
    ASSERT_EQ(sandbox->run(installText("first")).status, 0);
    auto run = sandbox->run(installText("second"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(testing::readText(base() / "current/Sentrel").find("# second"), std::string::npos);
    EXPECT_FALSE(fs::exists(base() / ".previous"));
    EXPECT_NE(run.log.find("launchctl bootout system/com.velkovpn.desktop"), std::string::npos);
    EXPECT_TRUE(sandbox->loaded("com.velkovpn.desktop"));
}

TEST_F(HelperInstallationRunTest, UnansweredCheckRollsBackToThePreviousRelease) {
    ASSERT_EQ(sandbox->run(installText("first")).status, 0);
    std::string previousPlist = testing::readText(daemon());
    // The last argument is what sets this run apart from a good upgrade: it makes the new helper's
    // check fail. By then the release has been swapped, so the script has to put the old one and
    // its property list back, and it reports this with status 70.
    auto run = sandbox->run(installText("second"), "", 1);
    EXPECT_EQ(run.status, 70) << run.output;
    EXPECT_NE(testing::readText(base() / "current/Sentrel").find("# first"), std::string::npos);
    EXPECT_FALSE(fs::exists(base() / ".previous"));
    EXPECT_EQ(testing::readText(daemon()), previousPlist);
    EXPECT_EQ(sandbox->ownerModeOf(daemon()), "0:644");
    EXPECT_TRUE(sandbox->loaded("com.velkovpn.desktop"));  // the old job runs again
}

// With no earlier release to return to, the rollback must take away what it added: the release,
// the property list and the loaded job.
TEST_F(HelperInstallationRunTest, FirstInstallThatFailsLeavesNoJob) {
    auto run = sandbox->run(installText("first"), "", 1);
    EXPECT_EQ(run.status, 70);
    EXPECT_FALSE(fs::exists(base() / "current"));
    EXPECT_FALSE(fs::exists(daemon()));
    EXPECT_FALSE(sandbox->loaded("com.velkovpn.desktop"));
}

TEST_F(HelperInstallationRunTest, FailureAfterStoppingTheOldJobStartsItAgain) {
    ASSERT_EQ(sandbox->run(installText("first")).status, 0);
    // The old job does not go away: the stop fails before the swap.
    auto run = sandbox->run(installText("second"), "launchctl-stuck");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(testing::readText(base() / "current/Sentrel").find("# first"), std::string::npos);
    // The search for the restart begins at the last stop in the log, so a bootstrap from before
    // that point cannot satisfy the check.
    auto stop = run.log.rfind("launchctl bootout system/com.velkovpn.desktop");
    ASSERT_NE(stop, std::string::npos) << run.log;
    EXPECT_NE(run.log.find("launchctl bootstrap system " + daemon().string(), stop), std::string::npos) << run.log;
}

TEST_F(HelperInstallationRunTest, RefusesBeforeChangingAnything) {
    ASSERT_EQ(sandbox->run(installText("first")).status, 0);
    const std::string before = testing::readText(base() / "current/Sentrel");
    // Each case spoils one thing in a working install and puts it back afterwards; without the
    // undo, the next case could be refused for the earlier reason. The fail text names a command
    // that the sandbox makes fail, and is empty where the arranged files alone should cause the
    // refusal.
    struct Case {
        const char* what;
        std::function<void()> arrange, undo;
        std::string fail;
    };
    const std::vector<Case> cases = {
        {"recovery copy", [&] { fs::create_directory(base() / ".previous"); },
         [&] { fs::remove(base() / ".previous"); }, ""},
        {"update job",
         [&] {
             testing::writeText(sandbox->root / "Library/LaunchDaemons/com.velkovpn.desktop.update.plist", "x", 0644);
         },
         [&] { fs::remove(sandbox->root / "Library/LaunchDaemons/com.velkovpn.desktop.update.plist"); }, ""},
        {"another user's state", [&] { testing::writeText(state() / "owner", "com.velkovpn.desktop:502\n"); },
         [&] { testing::writeText(state() / "owner", "com.velkovpn.desktop:501\n"); }, ""},
        {"marker open to others", [&] { ::chmod((runtime() / "owner").c_str(), 0644); },
         [&] { ::chmod((runtime() / "owner").c_str(), 0600); }, ""},
        {"another user's release", [&] { testing::writeText(base() / "current/owner", "502\n"); },
         [&] { testing::writeText(base() / "current/owner", "501\n"); }, ""},
        {"signature", [] {}, [] {}, "codesign"},
    };
    for (const auto& c : cases) {
        c.arrange();
        auto run = sandbox->run(installText("second"), c.fail);
        EXPECT_NE(run.status, 0) << c.what;
        // A failing status alone could also come from a rollback. That the job was never stopped
        // shows that the refusal came before the first change.
        EXPECT_EQ(run.log.find("launchctl bootout"), std::string::npos) << c.what;
        EXPECT_EQ(testing::readText(base() / "current/Sentrel"), before) << c.what;
        EXPECT_TRUE(sandbox->loaded("com.velkovpn.desktop")) << c.what;
        c.undo();
    }
}

TEST_F(HelperInstallationRunTest, SharedParentFolderRules) {
    auto parent = sandbox->root / "Library/PrivilegedHelperTools";
    fs::create_directories(parent);
    ::chmod(parent.c_str(), 0750);
    // Mode 0750 is refused even while the folder is empty. The empty folder with mode 0700 below
    // is accepted and opened to 0755.
    EXPECT_EQ(sandbox->run(installText("first")).status, 1);

    ::chmod(parent.c_str(), 0700);  // empty, as an uninstall leaves it
    ASSERT_EQ(sandbox->run(installText("first")).status, 0);
    EXPECT_EQ(sandbox->ownerModeOf(parent), "0:755");

    ::chmod(parent.c_str(), 0700);
    // The folder has mode 0700 again but now holds an install marked for user 502, while the
    // script is for 501. It must fail before it widens the mode.
    testing::writeText(base() / "owner", "com.velkovpn.desktop:502\n");
    EXPECT_NE(sandbox->run(installText("second")).status, 0);
    EXPECT_EQ(sandbox->ownerModeOf(parent), "0:700");  // foreign contents stay hidden
}

}  // namespace
}  // namespace Brisko
