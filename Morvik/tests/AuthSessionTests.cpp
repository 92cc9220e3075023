/*
 * Runs an AuthSession against a scripted test server, a keychain vault and a clock moved by hand,
 * then checks both the requests it sent and the credential left behind. A test first stores a
 * credential or scripts the server's answers, then runs session coroutines to the end with run, or
 * starts them with runtime.spawn when something must happen midway. In the midway tests the server
 * handler raises a flag and holds its answer, so that a sign-out, clear or cancel lands while a
 * request is in flight. Failures come back as exception pointers, where null means success.
 */
#include "Morvik/AuthSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/tests/NativeFailure.h"
#include "Morvik/tests/SessionFixture.h"

namespace {

using Morvik::NativeError;
using Morvik::testing::nativeError;
using morvik_testing::tokenBody;
using morvik_testing::userBody;
using namespace std::chrono_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Session : morvik_testing::SessionFixture {
    // Answers the token endpoint with `token` and /user/me with the user.
    void answer(std::string token, std::string user = userBody()) {
        // The strings are captured by value because the server calls this handler after answer()
        // has returned and its parameters are gone.
        server.respondWith([token, user](const api::testing::RecordedRequest& request) {
            if (request.path == "/oidc/token") return api::testing::CannedResponse{.body = token};
            if (request.path == "/user/me") return api::testing::CannedResponse{.body = user};
            return api::testing::CannedResponse{.body = "{}"};
        });
    }
    // Returns null when the sign-in succeeds, which is why callers write ASSERT_FALSE(signIn()).
    std::exception_ptr signIn() {
        return run([&]() -> asio::awaitable<void> { (void)co_await session->signIn("code-1", "verifier-1"); });
    }
    std::size_t count(const std::string& path) {
        std::size_t n = 0;
        // The comparison is evaluated before +=, so a matching path adds 1 and any other adds 0.
        for (const auto& request : server.requests()) n += request.path == path;
        return n;
    }
};

TEST_F(Session, SignInSendsTheExactExchangeThenTheUserAndStoresTheCredential) {
    // The mixed-case token type must be accepted, yet the header checked below still reads "Bearer
    // access-1": the server's spelling is not echoed back.
    answer(tokenBody("access-1", "refresh-1", 3600, "BeArEr"));
    ASSERT_FALSE(signIn());
    auto requests = server.requests();
    // ASSERT stops the test here if the count is wrong, so the indexing below cannot run past the
    // end of the vector.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/oidc/token");
    // Pairs is an ordered list, so this fixes the order of the form fields as well as their
    // values.
    EXPECT_EQ(requests[0].formFields(), (Pairs{{"grant_type", "authorization_code"},
                                               {"code", "code-1"},
                                               {"redirect_uri", "com.velkovpn.desktop://auth/callback"},
                                               {"client_id", "velkovpn-macos"},
                                               {"code_verifier", "verifier-1"}}));
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/user/me");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer access-1");
    auto stored = vaultSession();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userID, 42);
    EXPECT_EQ(stored->username, "tester");
    EXPECT_EQ(stored->accessToken, "access-1");
    EXPECT_EQ(stored->refreshToken, "refresh-1");
    // The expiry is an absolute time, the test clock plus the lifetime in the answer: testNow +
    // 3600.
    EXPECT_DOUBLE_EQ(stored->expiresAtUnix(), double(morvik_testing::testNow + 3600));
    // The session hands out that token without another request.
    EXPECT_EQ(token(42), "access-1");
    EXPECT_EQ(server.requests().size(), 2u);
}

// Feeds one token answer per row to a new session. A refused answer must produce the row's error
// and leave the vault empty, while an accepted one must leave a credential there.
TEST_F(Session, TokenAnswersAreCheckedBeforeAnythingIsStored) {
    struct Row {
        int status;
        std::string body;
        // Empty means the sign-in must succeed, and it also decides whether a stored credential is
        // expected.
        std::optional<NativeError> expected;
    };
    // A lifetime of 86400 passes, while 86400.5, 0 and -5 are refused, as are a foreign token type
    // and an empty access or refresh token. With status 400 the error field decides: invalid_grant
    // asks for a new sign-in, but invalid_request counts as an unavailable service. The 418 row
    // shows that a body that isn't JSON still maps to the latter.
    const Row rows[] = {
        {200, tokenBody("A", "R", 86400), std::nullopt},
        {200, tokenBody("A", "R", 86400.5), NativeError::invalidResponse},
        {200, tokenBody("A", "R", 0), NativeError::invalidResponse},
        {200, tokenBody("A", "R", -5), NativeError::invalidResponse},
        {200, tokenBody("A", "R", 60, "mac"), NativeError::invalidResponse},
        {200, tokenBody("", "R", 60), NativeError::invalidResponse},
        {200, tokenBody("A", "", 60), NativeError::invalidResponse},
        {200, R"({"access_token":"A","token_type":"bearer","expires_in":60,"refresh_token":"","scope":""})",
         NativeError::invalidResponse},
        {400, R"({"error":"invalid_grant","error_description":"","message":""})", NativeError::signInRequired},
        {400, R"({"error":"invalid_request","error_description":"","message":""})", NativeError::serviceUnavailable},
        {500, R"({"message":"down"})", NativeError::serviceUnavailable},
        {418, "teapot", NativeError::serviceUnavailable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        // The first row stores a credential, which would otherwise still be in the vault and make
        // the later rows' emptiness check fail.
        platform::Keychain().removeAll(service);
        auto body = row.body;
        auto status = row.status;
        server.respondWith([body, status](const api::testing::RecordedRequest& request) {
            // The user request always gets a good answer, so a failure can only come from the
            // token answer under test.
            if (request.path == "/user/me") return api::testing::CannedResponse{.body = userBody()};
            return api::testing::CannedResponse{.status = status, .body = body};
        });
        // Each row gets its own session, so nothing held in memory from the row before can affect
        // the result.
        auto fresh = std::make_unique<Morvik::AuthSession>(
            runtime, keychain, Morvik::AuthSession::Options{server.baseURL(), server.transport(), vault(), clock});
        auto failure = run([&]() -> asio::awaitable<void> { (void)co_await fresh->signIn("c", "v"); });
        EXPECT_EQ(nativeError(failure), row.expected);
        // Stored exactly when no error is expected, so this one line covers both kinds of row.
        EXPECT_EQ(vaultSession().has_value(), !row.expected);
    }
}

TEST_F(Session, ExpiryWithinSixtySecondsRefreshesAndSixtyOneDoesNot) {
    // The argument is the number of seconds left: at 61 the stored token is still handed out and
    // no request is made.
    storeCredential(61);
    answer(tokenBody("access-2", "refresh-2"));
    EXPECT_EQ(token(42), "access-1");
    EXPECT_TRUE(server.requests().empty());

    clock->advance(1s);  // now exactly 60 s to go
    EXPECT_EQ(token(42), "access-2");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(
        requests[0].formFields(),
        (Pairs{{"grant_type", "refresh_token"}, {"refresh_token", "refresh-1"}, {"client_id", "velkovpn-macos"}}));
    auto stored = vaultSession();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, "access-2");
    EXPECT_EQ(stored->refreshToken, "refresh-2");
    // A refresh makes no user request, as the single recorded request shows, so the user ID has to
    // carry over from the old credential.
    EXPECT_EQ(stored->userID, 42);
    EXPECT_EQ(token(42), "access-2");
    // Still one request: the refreshed token is reused by the next call.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Session, ConcurrentCallersShareOneRefresh) {
    // Ten seconds left is inside the sixty-second window, so both callers need a refresh.
    storeCredential(10);
    server.respondWith([](const api::testing::RecordedRequest&) {
        // The delay keeps the first refresh open long enough for the second caller to arrive and
        // join it.
        std::this_thread::sleep_for(300ms);
        return api::testing::CannedResponse{.body = tokenBody("access-2", "refresh-2")};
    });
    std::string first, second;
    auto failures = runAll({[&]() -> asio::awaitable<void> { first = co_await session->validCredential(42, {}); },
                            [&]() -> asio::awaitable<void> { second = co_await session->validCredential(42, {}); }});
    EXPECT_FALSE(failures[0]);
    EXPECT_FALSE(failures[1]);
    EXPECT_EQ(first, "access-2");
    EXPECT_EQ(second, "access-2");
    EXPECT_EQ(count("/oidc/token"), 1u);
}

// The second argument of token is the access token the caller saw refused. With 3600 seconds left,
// expiry alone would not cause a refresh, so any request here comes from that argument.
TEST_F(Session, ARefusedTokenForcesARefreshOnlyWhenItIsTheCurrentOne) {
    storeCredential(3600);
    answer(tokenBody("access-2", "refresh-2"));
    EXPECT_EQ(token(42, "access-0"), "access-1");  // another caller's refused token: already replaced
    EXPECT_TRUE(server.requests().empty());
    // Here the refused token equals the current one, so it is replaced despite its remaining
    // lifetime.
    EXPECT_EQ(token(42, "access-1"), "access-2");
    EXPECT_EQ(count("/oidc/token"), 1u);
}

TEST_F(Session, AnotherUserIsRefusedAndNothingIsSent) {
    // The credential is due for a refresh, so the absence of requests shows that the user ID is
    // checked before any refresh begins.
    storeCredential(10);
    answer(tokenBody("access-2", "refresh-2"));
    EXPECT_EQ(nativeError(run([&]() -> asio::awaitable<void> { (void)co_await session->validCredential(7, {}); })),
              NativeError::signInRequired);
    EXPECT_TRUE(server.requests().empty());
    // And with no credential at all.
    platform::Keychain().removeAll(service);
    // A new session has to look in the emptied vault and can't fall back on a credential held by
    // the fixture's session.
    auto empty = std::make_unique<Morvik::AuthSession>(
        runtime, keychain, Morvik::AuthSession::Options{server.baseURL(), server.transport(), vault(), clock});
    EXPECT_EQ(nativeError(run([&]() -> asio::awaitable<void> { (void)co_await empty->validCredential(42, {}); })),
              NativeError::signInRequired);
}

TEST_F(Session, InvalidGrantIsSignInRequiredRecordedWith400AndKeepsTheCredential) {
    morvik_testing::LogReader log;
    storeCredential(10);
    server.respond({.status = 400, .body = R"({"error":"invalid_grant","error_description":"x","message":"y"})"});
    EXPECT_EQ(nativeError(run([&]() -> asio::awaitable<void> { (void)co_await session->validCredential(42, {}); })),
              NativeError::signInRequired);
    // A refused refresh reports signInRequired but does not delete anything: the old refresh token
    // stays in the vault.
    auto stored = vaultSession();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, "refresh-1");
    auto records = log.records("apiResponse");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["action"], "postOidcToken");
    EXPECT_EQ(records[0]["code"], "signInRequired");
    // The record holds the raw HTTP status next to the mapped error name, so the two can be told
    // apart in the log.
    EXPECT_EQ(records[0]["value"], 400);
    EXPECT_TRUE(records[0].contains("durationMs"));
    // No token of either kind reaches the log.
    auto text = log.text();
    EXPECT_EQ(text.find("refresh-1"), std::string::npos);
    EXPECT_EQ(text.find("access-1"), std::string::npos);
}

TEST_F(Session, SignOutWithoutACredentialSendsNothing) {
    EXPECT_FALSE(run([&]() -> asio::awaitable<void> { co_await session->signOut(); }));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Session, ARevocationAnswered500StillDeletesTheSession) {
    storeCredential(3600);
    server.respond({.status = 500, .body = R"({"message":"down"})"});
    // The failed revocation isn't passed on to the caller; sign-out still completes without an
    // exception.
    EXPECT_FALSE(run([&]() -> asio::awaitable<void> { co_await session->signOut(); }));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/oidc/revoke");
    // The refresh token is the one sent for revocation, not the access token.
    EXPECT_EQ(requests[0].formFields(), (Pairs{{"client_id", "velkovpn-macos"}, {"token", "refresh-1"}}));
    EXPECT_FALSE(vaultSession());
    // Asks the session itself as well as the vault, since a copy kept in memory could outlive the
    // vault entry.
    EXPECT_FALSE(value<std::optional<Morvik::Credential>>([&] { return session->storedCredential(); }));
}

// Signing out in the middle of a refresh must revoke refresh-2, the token that only exists once
// the server has answered, so the sign-out has to wait for that answer before it sends the
// revocation.
TEST_F(Session, SignOutDuringARefreshRevokesTheNewToken) {
    storeCredential(10);
    // The handler sets this flag and the loop's condition reads it, hence the atomic; shared
    // ownership keeps it alive for as long as the handler holds a copy.
    auto started = std::make_shared<std::atomic<bool>>(false);
    server.respondWith([started](const api::testing::RecordedRequest& request) {
        if (request.path == "/oidc/token") {
            started->store(true);
            std::this_thread::sleep_for(1000ms);
            return api::testing::CannedResponse{.body = tokenBody("access-2", "refresh-2")};
        }
        return api::testing::CannedResponse{.body = "{}"};
    });
    std::exception_ptr refreshFailure;
    // Spawned rather than run, so that the test can go on to sign out while the refresh is
    // pending.
    auto refresh = runtime.spawn([&]() -> asio::awaitable<void> {
        try {
            (void)co_await session->validCredential(42, {});
        } catch (...) {
            refreshFailure = std::current_exception();
        }
    });
    // Without this wait the sign-out could start before the refresh and would then have only
    // refresh-1 to revoke.
    ASSERT_TRUE(loop.runUntil([&] { return started->load(); }, 30s));
    EXPECT_FALSE(run([&]() -> asio::awaitable<void> { co_await session->signOut(); }));
    // refreshFailure is written inside the coroutine, so it may only be read once the task has
    // ended.
    ASSERT_TRUE(loop.runUntil([&] { return refresh.ended(); }, 30s));
    // The refresh belonged to the ended session: its caller learns so, and nothing is stored.
    EXPECT_EQ(nativeError(refreshFailure), NativeError::signInRequired);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/oidc/revoke");
    EXPECT_EQ(requests[1].formFields(), (Pairs{{"client_id", "velkovpn-macos"}, {"token", "refresh-2"}}));
    EXPECT_FALSE(vaultSession());
}

TEST_F(Session, ClearDuringARefreshEndsItsCallersWithSignInRequiredAndStoresNothing) {
    storeCredential(10);
    auto started = std::make_shared<std::atomic<bool>>(false);
    server.respondWith([started](const api::testing::RecordedRequest&) {
        started->store(true);
        // Holds the answer back so that clear() runs first; the tokens that arrive afterwards must
        // be dropped.
        std::this_thread::sleep_for(1000ms);
        return api::testing::CannedResponse{.body = tokenBody("access-2", "refresh-2")};
    });
    std::exception_ptr refreshFailure;
    auto refresh = runtime.spawn([&]() -> asio::awaitable<void> {
        try {
            (void)co_await session->validCredential(42, {});
        } catch (...) {
            refreshFailure = std::current_exception();
        }
    });
    ASSERT_TRUE(loop.runUntil([&] { return started->load(); }, 30s));
    EXPECT_FALSE(run([&]() -> asio::awaitable<void> { co_await session->clear(); }));
    ASSERT_TRUE(loop.runUntil([&] { return refresh.ended(); }, 30s));
    EXPECT_EQ(nativeError(refreshFailure), NativeError::signInRequired);
    EXPECT_FALSE(vaultSession());
}

// Covers the gap between the two sign-in requests: the tokens have been received, but clear()
// comes before the user's details do.
TEST_F(Session, ClearDuringTheUserRequestFailsTheSignInAndLeavesTheVaultEmpty) {
    auto atUser = std::make_shared<std::atomic<bool>>(false);
    // A second flag lets the test decide when the user answer goes out, instead of relying on a
    // fixed delay.
    auto release = std::make_shared<std::atomic<bool>>(false);
    server.respondWith([atUser, release](const api::testing::RecordedRequest& request) {
        if (request.path == "/oidc/token")
            return api::testing::CannedResponse{.body = tokenBody("access-1", "refresh-1")};
        atUser->store(true);
        // Waits for release, but for at most 3000 rounds of 10 ms, about 30 seconds, so a test
        // that stops early doesn't block the handler forever.
        for (int i = 0; i < 3000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
        return api::testing::CannedResponse{.body = userBody()};
    });
    std::exception_ptr signInFailure;
    auto signIn = runtime.spawn([&]() -> asio::awaitable<void> {
        try {
            (void)co_await session->signIn("c", "v");
        } catch (...) {
            signInFailure = std::current_exception();
        }
    });
    ASSERT_TRUE(loop.runUntil([&] { return atUser->load(); }, 30s));
    EXPECT_FALSE(run([&]() -> asio::awaitable<void> { co_await session->clear(); }));
    // Set only after clear() has finished, so the user answer is certain to reach a sign-in whose
    // session has already ended.
    release->store(true);
    ASSERT_TRUE(loop.runUntil([&] { return signIn.ended(); }, 30s));
    EXPECT_EQ(nativeError(signInFailure), NativeError::signInRequired);
    EXPECT_FALSE(vaultSession());
    EXPECT_FALSE(value<std::optional<Morvik::Credential>>([&] { return session->storedCredential(); }));
}

TEST_F(Session, ACancelledSignInStoresNothing) {
    auto atToken = std::make_shared<std::atomic<bool>>(false);
    server.respondWith([atToken](const api::testing::RecordedRequest& request) {
        if (request.path == "/oidc/token") {
            atToken->store(true);
            std::this_thread::sleep_for(1000ms);
            return api::testing::CannedResponse{.body = tokenBody("access-1", "refresh-1")};
        }
        return api::testing::CannedResponse{.body = userBody()};
    });
    // No try block here: the exception is left to end the task, and task.failure() hands it over
    // below.
    auto task = runtime.spawn([&]() -> asio::awaitable<void> { (void)co_await session->signIn("c", "v"); });
    ASSERT_TRUE(loop.runUntil([&] { return atToken->load(); }, 30s));
    // The token request has reached the server but its answer is still held back, so the cancel
    // falls inside the exchange.
    task.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
    // A cancel by the caller must be recognisable as a cancellation, unlike clear(), which ends a
    // sign-in with signInRequired.
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
    // The sign-in stops at the token step and never goes on to ask for the user.
    EXPECT_EQ(count("/user/me"), 0u);
    EXPECT_FALSE(vaultSession());
}

}  // namespace
