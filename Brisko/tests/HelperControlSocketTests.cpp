/*
 * Covers the control socket from address checks and framing up to whole command exchanges. The
 * lower layers are tested over Pair, two connected ends in one process, and through PeerSignature,
 * which brings in a second, signed process. For exchanges, TestServer listens on its own thread,
 * reads a framed command from each connection, records it and sends back the bytes the test
 * picked. Socket::exchange is then judged by its reply or error and by the recorded commands,
 * which reveal the status probe it sends ahead of a traced operation. Probe results are remembered
 * between exchanges, so socket paths must not be shared between tests.
 */
#include "Brisko/HelperControlSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "Brisko/DiagnosticRecord.h"
#include "Brisko/HelperCommand.h"
#include "Brisko/HelperControlError.h"
#include "Brisko/HelperReply.h"
#include "Brisko/ModelJson.h"
#include "platform/CodeSignature.h"
#include "platform/tests/PeerProbe.h"
#include "platform/tests/TempFolder.h"

namespace {

using namespace Brisko;
namespace Socket = Brisko::HelperControlSocket;
using platform::testing::TempFolder;

// Registered with a key in SetUp. The comparison is exact: the lower-case form is refused as
// malformed.
constexpr const char* team = "QZ7RM4KX2P";

// Returns the error code that the call raised. If nothing is thrown, the recorded failure keeps
// the fallback value from passing as a real unavailable.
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
    // An end holds -1 while it is not open, and the destructor leaves such an end alone.
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        // An exception, because a fatal gtest assertion needs a plain return that a constructor
        // cannot give.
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
        // Keeps the destructor from closing a number that may have been reused in the meantime.
        a = -1;
    }
    void raw(int fd, const std::string& bytes) const {
        // With MSG_NOSIGNAL a closed peer shows up as a failed assertion and not as a SIGPIPE that
        // ends the process.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Bytes waiting on fd without blocking.
    std::string pending(int fd) const {
        // Holds more than the largest frame, 4 + 65,536 = 65,540 bytes.
        char buffer[70000];
        // Does not wait, so an empty result can mean nothing sent, a closed peer or an error.
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }
};

// Builds the four-byte length in network order, separately from any body, so tests can announce
// lengths that do not match what follows. For 10 the bytes are 0, 0, 0, 10.
std::string prefix(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

}  // namespace

TEST(HelperControlSocket, SocketAddressFitsThePathField) {
    // 1 + 102 = 103 bytes is the longest path that fits; the first bad path below has 104.
    std::string longest = "/" + std::string(102, 'a');
    ASSERT_EQ(longest.size(), 103u);
    auto address = Socket::socketAddress(longest);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(address.sun_path), longest);
    EXPECT_EQ(std::string(Socket::socketAddress(Socket::path).sun_path), "/var/run/com.velkovpn.desktop/control.sock");

    // The last entry needs its explicit length of 8, or the string would stop before the NUL and
    // become a valid path.
    for (const std::string& bad :
         {longest + "a", std::string("relative/control.sock"), std::string(""), std::string("/tmp/a\0b", 8)}) {
        EXPECT_EQ(errorOf([&] { Socket::socketAddress(bad); }), HelperControlError::invalidMessage) << bad.size();
    }
    // The path that the helper binds and its clients reach may be of any
    // length; it must still be absolute and without NUL.
    Socket::checkSocketPath("/" + std::string(300, 'a') + "/control.sock");
    for (const std::string& bad :
         {std::string("relative/control.sock"), std::string(""), std::string("/tmp/a\0b", 8)}) {
        EXPECT_EQ(errorOf([&] { Socket::checkSocketPath(bad); }), HelperControlError::invalidMessage) << bad.size();
    }
}

TEST(HelperControlSocket, FramesCarryBodiesOfOneToTheMaximumBytes) {
    Pair pair;
    // The two ends of the permitted range; 0 and 65,537 are tried after the loop.
    for (std::size_t size : {std::size_t{1}, std::size_t{65536}}) {
        std::string body(size, 'x');
        // Writing the largest frame must not wait for the reader.
        std::thread writer([&] { Socket::write(pair.a, body); });
        EXPECT_EQ(Socket::read(pair.b), body);
        // Joined inside the loop because the thread uses this round's body by reference.
        writer.join();
    }
    EXPECT_EQ(errorOf([&] { Socket::write(pair.a, ""); }), HelperControlError::tooLarge);
    EXPECT_EQ(errorOf([&] { Socket::write(pair.a, std::string(65537, 'x')); }), HelperControlError::tooLarge);
    EXPECT_EQ(pair.pending(pair.b), "");  // nothing was sent
}

TEST(HelperControlSocket, AReceivedLengthOutsideTheLimitsIsRefusedUnread) {
    for (std::uint32_t length : {0u, 65537u}) {
        Pair pair;
        // The four bytes after the prefix are already queued when read refuses the length, and
        // they must still be there afterwards. A refused length therefore causes no read of the
        // body.
        pair.raw(pair.a, prefix(length) + "body");
        EXPECT_EQ(errorOf([&] { Socket::read(pair.b); }), HelperControlError::tooLarge) << length;
        EXPECT_EQ(pair.pending(pair.b), "body");
    }
}

TEST(HelperControlSocket, APeerThatClosesEarlyOrGoesQuietIsUnavailable) {
    {
        Pair pair;
        pair.raw(pair.a, prefix(10));
        pair.closeA();
        EXPECT_EQ(errorOf([&] { Socket::read(pair.b); }), HelperControlError::unavailable);
    }
    {
        Pair pair;
        // Half of the announced ten bytes arrive before the end of the stream; a partial body must
        // not be returned as a frame.
        pair.raw(pair.a, prefix(10) + "short");
        pair.closeA();
        EXPECT_EQ(errorOf([&] { Socket::read(pair.b); }), HelperControlError::unavailable);
    }
    {
        Pair pair;
        // The peer stays connected but sends no body, so the one-second receive timeout is what
        // ends this read.
        Socket::configure(pair.b, 1);
        pair.raw(pair.a, prefix(10));
        EXPECT_EQ(errorOf([&] { Socket::read(pair.b); }), HelperControlError::unavailable);
    }
    {
        Pair pair;
        pair.closeA();
        // The write has to fail with an error: a SIGPIPE here would end the test process.
        EXPECT_EQ(errorOf([&] { Socket::write(pair.b, "{}"); }), HelperControlError::unavailable);
    }
}

TEST(HelperControlSocket, ConfigureSetsBothTimeouts) {
    Pair pair;
    Socket::configure(pair.a, 15);
    // A read waits under the first option and a write under the second, so both are read back from
    // the kernel.
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        struct timeval value {};
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(pair.a, SOL_SOCKET, option, &value, &length), 0);
        EXPECT_EQ(value.tv_sec, 15);
        EXPECT_EQ(value.tv_usec, 0);
    }
    // The same invalid descriptor gives untrustedPeer in the peer checks, since there a failed
    // lookup means that the peer cannot be identified.
    EXPECT_EQ(errorOf([] { Socket::configure(-1, 6); }), HelperControlError::unavailable);
}

TEST(HelperControlSocket, PeerUserAndProcessComeFromTheKernel) {
    Pair pair;
    // Passing means returning without an exception; there is no result to compare.
    Socket::authenticate(pair.a, ::getuid());
    EXPECT_EQ(errorOf([&] { Socket::authenticate(pair.a, ::getuid() + 1); }), HelperControlError::untrustedPeer);
    EXPECT_EQ(errorOf([] { Socket::authenticate(-1, 0); }), HelperControlError::untrustedPeer);
    EXPECT_EQ(Socket::peerPID(pair.a), ::getpid());
    EXPECT_EQ(errorOf([] { Socket::peerPID(-1); }), HelperControlError::untrustedPeer);
    // One process holds both ends, so each end sees the same peer and the tokens are equal.
    EXPECT_EQ(Socket::peerAuditToken(pair.a), Socket::peerAuditToken(pair.b));
}

// Puts a separate process at the other end of the connection, whose executable the tests can sign,
// sign differently or alter. The usual order is to sign peer first and then call verdict(), which
// starts a new process for each question.
class PeerSignature : public ::testing::Test {
protected:
    // Has to stay ahead of peer and listener, which take their paths from it as they are
    // initialised.
    TempFolder folder;
    platform::SigningKey ours = platform::generateSigningKey();
    platform::SigningKey theirs = platform::generateSigningKey();
    // A copy, so that signing it or appending to it does not touch the executable that is running
    // the tests.
    std::filesystem::path peer = platform::testing::copyOfThisExecutable(folder / "velko");
    platform::testing::Listener listener{folder / "control.sock"};
    const std::vector<std::string> allowed{"com.velkovpn.desktop", "com.velkovpn.desktop.helper",
                                           "com.velkovpn.desktop.cli"};

    void SetUp() override {
        platform::TeamKeys keys;
        keys.add(team, ours.publicKey);
        // Trusting this team as well makes the "another team" case a question of which team
        // signed, not of whether its key is known.
        keys.add("OTHER00001", theirs.publicKey);
        platform::setTrustedTeamKeys(keys);
    }
    // An empty set replaces the keys, which belong to the process and not to the fixture.
    void TearDown() override { platform::setTrustedTeamKeys(platform::TeamKeys()); }

    // Runs `check` on the server end of a connection from a new peer process.
    void withPeer(const std::function<void(int)>& check) {
        // The descriptor stays open while check runs and is closed before the probe's exit status
        // is collected.
        platform::testing::Probe probe(peer, listener.path());
        int connection = listener.accept();
        ASSERT_GE(connection, 0);
        check(connection);
        ::close(connection);
        EXPECT_EQ(probe.wait(), 0);
    }
    std::optional<HelperControlError> verdict(const std::vector<std::string>& identifiers,
                                              const std::string& teamId = team) {
        // Filled in by the lambda on refusal; nullopt stands for an accepted peer.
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

    // The identifier is an allowed one, so the signing team is all that is wrong.
    platform::signCode(peer, "com.velkovpn.desktop.cli", "OTHER00001", theirs);
    EXPECT_EQ(verdict(allowed), HelperControlError::untrustedPeer) << "another team";

    platform::signCode(peer, "com.velkovpn.desktop.plovek", team, ours);
    EXPECT_EQ(verdict(allowed), HelperControlError::untrustedPeer) << "wrong identifier";

    // Restores a good signature, so that the three refusals after it can be put down to the
    // identifiers or the team passed in.
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, ours);
    EXPECT_EQ(verdict({}), HelperControlError::untrustedPeer) << "no identifiers";
    // The first identifier matches the peer, yet one malformed entry is enough to refuse the whole
    // list.
    EXPECT_EQ(verdict({"com.velkovpn.desktop.cli", "bad identifier"}), HelperControlError::untrustedPeer)
        << "a requirement that cannot be written";
    EXPECT_EQ(verdict(allowed, "qz7rm4kx2p"), HelperControlError::untrustedPeer) << "malformed team";

    // Appended bytes leave the signature in place but make it stand for other contents than the
    // file now has.
    std::ofstream(peer, std::ios::binary | std::ios::app) << "tampered";
    EXPECT_EQ(verdict(allowed), HelperControlError::untrustedPeer) << "tampered";
}

TEST_F(PeerSignature, ASuccessIsRememberedForThatProcessOnly) {
    platform::signCode(peer, "com.velkovpn.desktop.cli", team, ours);
    auto signatureFile = platform::signatureFileFor(peer, platform::CodeKind::file);
    // Both successful checks use one connection and so one process. The signature file disappears
    // between them, and only a remembered result can let the second one through.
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

namespace {

// A helper stand-in in the test process: answers each connection with the
// frame the test chooses, and records the command bodies it received.
class TestServer {
public:
    using Answer = std::function<std::optional<std::string>(const nlohmann::json& command)>;

    // Listening begins in the constructor, so a client may connect as soon as the object exists.
    // The answer function is called on the server thread, not on the test's.
    TestServer(const std::filesystem::path& path, Answer answer) : path_(path), answer_(std::move(answer)) { start(); }
    ~TestServer() { stop(); }

    // Replaces the socket file, as a restarted helper would. The old socket
    // stays open until the new one is bound, so the two never share an inode.
    void restart() {
        auto path = path_;
        // The thread uses listener_, so it has to be gone before the listener is moved away.
        stopThread();
        auto old = std::move(listener_);
        // The old listener is destroyed when this function returns, after the new one has bound
        // the same path, so it must be told beforehand to leave the file in place.
        old->keepFile();
        ::unlink(path.c_str());
        start();
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the server thread
    // goes on recording.
    std::vector<nlohmann::json> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    // The prefix matches the body here; answers with a wrong length are put together from prefix()
    // directly.
    static std::string frame(const std::string& body) { return prefix(static_cast<std::uint32_t>(body.size())) + body; }
    static std::string reply(nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json body = {{"version", 1}, {"phase", "connected"}};
        // update replaces keys that exist and adds the others: {"version", 2} overrides the 1
        // above, while {"error", ...} becomes a third member.
        body.update(extra);
        return frame(body.dump());
    }

private:
    void start() {
        // The listener and the flag are set before the thread starts, because its loop uses both
        // from the first round.
        listener_ = std::make_unique<platform::testing::Listener>(path_);
        stopping_ = false;
        thread_ = std::thread([this] {
            for (;;) {
                int fd = listener_->accept();
                // Looked at straight after accept, so the connection that stopThread makes to wake
                // the loop is closed without being read or recorded.
                if (stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                if (fd < 0) continue;
                try {
                    // A client that sends nothing holds up the loop for about two seconds at most;
                    // the read then throws and the next connection gets its turn.
                    Socket::configure(fd, 2);
                    auto body = nlohmann::json::parse(Socket::read(fd));
                    {
                        std::lock_guard lock(mutex_);
                        // Recorded before the answer goes out, so a client that has its reply will
                        // find its command in received().
                        received_.push_back(body);
                    }
                    // No value means the connection is closed without a reply. A body that cannot
                    // be read or parsed ends the same way, through the catch, and is not recorded.
                    if (auto bytes = answer_(body)) {
                        ::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL);
                    }
                } catch (const std::exception&) {}
                ::close(fd);
            }
        });
    }
    void stopThread() {
        // Makes a further call harmless once the thread has been joined.
        if (!thread_.joinable()) return;
        // Set before the connection below is made; otherwise the woken loop could still see false,
        // take it for a client and go back to waiting in accept.
        stopping_ = true;
        ::close(platform::testing::connectUnix(path_.string()));
        thread_.join();
    }
    void stop() {
        stopThread();
        // Released after the join, as the thread may be inside accept on it until then.
        listener_.reset();
    }

    std::filesystem::path path_;
    Answer answer_;
    std::unique_ptr<platform::testing::Listener> listener_;
    std::thread thread_;
    // Written by the thread that stops the server and read by the server thread, hence atomic. The
    // mutex below guards received_.
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<nlohmann::json> received_;
};

const platform::UUID device = *platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
// Kept as text because it is bound as the context's operation ID and then compared with the
// traceID string in the received JSON.
const std::string operationID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// A command that may carry a trace ID. Called without one, it leaves the member empty for exchange
// to fill from the bound operation ID.
HelperCommand disconnect(std::optional<platform::UUID> traceID = std::nullopt) {
    return HelperCommand(HelperCommand::Operation::disconnect, std::nullopt, device, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, traceID);
}

// The server handles connections one after another, so the names come out in the order of arrival
// and a probe can be seen ahead of its command.
std::vector<std::string> operations(const std::vector<nlohmann::json>& commands) {
    std::vector<std::string> names;
    for (const auto& command : commands) names.push_back(command["operation"]);
    return names;
}

}  // namespace

TEST(HelperControlExchange, SendsOneCommandAndReturnsTheReply) {
    TempFolder folder;
    auto path = (folder / "control.sock").string();
    TestServer server(path, [](const nlohmann::json&) { return TestServer::reply({{"error", "engineFailed"}}); });
    // The server runs in this process, so the expected owner of the other end is the current user.
    auto reply = Socket::exchange(HelperCommand(HelperCommand::Operation::status), path, ::getuid());
    EXPECT_EQ(reply.phase, HelperReply::Phase::connected);
    // An error that the helper reports is part of a successful reply; exchange throws for failures
    // of the exchange itself.
    EXPECT_EQ(reply.error, "engineFailed");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], nlohmann::json::parse(R"({"version":1,"operation":"status"})"));
}

// The helper's socket lies under the sandbox root, which a checkout in a
// user's folders makes longer than a socket address holds.
TEST(HelperControlExchange, AHelperAtAPathLongerThanASocketAddressHoldsIsReached) {
    TempFolder folder;
    std::filesystem::path deep = folder.path();
    while (deep.native().size() < 150) deep /= "build-dev-sandbox-of-a-deep-checkout";
    // The socket file can be bound only if its directory exists, and the path is already well past
    // the 103 bytes that socketAddress accepts.
    std::filesystem::create_directories(deep / "var/run/com.velkovpn.desktop");
    const auto path = (deep / "var/run/com.velkovpn.desktop/control.sock").string();
    TestServer server(path, [](const nlohmann::json&) { return TestServer::reply(); });
    auto reply = Socket::exchange(HelperCommand(HelperCommand::Operation::status), path, ::getuid());
    EXPECT_EQ(reply.phase, HelperReply::Phase::connected);
    ASSERT_EQ(server.received().size(), 1u);
}

TEST(HelperControlExchange, RefusalsAreReportedAsTheProtocolSays) {
    TempFolder folder;
    auto path = (folder / "control.sock").string();
    std::string answer;
    // One server serves all the cases: the lambda holds a reference to answer, which the test
    // changes between exchanges. An empty string means closing without a reply.
    TestServer server(path, [&](const nlohmann::json&) -> std::optional<std::string> {
        if (answer.empty()) return std::nullopt;
        return answer;
    });
    auto status = HelperCommand(HelperCommand::Operation::status);
    // A server that is not the expected user (root for the host).
    answer = TestServer::reply();
    // The reply would have been acceptable, so the user ID is what is refused.
    EXPECT_EQ(errorOf([&] { Socket::exchange(status, path, ::getuid() + 1); }), HelperControlError::untrustedPeer);
    answer = TestServer::reply({{"version", 2}});
    EXPECT_EQ(errorOf([&] { Socket::exchange(status, path, ::getuid()); }), HelperControlError::invalidMessage);
    // A length of zero with nothing after it; the frame limits apply to replies as they do to
    // commands.
    answer = prefix(0);
    EXPECT_EQ(errorOf([&] { Socket::exchange(status, path, ::getuid()); }), HelperControlError::tooLarge);
    answer = prefix(65537) + "{}";
    EXPECT_EQ(errorOf([&] { Socket::exchange(status, path, ::getuid()); }), HelperControlError::tooLarge);
    answer.clear();  // closed without a reply
    EXPECT_EQ(errorOf([&] { Socket::exchange(status, path, ::getuid()); }), HelperControlError::unavailable);
    // Well-formed JSON of the right version but without a phase, so it is the decoding of the
    // reply that fails.
    answer = TestServer::frame(R"({"version":1})");
    EXPECT_THROW(Socket::exchange(status, path, ::getuid()), DecodingError);
    // An answer that is not JSON at all is the same documented decoding error,
    // and its text quotes nothing of the answer.
    answer = TestServer::frame(R"({"version":1,"token":"SECRET-)");
    // Written out instead of EXPECT_THROW because the message has to be inspected. The JSON
    // library's own parse errors quote the last text read, which must not reach the caller.
    try {
        Socket::exchange(status, path, ::getuid());
        ADD_FAILURE() << "a non-JSON answer was accepted";
    } catch (const DecodingError& error) {
        EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
    }

    // Compared after the next two refusals: an unchanged count shows that neither command reached
    // the server.
    auto before = server.received().size();
    // A command that fails validation never opens a socket.
    auto invalid = HelperCommand(HelperCommand::Operation::status);
    invalid.version = 2;
    EXPECT_EQ(errorOf([&] { Socket::exchange(invalid, path, ::getuid()); }),
              HelperControlError::unsupportedRoutingPolicy);
    EXPECT_EQ(errorOf([&] { Socket::exchange(status, "control.sock", ::getuid()); }),
              HelperControlError::invalidMessage);
    EXPECT_EQ(server.received().size(), before);
    // The path is well formed, but nothing listens there, so the failure comes from connecting.
    EXPECT_EQ(errorOf([&] { Socket::exchange(status, (folder / "absent.sock").string(), ::getuid()); }),
              HelperControlError::unavailable);
}

TEST(HelperControlExchange, TracedOperationsCarryTheOperationIDWhenTheHelperSupportsIt) {
    TempFolder folder;
    auto path = (folder / "control.sock").string();
    TestServer server(path, [](const nlohmann::json&) {
        return TestServer::reply({{"supportsDiagnosticTrace", true}});
    });
    // The operation ID is bound while this object is in scope, and both disconnects below are
    // built without a trace ID of their own.
    DiagnosticContext::Binding binding(operationID);
    Socket::exchange(disconnect(), path, ::getuid());
    Socket::exchange(disconnect(), path, ::getuid());
    auto received = server.received();
    // One probe, then both disconnects with the trace id; the answer is remembered.
    EXPECT_EQ(operations(received), (std::vector<std::string>{"status", "disconnect", "disconnect"}));
    // The probe is a plain status and carries no trace ID itself.
    EXPECT_EQ(received[0], nlohmann::json::parse(R"({"version":1,"operation":"status"})"));
    EXPECT_EQ(received[1]["traceID"], operationID);
    EXPECT_EQ(received[2]["traceID"], operationID);

    // A restarted helper has a new socket file and is asked again.
    server.restart();
    Socket::exchange(disconnect(), path, ::getuid());
    // After the restart the path is the same but the socket file is new, so a second status
    // precedes the third disconnect.
    EXPECT_EQ(operations(server.received()),
              (std::vector<std::string>{"status", "disconnect", "disconnect", "status", "disconnect"}));
}

TEST(HelperControlExchange, WithoutTraceSupportTheCommandGoesUnchanged) {
    TempFolder folder;
    auto path = (folder / "control.sock").string();
    const platform::UUID own = *platform::UUID::fromString("11111111-2222-4333-8444-555555555555");
    // A helper that does not mention the capability and one that denies it have to be treated
    // alike.
    for (nlohmann::json capability : {nlohmann::json::object(), nlohmann::json{{"supportsDiagnosticTrace", false}}}) {
        // The objects have 0 and 1 members, giving control-0.sock and control-1.sock. With a path
        // each, what is remembered about the first server cannot answer for the second.
        auto socketPath = (folder / ("control-" + std::to_string(capability.size()) + ".sock")).string();
        TestServer server(socketPath, [&](const nlohmann::json&) { return TestServer::reply(capability); });
        DiagnosticContext::Binding binding(operationID);
        Socket::exchange(disconnect(), socketPath, ::getuid());
        Socket::exchange(disconnect(own), socketPath, ::getuid());
        auto received = server.received();
        // A probe and two disconnects make at least three. The count is left open, so the first
        // disconnect is found at index 1, after the probe, and the second at the back.
        ASSERT_GE(received.size(), 3u);
        EXPECT_EQ(received[1].count("traceID"), 0u) << capability.dump();
        // A trace ID that the caller set itself is sent on even without trace support; what is
        // left out is the bound one.
        EXPECT_EQ(received.back()["traceID"], own.toString());
        // Status commands are never traced and never probe.
        auto count = server.received().size();
        Socket::exchange(HelperCommand(HelperCommand::Operation::status), socketPath, ::getuid());
        // One more entry is the status itself, although an operation ID is still bound.
        EXPECT_EQ(server.received().size(), count + 1);
    }
    // A helper that cannot be probed counts as unsupported, and the command still goes.
    std::atomic<int> calls{0};
    TestServer flaky(path, [&](const nlohmann::json&) -> std::optional<std::string> {
        // The first connection is the probe and is closed unanswered; the later ones get a normal
        // reply, so the disconnect can complete.
        if (calls++ == 0) return std::nullopt;
        return TestServer::reply();
    });
    DiagnosticContext::Binding binding(operationID);
    Socket::exchange(disconnect(), path, ::getuid());
    EXPECT_EQ(flaky.received().back().count("traceID"), 0u);
}

TEST(HelperControlExchange, AReplyOfAnotherVersionIsNotRemembered) {
    TempFolder folder;
    auto path = (folder / "control.sock").string();
    // Changed by the test while the server thread may be reading it.
    std::atomic<int> version{2};
    TestServer server(path, [&](const nlohmann::json&) {
        // The reply claims trace support under a version that is refused. Were the claim stored
        // before the version check, the disconnect below would go out without a probe.
        return TestServer::reply({{"version", version.load()}, {"supportsDiagnosticTrace", true}});
    });
    EXPECT_EQ(errorOf([&] { Socket::exchange(HelperCommand(HelperCommand::Operation::status), path, ::getuid()); }),
              HelperControlError::invalidMessage);
    // The server and its socket file stay the same, so a missing probe could only come from
    // something remembered.
    version = 1;
    DiagnosticContext::Binding binding(operationID);
    Socket::exchange(disconnect(), path, ::getuid());
    // Nothing was cached from the refused reply, so the helper is probed.
    EXPECT_EQ(operations(server.received()), (std::vector<std::string>{"status", "status", "disconnect"}));
}
