/*
 * Exercises code identity from text to disk: requirement strings are written and parsed back,
 * signed files and bundles are validated against trusted team keys, and callers are judged by user
 * and path. Refusals that throw are expected as untrustedPeer. The trusted keys and
 * VELKO_SYSTEM_ROOT are process-wide, so tests that need them set them first and clear them
 * afterwards. The own-team test starts a signed copy of this very executable, which answers before
 * any test runs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "Brisko/HelperControlError.h"
#include "Brisko/SetupIdentity.h"
#include "platform/CodeSignature.h"
#include "platform/ProcessRunner.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace Brisko;
using platform::testing::TempFolder;

// A copy of this executable started with VELKO_OWN_TEAM_PROBE prints the
// team of its own signature, or exits with 1 when it has none.
[[maybe_unused]] const bool ownTeamProbe = [] {
    // This runs while static objects are initialised, before main, so the probe copy exits without
    // starting GoogleTest. A normal run lacks the variable and just continues.
    if (std::getenv("VELKO_OWN_TEAM_PROBE") == nullptr) return false;
    try {
        std::fputs(SetupIdentity::ownTeam().c_str(), stdout);
        // _Exit does not flush stdio buffers, so without this the team text could be lost when
        // stdout is a pipe.
        std::fflush(stdout);
        std::_Exit(0);
    } catch (const HelperControlException&) {
        std::_Exit(1);
    }
}();

// Ten characters, capital letters and digits only; the malformed teams tested below each break
// that form.
constexpr const char* team = "QZ7RM4KX2P";

// Passes only if the call throws HelperControlException with untrustedPeer. A normal return is
// recorded as a failure, and an exception of another type escapes and fails the test.
void expectUntrusted(const std::function<void()>& call, const std::string& label) {
    try {
        call();
        ADD_FAILURE() << label << ": accepted";
    } catch (const HelperControlException& error) {
        EXPECT_EQ(error.error(), HelperControlError::untrustedPeer) << label;
        EXPECT_STREQ(error.what(), "untrustedPeer");
    }
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the next call signs or validates it. An existing file is overwritten, which the tests use to
    // alter signed code.
    std::ofstream(path, std::ios::binary) << text;
}

// Trusts two teams for as long as the object lives; create it before signing or validating. The
// second team is trusted too, so refusing its code shows that the team is compared and not merely
// that a key is unknown. The destructor installs an empty key set rather than whatever was there
// before.
struct TrustedTeam {
    platform::SigningKey key = platform::generateSigningKey();
    platform::SigningKey other = platform::generateSigningKey();
    TrustedTeam() {
        platform::TeamKeys keys;
        keys.add(team, key.publicKey);
        keys.add("OTHER00001", other.publicKey);
        platform::setTrustedTeamKeys(keys);
    }
    ~TrustedTeam() { platform::setTrustedTeamKeys(platform::TeamKeys()); }
};

}  // namespace

TEST(SetupIdentity, WritesTheRequirementTexts) {
    EXPECT_EQ(SetupIdentity::requirement("com.velkovpn.desktop.helper", team),
              "anchor apple generic and identifier \"com.velkovpn.desktop.helper\" and certificate leaf[subject.OU] = "
              "\"QZ7RM4KX2P\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
              "leaf[field.1.2.840.113635.100.6.1.13] exists");
    EXPECT_EQ(
        SetupIdentity::combinedRequirement({"com.velkovpn.desktop", "com.velkovpn.desktop.cli"}, team),
        "anchor apple generic and (identifier \"com.velkovpn.desktop\" or identifier \"com.velkovpn.desktop.cli\") "
        "and certificate leaf[subject.OU] = \"QZ7RM4KX2P\" and certificate 1[field.1.2.840.113635.100.6.2.6] "
        "exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists");
    // A list of one gives the plain form, without the parentheses and "or" used for several
    // identifiers.
    EXPECT_EQ(SetupIdentity::combinedRequirement({"com.velkovpn.desktop.helper"}, team),
              SetupIdentity::requirement("com.velkovpn.desktop.helper", team));

    // Order and duplicates are kept as given, both in the text and after parsing.
    auto repeated = SetupIdentity::combinedRequirement({"b", "a", "b"}, team);
    EXPECT_NE(repeated.find("(identifier \"b\" or identifier \"a\" or identifier \"b\")"), std::string::npos);
    // The signature layer reads back exactly what the identity writes.
    auto parsed = platform::CodeRequirement::parse(repeated);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->identifiers, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(SetupIdentity::service, "com.velkovpn.desktop.setup");
    EXPECT_EQ(SetupIdentity::plist, "com.velkovpn.desktop.setup.plist");
}

TEST(SetupIdentity, RefusesMalformedTeamsAndIdentifiers) {
    // In turn: lowercase, nine characters, eleven, a trailing newline, empty, and a hyphen within
    // the right length.
    for (std::string badTeam : {"qz7rm4kx2p", "QZ7RM4KX2", "QZ7RM4KX2PA", "QZ7RM4KX2P\n", "", "QZ7RM4KX-P"}) {
        expectUntrusted([&] { SetupIdentity::requirement("com.velkovpn.desktop", badTeam); }, "team " + badTeam);
        expectUntrusted([&] { SetupIdentity::combinedRequirement({"a", "b"}, badTeam); }, "combined team " + badTeam);
    }
    // Identifiers are written between double quotes in the requirement, so a quote inside one
    // would end it early and change the meaning of the text.
    for (std::string badIdentifier : {"com velkovpn", "com\"velkovpn", "com_velkovpn", "com/velkovpn", "", "com.x\n"}) {
        expectUntrusted([&] { SetupIdentity::requirement(badIdentifier, team); }, "identifier " + badIdentifier);
        expectUntrusted(
            [&] {
                // The bad identifier comes second, so checking only the first entry of the list
                // would not be enough.
                SetupIdentity::combinedRequirement({"com.velkovpn.desktop", badIdentifier}, team);
            },
            "combined identifier " + badIdentifier);
    }
    expectUntrusted([] { SetupIdentity::combinedRequirement({}, team); }, "empty list");
}

TEST(SetupIdentity, ValidatesFilesAndBundlesOnDisk) {
    TrustedTeam trust;
    TempFolder folder;
    auto helper = folder / "Sentrel";
    writeText(helper, "helper");
    platform::signCode(helper, "com.velkovpn.desktop.helper", team, trust.key);
    // Validation reports success by returning; an exception here would fail the test.
    SetupIdentity::validateStaticCode(helper, "com.velkovpn.desktop.helper", team, false);
    expectUntrusted([&] { SetupIdentity::validateStaticCode(helper, "com.velkovpn.desktop.plovek", team, false); },
                    "wrong identifier");
    expectUntrusted(
        [&] { SetupIdentity::validateStaticCode(folder / "absent", "com.velkovpn.desktop.helper", team, false); },
        "missing file");
    expectUntrusted([&] { SetupIdentity::validateStaticCode(helper, "com.velkovpn.desktop.helper", "bad", false); },
                    "malformed team");

    auto app = folder / "Update" / "VelkoVPN.app";
    auto framework = app / "Contents/Frameworks/libMorvik.framework";
    writeText(app / "Contents/MacOS/Wrenfield", "app");
    writeText(framework / "libMorvik.so", "library");
    platform::signCode(framework, "com.velkovpn.desktop.host", team, trust.key);
    // Signed with a key that is trusted for OTHER00001, so the refusal below comes from the team
    // mismatch.
    platform::signCode(app, "com.velkovpn.desktop", "OTHER00001", trust.other);
    expectUntrusted([&] { SetupIdentity::validateStaticCode(app, "com.velkovpn.desktop", team, false); }, "other team");

    platform::signCode(app, "com.velkovpn.desktop", team, trust.key);
    SetupIdentity::validateStaticCode(app, "com.velkovpn.desktop", team, true);
    writeText(framework / "libMorvik.so", "library, altered");
    // The last argument decides whether nested code is checked. With the framework's library
    // changed after signing, false still accepts the app, while true refuses it.
    SetupIdentity::validateStaticCode(app, "com.velkovpn.desktop", team, false);
    expectUntrusted([&] { SetupIdentity::validateStaticCode(app, "com.velkovpn.desktop", team, true); },
                    "altered nested framework");
}

TEST(SetupIdentity, ValidatesTheInstalledApplicationUnderTheSystemRoot) {
    TrustedTeam trust;
    TempFolder root;
    ::setenv("VELKO_SYSTEM_ROOT", root.path().c_str(), 1);
    // With the root variable set, the installed app is looked up below the temporary folder
    // instead of in the real /Applications.
    auto app = root / "Applications/VelkoVPN.app";
    expectUntrusted([&] { SetupIdentity::validateApplication(team); }, "no app");
    writeText(app / "Contents/MacOS/Wrenfield", "app");
    platform::signCode(app, "com.velkovpn.desktop", team, trust.key);
    SetupIdentity::validateApplication(team);
    // OTHER00001 is a trusted team, but this app carries the signature of the first one.
    expectUntrusted([&] { SetupIdentity::validateApplication("OTHER00001"); }, "another team");
    ::unsetenv("VELKO_SYSTEM_ROOT");
}

TEST(SetupIdentity, OwnTeamIsTheTeamOfTheRunningExecutablesSignature) {
    TrustedTeam trust;
    expectUntrusted([] { SetupIdentity::ownTeam(); }, "unsigned test executable");

    TempFolder folder;
    // The signature goes onto a copy, which leaves the running test executable unsigned.
    auto copy = folder / "Sentrel";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    auto keysFile = folder / "team-keys";
    platform::TeamKeys keys;
    // The probe is a separate process and does not see the keys held in this one's memory, so they
    // travel in a file. Only the first team is listed there.
    keys.add(team, trust.key.publicKey);
    writeText(keysFile, keys.encode());
    std::filesystem::permissions(keysFile, std::filesystem::perms(0644));

    // Each run reads the signature the copy has at that moment, so the same call gives a new
    // answer after every signing.
    auto run = [&] {
        platform::ProcessRequest request;
        request.executable = copy.string();
        // Leak detection is switched off so that a sanitizer build cannot disturb the probe's exit
        // code.
        request.environment = {"VELKO_OWN_TEAM_PROBE=1", "VELKO_TEAM_KEYS=" + keysFile.string(),
                               "ASAN_OPTIONS=detect_leaks=0"};
        return platform::runProcess(request);
    };
    EXPECT_EQ(run().exitCode, 1);  // unsigned
    platform::signCode(copy, "com.velkovpn.desktop.helper", team, trust.key);
    auto signedRun = run();
    EXPECT_EQ(signedRun.exitCode, 0) << signedRun.standardError;
    EXPECT_EQ(signedRun.standardOutput, team);
    // A team whose key this process does not trust is no team at all.
    platform::signCode(copy, "com.velkovpn.desktop.helper", "OTHER00001", trust.other);
    EXPECT_EQ(run().exitCode, 1);
}

TEST(SetupIdentity, AcceptsOnlyTheConsoleUserRunningTheInstalledApp) {
    const std::string app = "/Applications/VelkoVPN.app/Contents/MacOS/Wrenfield";
    struct Case {
        std::uint32_t uid, console;
        std::string executable;
        bool accepted;
    };
    // The user must be the console user and lie within 501 to 65535: both ends are accepted, while
    // 500 and 65536 are refused. The path is compared exactly, so another folder, other letter
    // case or an extra "./" is refused even for the right user.
    const std::vector<Case> cases = {
        {501, 501, app, true},
        {65535, 65535, app, true},
        {500, 500, app, false},
        {65536, 65536, app, false},
        {501, 502, app, false},
        {501, 501, "/Users/me/VelkoVPN.app/Contents/MacOS/Wrenfield", false},
        {501, 501, "/Applications/velkovpn.app/Contents/MacOS/Wrenfield", false},
        {501, 501, "/Applications/./VelkoVPN.app/Contents/MacOS/Wrenfield", false},
    };
    ::unsetenv("VELKO_SYSTEM_ROOT");
    for (const auto& c : cases) {
        EXPECT_EQ(SetupIdentity::acceptsCaller(c.uid, c.console, c.executable), c.accepted)
            << c.uid << " " << c.executable;
    }
}
