#include "SentrelKit/EngineController.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <asio/thread_pool.hpp>

#include "SentrelKit/HelperFailure.h"
#include "SentrelKit/RoutingProcess.h"
#include "SentrelKit/tests/EngineTestSupport.h"
#include "platform/Sha256.h"
#include "platform/tests/RunCoroutine.h"

namespace SentrelKit::testing {
namespace {

using platform::testing::runCoroutine;

// Member order matters here: the process is built from the folder's paths and the controller from
// the pool's executor, so each must be declared after what it uses.
class EngineControllerTests : public ::testing::Test {
protected:
    EngineFolder folder;
    // The callback discards the diagnostic events, since these tests judge results and requests
    // only.
    RoutingProcess process{folder.engineTemp.string(), [](Brisko::DiagnosticEvent, const Brisko::DiagnosticFields&) {}};
    asio::thread_pool pool{2};
    // Neither a listener check nor limits are passed, so the controller's defaults apply; the
    // transport fixture below passes both.
    EngineController controller{pool.get_executor()};

    // The body runs before any member is destroyed, so the engine ends while its folder still
    // exists, and the pool's work finishes while the controller is still there.
    ~EngineControllerTests() override {
        process.stop();
        pool.join();
    }

    // Sets the switches before the process starts, then waits for a recorded start. Calling it
    // again after process.stop() runs the engine with new switches on the same port and secret.
    void start(const nlohmann::json& switches = nlohmann::json::object()) {
        folder.setSwitches(switches);
        process.start(folder.binary.string(), folder.document(), folder.clock.string(), std::nullopt, std::nullopt);
        folder.waitForStarts(1);
        // Serving once the listener is up.
        if (switches.value("serveController", true)) {
            // Asks for the current pid, so after a restart only the new process's listener ends
            // the wait. With serveController false there is no listener to wait for and the step
            // is left out.
            eventually([&] { return EngineController::listenersBelongTo(folder.port, process.pid()); });
        }
    }
    // The pid is passed as a function and read when it is called, so an endpoint follows a
    // restart. It captures this and must not outlive the fixture.
    EngineController::Endpoint endpoint() {
        return {folder.port, folder.secret, folder.context().healthDomain(), [this] { return process.pid(); }};
    }
    // Counts the recorded requests whose path is exactly this one; the comparison adds 1 or 0. The
    // count covers the whole record, so a test that restarts the engine and wants a fresh count
    // must remove the record first.
    std::size_t requests(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : folder.records("request")) n += r["path"] == path;
        return n;
    }
};

// The calls differ on purpose when there is no endpoint: a policy counts as confirmed because no
// engine has to take it, the probe and the statistics report nothing, and a site check throws
// busy.
TEST_F(EngineControllerTests, withoutEngineNothingIsSent) {
    EXPECT_TRUE(runCoroutine(controller.confirmPolicy(std::nullopt, checked(Brisko::RoutingPolicy::initial()))));
    EXPECT_FALSE(runCoroutine(controller.probe(std::nullopt, true)));
    EXPECT_FALSE(runCoroutine(controller.statistics(std::nullopt)).has_value());
    try {
        runCoroutine(controller.siteCheck(std::nullopt, "https://example.com/", false));
        ADD_FAILURE() << "no engine, no site check";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::busy);
    }
}

// Two wrong digests and then the right one make 2 + 1 = 3 queries, so confirmation must ask again
// after a mismatch and stop at the first match.
TEST_F(EngineControllerTests, policyConfirmationWaitsForTheRightDigest) {
    start({{"wrongDigestQueries", 2}});
    EXPECT_TRUE(runCoroutine(controller.confirmPolicy(endpoint(), checked(Brisko::RoutingPolicy::initial()))));
    EXPECT_EQ(requests("/apps"), 3u);
}

// The second case sends the digest in upper case, which must count as wrong: the comparison is
// exact, not by hexadecimal value.
TEST_F(EngineControllerTests, digestNeverRightOrInAnotherCaseEndsWithinTheDeadline) {
    for (const auto& switches :
         {nlohmann::json{{"wrongDigestQueries", -1}}, nlohmann::json{{"upperCaseDigest", true}}}) {
        SCOPED_TRACE(switches.dump());
        process.stop();
        // Removed between stop and start, so that the counts below belong to this case alone. In
        // the first round there is no file yet, which remove reports as false without throwing.
        fs::remove(folder.bin / "vpn-plovek.record.jsonl");
        start(switches);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(runCoroutine(controller.confirmPolicy(endpoint(), checked(Brisko::RoutingPolicy::initial()))));
        // Bounded by the 4 s deadline, far from 50 full exchanges (105 s).
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
        EXPECT_LE(requests("/apps"), 50u);
        // At least two queries show that the wait really asked again and did not give up at the
        // first wrong answer.
        EXPECT_GE(requests("/apps"), 2u);
    }
}

// Any other status must read as not ready, even though the engine did answer over HTTP.
TEST_F(EngineControllerTests, probeAcceptsStatusZeroAndThreeOnly) {
    start();
    EXPECT_TRUE(runCoroutine(controller.probe(endpoint(), true)));
    auto other = endpoint();
    // Only the health domain differs from the running engine's, which turns the answer into Status
    // 3; names under .invalid never resolve in public DNS.
    other.healthDomain = "kestrow-other.invalid";
    EXPECT_TRUE(runCoroutine(controller.probe(other, false)));  // Status 3
    process.stop();
    start({{"neverReady", true}});
    EXPECT_FALSE(runCoroutine(controller.probe(endpoint(), true)));  // Status 2
    auto wrongSecret = endpoint();
    wrongSecret.secret = std::string(43, 'x');
    EXPECT_FALSE(runCoroutine(controller.probe(wrongSecret, true)));  // 401
}

// A missing, negative or failed total must give no statistics at all rather than a partial or zero
// figure. Only a 404 on the totals leads to the connections instead, and that answer is limited in
// size too.
TEST_F(EngineControllerTests, statisticsRequireBothTotalsWithinTheirLimits) {
    struct Case {
        const char* name;
        nlohmann::json switches;
        std::optional<Brisko::TunnelStatistics> expected;
    };
    const std::vector<Case> cases = {
        {"totals", nlohmann::json::object(), Brisko::TunnelStatistics(4000, 1000, "routing")},
        {"404, then connections", {{"totals404", true}}, Brisko::TunnelStatistics(4000, 1000, "routing")},
        {"404, then 5 MB of connections", {{"totals404", true}, {"connectionsPadding", 5'000'000}}, std::nullopt},
        {"upload only", {{"totalsBody", R"({"uploadTotal":5})"}}, std::nullopt},
        {"negative", {{"totalsBody", R"({"uploadTotal":-5,"downloadTotal":1})"}}, std::nullopt},
        {"500", {{"status", {{"/traffic/totals", 500}}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets an engine of its own, because start() hands over the switches before the
        // launch.
        process.stop();
        start(c.switches);
        EXPECT_EQ(runCoroutine(controller.statistics(endpoint())), c.expected);
    }
}

// A failed answer from a running engine maps to serviceUnavailable, while a missing endpoint gives
// busy, so callers can tell the two apart.
TEST_F(EngineControllerTests, siteCheckPassesUrlAndReadyOnlyAndMapsFailures) {
    start();
    auto finding = runCoroutine(controller.siteCheck(endpoint(), "https://www.example.org/page", true));
    EXPECT_EQ(finding.url, "https://www.example.org/page");
    EXPECT_EQ(finding.ready, true);
    process.stop();
    start({{"status", {{"/sites/check", 500}}}});
    try {
        runCoroutine(controller.siteCheck(endpoint(), "https://www.example.org/", false));
        ADD_FAILURE() << "500 must fail";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::serviceUnavailable);
    }
}

TEST_F(EngineControllerTests, impostorOnTheEnginePortGetsNoRequest) {
    start({{"serveController", false}});
    // Another process of the machine listens where the engine should.
    httplib::Server impostor;
    // Atomic because the handler runs on the server's threads while the test reads the count.
    std::atomic<int> reached{0};
    impostor.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& response) {
        ++reached;
        // One body that would satisfy the probe (Status 0) and the statistics (both totals), so
        // their failures below must come from the listener check and not from the content.
        response.set_content(R"({"Status":0,"digest":"x","uploadTotal":1,"downloadTotal":1})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Bound before the thread exists, so a failed assertion can leave the test without a joinable
    // thread behind.
    ASSERT_TRUE(impostor.bind_to_port("127.0.0.1", folder.port));
    std::thread serving([&] { impostor.listen_after_bind(); });
    // The engine is running, but the port's listener belongs to the test process, so the pids
    // differ.
    EXPECT_FALSE(EngineController::listenersBelongTo(folder.port, process.pid()));
    EXPECT_FALSE(runCoroutine(controller.probe(endpoint(), true)));
    EXPECT_FALSE(runCoroutine(controller.statistics(endpoint())).has_value());
    EXPECT_FALSE(runCoroutine(controller.confirmPolicy(endpoint(), checked(Brisko::RoutingPolicy::initial()))));
    try {
        runCoroutine(controller.siteCheck(endpoint(), "https://www.example.org/", false));
        ADD_FAILURE() << "an impostor answers nothing";
    } catch (const HelperFailureException& error) {
        EXPECT_EQ(error.failure(), HelperFailure::serviceUnavailable);
    }
    // Stopped and joined before the locals go away, since the serving thread and the handler refer
    // to them.
    impostor.stop();
    serving.join();
    EXPECT_EQ(reached, 0);
}

// The same port passes for the engine's pid and fails for the test's own, so a listener alone is
// not enough; a port nobody listens on fails too. Pid 0 must never match, even while the engine is
// listening.
TEST_F(EngineControllerTests, listenerCheckRefusesAnotherPidAndAnEmptyPort) {
    start();
    EXPECT_TRUE(EngineController::listenersBelongTo(folder.port, process.pid()));
    EXPECT_FALSE(EngineController::listenersBelongTo(folder.port, ::getpid()));
    EXPECT_FALSE(EngineController::listenersBelongTo(freePort(), process.pid()));
    EXPECT_FALSE(EngineController::listenersBelongTo(folder.port, 0));
}

// A loopback peer in the engine's place that reads each request and answers
// with scripted bytes, then closes, keeps the connection open until the
// controller closes it, or drips one byte at a time: how a broken or hostile
// process on the port may behave.
class ScriptedPeer {
public:
    // After drip's last byte the connection stays open as with hold; only close ends it from this
    // side.
    enum class After { close, hold, drip };

    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a test can connect at once.
    ScriptedPeer(std::string answer, After after) : answer_(std::move(answer)), after_(after) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::listen(listener_, 8);
        // Started last, when every member is initialised and the socket is listening; serve() uses
        // them from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes the blocked accept4 with an error, which ends serve(). The descriptor is
    // closed only after the join, so its number cannot be reused while the thread still uses it.
    ~ScriptedPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        // A held or dripped connection ends only when the controller closes its side, so the
        // controller must have let go of it before the peer is destroyed.
        thread_.join();
        ::close(listener_);
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    std::uint16_t port = 0;

private:
    void serve() {
        for (;;) {
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) return;
            // Read and stored before any answer goes out, so a test that has its answer finds the
            // whole request in received().
            readRequest(peer);
            if (after_ == After::drip) {
                for (char byte : answer_) {
                    // MSG_NOSIGNAL turns a send to a closed connection into an error; without it
                    // SIGPIPE would end the test program.
                    if (::send(peer, &byte, 1, MSG_NOSIGNAL) != 1) break;
                    // Each byte comes well within the fixture's 600 ms, so a timeout per read
                    // would never fire; only a deadline over the whole exchange stops this. The
                    // 425 bytes used below would take about 21 s.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            } else {
                ::send(peer, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            if (after_ != After::close) {
                // Until the controller gives up on it.
                char sink[4096];
                while (::recv(peer, sink, sizeof sink, 0) > 0) {}
            }
            ::close(peer);
        }
    }
    // Reads up to the blank line and then as many body bytes as Content-Length names, or none
    // without that field. A 29-byte body is complete at end + 4 + 29 bytes. If the connection
    // closes early, whatever arrived is kept.
    void readRequest(int peer) {
        std::string request;
        char buffer[4096];
        for (;;) {
            const auto end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto length = request.find("Content-Length: ");
                // 16 is the length of "Content-Length: " with its space; stoul stops at the
                // carriage return after the digits.
                const std::size_t body = length == std::string::npos ? 0 : std::stoul(request.substr(length + 16));
                if (request.size() >= end + 4 + body) break;
            }
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::lock_guard lock(mutex_);
        received_ += request;
    }

    std::string answer_;
    After after_;
    int listener_ = -1;
    std::thread thread_;
    // Guards received_, which the serving thread appends to and the test thread copies. Requests
    // of several connections follow each other in it.
    std::mutex mutex_;
    std::string received_;
};

class EngineControllerTransportTests : public ::testing::Test {
protected:
    asio::thread_pool pool{1};
    // Shortened to 600 ms so that the stalling cases end quickly; declared before the controller
    // that is built with it.
    EngineControllerLimits limits = [] {
        EngineControllerLimits quick;
        quick.request = std::chrono::milliseconds(600);
        return quick;
    }();
    // Accepts any listener, because the scripted peers are threads of the test process and not an
    // engine.
    EngineController trusting{pool.get_executor(), [](std::uint16_t, pid_t) { return true; }, limits};
    std::string secret = "Abcdefghij_klmnopqrst-uvwxyz0123456789ABCDE";

    EngineController::Endpoint endpoint(std::uint16_t port) {
        return {port, secret, "kestrow-x.invalid", [] { return ::getpid(); }};
    }
    ~EngineControllerTransportTests() override { pool.join(); }
};

TEST_F(EngineControllerTransportTests, answersAreFramedAndLimitedAsTheyArrive) {
    using After = ScriptedPeer::After;
    using Outcome = EngineController::Outcome;
    // The limit itself is already too much: 63 bytes pass and 64 are refused, from the announced
    // length alone, before any body arrives.
    constexpr std::size_t limit = 64;
    struct Case {
        const char* name;
        std::string answer;
        After after;
        Outcome outcome;
        long status = 0;
        std::string body;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Answers that succeed with hold prove that the end is found by length or chunks, not by the
    // close. Chunk sizes are hexadecimal: 5 + 6 bytes give "hello world", with the extension and
    // trailer dropped, and two chunks of 20 make 32 + 32 = 64, which reaches the limit. Lengths
    // beyond 64 bits, such as twenty f digits, must give tooLarge and not wrap to a small number.
    const std::vector<Case> cases = {
        {"by length", ok + "Content-Length: 5\r\n\r\nhello", After::close, Outcome::answered, 200, "hello"},
        {"by length, left open", ok + "content-length:5\r\n\r\nhello", After::hold, Outcome::answered, 200, "hello"},
        {"chunks and trailer",
         ok + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nT: 1\r\n\r\n", After::hold,
         Outcome::answered, 200, "hello world"},
        {"until the close", "HTTP/1.0 200 OK\r\n\r\nhello", After::close, Outcome::answered, 200, "hello"},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         After::hold, Outcome::answered, 404, ""},
        {"another status, its body kept", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno", After::close,
         Outcome::answered, 500, "no"},
        {"one byte under the limit", ok + "Content-Length: 63\r\n\r\n" + std::string(63, 'a'), After::close,
         Outcome::answered, 200, std::string(63, 'a')},
        {"announced at the limit, refused unread", ok + "Content-Length: 64\r\n\r\n", After::hold, Outcome::tooLarge},
        {"announced huge", ok + "Content-Length: 99999999999999999999999\r\n\r\n", After::hold, Outcome::tooLarge},
        {"huge until the close", ok + "\r\n" + std::string(5'000'000, 'a'), After::close, Outcome::tooLarge},
        {"huge in chunks",
         ok + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n20\r\n" + std::string(32, 'a') +
             "\r\n0\r\n\r\n",
         After::close, Outcome::tooLarge},
        {"a chunk too large to count", ok + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", After::hold,
         Outcome::tooLarge},
        {"headers that never end", ok + "X-Slow: a", After::hold, Outcome::transportFailed},
        {"headers dripped a byte at a time", ok + "X-Slow: " + std::string(400, 'a'), After::drip,
         Outcome::transportFailed},
        {"header fields over 16 KiB", ok + "X-Big: " + std::string(20'000, 'a') + "\r\n\r\n", After::hold,
         Outcome::transportFailed},
        {"closed inside the body", ok + "Content-Length: 10\r\n\r\nabc", After::close, Outcome::transportFailed},
        {"closed inside the chunks", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", After::close,
         Outcome::transportFailed},
        {"closed before answering", "", After::close, Outcome::transportFailed},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", After::close, Outcome::transportFailed},
        {"a status that is no number", "HTTP/1.1 2x0 OK\r\n\r\n", After::close, Outcome::transportFailed},
        {"two lengths", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", After::close,
         Outcome::transportFailed},
        {"a coding not asked for", ok + "Transfer-Encoding: gzip\r\n\r\nab", After::close, Outcome::transportFailed},
        {"a chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", After::close,
         Outcome::transportFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and port for each case; its destructor joins the thread before the next one
        // starts.
        ScriptedPeer peer(c.answer, c.after);
        EngineController::Answer answer;
        EXPECT_EQ(trusting.exchange(endpoint(peer.port), "GET", "/apps", "", limit, limits.request, answer), c.outcome);
        // Status and body count only for an answered exchange; the failing cases leave theirs at
        // the defaults.
        if (c.outcome == Outcome::answered) {
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.body, c.body);
        }
    }
}

// Checks the exact bytes on the wire, then that a refused exchange sends none, which keeps the
// secret from a foreign listener.
TEST_F(EngineControllerTransportTests, requestsCarryTheSecretOnlyPastTheListenerCheck) {
    ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", ScriptedPeer::After::close);
    EngineController::Answer answer;
    const std::string body = R"({"readyOnly":false,"url":"u"})";
    ASSERT_EQ(trusting.exchange(endpoint(peer.port), "POST", "/sites/check", body, 8192, limits.request, answer),
              EngineController::Outcome::answered);
    const std::string sent = peer.received();
    EXPECT_EQ(sent.rfind("POST /sites/check HTTP/1.1\r\n", 0), 0u) << sent;
    // Each expected field includes the line ends on both sides, so it must be a whole header line
    // and not part of another.
    for (const std::string& line :
         {"\r\nHost: 127.0.0.1:" + std::to_string(peer.port) + "\r\n", "\r\nAuthorization: Bearer " + secret + "\r\n",
          std::string("\r\nContent-Type: application/json\r\n"),
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"}) {
        EXPECT_NE(sent.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(sent.substr(sent.size() - body.size()), body);

    // A listener that is not the engine's, or a path that would end the
    // request line early, gets nothing at all.
    ScriptedPeer foreign("HTTP/1.1 200 OK\r\n\r\n", ScriptedPeer::After::close);
    EngineController doubting(
        pool.get_executor(), [](std::uint16_t, pid_t) { return false; }, limits);
    EXPECT_EQ(doubting.exchange(endpoint(foreign.port), "GET", "/apps", "", 4096, limits.request, answer),
              EngineController::Outcome::refusedListener);
    EXPECT_EQ(
        trusting.exchange(endpoint(foreign.port), "GET", "/apps HTTP/1.1\r\nX: y", "", 4096, limits.request, answer),
        EngineController::Outcome::transportFailed);
    // A connection closed without data adds an empty string, so this proves that no byte was sent,
    // not that nobody connected.
    EXPECT_EQ(foreign.received(), "");
}

// The probe and the statistics run on the caller's executor, not the
// pool's: the same deadline and limits hold there.
TEST_F(EngineControllerTransportTests, probeAndStatisticsOnTheCallersExecutorKeepTheirBounds) {
    using After = ScriptedPeer::After;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string totals = R"({"uploadTotal":1,"downloadTotal":2})";
    ScriptedPeer answering(ok + "Content-Length: " + std::to_string(totals.size()) + "\r\n\r\n" + totals, After::close);
    // The download total comes first in TunnelStatistics: upload 1 and download 2 in the JSON
    // become (2, 1).
    EXPECT_EQ(runCoroutine(trusting.statistics(endpoint(answering.port))), Brisko::TunnelStatistics(2, 1, "routing"));
    ScriptedPeer stalling(ok + "X-Slow: a", After::hold);
    EXPECT_FALSE(runCoroutine(trusting.probe(endpoint(stalling.port), false)));
    ScriptedPeer dripping(ok + "X-Slow: " + std::string(400, 'a'), After::drip);
    EXPECT_EQ(runCoroutine(trusting.statistics(endpoint(dripping.port))), std::nullopt);
    ScriptedPeer flooding(ok + "\r\n" + std::string(5'000'000, 'a'), After::close);
    EXPECT_EQ(runCoroutine(trusting.statistics(endpoint(flooding.port))), std::nullopt);
    // Holds the same valid totals as the first peer, so the missing result can only come from the
    // refused listener.
    ScriptedPeer foreign(ok + "Content-Length: " + std::to_string(totals.size()) + "\r\n\r\n" + totals, After::close);
    EngineController doubting(
        pool.get_executor(), [](std::uint16_t, pid_t) { return false; }, limits);
    EXPECT_EQ(runCoroutine(doubting.statistics(endpoint(foreign.port))), std::nullopt);
    EXPECT_EQ(foreign.received(), "");
}

}  // namespace
}  // namespace SentrelKit::testing
