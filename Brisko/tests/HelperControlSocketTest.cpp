/*
 * Exercises the control socket below the level of commands: address checks, length-prefixed
 * frames, timeouts and the checks on who is at the other end. Frame tests use Pair, two connected
 * ends in one process, and go round the framing functions with raw() and pending() to send broken
 * frames or see what was left unread. Signature tests need a peer with an executable of its own,
 * so the PeerSignature fixture starts a second process, accepts its connection and passes the
 * descriptor to the check. Refusals are compared as HelperControlError values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "Brisko/HelperControlError.h"
#include "Brisko/HelperControlSocket.h"
#include "platform/CodeSignature.h"
#include "platform/tests/PeerProbe.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace Brisko;
namespace Socket = Brisko::HelperControlSocket;
using platform::testing::TempFolder;

// The fixture registers its key under this exact text; the same letters in lower case are expected
// to be refused.
constexpr const char* team = "QZ7RM4KX2P";

// A call that throws nothing records a failure before returning, so a test that expects
// unavailable cannot pass by way of the fallback value. Exceptions of other types pass through.
HelperControlError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const HelperControlException& error) {
        return error.error();
    }
    ADD_FAILURE() << "no error raised";
    return HelperControlError::unavailable;
}

// Two connected ends of a local stream socket.
struct Pair {
    // -1 marks an end that is not open, which the destructor skips.
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        // Throws because gtest's fatal assertions return from the function, which a constructor
        // does not permit.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    void closeA() {
        ::close(a);
        // Without this the destructor would close the same number again, and by then it could
        // belong to another descriptor.
        a = -1;
    }
    void raw(int fd, const std::string& bytes) const {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error; SIGPIPE would end the
        // whole test process.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Bytes waiting on fd without blocking.
    std::string pending(int fd) const {
        char buffer[70000];
        // One read that does not wait: an empty queue, a closed peer and an error all come back as
        // an empty string.
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }
};

// Most significant byte first: 65,537 is 0x00010001 and becomes the bytes 0, 1, 0, 1.
std::string prefix(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

}  // namespace

TEST(HelperControlSocket, SocketAddressFitsThePathField) {
    // The slash and 102 letters make 103 bytes, the longest path accepted; one more letter is
    // refused below.
    std::string longest = "/" + std::string(102, 'a');
    ASSERT_EQ(longest.size(), 103u);
    auto address = Socket::socketAddress(longest);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(address.sun_path), longest);
    EXPECT_EQ(std::string(Socket::socketAddress(Socket::path).sun_path), "/var/run/com.velkovpn.desktop/control.sock");

    // The explicit size 8 keeps the NUL and the "b" in the string. Without it the text would end
    // at "/tmp/a", which is a good path.
    for (const std::string& bad : {longest + "a", std::string("relative/control.sock"), std::string(""),
                                   std::string("/tmp/a\0b", 8)}) {
        EXPECT_EQ(errorOf([&] { Socket::socketAddress(bad); }), HelperControlError::invalidMessage) << bad.size();
    }
}

TEST(HelperControlSocket, FramesCarryBodiesOfOneToTheMaximumBytes) {
    Pair pair;
    for (std::size_t size : {std::size_t{1}, std::size_t{65536}}) {
        std::string body(size, 'x');
        // Writing the largest frame must not wait for the reader.
        std::thread writer([&] { Socket::write(pair.a, body); });
        EXPECT_EQ(Socket::read(pair.b), body);
        // The thread refers to body, so it has to finish before body goes out of scope.
        writer.join();
    }
    EXPECT_EQ(errorOf([&] { Socket::write(pair.a, ""); }), HelperControlError::tooLarge);
    EXPECT_EQ(errorOf([&] { Socket::write(pair.a, std::string(65537, 'x')); }), HelperControlError::tooLarge);
    EXPECT_EQ(pair.pending(pair.b), "");  // nothing was sent
}

TEST(HelperControlSocket, AReceivedLengthOutsideTheLimitsIsRefusedUnread) {
    for (std::uint32_t length : {0u, 65537u}) {
        Pair pair;
        // Prefix and body are sent together, so "body" is already waiting when the length is
        // refused. Finding it intact afterwards shows that read took the four prefix bytes and no
        // more.
        pair.raw(pair.a, prefix(length) + "body");
        EXPECT_EQ(errorOf([&] { Socket::read(pair.b); }), HelperControlError::tooLarge) << length;
        EXPECT_EQ(pair.pending(pair.b), "body");
    }
}

TEST(HelperControlSocket, APeerThatClosesEarlyOrGoesQuietIsUnavailable) {
    {
        Pair pair;
        // Ten bytes are announced and none follow; the next case sends five of them. Both end the
        // stream inside a frame.
        pair.raw(pair.a, prefix(10));
        pair.closeA();
        EXPECT_EQ(errorOf([&] { Socket::read(pair.b); }), HelperControlError::unavailable);
    }
    {
        Pair pair;
        pair.raw(pair.a, prefix(10) + "short");
        pair.closeA();
        EXPECT_EQ(errorOf([&] { Socket::read(pair.b); }), HelperControlError::unavailable);
    }
    {
        Pair pair;
        // End a stays open and silent, so without this one-second timeout the read would block for
        // good.
        Socket::configure(pair.b, 1);
        pair.raw(pair.a, prefix(10));
        EXPECT_EQ(errorOf([&] { Socket::read(pair.b); }), HelperControlError::unavailable);
    }
    {
        Pair pair;
        pair.closeA();
        EXPECT_EQ(errorOf([&] { Socket::write(pair.b, "{}"); }), HelperControlError::unavailable);
    }
}

TEST(HelperControlSocket, ConfigureSetsBothTimeouts) {
    Pair pair;
    Socket::configure(pair.a, 15);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        struct timeval value{};
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(pair.a, SOL_SOCKET, option, &value, &length), 0);
        EXPECT_EQ(value.tv_sec, 15);
        EXPECT_EQ(value.tv_usec, 0);
    }
    // A bad descriptor is unavailable here, while the peer checks report the same -1 as
    // untrustedPeer.
    EXPECT_EQ(errorOf([] { Socket::configure(-1, 6); }), HelperControlError::unavailable);
}

TEST(HelperControlSocket, PeerUserAndProcessComeFromTheKernel) {
    Pair pair;
    Socket::authenticate(pair.a, ::getuid());
    // Both ends belong to this process, so its own user ID matches and the next number up cannot.
    EXPECT_EQ(errorOf([&] { Socket::authenticate(pair.a, ::getuid() + 1); }), HelperControlError::untrustedPeer);
    EXPECT_EQ(errorOf([] { Socket::authenticate(-1, 0); }), HelperControlError::untrustedPeer);
    EXPECT_EQ(Socket::peerPID(pair.a), ::getpid());
    EXPECT_EQ(errorOf([] { Socket::peerPID(-1); }), HelperControlError::untrustedPeer);
    EXPECT_EQ(Socket::peerAuditToken(pair.a), Socket::peerAuditToken(pair.b));
}

// Runs signature checks against a real second process, since a peer is judged by the executable it
// runs.
class PeerSignature : public ::testing::Test {
protected:
    // Declared first because peer and listener are built from it, and members are initialised in
    // declaration order.
    TempFolder folder;
    platform::SigningKey ours = platform::generateSigningKey();
    platform::SigningKey theirs = platform::generateSigningKey();
    // Signing and altering a copy leaves the running test executable untouched.
    std::filesystem::path peer = platform::testing::copyOfThisExecutable(folder / "velko");
    platform::testing::Listener listener{folder / "control.sock"};
    const std::vector<std::string> allowed{"com.velkovpn.desktop", "com.velkovpn.desktop.helper",
                                           "com.velkovpn.desktop.cli"};

    void SetUp() override {
        platform::TeamKeys keys;
        keys.add(team, ours.publicKey);
        // The second team is trusted too, so a peer signed by it is refused for being the wrong
        // team, not for an unknown key.
        keys.add("OTHER00001", theirs.publicKey);
        platform::setTrustedTeamKeys(keys);
    }
    // The trusted keys are set for the whole process and would otherwise carry over into later
    // tests.
    void TearDown() override { platform::setTrustedTeamKeys(platform::TeamKeys()); }

    // Runs `check` on the server end of a connection from a new peer process.
    void withPeer(const std::function<void(int)>& check) {
        platform::testing::Probe probe(peer, listener.path());
        int connection = listener.accept();
        ASSERT_GE(connection, 0);
        check(connection);
        ::close(connection);
        EXPECT_EQ(probe.wait(), 0);
    }
    std::optional<HelperControlError> verdict(const std::vector<std::string>& identifiers, const std::string& teamId = team) {
        // Stays empty when the check throws nothing, so nullopt means the peer was accepted.
        std::optional<HelperControlError> result;
        withPeer([&](int fd) {
            try {
                Socket::authenticatePeerSignature(fd, identifiers, teamId);
            } catch (const HelperControlException& error) {
                result = error.error();
            }
        });
        return result;
    }
};

TEST_F(PeerSignature, AcceptsAPeerSignedByTheTeamUnderAnAllowedIdentifier) {
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, ours);
    EXPECT_EQ(verdict(allowed), std::nullopt);
}

TEST_F(PeerSignature, RefusesEveryPeerThatIsNotExactlyThat) {
    EXPECT_EQ(verdict(allowed), HelperControlError::untrustedPeer) << "unsigned";

    platform::signCode(peer, "com.velkovpn.desktop.cli", "OTHER00001", theirs);
    EXPECT_EQ(verdict(allowed), HelperControlError::untrustedPeer) << "another team";

    platform::signCode(peer, "com.velkovpn.desktop.plovek", team, ours);
    EXPECT_EQ(verdict(allowed), HelperControlError::untrustedPeer) << "wrong identifier";

    // Signed correctly again, so the next three refusals come from the arguments alone.
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, ours);
    EXPECT_EQ(verdict({}), HelperControlError::untrustedPeer) << "no identifiers";
    EXPECT_EQ(verdict({"com.velkovpn.desktop.cli", "bad identifier"}), HelperControlError::untrustedPeer)
        << "a requirement that cannot be written";
    EXPECT_EQ(verdict(allowed, "qz7rm4kx2p"), HelperControlError::untrustedPeer) << "malformed team";

    // Changes the executable after signing, so the signature no longer matches its contents.
    std::ofstream(peer, std::ios::binary | std::ios::app) << "tampered";
    EXPECT_EQ(verdict(allowed), HelperControlError::untrustedPeer) << "tampered";
}

TEST_F(PeerSignature, ASuccessIsRememberedForThatProcessOnly) {
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, ours);
    auto signatureFile = platform::signatureFileFor(peer, platform::CodeKind::file);
    // One connection means one peer process. With the signature file removed between the calls,
    // the second success has to come from the remembered result.
    withPeer([&](int fd) {
        Socket::authenticatePeerSignature(fd, allowed, team);
        // Within 60 s the same process is not checked again...
        std::filesystem::remove(signatureFile);
        Socket::authenticatePeerSignature(fd, allowed, team);
        // ...but another identifier list is another entry.
        EXPECT_EQ(errorOf([&] { Socket::authenticatePeerSignature(fd, {"com.velkovpn.desktop.cli"}, team); }),
                  HelperControlError::untrustedPeer);
    });
    // A new process, with its own token, is checked afresh.
    EXPECT_EQ(verdict(allowed), HelperControlError::untrustedPeer);
}
