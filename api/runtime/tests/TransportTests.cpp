/*
 * Runs the curl transport against real local servers and checks which requests leave the process,
 * what comes back and how failures are classified. The service URL rules are tested first on their
 * own, then through send. TestServer records the requests it receives, so tests can show that a
 * refused or failed exchange delivered nothing. Failures arrive as TransportError, which
 * failureKind reduces to its kind. One test changes proxy variables of the whole process and
 * unsets them at its end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/runtime/CurlTransport.h"
#include "api/runtime/testing/TestServer.h"

namespace {

using Kind = api::TransportError::Kind;

api::Request get(std::string path) {
    return api::Request{api::Method::get, std::move(path), {{"Accept", "application/json"}}};
}

// Sends a GET that is expected to fail and returns the kind of its TransportError. If the send
// succeeds, it records a test failure itself and returns Kind::other, so a caller expecting
// another kind fails as well. Exceptions of other types pass through to the test.
Kind failureKind(const api::ClientTransport& transport, const std::string& baseURL, const std::string& path = "/x") {
    try {
        transport.send(get(path), std::nullopt, baseURL, "op");
    } catch (const api::TransportError& e) {
        return e.kind();
    }
    ADD_FAILURE() << baseURL << path << " was sent";
    return Kind::other;
}

TEST(RuntimeServiceURL, HttpsOnlyAndPlainHttpOnlyToLoopback) {
    for (const char* ok : {"https://accounts.example.com", "https://example.com:8443/base", "http://127.0.0.1:8080",
                           "http://127.9.0.1", "http://localhost:1", "http://LOCALHOST", "http://[::1]:80"})
        EXPECT_NO_THROW(api::checkServiceURL(ok)) << ok;
    for (const char* insecure : {"http://example.com", "http://127.0.0.1.example.com", "http://10.0.0.1",
                                 "http://localhost.example", "ftp://127.0.0.1", "http://128.0.0.1"}) {
        try {
            api::checkServiceURL(insecure);
            ADD_FAILURE() << insecure << " accepted";
        } catch (const api::TransportError& e) {
            EXPECT_EQ(e.kind(), Kind::insecureURL) << insecure;
        }
    }
    // Text that does not parse must also throw, but its kind is left open here.
    EXPECT_THROW(api::checkServiceURL("not a url"), api::TransportError);
}

TEST(RuntimeServiceURL, JoinsBaseAndPath) {
    // The base's trailing slash and the path's leading one merge into a single slash.
    EXPECT_EQ(api::joinURL("https://h/base/", "/user/me"), "https://h/base/user/me");
    EXPECT_EQ(api::joinURL("https://h", "/user/me?x=1"), "https://h/user/me?x=1");
}

TEST(RuntimeTransport, RefusesPlainHttpToAnotherHostBeforeConnecting) {
    api::CurlTransport transport;
    // Names under .invalid never resolve, so an attempted lookup would fail with another kind;
    // insecureURL shows the refusal came first.
    EXPECT_EQ(failureKind(transport, "http://example.invalid"), Kind::insecureURL);
}

TEST(RuntimeTransport, PlainHttpToLoopback) {
    api::testing::TestServer server({.tls = false});
    server.respond({.status = 201, .body = "made", .contentType = "text/plain", .headers = {{"X-A", "1"}}});
    api::CurlTransport transport;
    auto answer = transport.send(get("/p?q=1"), std::nullopt, server.baseURL(), "op");
    EXPECT_EQ(answer.response.status, 201);
    // Set as X-A and read as x-a: header lookup ignores case.
    EXPECT_EQ(answer.response.headers.value("x-a"), "1");
    EXPECT_EQ(answer.body, "made");
    EXPECT_EQ(server.lastRequest().query, "q=1");
}

TEST(RuntimeTransport, VerifiesThePeerAgainstItsCA) {
    api::testing::TestServer server;
    // A second server whose transport trusts a different CA; it never receives a request itself.
    api::testing::TestServer stranger;
    // Trusting another CA, or only the system's store, the test server's certificate fails.
    EXPECT_EQ(failureKind(*stranger.transport(), server.baseURL()), Kind::tls);
    EXPECT_EQ(failureKind(api::CurlTransport(), server.baseURL()), Kind::tls);
    // Verification fails during the handshake, so neither attempt got as far as sending a request.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.transport()->send(get("/x"), std::nullopt, server.baseURL(), "op").response.status, 200);
    // The same server also answers under its name.
    EXPECT_EQ(server.transport()
                  ->send(get("/x"), std::nullopt, "https://localhost:" + std::to_string(server.port()), "op")
                  .response.status,
              200);
}

TEST(RuntimeTransport, VerifiesTheHostName) {
    // The server's own transport trusts the issuing CA, so the name that does not match the URL's
    // host is the only reason left to fail.
    api::testing::TestServer server({.certificateNames = {"accounts.example.com"}});
    EXPECT_EQ(failureKind(*server.transport(), server.baseURL()), Kind::tls);
    EXPECT_TRUE(server.requests().empty());
}

TEST(RuntimeTransport, NeverFollowsRedirects) {
    api::testing::TestServer server;
    // The target would answer with a default response, so following the redirect would change the
    // status and add a second recorded request.
    server.respondWith([&](const api::testing::RecordedRequest& r) {
        if (r.path == "/elsewhere") return api::testing::CannedResponse{};
        return api::testing::CannedResponse{
            .status = 307, .body = "{}", .headers = {{"Location", server.baseURL() + "/elsewhere"}}};
    });
    // A 307 asks the client to repeat the same method and body, so following it would send the
    // refresh token a second time.
    auto request = api::Request{api::Method::post,
                                "/oidc/token",
                                {{"Authorization", "Bearer t"}, {"Content-Type", "application/x-www-form-urlencoded"}}};
    auto answer = server.transport()->send(request, std::string("refresh_token=r"), server.baseURL(), "op");
    EXPECT_EQ(answer.response.status, 307);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RuntimeTransport, CapsResponseBodies) {
    api::testing::TestServer server;
    // The body is 65536 bytes: a cap of 16384 rejects it, while a cap of exactly 65536 lets it
    // through, so the limit is inclusive.
    server.respond({.body = std::string(64 * 1024, 'x')});
    EXPECT_EQ(failureKind(*server.transport({.maxResponseBodyBytes = 16 * 1024}), server.baseURL()),
              Kind::responseTooLarge);
    auto fits =
        server.transport({.maxResponseBodyBytes = 64 * 1024})->send(get("/x"), std::nullopt, server.baseURL(), "op");
    EXPECT_EQ(fits.body->size(), 64u * 1024);
}

TEST(RuntimeTransport, NoProxySeesARequestToAnyLoopbackAddress) {
    // A listener that stands for a proxy from the environment: it only
    // records whether anyone connected.
    int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(proxy, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(proxy, 8), 0);
    // The port was left at zero for the kernel to choose; this reads back the one it picked, still
    // in network byte order.
    ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // libcurl takes its proxy from these variables, and reads the http one in lower case only. The
    // no_proxy lists are cleared afterwards, because an entry there could bypass the proxy and let
    // the test pass for the wrong reason.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        ::setenv(name, proxyURL.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    // Short limits keep the loop quick should an address not answer at once.
    api::CurlTransport transport(
        {.requestTimeout = std::chrono::milliseconds(1000), .resourceTimeout = std::chrono::milliseconds(2000)});
    auto request = get("/x");
    request.headers.set("Authorization", "Bearer loopback-secret");
    for (const char* baseURL : {"http://127.0.0.2:9", "http://127.1.2.3:9", "http://localhost:9", "http://[::1]:9"}) {
        // The send is expected to fail, as no server is set up on port 9; what matters is where
        // the connection attempt went.
        EXPECT_THROW(transport.send(request, std::nullopt, baseURL, "op"), api::TransportError) << baseURL;
        pollfd pending{proxy, POLLIN, 0};
        // A zero timeout makes poll return at once. The listener never accepts, so a connection
        // made to it would wait in the backlog and make the result 1.
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << baseURL << " went through the proxy";
    }
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(name);
    ::close(proxy);
}

TEST(RuntimeTransport, StalledAnswerTimesOut) {
    api::testing::TestServer server;
    server.respondWith([](const api::testing::RecordedRequest&) {
        // 1500 ms outlasts both limits below, so the answer cannot arrive in time under either.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return api::testing::CannedResponse{};
    });
    auto transport = server.transport(
        {.requestTimeout = std::chrono::milliseconds(1000), .resourceTimeout = std::chrono::milliseconds(300)});
    EXPECT_EQ(failureKind(*transport, server.baseURL()), Kind::timeout);
}

TEST(RuntimeTransport, AFailedExchangeCarriesLibcurlsCodeAndARefusalNone) {
    // Returns the curl code of the failure, nullopt when the error carries none, and -1 when the
    // send succeeds, so success cannot be mistaken for a refusal.
    auto codeOf = [](const api::ClientTransport& transport, const std::string& baseURL) -> std::optional<int> {
        try {
            transport.send(get("/x"), std::nullopt, baseURL, "op");
        } catch (const api::TransportError& e) {
            return e.curlCode();
        }
        return -1;
    };
    api::testing::TestServer server;
    EXPECT_EQ(codeOf(api::CurlTransport(), server.baseURL()), 60);  // CURLE_PEER_FAILED_VERIFICATION
    // Plain http to a remote host is refused by the URL rule before any transfer, so there is no
    // libcurl code to report.
    EXPECT_EQ(codeOf(api::CurlTransport(), "http://example.com"), std::nullopt);
    int closedPort = 0;
    {
        // Starting a server and letting it go at the end of the scope yields a port that was just
        // in use and now has no listener.
        api::testing::TestServer gone;
        closedPort = gone.port();
    }
    EXPECT_EQ(codeOf(*server.transport(), "https://127.0.0.1:" + std::to_string(closedPort)),
              7);  // CURLE_COULDNT_CONNECT
}

TEST(RuntimeTransport, SendsExactlyTheRequestsHeaderFields) {
    api::testing::TestServer server;
    // The request has a body but names no Content-Type, which is where libcurl might fill in a
    // field of its own.
    api::Request request{api::Method::put, "/user/me", {{"Accept", "application/json"}, {"X-Trace", "abc"}}};
    server.transport()->send(request, std::string("{}"), server.baseURL(), "op");
    auto recorded = server.lastRequest();
    EXPECT_EQ(recorded.method, "PUT");
    EXPECT_EQ(recorded.body, "{}");
    EXPECT_EQ(recorded.header("X-Trace"), "abc");
    EXPECT_FALSE(recorded.header("Content-Type"));  // curl adds none of its own
    // libcurl can add "Expect: 100-continue" to requests with a body; the server must not see it.
    EXPECT_FALSE(recorded.header("Expect"));
    // A line break inside a value would end the field and start another on the wire, so the send
    // must throw.
    EXPECT_THROW(server.transport()->send({api::Method::get, "/x", {{"X-Bad", "a\r\nInjected: 1"}}}, std::nullopt,
                                          server.baseURL(), "op"),
                 api::TransportError);
}

}  // namespace
