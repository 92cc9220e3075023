/*
 * Checks how control-service answers turn into failure codes and how requests are dressed on their
 * way out. The plain tests exercise the code table, the HTTP date reader and the bearer step
 * directly. The `Middleware` fixture sends a real client call through both middlewares to a local
 * test server: a test sets the server's answer with `respond`, calls `outcome()` to make the
 * request, then looks at the returned word, at `observed` or at the request the server last
 * received.
 */
#include "Morvik/ControlStatusMiddleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "Morvik/BearerMiddleware.h"
#include "Morvik/ControlFailure.h"
#include "Morvik/HttpDate.h"
#include "api/Dornick/Client.h"
#include "api/runtime/testing/TestServer.h"

namespace {

using Morvik::ControlFailure;

TEST(ControlFailure, EveryCodeRoundTripsAndReadingIsExact) {
    std::set<std::string> seen;
    for (auto failure : Morvik::allControlFailures()) {
        auto text = std::string(Morvik::toString(failure));
        // `insert` reports false for a text already seen, so two codes sharing one spelling fail
        // here.
        EXPECT_TRUE(seen.insert(text).second);
        EXPECT_EQ(Morvik::controlFailureFromString(text), failure);
    }
    EXPECT_EQ(seen.size(), 26u);
    EXPECT_EQ(Morvik::toString(ControlFailure::invalid_response), "invalid_response");
    // Matching allows no case folding, no trimming and no hyphen for an underscore.
    for (const char* text : {"Unauthorized", " unauthorized", "", "promo-format"}) {
        EXPECT_FALSE(Morvik::controlFailureFromString(text)) << text;
    }
}

TEST(HttpDate, ReadsOnlyTheCurrentFormExactly) {
    EXPECT_EQ(Morvik::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(Morvik::parseHttpDate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(Morvik::parseHttpDate("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);
    // Besides the two older date layouts, the entries try a zone other than GMT, a one-digit day,
    // a lower-case month, hour 24, days the month lacks (2027 is no leap year), an unknown
    // weekday, a trailing space and a letter among the digits.
    for (const char* text :
         {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
          "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 29 Feb 2027 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
          "Sun, 06 Nov 1994 08:49:37 GMT ", "now", "", "Sun, 06 Nov 1994 08:4a:37 GMT"}) {
        EXPECT_FALSE(Morvik::parseHttpDate(text)) << text;
    }
}

// Members are initialised in this order, and `client` needs it: its initialiser reads `server`,
// and its date callback writes `observed`.
struct Middleware : ::testing::Test {
    api::testing::TestServer server;
    std::optional<std::int64_t> observed;
    Dornick::Client client{
        server.baseURL(),
        {},
        server.transport(),
        {std::make_shared<Morvik::BearerMiddleware>("token-1"),
         std::make_shared<Morvik::ControlStatusMiddleware>([this](std::int64_t seconds) { observed = seconds; })}};

    // "ok", or the failure the middleware raised through the client.
    std::string outcome() {
        try {
            (void)client.getClientAccount();
            return "ok";
        } catch (const api::ClientError& e) {
            // `what()` is the code's text, which is what the rows compare; an exception that is
            // not a ClientError passes through and fails the test.
            if (auto* failure = e.underlyingAs<Morvik::ControlException>()) return failure->what();
            if (e.underlyingAs<std::length_error>()) return "too long";
            return "client error";
        }
    }
};

TEST_F(Middleware, StatusesAndErrorBodiesBecomeTheirFailures) {
    struct Row {
        int status;
        std::optional<std::string> body;
        std::optional<std::string> contentType;
        std::string expected;
    };
    const std::string json = "application/json";
    // A known `reason` replaces the `code`; an unknown one leaves it, so promo_nonsense gives
    // promo_invalid. A null reason counts as absent, but a number spoils the body. Without a known
    // code these 403 answers are invalid_response, whatever the reason says. With 500 and 401 the
    // status decides and the code in the body is ignored, while 503 still yields its capacity
    // code.
    const Row rows[] = {
        {403, R"({"code":"promo_invalid","reason":"promo_expired"})", json, "promo_expired"},
        {403, R"({"code":"promo_invalid","reason":"promo_nonsense"})", json, "promo_invalid"},
        {403, R"({"code":"no_such_code"})", json, "invalid_response"},
        {403, R"({"reason":"promo_expired"})", json, "invalid_response"},
        {403, R"({"code":"paused","reason":null})", json, "paused"},
        {403, R"({"code":"paused","reason":7})", json, "invalid_response"},
        {400, R"({"code":"invalid_request","reason":"promo_format","message":"x"})", json, "promo_format"},
        {409, R"({"code":"conflict"})", json, "conflict"},
        {503, R"({"code":"capacity"})", json, "capacity"},
        {500, R"({"code":"device_limit"})", json, "unavailable"},
        {502, std::string(), std::nullopt, "unavailable"},
        {204, std::string(), std::nullopt, "invalid_response"},
        {404, "not json", "text/plain", "invalid_response"},
        {409, "{\"code\":\"conflict\",\"pad\":\"" + std::string(20000, 'x') + "\"}", json, "too long"},
        {401, R"({"code":"forbidden"})", json, "unauthorized"},
    };
    for (const auto& row : rows) {
        // Cut to 60 characters so the 20000-character row does not flood a failure message.
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body.value_or("").substr(0, 60));
        server.respond({.status = row.status, .body = row.body.value_or(""), .contentType = row.contentType});
        EXPECT_EQ(outcome(), row.expected);
    }
}

TEST_F(Middleware, EveryRequestCarriesTheErrorFormatAndTheBearerAndA200KeepsItsDate) {
    const std::string account =
        R"({"subject":"42","access":"active","role":"user","deviceLimit":3,"deviceCount":1,"createdAt":1,)"
        R"("grantExpiresAt":2,"grantSource":"promo","accessSource":"promo"})";
    server.respond({.status = 200, .body = account, .headers = {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}});
    (void)outcome();
    EXPECT_EQ(observed, 784111777);
    auto request = server.lastRequest();
    EXPECT_EQ(request.header("X-VPN-Error-Format"), "1");
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.body.empty());
    EXPECT_FALSE(request.header("Content-Type"));
    // The obsolete form, or no header, leaves the clock as it was.
    server.respond({.status = 200, .body = account, .headers = {{"date", "Sunday, 06-Nov-94 08:49:38 GMT"}}});
    (void)outcome();
    // Had that header been read, the value would be 784111778, one second later.
    EXPECT_EQ(observed, 784111777);
    server.respond({.status = 200, .body = account});
    (void)outcome();
    EXPECT_EQ(observed, 784111777);
}

TEST(BearerMiddleware, ReplacesAnyAuthorizationTheRequestHad) {
    Morvik::BearerMiddleware bearer("abc");
    api::Request request;
    request.headers.add("authorization", "Basic old");
    request.headers.add("Authorization", "Bearer older");
    api::Request seen;
    bearer.intercept(request, std::nullopt, "https://x", "op",
                     [&](const api::Request& passed, const api::Body&, const std::string&) {
                         seen = passed;
                         return api::ResponseWithBody{};
                     });
    int count = 0;
    for (const auto& [name, value] : seen.headers.entries()) {
        if (name == "Authorization" || name == "authorization") {
            ++count;
            EXPECT_EQ(value, "Bearer abc");
        }
    }
    // Zero would mean the token was not added, two or more that an old value survived.
    EXPECT_EQ(count, 1);
}

}  // namespace
