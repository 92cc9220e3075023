#include "SentrelKit/SplitFlowBroker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <set>

#include "SentrelKit/MacSessionProtection.h"
#include "SentrelKit/tests/GuardTestSupport.h"

using namespace SentrelKit;
using namespace SentrelKit::testing;
using nlohmann::json;

namespace {

// The bytes run from 0xA0 to 0xBF, each different, so a key that is cut short or reordered shows
// up in the settings string.
std::vector<std::uint8_t> testKey() {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    return key;
}

// key, 0x06, local 0x1F90, peer 0x01010101, port 0x01BB
std::vector<std::uint8_t> validRequest() {
    // The tests patch this by offset: the key is at 0 to 31, the protocol at 32, the local port at
    // 33 and 34, the peer at 35 to 38 and the peer port at 39 and 40, which makes 41 bytes. Both
    // ports are big-endian.
    auto bytes = testKey();
    for (std::uint8_t b : {0x06, 0x1F, 0x90, 0x01, 0x01, 0x01, 0x01, 0x01, 0xBB}) bytes.push_back(b);
    return bytes;
}

// The engine's side of one flow: a raw loopback TCP connection.
class Flow {
public:
    // The kernel can complete this connection before the broker accepts it, so a constructed Flow
    // does not yet mean the broker has registered a request.
    explicit Flow(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot use ASSERT macros, so a failed connection throws. The stop test
        // relies on this to see that the port no longer takes connections.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot reach the broker");
    }
    ~Flow() { close(); }
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // SIGPIPE that would end the test process.
    void send(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // What the broker sent before closing its side: "" when it closed with
    // nothing, "\x01" for the acknowledgement, "timeout" when it said nothing.
    std::string answer(int waitMs = 10000) {
        // The wait applies to each poll, so it starts again after received bytes. On a flow that
        // stays open, answer(10000) returns "\x01" only after ten further seconds of silence; the
        // string alone does not tell that from a close after the byte.
        std::string got;
        for (;;) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, waitMs) <= 0) return got.empty() ? "timeout" : got;
            char buffer[16];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // An orderly close gives 0 and a reset gives -1; both count as the broker having
            // closed.
            if (n <= 0) return got;
            got.append(buffer, std::size_t(n));
        }
    }
    // Tests close a flow early to play the engine's close. Resetting fd_ keeps the destructor from
    // closing a descriptor number that may have been reused by then.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

class Broker : public ::testing::Test {
protected:
    // The guard is started before make asks for a connection to it. A skip leaves broker null, and
    // TearDown still runs, hence its null check.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the guard takes calls only from root";
        guard = std::make_unique<GuardProcess>(sandbox.folder.path());
        // The deadline itself is tested on a broker of its own; the other rules
        // get one a busy machine cannot miss.
        broker = make(std::chrono::seconds(10));
    }
    std::shared_ptr<SplitFlowBroker> make(std::chrono::milliseconds deadline) {
        return SplitFlowBroker::create(executors.pool.get_executor(), "0.0.0.0", testKey(),
                                       MacSessionProtection::connectGuard(std::chrono::seconds(10)), deadline);
    }
    void TearDown() override {
        if (broker) broker->stop();
    }
    // Reads the guard's calls afresh each time, so it can be polled inside eventually. The result
    // keeps the order of guard->calls() and holds just the arguments.
    std::vector<json> callsOf(const std::string& selector) {
        std::vector<json> found;
        for (const auto& call : guard->calls())
            if (call["selector"] == selector) found.push_back(call["arguments"]);
        return found;
    }
    std::size_t revokes() { return callsOf("revoke:reply:").size(); }

    SystemSandbox sandbox;
    DevelopmentTrust trust;
    Executors executors;
    std::unique_ptr<GuardProcess> guard;
    std::shared_ptr<SplitFlowBroker> broker;
};

}  // namespace

TEST_F(Broker, SettingsNamePortSourceAndKey) {
    // The pattern fixes the shape, and the comparison below then fixes the values, with the key as
    // 64 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(broker->settings(), std::regex("^\\d+,0\\.0\\.0\\.0,[0-9a-f]{64}$")));
    EXPECT_EQ(broker->settings(), std::to_string(broker->port()) +
                                      ",0.0.0.0,a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
}

TEST_F(Broker, AValidRequestIsGrantedAcknowledgedAndRevokedWhenTheFlowEnds) {
    Flow flow(broker->port());
    flow.send(validRequest());
    // The flow stays open, so this returns after ten quiet seconds. The zero revokes checked below
    // therefore show that the grant outlasts that silence.
    ASSERT_EQ(flow.answer(10000).substr(0, 1), "\x01");
    auto grants = callsOf("grant:proto:local:peer:port:reply:");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0][1], 6);
    // 0x1F90 is 8080; read in the wrong byte order it would be 36895. The peer 0x01010101 is
    // 16843009 in decimal, and the port 0x01BB is 443.
    EXPECT_EQ(grants[0][2], 8080);
    EXPECT_EQ(grants[0][3], 16843009);
    EXPECT_EQ(grants[0][4], 443);
    EXPECT_EQ(revokes(), 0u);  // granted as long as the engine keeps its side open
    flow.close();
    ASSERT_TRUE(eventually([&] { return revokes() == 1; }));
    // The first argument identifies the flow, so the revoke must carry the same value as the grant
    // it ends.
    EXPECT_EQ(callsOf("revoke:reply:")[0][0], grants[0][0]);
}

TEST_F(Broker, BadRequestsGetNoGrantNoByteAndOneRevoke) {
    auto wrongKey = validRequest();
    // Flips the lowest bit of the last key byte, 0xBF to 0xBE, so a comparison that stopped before
    // the end of the key would accept it.
    wrongKey[31] ^= 1;
    auto wrongProto = validRequest();
    // Protocol 1 is ICMP, where the valid request has 6 for TCP.
    wrongProto[32] = 1;
    auto peer = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        auto bytes = validRequest();
        bytes[35] = a, bytes[36] = b, bytes[37] = c, bytes[38] = d;
        return bytes;
    };
    auto shorter = validRequest();
    shorter.pop_back();
    const std::vector<std::vector<std::uint8_t>> bad = {
        wrongKey, wrongProto, peer(10, 0, 0, 1), peer(192, 168, 1, 1), peer(100, 64, 0, 1), shorter};
    for (std::size_t i = 0; i < bad.size(); ++i) {
        Flow flow(broker->port());
        flow.send(bad[i]);
        if (bad[i].size() < SplitFlowBroker::requestSize)
            flow.close();  // 40 bytes, then the engine's close
        else
            EXPECT_EQ(flow.answer(), "") << i;
        // Waiting for each revoke before opening the next flow ties a wrong count to its row: the
        // first request brings the total to 1, the sixth to 6.
        ASSERT_TRUE(eventually([&] { return revokes() == i + 1; })) << i;
    }
    EXPECT_TRUE(callsOf("grant:proto:local:peer:port:reply:").empty());
}

TEST_F(Broker, ARefusedGrantClosesTheFlow) {
    guard->answer({{"grant:proto:local:peer:port:reply:", false}});
    Flow flow(broker->port());
    flow.send(validRequest());
    EXPECT_EQ(flow.answer(), "");
    EXPECT_EQ(callsOf("grant:proto:local:peer:port:reply:").size(), 1u);
    // A refusal is followed by a revoke too, although the guard granted nothing.
    EXPECT_TRUE(eventually([&] { return revokes() == 1; }));
}

TEST_F(Broker, AGrantLaterThanTheDeadlineIsRevokedTwice) {
    guard->answer({{"grant:proto:local:peer:port:reply:", {{"answer", true}, {"delayMs", 2500}}}});
    // The broker from SetUp has a ten-second deadline and would accept an answer after 2.5
    // seconds. The replacement's deadline is 2 seconds, so the guard's answer comes half a second
    // too late.
    broker->stop();
    broker = make(SplitFlowBroker::defaultDeadline);
    Flow flow(broker->port());
    flow.send(validRequest());
    EXPECT_EQ(flow.answer(), "");  // dropped at the 2 s deadline
    EXPECT_TRUE(eventually([&] { return revokes() == 2; }));
    auto all = callsOf("revoke:reply:");
    // The same identifier in both shows one flow revoked twice, not two flows revoked once.
    EXPECT_EQ(all[0][0], all[1][0]);
}

TEST_F(Broker, MoreBytesAfterTheRequestEndTheGrantAtOnce) {
    auto request = validRequest();
    // Byte 42 goes out in the same send as the request, so it can already be waiting when the
    // grant is acknowledged.
    request.push_back(0x42);
    Flow flow(broker->port());
    flow.send(request);
    EXPECT_EQ(flow.answer(), "\x01");  // then closed, with the flow still open here
    EXPECT_TRUE(eventually([&] { return revokes() == 1; }));
}

TEST_F(Broker, StopRevokesEveryOpenRequest) {
    Flow granted(broker->port());
    granted.send(validRequest());
    ASSERT_EQ(granted.answer(10000).substr(0, 1), "\x01");
    Flow waiting(broker->port());
    Flow partial(broker->port());
    partial.send({1, 2, 3});
    // Connections are taken in the order they came: once a later one is
    // answered, the broker holds the two before it (a connection still in
    // the listen queue at the stop was never an open request).
    Flow later(broker->port());
    later.send(validRequest());
    ASSERT_EQ(later.answer(10000).substr(0, 1), "\x01");
    broker->stop();
    EXPECT_TRUE(eventually([&] { return revokes() == 4; }));
    EXPECT_EQ(waiting.answer(), "");
    // Stopped for good: no more connections are taken.
    EXPECT_THROW(Flow(broker->port()), std::runtime_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(revokes(), 4u);
}

TEST_F(Broker, AfterDisarmValidRequestsAreAcknowledgedWithoutAGrant) {
    broker->disarm();
    Flow flow(broker->port());
    flow.send(validRequest());
    EXPECT_EQ(flow.answer(10000).substr(0, 1), "\x01");
    Flow bad(broker->port());
    auto wrong = validRequest();
    // Disarming drops the grant, not the key check: 0xA0 becomes 0x5F here and the request still
    // gets no byte.
    wrong[0] ^= 0xFF;
    bad.send(wrong);
    EXPECT_EQ(bad.answer(), "");
    EXPECT_TRUE(callsOf("grant:proto:local:peer:port:reply:").empty());
    flow.close();
    EXPECT_TRUE(eventually([&] { return revokes() == 2; }));
}

// The capacity rule needs a thousand answers at once; the guard's answers are
// beside the point there, so a recording guard in this process stands in.
namespace {

// Just grant and revoke matter here; the other calls answer false. Replies are made before the
// call returns.
class RecordingGuard final : public Brisko::SessionProtectionControl {
public:
    void prepare(std::uint32_t, const std::vector<std::uint8_t>&, const std::vector<std::uint8_t>&, std::uint16_t,
                 BoolReply reply) override {
        reply(false);
    }
    void prepareTransport(std::uint32_t, const std::vector<std::uint8_t>&, const std::vector<std::uint8_t>&,
                          std::uint16_t, std::uint8_t, BoolReply reply) override {
        reply(false);
    }
    void transportPorts(const std::vector<std::uint16_t>&, BoolReply reply) override { reply(false); }
    void healthy(BoolReply reply) override { reply(false); }
    void closeGate(BoolReply reply) override { reply(false); }
    void grant(const platform::UUID&, std::uint8_t, std::uint16_t, std::uint32_t, std::uint16_t,
               BoolReply reply) override {
        ++grants;
        reply(true);
    }
    void revoke(const platform::UUID& flow, std::function<void()> reply) override {
        // The reply runs with the mutex held, so it must not call revoke or revokes on the same
        // thread.
        std::lock_guard lock(mutex);
        revoked.push_back(flow);
        reply();
    }
    void capture(std::uint32_t, BoolReply reply) override { reply(false); }
    void releaseBootGate(BoolReply reply) override { reply(false); }

    std::size_t revokes() {
        std::lock_guard lock(mutex);
        return revoked.size();
    }
    // Atomic because the broker works on the pool's executor while the test reads the count from
    // its own thread.
    std::atomic<int> grants{0};
    std::mutex mutex;
    std::vector<platform::UUID> revoked;
};

}  // namespace

TEST(BrokerCapacity, The1025thOpenRequestIsCancelledWithoutARevoke) {
    Executors executors;
    auto guard = std::make_shared<RecordingGuard>();
    auto broker = SplitFlowBroker::create(executors.pool.get_executor(), "0.0.0.0", testKey(), guard);
    // Flows are held by pointer because Flow has a destructor and no move: a growing vector would
    // copy them, and destroying the old copies would close descriptors still in use.
    std::vector<std::unique_ptr<Flow>> open;
    for (std::size_t i = 0; i < SplitFlowBroker::maximumOpen; ++i)
        open.push_back(std::make_unique<Flow>(broker->port()));
    // The broker registers each one before the next; a request on the last
    // shows they are all in.
    open.back()->send(validRequest());
    ASSERT_EQ(open.back()->answer(5000).substr(0, 1), "\x01");
    Flow extra(broker->port());
    EXPECT_EQ(extra.answer(), "");  // cancelled at once, long before any deadline
    broker->stop();
    // Every registered request ends in one revoke, by its deadline or the
    // stop; the cancelled one was never registered.
    EXPECT_TRUE(eventually([&] { return guard->revokes() >= SplitFlowBroker::maximumOpen; }));
    // The wait above accepts at least the maximum; after this pause the exact comparison catches
    // one revoke too many, such as one for the extra flow.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(guard->revokes(), SplitFlowBroker::maximumOpen);
    // One flow sent a request; the others just held their places.
    EXPECT_EQ(guard->grants.load(), 1);
}

TEST(BrokerCapacity, KeysAre32BytesAndTheSourceIsNamedInTheSettings) {
    Executors executors;
    auto broker = SplitFlowBroker::create(executors.pool.get_executor(), "192.168.1.10", testKey(),
                                          std::make_shared<RecordingGuard>());
    // A key one byte short is refused at creation, before there is a broker to stop.
    EXPECT_THROW(SplitFlowBroker::create(executors.pool.get_executor(), "0.0.0.0", std::vector<std::uint8_t>(31),
                                         std::make_shared<RecordingGuard>()),
                 std::invalid_argument);
    EXPECT_TRUE(broker->settings().find(",192.168.1.10,") != std::string::npos);
    broker->stop();
}
