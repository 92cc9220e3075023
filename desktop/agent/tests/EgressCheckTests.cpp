// The egress check and its probes against loopback HTTPS stand-ins on
// 127.0.0.1 and [::1], through the real probe client.
#include "desktop/agent/EgressCheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "api/runtime/testing/TestServer.h"
#include "platform/AtomicFile.h"
#include "platform/tests/RunCoroutine.h"
#include "platform/tests/TempFolder.h"

namespace {

namespace diagnostics = kestrow_agent::diagnostics;
using api::testing::CannedResponse;
using api::testing::RecordedRequest;
using api::testing::TestServer;
using nlohmann::json;
using platform::testing::runCoroutine;

// Runs the egress check against two local HTTPS servers and compares the JSON it returns with what
// those servers sent. Both servers answer through answer(), whose body size and status come from
// the two atomics, so a test sets these, calls probes(settings()) and reads the probes object.
// SetUp has to run first, because it installs the handlers and names the CA file in the
// environment. Two tests go around probes(): one calls probe_trace directly for single failures,
// the other expects a check that does not complete.
class EgressCheck : public ::testing::Test {
protected:
    std::atomic<int> payloadBytes{4000};
    std::atomic<int> splitStatus{200};
    TestServer v4;
    // Null when the server on ::1 cannot be constructed; a test that uses it, or that needs the CA
    // file from SetUp, starts with REQUIRE_IPV6.
    std::unique_ptr<TestServer> v6;
    platform::testing::TempFolder folder;

    void SetUp() override {
        v4.respondWith([this](const RecordedRequest& request) { return answer(request, "loc=DE\ncolo=FRA\n"); });
        try {
            v6 = std::make_unique<TestServer>(
                TestServer::Options{.certificateNames = {"ip6trace.test", "::1"}, .host = "::1"});
        } catch (const std::exception&) {
            // Returning here also skips the CA file below, so without IPv6 the probes are not
            // given the v4 server's certificate either.
            return;  // no IPv6 loopback here
        }
        // The values differ from the v4 ones so that a mix-up of the two probes shows, and the
        // extra first line has to be skipped.
        v6->respondWith([this](const RecordedRequest& request) { return answer(request, "fl=9\nloc=NL\ncolo=AMS\n"); });
        auto caFile = folder / "ca.pem";
        // One variable names one file, so the CAs of both servers are joined in it.
        platform::writeFileAtomically(caFile, v4.caCertificatePem() + v6->caCertificatePem());
        ::setenv("VELKO_PROBE_CA_FILE", caFile.c_str(), 1);
    }

    CannedResponse answer(const RecordedRequest& request, const std::string& trace) {
        if (request.path == "/cdn-cgi/trace") return {.body = trace, .contentType = "text/plain"};
        // The size ignores the bytes value in the query, which lets a test send less or more than
        // the probe asked for.
        if (request.path == "/__down") return {.body = std::string(std::size_t(payloadBytes.load()), 'x')};
        if (request.method == "HEAD" && request.path == "/") {
            CannedResponse response{.status = splitStatus.load(), .body = ""};
            if (splitStatus == 301) response.headers = {{"Location", "https://elsewhere.example/"}};
            return response;
        }
        return {.status = 404, .body = "{}"};
    }

    // Three probes share the v4 server and are told apart by path and method alone. The IPv6 probe
    // gets a name and a separate address: the name goes into the certificate check and Host, the
    // address is where it connects. Port 1 only fills the field when there is no v6 server.
    diagnostics::EgressSettings settings() {
        diagnostics::EgressSettings s;
        s.trace_host = "localhost:" + std::to_string(v4.port());
        s.download_host = s.trace_host;
        s.split_route_host = s.trace_host;
        s.ipv6_trace_host = "ip6trace.test:" + std::to_string(v6 ? v6->port() : 1);
        s.ipv6_trace_address = "::1";
        return s;
    }

    // Uses EXPECT because ASSERT needs a function that returns void. A failed probe still leaves
    // completed true, so callers check each probe's ok themselves.
    json probes(diagnostics::EgressSettings s) {
        auto document = runCoroutine(diagnostics::export_egress_check(std::move(s)));
        EXPECT_EQ(document["schemaVersion"], 1);
        EXPECT_EQ(document["completed"], true) << document.dump();
        return document["probes"];
    }
};

// GTEST_SKIP returns from the function it stands in, so this must be a macro to end the test
// itself.
#define REQUIRE_IPV6() \
    if (!v6) GTEST_SKIP() << "no IPv6 loopback"

TEST_F(EgressCheck, AllFiveProbesSucceed) {
    REQUIRE_IPV6();
    // A proxy in the environment is never used: it names a closed port.
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    auto all = probes(settings());
    for (const auto& [name, probe] : all.items()) EXPECT_EQ(probe["ok"], true) << name << ": " << probe.dump();
    // A machine may resolve the name to just one address family, so only the sum is checked.
    EXPECT_GE(all["dns"]["ipv4Count"].get<int>() + all["dns"]["ipv6Count"].get<int>(), 1);
    EXPECT_EQ(all["httpsV4"]["loc"], "DE");
    EXPECT_EQ(all["httpsV4"]["colo"], "FRA");
    EXPECT_EQ(all["httpsV6"]["loc"], "NL");
    EXPECT_EQ(all["httpsV6"]["colo"], "AMS");
    EXPECT_EQ(all["mtuPayload"]["requestPadBytes"], 1350);
    EXPECT_EQ(all["mtuPayload"]["responseBytes"], 4000);
    EXPECT_EQ(all["splitRoute"]["httpStatus"], 200);
    std::vector<std::string> keys;
    for (const auto& [key, value] : all["httpsV4"].items()) keys.push_back(key);
    // nlohmann::json iterates objects in key order, hence the alphabetical list; a field added to
    // the probe's result fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"colo", "elapsedMs", "httpStatus", "loc", "ok"}));

    // What went on the wire: only Accept, the pad in the query, HEAD for the split route.
    bool sawPayload = false, sawHead = false;
    for (const auto& request : v4.requests()) {
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_FALSE(request.header("User-Agent"));
        EXPECT_FALSE(request.header("Cookie"));
        if (request.path == "/__down") {
            sawPayload = true;
            EXPECT_EQ(request.query, "bytes=2048&pad=" + std::string(1350, 'a'));
        }
        if (request.method == "HEAD") sawHead = true;
    }
    EXPECT_TRUE(sawPayload && sawHead);
    // ASSERT, because the next line indexes the first request.
    ASSERT_EQ(v6->requests().size(), 1u);
    EXPECT_EQ(v6->requests()[0].header("Host"), "ip6trace.test:" + std::to_string(v6->port()));
}

TEST_F(EgressCheck, PayloadSizesAndSplitRouteStatuses) {
    REQUIRE_IPV6();
    // The probe asks for 2048 bytes, so 2000 is too short and fails, yet the count is still
    // reported.
    payloadBytes = 2000;
    splitStatus = 404;
    auto first = probes(settings());
    EXPECT_EQ(first["mtuPayload"]["ok"], false);
    EXPECT_EQ(first["mtuPayload"]["error"], "bodyTruncated");
    EXPECT_EQ(first["mtuPayload"]["responseBytes"], 2000);
    EXPECT_EQ(first["splitRoute"]["ok"], false);
    EXPECT_EQ(first["splitRoute"]["error"], "httpError");
    EXPECT_EQ(first["splitRoute"]["httpStatus"], 404);

    // The count stops at 4096 however much is sent: 10000 bytes give 4096, while the 4000 of the
    // default pass uncut.
    payloadBytes = 10000;
    splitStatus = 301;
    auto second = probes(settings());
    EXPECT_EQ(second["mtuPayload"]["ok"], true);
    EXPECT_EQ(second["mtuPayload"]["responseBytes"], 4096);
    EXPECT_EQ(second["splitRoute"]["ok"], true);
    EXPECT_EQ(second["splitRoute"]["httpStatus"], 301);  // handed back, never followed
}

TEST_F(EgressCheck, TraceFailuresAreClasses) {
    // A deadline is a fixed point in time, so each probe takes a new one; a shared value would be
    // used up by the slow first case.
    auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(2800); };

    TestServer silent;
    silent.respondWith([](const RecordedRequest&) {
        // The answer comes 700 ms after the 2800 ms deadline, so the deadline ends the probe and
        // there is no status to report.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        return CannedResponse{};
    });
    auto caFile = folder / "silent.pem";
    // The probe must accept this server's certificate, or it would fail before it ever waits for
    // the answer.
    platform::writeFileAtomically(caFile, silent.caCertificatePem());
    ::setenv("VELKO_PROBE_CA_FILE", caFile.c_str(), 1);
    auto slow = runCoroutine(diagnostics::probe_trace(
        "https://localhost:" + std::to_string(silent.port()) + "/cdn-cgi/trace", "0.0.0.0", std::nullopt, deadline()));
    EXPECT_EQ(slow["ok"], false);
    EXPECT_EQ(slow["error"], "timeout");
    EXPECT_FALSE(slow.contains("httpStatus"));

    asio::io_context context;
    // Port 0 lets the system pick a free port; once the acceptor is closed nothing listens there
    // and a connection is refused.
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    int closedPort = acceptor.local_endpoint().port();
    acceptor.close();
    auto refused = runCoroutine(diagnostics::probe_trace(
        "https://localhost:" + std::to_string(closedPort) + "/cdn-cgi/trace", "0.0.0.0", std::nullopt, deadline()));
    EXPECT_EQ(refused["error"], "connectionRefused");

    TestServer plain({.tls = false});
    auto insecure =
        runCoroutine(diagnostics::probe_trace(plain.baseURL() + "/cdn-cgi/trace", "0.0.0.0", std::nullopt, deadline()));
    EXPECT_EQ(insecure["error"], "requestFailed");
    // The plain http URL is turned down before any request reaches the server.
    EXPECT_TRUE(plain.requests().empty());

    // A page of any bytes gives at most two short tags, never its text.
    v4.respondWith([](const RecordedRequest&) {
        return CannedResponse{.body = std::string("loc=\xff\xfe\nloc=TOOLONG\ncolo=") + std::string(5000, 'z'),
                              .contentType = "text/plain"};
    });
    // The variable still names this file, so new contents are enough to switch from the silent
    // server's CA to the v4 one.
    platform::writeFileAtomically(caFile, v4.caCertificatePem());
    auto garbage = runCoroutine(diagnostics::probe_trace(
        "https://localhost:" + std::to_string(v4.port()) + "/cdn-cgi/trace", "0.0.0.0", std::nullopt, deadline()));
    // Unusable tags become null but do not fail the probe, since the page itself arrived.
    EXPECT_EQ(garbage["ok"], true);
    EXPECT_EQ(garbage["loc"], nullptr);
    EXPECT_EQ(garbage["colo"], nullptr);
    EXPECT_LT(garbage.dump().size(), 100u);
}

TEST_F(EgressCheck, AHangingResolverTimesOutWithinACompletedCheck) {
    REQUIRE_IPV6();
    auto s = settings();
    // Blocks its thread for four seconds; the v4 probe must still succeed, so the lookup may not
    // hold up the others.
    s.resolve = [](const std::string&, const std::string&) {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        return diagnostics::Resolution{.ipv4 = 1};
    };
    auto all = probes(s);
    // The elapsed time varies and is copied from the result; everything else must match exactly,
    // so a timed-out lookup carries no address counts.
    EXPECT_EQ(all["dns"].dump(),
              json({{"elapsedMs", all["dns"]["elapsedMs"]}, {"error", "timeout"}, {"ok", false}}).dump());
    EXPECT_EQ(all["httpsV4"]["ok"], true);
}

TEST_F(EgressCheck, ABudgetOverrunDropsEveryResult) {
    auto s = settings();
    // The lookup takes 2 s against a budget of 300 ms. No probe has to succeed, so this test also
    // runs without IPv6.
    s.budget = std::chrono::milliseconds(300);
    s.resolve = [](const std::string&, const std::string&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return diagnostics::Resolution{.ipv4 = 1};
    };
    auto document = runCoroutine(diagnostics::export_egress_check(s));
    EXPECT_EQ(document["completed"], false);
    EXPECT_EQ(document["error"], "budgetExceeded");
    // Probes that finished in time are dropped too: the object is empty, not partly filled.
    EXPECT_EQ(document["probes"], json::object());
    EXPECT_EQ(document["schemaVersion"], 1);
}

}  // namespace
