/*
 * Runs code signing and verification against real files, processes and sockets. A test writes a
 * file, a bundle or a copy of its own executable into a temporary folder, signs it with freshly
 * generated keys, and checks that the verdict succeeds or carries one exact failure. Peer tests
 * start a probe process, accept its connection, verify the process behind it, and close the
 * connection before they wait for the probe's exit. Tests of remembered verification read a
 * process-wide counter of fresh verifications, so they compare differences and not totals. Cases
 * that need root, a chosen pid or a mount namespace skip themselves when they cannot have it.
 */
#include "platform/CodeSignature.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/PeerIdentity.h"
#include "platform/tests/NamespaceForTest.h"
#include "platform/tests/PeerProbe.h"
#include "platform/tests/TempFolder.h"

namespace {

using platform::CodeRequirement;
using platform::SignatureFailure;
using platform::testing::TempFolder;

constexpr const char* team = "QZ7RM4KX2P";
// Has a trusted key of its own in Keys, so a signature by this team is genuine and can fail only
// on what a requirement asks.
constexpr const char* otherTeam = "OTHER00001";
constexpr const char* helperId = "com.velkovpn.desktop.helper";

// The leading space is needed, because single() appends this text directly after the closing quote
// of the team.
const std::string markers =
    " and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] "
    "exists";

// Both arguments are inserted unescaped, so neither may hold a double quote. For example,
// single("a.b", "QZ7RM4KX2P") gives: anchor apple generic and identifier "a.b" and certificate
// leaf[subject.OU] = "QZ7RM4KX2P", followed by the markers.
std::string single(const std::string& identifier, const std::string& teamId) {
    return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" + teamId +
           "\"" + markers;
}

// Throws when the text does not parse, so that a broken requirement ends the test with its own
// message and is never mistaken for a refusal the test expects.
CodeRequirement requirementFor(const std::string& identifier, const std::string& teamId = team) {
    auto parsed = CodeRequirement::parse(single(identifier, teamId));
    if (!parsed) throw std::runtime_error("test requirement does not parse");
    return *parsed;
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of its
// statement, so the bytes are in the file before the caller's next step reads, signs or runs it.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Two teams with keys, one more key that no team setting knows.
struct Keys {
    // Generated anew for each Keys object, so two objects know the same team names under different
    // keys. The tests of remembered results rely on that to swap a team's key.
    platform::SigningKey ours = platform::generateSigningKey();
    platform::SigningKey theirs = platform::generateSigningKey();
    platform::SigningKey stranger = platform::generateSigningKey();
    // What the verifying calls receive: public halves only. The stranger's key is left out, so its
    // signature fails as a bad one under a known team and as an unknown team under any other name.
    platform::TeamKeys trusted;
    Keys() {
        trusted.add(team, ours.publicKey);
        trusted.add(otherTeam, theirs.publicKey);
    }
};

}  // namespace

TEST(TeamKeys, ParseAndLoadRefuseAnythingDoubtful) {
    const std::string key(64, 'a');
    // Comment lines and blank lines are accepted between entries; an entry is the team, one space
    // and 64 lower-case hexadecimal digits.
    auto keys = platform::TeamKeys::parse("# team keys\n\nQZ7RM4KX2P " + key + "\n");
    ASSERT_TRUE(keys);
    ASSERT_NE(keys->find(team), nullptr);
    EXPECT_EQ(keys->find(otherTeam), nullptr);
    // Encoding has to be stable: what encode() writes parses again and encodes to the same text,
    // whatever comments the first input held.
    EXPECT_EQ(platform::TeamKeys::parse(keys->encode())->encode(), keys->encode());

    // Each text departs from the good line in one way: a key of 63 digits, a lower-case team, two
    // spaces, upper-case digits, and the same team given twice, even with an equal key.
    for (const std::string& text :
         {"QZ7RM4KX2P " + key.substr(1), "qz7rm4kx2p " + key, "QZ7RM4KX2P  " + key,
          "QZ7RM4KX2P " + std::string(64, 'A'), "QZ7RM4KX2P " + key + "\nQZ7RM4KX2P " + key}) {
        EXPECT_FALSE(platform::TeamKeys::parse(text)) << text;
    }

    TempFolder folder;
    auto file = folder / "team-keys";
    // The mode is set explicitly after writing, because the umask would otherwise decide whether
    // the group may write and so whether the file loads.
    writeText(file, "QZ7RM4KX2P " + key + "\n");
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(platform::TeamKeys::load(file));
    // A key file others could have written is no trust at all.
    ::chmod(file.c_str(), 0664);
    // 0664 differs from the accepted 0644 only in the group's write bit, so that bit alone causes
    // the refusal.
    EXPECT_FALSE(platform::TeamKeys::load(file));
    // A missing file gives an empty result like a doubtful one; the caller gets no exception to
    // handle.
    EXPECT_FALSE(platform::TeamKeys::load(folder / "absent"));
}

TEST(CodeSignature, EncodedFormRoundTripsAndAnyAlterationIsRefused) {
    platform::CodeSignature statement;
    statement.identifier = helperId;
    statement.team = team;
    // Non-zero bytes at the first place of the digest and at index 63 of the signature, so that a
    // byte lost or moved by the encoding would show in the comparison.
    statement.digest[0] = 7;
    statement.signature[63] = 9;
    auto text = statement.encode();
    auto parsed = platform::CodeSignature::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->encode(), text);
    // The form is exact in both directions: one character less at the end and one line more are
    // both refused.
    EXPECT_FALSE(platform::CodeSignature::parse(text.substr(0, text.size() - 1)));
    EXPECT_FALSE(platform::CodeSignature::parse(text + "extra\n"));
    auto lower = text;
    // 15 characters are replaced: the 5 of "team " and the 10 of the team itself. The length stays
    // the same, so only the letter case can cause the refusal.
    lower.replace(lower.find("team "), 15, "team qz7rm4kx2p");
    EXPECT_FALSE(platform::CodeSignature::parse(lower));
}

// Gives each test one plain file, unsigned at first, and the keys to sign it. The folder is
// declared before the path built from it, because members are initialised in the order of
// declaration.
class SignedFile : public ::testing::Test {
protected:
    TempFolder folder;
    Keys keys;
    std::filesystem::path file = folder / "Sentrel";
    void SetUp() override { writeText(file, "helper executable bytes"); }
    // Returns the cause of a refusal the caller expects. It uses EXPECT because an ASSERT cannot
    // return from a function that has a result. Nested code is not checked.
    SignatureFailure failureOf(const CodeRequirement& requirement) {
        auto verdict = platform::verifyCode(file, &requirement, keys.trusted, false);
        EXPECT_FALSE(verdict.satisfied());
        return verdict.failure();
    }
};

TEST_F(SignedFile, SatisfiesTheRequirementOfItsIdentifierAndTeam) {
    platform::signCode(file, helperId, team, keys.ours);
    // Without a requirement, a valid signature by any team with a trusted key is enough; the
    // second check below also asks for the identifier and the team.
    auto verdict = platform::verifyCode(file, nullptr, keys.trusted, false);
    ASSERT_TRUE(verdict.satisfied());
    EXPECT_EQ(verdict.signature()->identifier, helperId);
    auto requirement = requirementFor(helperId);
    EXPECT_TRUE(platform::verifyCode(file, &requirement, keys.trusted, true).satisfied());
}

TEST_F(SignedFile, RefusalsNameTheirCause) {
    // The steps of this test build on one another: each call of signCode replaces the signature
    // left by the step before, and the file keeps its bytes until one step alters them.
    EXPECT_EQ(failureOf(requirementFor(helperId)), SignatureFailure::notSigned);

    platform::signCode(file, helperId, otherTeam, keys.theirs);
    // The signature is valid under the other team's trusted key, so the refusal comes from the
    // team named in the requirement.
    EXPECT_EQ(failureOf(requirementFor(helperId)), SignatureFailure::requirementNotMet);

    platform::signCode(file, "com.velkovpn.desktop.plovek", team, keys.ours);
    // Here the team and key are right and only the identifier differs, which gives the same
    // failure as a wrong team.
    EXPECT_EQ(failureOf(requirementFor(helperId)), SignatureFailure::requirementNotMet);

    // A key that claims the team but is not the team's configured key.
    platform::signCode(file, helperId, team, keys.stranger);
    EXPECT_EQ(failureOf(requirementFor(helperId)), SignatureFailure::badSignature);

    platform::signCode(file, helperId, "NOKEYS0001", keys.stranger);
    // The requirement names the same team as the signature, so nothing is left to refuse but the
    // absence of a key for that team.
    EXPECT_EQ(failureOf(requirementFor(helperId, "NOKEYS0001")), SignatureFailure::unknownTeam);

    platform::signCode(file, helperId, team, keys.ours);
    // The signature lies in a file of its own and survives this rewrite, so the file still counts
    // as signed but no longer matches.
    writeText(file, "helper executable bytes, altered");
    EXPECT_EQ(failureOf(requirementFor(helperId)), SignatureFailure::modified);

    writeText(platform::signatureFileFor(file, platform::CodeKind::file), "velko-codesign 1\n");
    // The executable still holds the altered bytes of the step before, yet the malformed signature
    // is what gets reported: its form is judged before the contents are compared.
    EXPECT_EQ(failureOf(requirementFor(helperId)), SignatureFailure::malformedSignature);

    // A signature of another identifier cannot be edited into this one.
    platform::signCode(file, "com.velkovpn.desktop.plovek", team, keys.ours);
    auto signatureFile = platform::signatureFileFor(file, platform::CodeKind::file);
    auto text = platform::readFile(signatureFile);
    // Both identifiers have 27 characters, and the file was just signed with its present bytes.
    // The edited text therefore still parses, matches the file and names the wanted identifier;
    // only the signature over it no longer holds.
    text.replace(text.find("com.velkovpn.desktop.plovek"), 27, "com.velkovpn.desktop.helper");
    writeText(signatureFile, text);
    EXPECT_EQ(failureOf(requirementFor(helperId)), SignatureFailure::badSignature);

    // A missing file is an ordinary refusal, not an exception, even when no requirement is given.
    EXPECT_FALSE(platform::verifyCode(folder / "absent", nullptr, keys.trusted, false).satisfied());
    EXPECT_FALSE(platform::verifyCode(file, nullptr, platform::TeamKeys(), false).satisfied());
}

// Builds an app that holds a nested framework and a nested signed helper, each with its own
// signature, so that a test can break one layer and see which check notices.
class SignedBundle : public ::testing::Test {
protected:
    TempFolder folder;
    Keys keys;
    std::filesystem::path app = folder / "VelkoVPN.app";
    std::filesystem::path framework = app / "Contents/Frameworks/libMorvik.framework";

    // Signs from the inside out. The app's seal covers the signatures of its nested code, so
    // signing the app first would leave a seal that the later signatures break.
    void SetUp() override {
        writeText(app / "Contents/MacOS/Wrenfield", "app");
        writeText(app / "Contents/Resources/Helper/Sentrel", "helper");
        writeText(framework / "libMorvik.so", "library");
        platform::signCode(framework, "com.velkovpn.desktop.host", team, keys.ours);
        platform::signCode(app / "Contents/Resources/Helper/Sentrel", helperId, team, keys.ours);
        platform::signCode(app, "com.velkovpn.desktop", team, keys.ours);
    }
    // Always asks for the app's own identifier; the argument decides whether the framework and the
    // helper are verified against their signatures as well.
    platform::SignatureVerdict check(bool nested) {
        auto requirement = requirementFor("com.velkovpn.desktop");
        return platform::verifyCode(app, &requirement, keys.trusted, nested);
    }
};

TEST_F(SignedBundle, ValidWithAndWithoutNestedCode) {
    EXPECT_TRUE(check(false).satisfied());
    EXPECT_TRUE(check(true).satisfied());
}

TEST_F(SignedBundle, AnyChangeToItsOwnContentsBreaksTheSeal) {
    // A changed file, an added one, a removed one and an added symbolic link. The unary plus turns
    // each lambda into a plain function pointer, which gives the list a single element type to
    // deduce.
    for (auto change :
         {+[](const std::filesystem::path& a) { writeText(a / "Contents/MacOS/Wrenfield", "patched"); },
          +[](const std::filesystem::path& a) { writeText(a / "Contents/MacOS/extra", "added"); },
          +[](const std::filesystem::path& a) { std::filesystem::remove(a / "Contents/MacOS/Wrenfield"); },
          +[](const std::filesystem::path& a) {
              std::filesystem::create_symlink("/bin/sh", a / "Contents/MacOS/link");
          }}) {
        // Each change is made to a new copy, so changes do not add up and the fixture's app stays
        // intact as the source of the next copy.
        TempFolder copy;
        std::filesystem::copy(app, copy / "VelkoVPN.app", std::filesystem::copy_options::recursive);
        change(copy / "VelkoVPN.app");
        auto requirement = requirementFor("com.velkovpn.desktop");
        auto verdict = platform::verifyCode(copy / "VelkoVPN.app", &requirement, keys.trusted, false);
        ASSERT_FALSE(verdict.satisfied());
        // Being modified, not unsigned, also shows that the app's signature travelled with the
        // copy.
        EXPECT_EQ(verdict.failure(), SignatureFailure::modified);
    }
}

TEST_F(SignedBundle, AlteredNestedCodeFailsOnlyTheNestedCheck) {
    // The outer seal holds the nested bundle's signature, not its bytes, so
    // only checking nested code finds the change.
    writeText(framework / "libMorvik.so", "library, altered");
    EXPECT_TRUE(check(false).satisfied());
    auto verdict = check(true);
    ASSERT_FALSE(verdict.satisfied());
    // Damage in a nested layer has a failure of its own, which tells it apart from a change to
    // what the app itself seals.
    EXPECT_EQ(verdict.failure(), SignatureFailure::nestedCodeInvalid);
}

TEST_F(SignedBundle, ANestedSignedFileIsCheckedAgainstItsOwnSignature) {
    // Re-sealing the bundle over an altered helper still leaves the helper's
    // own signature broken.
    writeText(app / "Contents/Resources/Helper/Sentrel", "helper, altered");
    // Signing the app renews only the app's seal. The helper's signature still speaks for the six
    // bytes "helper" and not for the altered text.
    platform::signCode(app, "com.velkovpn.desktop", team, keys.ours);
    EXPECT_TRUE(check(false).satisfied());
    EXPECT_EQ(check(true).failure(), SignatureFailure::nestedCodeInvalid);
}

TEST(CodeSignature, TheUnsignedTestExecutableHasNoOwnSignature) {
    Keys keys;
    auto verdict = platform::verifyOwnExecutable(keys.trusted);
    ASSERT_FALSE(verdict.satisfied());
    // This holds only while the build leaves the test executable unsigned; the tests that need a
    // signed program sign a copy in a temporary folder.
    EXPECT_EQ(verdict.failure(), SignatureFailure::notSigned);
}

// Holds a program to run as the peer and the socket it connects to. Both are built from the
// folder, so the folder has to stay the first member.
class PeerCheck : public ::testing::Test {
protected:
    TempFolder folder;
    Keys keys;
    // A copy, so that signing or altering it touches neither the running test executable nor the
    // files beside it. It starts out unsigned.
    std::filesystem::path peer = platform::testing::copyOfThisExecutable(folder / "velko");
    platform::testing::Listener listener{folder / "peer.sock"};

    // Starts the peer, checks it once it has connected, and lets it go.
    platform::SignatureVerdict checkPeer(const std::string& identifier, platform::PeerProcess* seen = nullptr) {
        platform::testing::Probe probe(peer, listener.path());
        int connection = listener.accept();
        EXPECT_GE(connection, 0);
        auto requirement = requirementFor(identifier);
        auto verdict = platform::verifyPeer(connection, requirement, keys.trusted, seen);
        ::close(connection);
        EXPECT_EQ(probe.wait(), 0);
        return verdict;
    }
};

TEST_F(PeerCheck, ASignedPeerIsIdentifiedByItsRunningExecutable) {
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
    platform::PeerProcess seen;
    auto verdict = checkPeer("com.velkovpn.desktop.cli", &seen);
    ASSERT_TRUE(verdict.satisfied()) << platform::toString(verdict.failure());
    // The probe is started by this test and so runs as the same user. The pid and start time only
    // have to be filled in, as their values differ on each run.
    EXPECT_EQ(seen.uid, ::getuid());
    EXPECT_GT(seen.pid, 1);
    EXPECT_GT(seen.startTime, 0u);
}

TEST_F(PeerCheck, RefusesUnsignedOtherTeamWrongIdentifierAndTamperedPeers) {
    // Each call starts a new probe from the same path, so it meets the signature as the steps
    // before have left it.
    EXPECT_EQ(checkPeer("com.velkovpn.desktop.cli").failure(), SignatureFailure::notSigned);

    platform::signCode(peer, "com.velkovpn.desktop.cli", otherTeam, keys.theirs);
    // The other team's key is trusted, so this signature is genuine and only the requirement can
    // turn it down.
    EXPECT_EQ(checkPeer("com.velkovpn.desktop.cli").failure(), SignatureFailure::requirementNotMet);

    platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
    EXPECT_EQ(checkPeer("com.velkovpn.desktop").failure(), SignatureFailure::requirementNotMet);

    // Append to the signed executable: the bytes the kernel runs no longer match.
    std::ofstream(peer, std::ios::binary | std::ios::app) << "tampered";
    EXPECT_EQ(checkPeer("com.velkovpn.desktop.cli").failure(), SignatureFailure::modified);
}

TEST_F(PeerCheck, APeerThatIsGoneIsNeverAccepted) {
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
    // The last argument makes the probe exit without waiting for the connection to close, which is
    // why wait() can come before the close here.
    platform::testing::Probe probe(peer, listener.path(), {}, true);
    int connection = listener.accept();
    ASSERT_GE(connection, 0);
    // The probe has to be gone and collected before the checks. The accepted connection stays open
    // and still leads back to a pid that no longer belongs to it.
    EXPECT_EQ(probe.wait(), 0);
    // Its pid may now name any other process; nothing may be inherited.
    EXPECT_FALSE(platform::identifyPeer(connection));
    auto verdict = platform::verifyPeer(connection, requirementFor("com.velkovpn.desktop.cli"), keys.trusted);
    ASSERT_FALSE(verdict.satisfied());
    // The signature on disk is good, so the refusal rests only on there being no process left to
    // identify.
    EXPECT_EQ(verdict.failure(), SignatureFailure::peerUnknown);
    ::close(connection);
}

TEST(PeerProcess, TokenSeparatesProcessesThatShareAPid) {
    // The two values agree in everything but the last number, 1000 against 2000. That difference
    // alone has to change the token, while equal values have to give equal tokens.
    platform::PeerProcess first{1234, 501, 20, 1000};
    platform::PeerProcess recycled{1234, 501, 20, 2000};
    EXPECT_NE(first.token(), recycled.token());
    EXPECT_EQ(first.token(), (platform::PeerProcess{1234, 501, 20, 1000}.token()));
}

namespace {

// Waits (generously) until the process runs `program`.
bool runs(pid_t pid, const std::filesystem::path& program) {
    for (int i = 0; i < 1000; ++i) {
        std::error_code error;
        // Errors go into the error code and leave an empty path, which matches no program, so a
        // process that cannot be read just yet is simply tried again.
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST_F(PeerCheck, APeerThatForkedBeforeExecingSignedCodeIsRefused) {
    // The attacker connects, forks, and its parent execs a signed program of
    // an allowed identifier while the child keeps the connection.
    auto signedCopy = platform::testing::copyOfThisExecutable(folder / "signed");
    platform::signCode(signedCopy, "com.velkovpn.desktop.cli", team, keys.ours);
    // The environment entry tells the probe which program to run after it has forked. The peer
    // itself stays unsigned here; only the copy it changes into is signed.
    platform::testing::Probe probe(peer, listener.path(), {}, false,
                                   {"VELKO_PEER_PROBE_FORK_EXEC=" + signedCopy.string()});
    platform::UniqueFd connection(listener.accept());
    ASSERT_TRUE(connection.valid());
    // The exec happens at some time after the connection. Checked earlier, the pid would still run
    // the unsigned peer, and the verdict would say nothing about a shared connection.
    ASSERT_TRUE(runs(probe.pid(), signedCopy));
    auto verdict = platform::verifyPeer(connection.get(), requirementFor("com.velkovpn.desktop.cli"), keys.trusted);
    // By now the pid runs a signed program with the right identifier, so the refusal can come only
    // from the second process that holds the same end of the socket.
    EXPECT_EQ(verdict.failure(), SignatureFailure::peerShared);
    EXPECT_FALSE(platform::peerEndHeldOnlyBy(connection.get(), probe.pid()));
    connection.reset();
    EXPECT_EQ(probe.wait(), 0);
}

TEST_F(PeerCheck, AnExecAfterARememberedCheckIsCheckedAgain) {
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
    // The same bytes as the signed peer but with no signature beside it, so the final refusal
    // depends on noticing which file the process now runs.
    auto unsignedCopy = platform::testing::copyOfThisExecutable(folder / "unsigned");
    platform::testing::Probe probe(peer, listener.path(), {}, false,
                                   {"VELKO_PEER_PROBE_EXEC=" + unsignedCopy.string()});
    platform::UniqueFd connection(listener.accept());
    ASSERT_TRUE(connection.valid());
    // One object serves all three checks, because what it remembers of a peer lives in it.
    platform::VerifiedPeers peers;
    auto requirement = requirementFor("com.velkovpn.desktop.cli");
    ASSERT_TRUE(peers.verify(connection.get(), requirement, keys.trusted).satisfied());
    // Remembered: the same process is not hashed again...
    ASSERT_TRUE(peers.verify(connection.get(), requirement, keys.trusted).satisfied());
    // ...until it runs another program under the same pid and start time.
    ASSERT_EQ(::send(connection.get(), "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(runs(probe.pid(), unsignedCopy));
    EXPECT_EQ(peers.verify(connection.get(), requirement, keys.trusted).failure(), SignatureFailure::notSigned);
    connection.reset();
    EXPECT_EQ(probe.wait(), 0);
}

TEST_F(PeerCheck, ARememberedPeersPidGivenAgainIsCheckedAfresh) {
    if (::geteuid() != 0) GTEST_SKIP() << "choosing a child's pid needs root";
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
    platform::VerifiedPeers peers;
    auto requirement = requirementFor("com.velkovpn.desktop.cli");
    pid_t remembered = 0;
    {
        platform::testing::Probe probe(peer, listener.path());
        platform::UniqueFd connection(listener.accept());
        ASSERT_TRUE(connection.valid());
        ASSERT_TRUE(peers.verify(connection.get(), requirement, keys.trusted).satisfied());
        // Noted while the probe is alive. The pid can be given out again only after wait() below
        // has collected the process.
        remembered = probe.pid();
        connection.reset();
        EXPECT_EQ(probe.wait(), 0);
    }
    // The same signed executable under the same pid and user, but another
    // process, started with a preload library: nothing remembered of the
    // first may answer for it.
    std::string library;
    // Takes the path of the C library from this process's own mappings. A line ends with the path,
    // so the text from its first slash on is the whole path, and the loop stops at the first
    // match.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && library.empty();) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find("libc.so") != std::string::npos) library = line.substr(slash);
    }
    ASSERT_FALSE(library.empty());
    // The last argument asks for the pid of the first probe. The ASAN_OPTIONS entry lets a probe
    // built with the address sanitizer start although another library is loaded before the
    // sanitizer's runtime.
    platform::testing::Probe hostile(peer, listener.path(), {}, false,
                                     {"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0"}, remembered);
    // Any other process may have taken the pid in the meantime. That says nothing about the
    // verification, so the test is skipped and does not fail.
    if (hostile.pid() < 0) GTEST_SKIP() << "the peer's pid was taken before it could be given again";
    ASSERT_EQ(hostile.pid(), remembered);
    platform::UniqueFd connection(listener.accept());
    ASSERT_TRUE(connection.valid());
    // The file, its signature, the pid and the user all match the remembered peer. An answer from
    // memory would accept it; only a new look at the process finds the preload.
    EXPECT_EQ(peers.verify(connection.get(), requirement, keys.trusted).failure(), SignatureFailure::peerInjected);
    connection.reset();
    EXPECT_EQ(hostile.wait(), 0);
}

TEST_F(PeerCheck, APeerStartedWithAPreloadLibraryIsRefused) {
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
    // Any library will do; the check refuses the setting itself.
    std::string library;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line) && library.empty();) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find("libc.so") != std::string::npos) library = line.substr(slash);
    }
    ASSERT_FALSE(library.empty());
    for (std::string variable : {"LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"}) {
        // LD_LIBRARY_PATH names folders while the other two variables name a library, so each gets
        // a value of its own kind.
        std::string value = variable == "LD_LIBRARY_PATH" ? folder.path().string() : library;
        platform::testing::Probe probe(peer, listener.path(), {}, false,
                                       {variable + "=" + value, "ASAN_OPTIONS=verify_asan_link_order=0"});
        platform::UniqueFd connection(listener.accept());
        ASSERT_TRUE(connection.valid());
        auto verdict = platform::verifyPeer(connection.get(), requirementFor("com.velkovpn.desktop.cli"), keys.trusted);
        // The same signed program was accepted in other tests without these settings, so the
        // variable alone makes the difference.
        EXPECT_EQ(verdict.failure(), SignatureFailure::peerInjected) << variable;
        connection.reset();
        EXPECT_EQ(probe.wait(), 0);
    }
}

TEST_F(PeerCheck, APeerWithAPreloadLibraryThatHidesIsRefused) {
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
    // The library renames its LD_PRELOAD entry in place and runs code from
    // anonymous memory; its own file stays mapped outside the bundle.
    platform::testing::Probe probe(
        peer, listener.path(), {}, false,
        {std::string("LD_PRELOAD=") + VELKO_HIDING_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"});
    platform::UniqueFd connection(listener.accept());
    ASSERT_TRUE(connection.valid());
    // This file shows the environment as it stands in the memory of the process, so a renamed
    // entry appears under its new name. The expectation below confirms that the entry is hidden
    // before the verdict is judged.
    std::ifstream environment("/proc/" + std::to_string(probe.pid()) + "/environ");
    std::string entries((std::istreambuf_iterator<char>(environment)), std::istreambuf_iterator<char>());
    EXPECT_EQ(entries.find("LD_PRELOAD="), std::string::npos) << "the library hid its entry";
    auto verdict = platform::verifyPeer(connection.get(), requirementFor("com.velkovpn.desktop.cli"), keys.trusted);
    // The environment no longer gives the preload away, so this refusal has to come from what the
    // process has mapped.
    EXPECT_EQ(verdict.failure(), SignatureFailure::peerInjected);
    connection.reset();
    EXPECT_EQ(probe.wait(), 0);
}

TEST(PeerCode, OnlyItsExecutableItsBundleAndTheSystemsLibrariesMayMapCode) {
    TempFolder folder;
    auto bundle = folder / "VelkoVPN.app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::create_directories(bundle / "Contents/Frameworks");
    auto executable = bundle / "Contents/MacOS/Wrenfield";
    // This test's own executable, libraries and the kernel's vdso pass.
    EXPECT_EQ(platform::injectedCode(::getpid(), executable), std::nullopt);
    struct Case {
        std::filesystem::path file;
        // Applied only when the test runs as root. Otherwise the files belong to the running user,
        // and the expected answers stay the same because the place of the file decides these
        // cases.
        uid_t owner;
        bool injected;
    };
    // A user's library anywhere outside the bundle, and root's too outside
    // the system's library folders.
    for (const auto& [file, owner, injected] :
         {Case{folder / "plugin.so", 501, true}, Case{folder / "root-plugin.so", 0, true},
          Case{bundle / "Contents/Frameworks/libMorvik.so", 501, false}}) {
        // One page of zeros is enough. The contents are never run; only the presence of an
        // executable mapping of the file counts.
        writeText(file, std::string(4096, '\0'));
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
        }
        platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        // The mapping must be executable to be looked at as code. It outlives the descriptor and
        // is removed at the end of each round, so that no case inherits the one before.
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd.get(), 0);
        ASSERT_NE(mapped, MAP_FAILED);
        EXPECT_EQ(platform::injectedCode(::getpid(), executable).has_value(), injected) << file;
        ::munmap(mapped, 4096);
    }
}

TEST(PeerCode, ATracedPeerOneRunningCodeFromAnonymousMemoryOrFromACopyOfALibrarysPagesIsInjected) {
    // Resolved to the real path, because that is the form in which the process's mappings name the
    // executable.
    const auto executable = std::filesystem::canonical("/proc/self/exe");
    // A library that moves its code into a private copy of the C library's
    // pages, so that the maps name only the C library with its own inode.
    TempFolder folder;
    const auto library = folder / "evil.so";
    // Copied under a name of its own, so that the check further down can search the mappings for
    // it.
    std::filesystem::copy_file(VELKO_DISGUISED_PRELOAD, library);
    // A program that writes code at run time (a web view's script engine)
    // may hold anonymous executable memory; nothing else may.
    enum class Kind { plain, anonymousCode, anonymousCodeOfAWriter, traced, disguisedLibrary };
    for (Kind kind :
         {Kind::plain, Kind::anonymousCode, Kind::anonymousCodeOfAWriter, Kind::traced, Kind::disguisedLibrary}) {
        // The child writes one byte when its preparations are done, which keeps the parent from
        // inspecting a process that is only half set up.
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves only through _exit or a signal, so it runs no destructors; otherwise
        // its copy of TempFolder would clean up the folder the parent is still using.
        if (child == 0) {
            if (kind == Kind::anonymousCode || kind == Kind::anonymousCodeOfAWriter) {
                void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (page == MAP_FAILED) ::_exit(1);
                static_cast<unsigned char*>(page)[0] = 0xc3;
                // The page is written first and made executable afterwards, so it is never both at
                // once. It is not run; having it is what counts.
                if (::mprotect(page, 4096, PROT_READ | PROT_EXEC) != 0) ::_exit(1);
            }
            // Loaded in the child only, so that the library's changes to the C library's pages
            // never reach the test process.
            if (kind == Kind::disguisedLibrary && ::dlopen(library.c_str(), RTLD_NOW) == nullptr) ::_exit(1);
            char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            // Keeps the process and its mappings in place until the parent kills it; the loop is
            // there because pause returns after a handled signal.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so a child that gives up early makes the read
        // return 0 and fails the test, where it would otherwise block for ever.
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        if (kind == Kind::traced) {
            // Seizing attaches without stopping the child. The test process itself is the tracer
            // the check has to notice.
            ASSERT_EQ(::ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0);
        }
        // Confirms the premise first: if an executable mapping still named the library, the check
        // would find it by its name and the disguise would not be put to the test.
        if (kind == Kind::disguisedLibrary) {
            std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
            for (std::string line; std::getline(maps, line);) {
                EXPECT_FALSE(line.find(" r-xp ") != std::string::npos && line.find("evil.so") != std::string::npos)
                    << "the disguise did not take: " << line;
            }
        }
        // The allowance is a property of the inspected program, passed in by the caller. The two
        // anonymous cases prepare the child identically and differ only in this flag: false gives
        // injected, true does not.
        const bool writer = kind == Kind::anonymousCodeOfAWriter;
        EXPECT_EQ(platform::injectedCode(child, executable, writer).has_value(),
                  kind == Kind::anonymousCode || kind == Kind::traced || kind == Kind::disguisedLibrary)
            << static_cast<int>(kind);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

TEST(CodeSignature, AHugeOrResizedFileIsRefusedUnread) {
    TempFolder folder;
    Keys keys;
    auto file = folder / "Sentrel";
    writeText(file, "helper");
    platform::signCode(file, helperId, team, keys.ours);
    auto requirement = requirementFor(helperId);
    ASSERT_TRUE(platform::verifyCode(file, &requirement, keys.trusted, false).satisfied());
    // A 1 TiB sparse file beside a copied signature: refused at once, never hashed.
    auto sparse = folder / "sparse";
    { std::ofstream(sparse) << "helper"; }
    // 1 shifted by 40 is 1,099,511,627,776 bytes, which needs the wide type because an int cannot
    // hold it. The file is sparse, so it takes up hardly any disk space.
    std::filesystem::resize_file(sparse, std::uintmax_t{1} << 40);
    // The copied signature is valid and names the right identifier, so neither a missing signature
    // nor the requirement can be the cause of the refusal.
    std::filesystem::copy_file(platform::signatureFileFor(file, platform::CodeKind::file),
                               platform::signatureFileFor(sparse, platform::CodeKind::file));
    EXPECT_EQ(platform::verifyCode(sparse, &requirement, keys.trusted, false).failure(), SignatureFailure::tooLarge);
    // Any other size than the signed one is modified, whatever the bytes.
    std::filesystem::resize_file(sparse, 100'000'000);
    EXPECT_EQ(platform::verifyCode(sparse, &requirement, keys.trusted, false).failure(), SignatureFailure::modified);
    // A remembered digest never outlives a change to the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "hacker";
    EXPECT_EQ(platform::verifyCode(file, &requirement, keys.trusted, false).failure(), SignatureFailure::modified);
}

namespace {

// A file opened as a process runs it: its descriptor and the path it was
// opened from, or the path's old file after a successor was renamed over it.
platform::RunningExecutable opened(const std::filesystem::path& file, bool replaced = false) {
    platform::RunningExecutable running;
    running.fd = platform::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    running.path = file;
    running.replaced = replaced;
    return running;
}

// A signed copy of `file` renamed over it, with its own signature, as an
// update installs a new version.
void replaceByRename(const std::filesystem::path& file, const std::string& identifier, const Keys& keys) {
    // In the same folder, so that the renames stay within one file system and swap each name in a
    // single step.
    const auto successor = file.parent_path() / (file.filename().string() + ".new");
    std::filesystem::copy_file(file, successor, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(successor, std::filesystem::status(file).permissions());
    // Signed under its temporary name; the signature is then renamed along with the file and stays
    // valid under the final one.
    platform::signCode(successor, identifier, team, keys.ours);
    // The old file is not written to. A process that runs it, or a descriptor opened earlier,
    // keeps the old bytes, while the path now leads to a new file.
    std::filesystem::rename(successor, file);
    std::filesystem::rename(platform::signatureFileFor(successor, platform::CodeKind::file),
                            platform::signatureFileFor(file, platform::CodeKind::file));
}

}  // namespace

TEST(RememberedVerification, ARootFileIsVerifiedOnceForEveryProcessUntilItOrItsSignatureChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "remembered only for root's files";
    TempFolder folder;
    Keys keys;
    const auto file = folder / "velko";
    writeText(file, std::string(8192, 'v'));
    platform::signCode(file, "com.velkovpn.desktop.cli", team, keys.ours);
    const auto requirement = requirementFor("com.velkovpn.desktop.cli");
    // The count belongs to the whole process and other tests raise it too, so it is read before
    // and after a step and only the difference is judged.
    const auto afresh = [] { return platform::executableVerificationsAfresh(); };
    // Opens the file again on each call, as a check of another process would, so nothing can be
    // remembered by descriptor.
    const auto verify = [&](const platform::CodeRequirement& wanted = requirementFor("com.velkovpn.desktop.cli")) {
        return platform::verifyRunningExecutable(opened(file), wanted, keys.trusted);
    };

    auto before = afresh();
    ASSERT_TRUE(verify().satisfied());
    EXPECT_EQ(afresh(), before + 1);
    // Another process of the same file (another descriptor): remembered, and
    // the requirement is still asked each time.
    ASSERT_TRUE(verify().satisfied());
    EXPECT_EQ(verify(requirementFor("com.velkovpn.desktop")).failure(), SignatureFailure::requirementNotMet);
    // Still one after three checks: neither the second descriptor nor the other requirement made
    // the file be verified again.
    EXPECT_EQ(afresh(), before + 1);
    // Under another key for the team it is verified afresh (and fails).
    Keys others;
    EXPECT_EQ(platform::verifyRunningExecutable(opened(file), requirement, others.trusted).failure(),
              SignatureFailure::badSignature);

    // Rewritten in place, same size, modification time put back: the change
    // time still moved.
    struct stat original {};
    // Taken before the rewrite, since the times to be put back are the old ones.
    ASSERT_EQ(::stat(file.c_str(), &original), 0);
    {
        // Opened for reading and writing so that the file is not truncated. Four bytes from offset
        // 100 are replaced, and the size stays at 8192.
        std::fstream rewrite(file, std::ios::binary | std::ios::in | std::ios::out);
        rewrite.seekp(100);
        rewrite << "evil";
    }
    const timespec times[2] = {original.st_atim, original.st_mtim};
    // The access and modification times can be set, but the change time cannot: both the rewrite
    // and this call move it forward, and that is what ends the remembered result.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    before = afresh();
    EXPECT_EQ(verify().failure(), SignatureFailure::modified);
    EXPECT_EQ(afresh(), before + 1);

    // A signature file replaced: by another identifier's, then by the same
    // bytes in a new file.
    writeText(file, std::string(8192, 'v'));
    platform::signCode(file, "com.velkovpn.desktop.cli", team, keys.ours);
    ASSERT_TRUE(verify().satisfied());
    const auto signature = platform::signatureFileFor(file, platform::CodeKind::file);
    const auto kept = folder / "kept.sig";
    std::filesystem::copy_file(signature, kept);
    platform::signCode(file, "com.velkovpn.desktop", team, keys.ours);
    // The executable was not touched since it was last verified, so this refusal shows that a new
    // signature file alone ends the remembered result.
    EXPECT_EQ(verify().failure(), SignatureFailure::requirementNotMet);
    std::filesystem::copy_file(kept, folder / "copy.sig");
    // The signature has the bytes that were accepted before, but it is another file. The count
    // rises by one, so equal contents are not enough to keep a result.
    std::filesystem::rename(folder / "copy.sig", signature);
    before = afresh();
    ASSERT_TRUE(verify().satisfied());
    EXPECT_EQ(afresh(), before + 1);

    // The file the process runs after an update renamed a successor over
    // it: its remembered verification speaks for it, the successor's
    // signature does not.
    auto running = opened(file);
    ASSERT_TRUE(platform::verifyRunningExecutable(running, requirement, keys.trusted).satisfied());
    replaceByRename(file, "com.velkovpn.desktop.cli", keys);
    // Set by hand, because this descriptor stands in for a running process whose path now names
    // another file.
    running.replaced = true;
    EXPECT_TRUE(platform::verifyRunningExecutable(running, requirement, keys.trusted).satisfied());
    EXPECT_EQ(
        platform::verifyRunningExecutable(running, requirementFor("com.velkovpn.desktop"), keys.trusted).failure(),
        SignatureFailure::requirementNotMet);
    // The successor is a file of its own, verified afresh.
    before = afresh();
    EXPECT_TRUE(verify().satisfied());
    EXPECT_EQ(afresh(), before + 1);
}

TEST(RememberedVerification, RootsProcessesShareAVerificationOnlyThroughAFolderOfRootsAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "shared by root's processes only";
    TempFolder folder;
    // Only named here, not created: the first verification by a root process makes the folder, and
    // its mode is checked below.
    const auto shared = folder / "verified";
    ASSERT_EQ(::setenv("VELKO_VERIFIED_EXECUTABLES", shared.c_str(), 1), 0);
    // Clears the variable on each way out, including a failed assertion, so later tests do not
    // share through this folder. Declared after the folder, it runs before the folder goes away.
    struct Unset {
        ~Unset() { ::unsetenv("VELKO_VERIFIED_EXECUTABLES"); }
    } unset;
    Keys keys;
    const auto requirement = requirementFor("com.velkovpn.desktop.cli");
    int made = 0;
    // A file of its own for each case, first verified by another process.
    const auto verifiedElsewhere = [&] {
        const auto file = folder / ("velko" + std::to_string(++made));
        writeText(file, std::string(4096, 'r'));
        platform::signCode(file, "com.velkovpn.desktop.cli", team, keys.ours);
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(platform::verifyRunningExecutable(opened(file), requirement, keys.trusted).satisfied() ? 0 : 1);
        int status = -1;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return file;
    };
    const auto afresh = [] { return platform::executableVerificationsAfresh(); };

    // Verified by another of root's processes: not again here, and the
    // requirement is still asked.
    auto file = verifiedElsewhere();
    struct stat info {};
    ASSERT_EQ(::stat(shared.c_str(), &info), 0);
    // Open to root alone, even for reading; a later case shows that a wider mode makes the
    // folder's entries count for nothing.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto before = afresh();
    EXPECT_TRUE(platform::verifyRunningExecutable(opened(file), requirement, keys.trusted).satisfied());
    EXPECT_EQ(
        platform::verifyRunningExecutable(opened(file), requirementFor("com.velkovpn.desktop"), keys.trusted).failure(),
        SignatureFailure::requirementNotMet);
    // Unchanged after two checks of a file this process had never verified: the result came from
    // the folder, and the requirement was judged against it.
    EXPECT_EQ(afresh(), before);
    // Under another key for the team: verified afresh, and refused.
    file = verifiedElsewhere();
    Keys others;
    EXPECT_EQ(platform::verifyRunningExecutable(opened(file), requirement, others.trusted).failure(),
              SignatureFailure::badSignature);

    // Rewritten in place after it was shared, its modification time put back:
    // what was shared no longer speaks for it.
    file = verifiedElsewhere();
    // Read before the rewrite so that the modification time can be restored. The change time
    // cannot be restored, so the shared entry no longer fits the file.
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    {
        std::fstream rewrite(file, std::ios::binary | std::ios::in | std::ios::out);
        rewrite.seekp(100);
        rewrite << "evil";
    }
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(platform::verifyRunningExecutable(opened(file), requirement, keys.trusted).failure(),
              SignatureFailure::modified);

    // A folder or an entry that another than root could have written, or
    // could read, is not trusted: each such file is verified afresh.
    const auto entryOf = [&](const std::filesystem::path& code) {
        struct stat status {};
        EXPECT_EQ(::stat(code.c_str(), &status), 0);
        return shared / (std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino));
    };
    enum class Kind { folderOpenToOthers, entryOfAUser, entryOpenToOthers };
    for (Kind kind : {Kind::folderOpenToOthers, Kind::entryOfAUser, Kind::entryOpenToOthers}) {
        file = verifiedElsewhere();
        const auto entry = entryOf(file);
        // Without an entry the file would be verified afresh in any case, and the count below
        // would prove nothing.
        ASSERT_TRUE(std::filesystem::exists(entry)) << static_cast<int>(kind);
        // 0755 lets others only read and enter the folder, and that is already enough for its
        // entries to be passed over.
        if (kind == Kind::folderOpenToOthers) ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
        if (kind == Kind::entryOfAUser) ASSERT_EQ(::chown(entry.c_str(), 501, 501), 0);
        if (kind == Kind::entryOpenToOthers) ASSERT_EQ(::chmod(entry.c_str(), 0644), 0);
        before = afresh();
        EXPECT_TRUE(platform::verifyRunningExecutable(opened(file), requirement, keys.trusted).satisfied());
        // The file is accepted in each case, as its signature is good. Passing over an entry costs
        // one more verification and never a refusal.
        EXPECT_EQ(afresh(), before + 1) << static_cast<int>(kind);
        // Restored after each round; left open, the folder would cause the fresh verification in
        // the next round and hide what the entry itself does.
        ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
    }
}

TEST(RememberedVerification, AFileAnotherUserCouldWriteIsNeverRemembered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs files of another user";
    Keys keys;
    const auto requirement = requirementFor("com.velkovpn.desktop.cli");
    // Writable by others, a user's own, and root's beside a signature that
    // others could write.
    enum class Kind { writableByOthers, ownedByAUser, signatureWritableByOthers };
    for (Kind kind : {Kind::writableByOthers, Kind::ownedByAUser, Kind::signatureWritableByOthers}) {
        TempFolder folder;
        const auto file = folder / "velko";
        writeText(file, std::string(4096, 'u'));
        platform::signCode(file, "com.velkovpn.desktop.cli", team, keys.ours);
        const auto signature = platform::signatureFileFor(file, platform::CodeKind::file);
        // The owner and modes are changed after signing, because signing creates the signature
        // file that the last case needs.
        if (kind == Kind::writableByOthers) std::filesystem::permissions(file, std::filesystem::perms(0666));
        if (kind == Kind::ownedByAUser) ASSERT_EQ(::chown(file.c_str(), 501, 501), 0);
        if (kind == Kind::signatureWritableByOthers)
            std::filesystem::permissions(signature, std::filesystem::perms(0666));
        // Opened before the replacement and kept, so that the final check still concerns the old
        // file.
        auto running = opened(file);
        const auto before = platform::executableVerificationsAfresh();
        ASSERT_TRUE(platform::verifyRunningExecutable(running, requirement, keys.trusted).satisfied());
        ASSERT_TRUE(platform::verifyRunningExecutable(opened(file), requirement, keys.trusted).satisfied());
        // Two checks and two fresh verifications: the file is accepted both times but nothing is
        // kept from the first.
        EXPECT_EQ(platform::executableVerificationsAfresh(), before + 2) << static_cast<int>(kind);
        // Replaced, it has nothing to speak for it.
        replaceByRename(file, "com.velkovpn.desktop.cli", keys);
        running.replaced = true;
        // A good signature lies at the path, but it belongs to the successor. With no remembered
        // result the old file counts as not signed.
        EXPECT_EQ(platform::verifyRunningExecutable(running, requirement, keys.trusted).failure(),
                  SignatureFailure::notSigned)
            << static_cast<int>(kind);
    }
}

TEST_F(PeerCheck, ASignedPeerKeepsBeingAcceptedAfterAnUpdateReplacedItsExecutable) {
    if (::geteuid() != 0) GTEST_SKIP() << "remembered only for root's files";
    const auto requirement = requirementFor("com.velkovpn.desktop.cli");
    // Checked once before the update: the running program keeps working
    // until it restarts, whatever the successor's signature says.
    {
        platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
        platform::testing::Probe probe(peer, listener.path());
        platform::UniqueFd connection(listener.accept());
        ASSERT_TRUE(connection.valid());
        // This check creates the remembered result on which the checks after the replacement
        // depend.
        auto verdict = platform::verifyPeer(connection.get(), requirement, keys.trusted);
        ASSERT_TRUE(verdict.satisfied()) << platform::toString(verdict.failure());
        // The successor carries an identifier the requirement does not allow, so a check that used
        // the signature now at the path would refuse.
        replaceByRename(peer, "com.velkovpn.desktop", keys);
        verdict = platform::verifyPeer(connection.get(), requirement, keys.trusted);
        EXPECT_TRUE(verdict.satisfied()) << platform::toString(verdict.failure());
        // A new object that knows no peers: its first answer has to rest on the remembered
        // verification of the file, its second may use what it has just learned of the peer.
        platform::VerifiedPeers peers;
        EXPECT_TRUE(peers.verify(connection.get(), requirement, keys.trusted).satisfied());
        EXPECT_TRUE(peers.verify(connection.get(), requirement, keys.trusted).satisfied());
        connection.reset();
        EXPECT_EQ(probe.wait(), 0);
    }
    // Replaced before anything verified it, or writable by others: nothing
    // speaks for the file it runs.
    for (bool writableByOthers : {false, true}) {
        const auto program = platform::testing::copyOfThisExecutable(folder / "fresh");
        // 0777 keeps the program executable for the probe while letting others write to it.
        if (writableByOthers) std::filesystem::permissions(program, std::filesystem::perms(0777));
        platform::signCode(program, "com.velkovpn.desktop.cli", team, keys.ours);
        platform::testing::Probe probe(program, listener.path());
        platform::UniqueFd connection(listener.accept());
        ASSERT_TRUE(connection.valid());
        // Here the file is verified in time and accepted, but being writable by others it is not
        // remembered, so it ends like the file that was never verified.
        if (writableByOthers) {
            auto verdict = platform::verifyPeer(connection.get(), requirement, keys.trusted);
            ASSERT_TRUE(verdict.satisfied()) << platform::toString(verdict.failure());
        }
        replaceByRename(program, "com.velkovpn.desktop.cli", keys);
        EXPECT_EQ(platform::verifyPeer(connection.get(), requirement, keys.trusted).failure(),
                  SignatureFailure::notSigned)
            << writableByOthers;
        connection.reset();
        EXPECT_EQ(probe.wait(), 0);
    }
}

namespace {

// A system library folder of the test's own, root's and closed to others: a
// file system of its own mounted over one of the system's library folders
// that the test programs do not load from, in a mount namespace of the test's
// thread (its probes start in it). Empty when it cannot be made.
std::filesystem::path privateLibraryFolder() {
    if (::geteuid() != 0) return {};
    for (const char* folder : {"/usr/lib32", "/usr/libx32", "/usr/lib/x86_64-linux-gnu/gconv", "/usr/lib/locale"}) {
        struct stat info {};
        // lstat does not follow links, so a folder that is only a symbolic link is passed over;
        // mounting on it would cover the folder it leads to.
        if (::lstat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        // The steps depend on their order: a namespace of its own first, then all mounts made
        // private so that nothing spreads to the rest of the system, and only then the new file
        // system. It is not mounted noexec, because libraries in it must be mapped as code.
        if (platform::testing::unshareForTest(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("velko-test", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return {};
        return folder;
    }
    return {};
}

// A copy of the system's compression library (any small library will do).
void installLibrary(const std::filesystem::path& target) {
    std::filesystem::path source;
    for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/libz.so.1", "/lib/x86_64-linux-gnu/libz.so.1",
                                  "/usr/lib/aarch64-linux-gnu/libz.so.1", "/usr/lib64/libz.so.1"}) {
        if (std::filesystem::exists(candidate)) {
            // The name is usually a symbolic link to a versioned file, so it is resolved to the
            // file itself before copying.
            source = std::filesystem::canonical(candidate);
            break;
        }
    }
    if (source.empty()) throw std::runtime_error("no compression library to copy");
    // Staged in the target's folder so that the rename stays within one file system:
    // libvelko-upgrade.so.1 is first written as .libvelko-upgrade.so.1.new.
    const auto staged = target.parent_path() / ("." + target.filename().string() + ".new");
    std::filesystem::copy_file(source, staged, std::filesystem::copy_options::overwrite_existing);
    // Sets a mode that only the owner may write, so that each installed file starts out acceptable
    // whatever the source or the umask would give.
    std::filesystem::permissions(staged, std::filesystem::perms(0644));
    // As a package manager installs it: renamed over the old file.
    std::filesystem::rename(staged, target);
}

}  // namespace

TEST_F(PeerCheck, ASignedPeerKeepsBeingAcceptedAcrossAnUpgradeOfALibraryItMaps) {
    // Must come before any probe is started, since a probe takes over the mount namespace that
    // this thread has at that moment.
    const auto system = privateLibraryFolder();
    if (system.empty()) GTEST_SKIP() << "a library folder of the test's own needs root and a mount namespace";
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, keys.ours);
    const auto requirement = requirementFor("com.velkovpn.desktop.cli");
    // What the mapped file is after it was mapped and before the upgrade
    // took its name: as installed, or changed the ways that make a deleted
    // file another than the system's.
    enum class Kind { installed, writableByOthers, ownedByAUser, inAUsersFolder };
    for (Kind kind : {Kind::installed, Kind::writableByOthers, Kind::ownedByAUser, Kind::inAUsersFolder}) {
        auto place = system;
        if (kind == Kind::inAUsersFolder) {
            place = system / "users";
            std::filesystem::create_directories(place);
            // Only the folder goes to the other user; the library in it is still installed by
            // root, so this case turns on the owner of the folder.
            ASSERT_EQ(::chown(place.c_str(), 501, 501), 0);
        }
        const auto library = place / "libvelko-upgrade.so.1";
        // Installs a new file in each round, which also undoes the mode or owner that an earlier
        // round gave to the file of this name.
        installLibrary(library);
        platform::testing::Probe probe(peer, listener.path(), {}, false,
                                       {"VELKO_PEER_PROBE_LIBRARY=" + library.string()});
        platform::UniqueFd connection(listener.accept());
        ASSERT_TRUE(connection.valid());
        auto verdict = platform::verifyPeer(connection.get(), requirement, keys.trusted);
        // All four kinds pass at this point: the library is still in its place and none of the
        // changes to the file has been made yet.
        ASSERT_TRUE(verdict.satisfied()) << platform::toString(verdict.failure()) << " " << static_cast<int>(kind);
        // Changes the very file the probe has mapped. It must happen before the second install,
        // after which this path leads to the successor.
        if (kind == Kind::writableByOthers) std::filesystem::permissions(library, std::filesystem::perms(0666));
        if (kind == Kind::ownedByAUser) ASSERT_EQ(::chown(library.c_str(), 501, 501), 0);
        // Takes the name from the mapped file. From here on the verdict depends on what the old
        // file and its folder are like, not on the new library.
        installLibrary(library);
        verdict = platform::verifyPeer(connection.get(), requirement, keys.trusted);
        if (kind == Kind::installed) {
            EXPECT_TRUE(verdict.satisfied()) << platform::toString(verdict.failure());
        } else {
            EXPECT_EQ(verdict.failure(), SignatureFailure::peerInjected) << static_cast<int>(kind);
        }
        connection.reset();
        EXPECT_EQ(probe.wait(), 0);
    }
}
