#include "Brisko/HelperRemoval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Brisko/HelperControlError.h"
#include "Brisko/HelperInstallation.h"
#include "Brisko/tests/HelperScriptTestSupport.h"

namespace Brisko {
namespace {

namespace fs = std::filesystem;

TEST(HelperRemovalTest, OwnerRangeAndSyntax) {
    // A bad owner is refused by an exception, so there is no script text that could be run by
    // mistake. 500 and 65,536 are refused, 501 is accepted below.
    EXPECT_THROW(HelperRemoval::plan(500, false), HelperControlException);
    EXPECT_THROW(HelperRemoval::plan(65'536, true), HelperControlException);
    for (bool automatic : {false, true}) EXPECT_TRUE(testing::syntaxIsValid(HelperRemoval::plan(501, automatic)));
    EXPECT_EQ(HelperInstallation::uninstallPlan(501), HelperRemoval::plan(501, false));
    // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
    // opens again: it's becomes 'it' then \' then 's'.
    EXPECT_EQ(HelperRemoval::quoted("/a/it's"), "'/a/it'\\''s'");
}

TEST(HelperRemovalTest, AutomaticTextDiffersOnlyInStoppingItsOwnJob) {
    std::string manual = HelperRemoval::plan(501, false);
    std::string automatic = HelperRemoval::plan(501, true);
    const std::string stopRemoval = "stop_job system/com.velkovpn.desktop.remove";
    // Cutting this one command out of the manual text must give the automatic text byte for byte,
    // so the spaces and line breaks around the command have to stay in the automatic script.
    auto at = manual.find(stopRemoval);
    // Must be fatal: with npos the substr arithmetic below would wrap round and compare
    // meaningless text.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(manual.substr(0, at) + manual.substr(at + stopRemoval.size()), automatic);
    EXPECT_TRUE(HelperRemoval::preamble(501).starts_with("set -eu\n"));
}

class HelperRemovalRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below can rely on a
        // finished installation.
        if (::geteuid() != 0) GTEST_SKIP() << "the scripts run as root";
        // Both executables land in the same resources folder, which the install script receives as
        // the parent folder of the first.
        auto helper = sandbox.writeExecutable("Sentrel", "release");
        sandbox.writeExecutable("vpn-plovek", "engine");
        auto run = sandbox.run(HelperInstallation::script(helper.parent_path(), 501, "A1B2C3D4E5"));
        ASSERT_EQ(run.status, 0) << run.output;
    }
    fs::path base() const { return sandbox.root / "Library/PrivilegedHelperTools/com.velkovpn.desktop"; }
    fs::path state() const { return sandbox.root / "Library/Application Support/VelkoVPN"; }
    fs::path daemons() const { return sandbox.root / "Library/LaunchDaemons"; }

    testing::HelperScriptSandbox sandbox;
};

TEST_F(HelperRemovalRunTest, RemovesEverythingAndReleasesThePacketFilter) {
    // Written after the installation and before the removal, so that this exact number has to turn
    // up again in the logged pfctl -X call.
    testing::writeText(state() / "pf-token", "12345");
    auto run = sandbox.run(HelperRemoval::plan(501, false));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(fs::exists(base()));
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_FALSE(fs::exists(sandbox.root / "var/run/com.velkovpn.desktop"));
    EXPECT_FALSE(fs::exists(daemons() / "com.velkovpn.desktop.plist"));
    EXPECT_FALSE(sandbox.loaded("com.velkovpn.desktop"));
    EXPECT_NE(run.log.find("launchctl bootout system/com.velkovpn.desktop.remove"), std::string::npos);
    EXPECT_NE(run.log.find("pfctl -a com.apple/com.velkovpn.desktop -F all"), std::string::npos);
    EXPECT_NE(run.log.find("pfctl -X 12345"), std::string::npos);

    // A repeated removal finds nothing and succeeds.
    EXPECT_EQ(sandbox.run(HelperRemoval::plan(501, false)).status, 0);
}

TEST_F(HelperRemovalRunTest, AutomaticRunLeavesItsOwnJobAndIgnoresABadToken) {
    // The token begins with digits, so a check of its first characters alone would let it through.
    // The removal has to drop the token and still succeed.
    testing::writeText(state() / "pf-token", "12a");
    auto run = sandbox.run(HelperRemoval::plan(501, true));
    ASSERT_EQ(run.status, 0) << run.output;
    // The search leaves out the verb, so no logged call may name this job at all. A job that boots
    // itself out would be ended in the middle of its own script.
    EXPECT_EQ(run.log.find("system/com.velkovpn.desktop.remove"), std::string::npos);
    EXPECT_EQ(run.log.find("pfctl -X"), std::string::npos);
}

TEST_F(HelperRemovalRunTest, AcceptsOnlyTheProductsJobFiles) {
    auto worker = base() / "remove-worker";
    testing::writeText(daemons() / "com.velkovpn.desktop.remove.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                       "<key>Label</key><string>com.velkovpn.desktop.remove</string>\n"
                       "<key>ProgramArguments</key><array><string>" +
                           worker.string() +
                           "</string></array>\n"
                           "</dict></plist>",
                       0644);
    // The search passes over the label, where "remove" is followed by "<", and finds the program
    // path. The 13 skipped below is the length of "remove-worker", so the path then ends in
    // "other".
    std::string foreign = testing::readText(daemons() / "com.velkovpn.desktop.remove.plist");
    auto at = foreign.find("remove-worker");
    testing::writeText(daemons() / "com.velkovpn.desktop.update.plist",
                       foreign.substr(0, at) + "other" + foreign.substr(at + 13), 0644);
    EXPECT_NE(sandbox.run(HelperRemoval::plan(501, false)).status, 0);  // the update job file is not the product's
    // The refusal has to come before the installed files are deleted, not halfway through.
    EXPECT_TRUE(fs::exists(base() / "current/Sentrel"));

    // With the foreign file gone the same plan succeeds, which shows that this file alone caused
    // the refusal.
    fs::remove(daemons() / "com.velkovpn.desktop.update.plist");
    auto run = sandbox.run(HelperRemoval::plan(501, false));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(fs::exists(daemons() / "com.velkovpn.desktop.remove.plist"));
}

TEST_F(HelperRemovalRunTest, RefusesAnotherUsersInstallation) {
    for (std::uint32_t other : {502u}) {
        auto run = sandbox.run(HelperRemoval::plan(other, false));
        EXPECT_NE(run.status, 0);
        // The owner check must come before the first bootout, or the refused run would already
        // have stopped the other user's service.
        EXPECT_EQ(run.log.find("bootout"), std::string::npos);
    }
    // The number still matches here and just the name before the colon differs, so a removal that
    // compared the number alone would fail this test.
    testing::writeText(state() / "owner", "com.example.other:501\n");
    EXPECT_NE(sandbox.run(HelperRemoval::plan(501, false)).status, 0);
    EXPECT_TRUE(fs::exists(base() / "current/Sentrel"));
    EXPECT_TRUE(sandbox.loaded("com.velkovpn.desktop"));
}

}  // namespace
}  // namespace Brisko
