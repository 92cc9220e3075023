/*
 * Follows a browser sign-in from both ends: the authorization URL a LoginAttempt builds, and the
 * callback URL it reads back. An attempt holds a state, a verifier and a nonce. The URL carries
 * the state, the nonce and a hash of the verifier, and the callback must return the same state
 * before its code is handed out. Refusals are LoginAttemptError values, which errorOf turns into
 * something comparable.
 */
#include "Brisko/SignInAttempt.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <vector>

#include "Brisko/SignedUpdate.h"
#include "platform/Sha256.h"

namespace Brisko {
namespace {

// If nothing is thrown, the failure is recorded and randomUnavailable is returned, a value that no
// caller here expects, so the caller's comparison fails too.
LoginError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const LoginAttemptError& error) {
        return error.error();
    }
    ADD_FAILURE() << "accepted";
    return LoginError::randomUnavailable;
}

// Query parameters of a URL in order, decoded.
std::vector<std::pair<std::string, std::string>> queryOf(const std::string& url, std::string* path = nullptr) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    EXPECT_EQ(curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0), CURLUE_OK);
    char* text = nullptr;
    curl_url_get(parsed.get(), CURLUPART_PATH, &text, 0);
    if (path) *path = text;
    // libcurl allocates each part it returns, so the text has to be released with curl_free before
    // the pointer is used again.
    curl_free(text);
    curl_url_get(parsed.get(), CURLUPART_QUERY, &text, 0);
    std::string query = text ? text : "";
    curl_free(text);
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t start = 0;
    // For "a=1&b=2" the first pass takes characters 0 to 2 and moves start to 4. The second finds
    // no '&', so it ends at the size, 7, and start becomes 8, which stops the loop.
    while (start < query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        auto item = query.substr(start, end - start);
        auto equals = item.find('=');
        int length = 0;
        // An input length of 0 makes libcurl measure the text itself. The decoded length comes
        // back separately, so a value with an embedded NUL is kept whole.
        char* value = curl_easy_unescape(nullptr, item.c_str() + equals + 1, 0, &length);
        items.emplace_back(item.substr(0, equals), std::string(value, length));
        curl_free(value);
        start = end + 1;
    }
    return items;
}

TEST(LoginAttemptTest, TokensAreUnpaddedBase64UrlAndDistinct) {
    LoginAttempt attempt(false);
    for (const std::string* token : {&attempt.state(), &attempt.verifier(), &attempt.nonce()}) {
        // 32 bytes give 44 base64 characters, the last one padding; without it 43 remain.
        EXPECT_EQ(token->size(), 43u);
        EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_NE(attempt.state(), attempt.verifier());
    EXPECT_NE(attempt.state(), attempt.nonce());
    EXPECT_NE(attempt.verifier(), attempt.nonce());
    EXPECT_NE(LoginAttempt(false).state(), attempt.state());
}

TEST(LoginAttemptTest, AuthorizationURLCarriesThePKCEChallenge) {
    LoginAttempt attempt(false);
    std::string url = attempt.authorizeURL("https://account.example.com");
    EXPECT_TRUE(url.starts_with("https://account.example.com/oidc/authorize?")) << url;
    // Looks at the raw URL, because queryOf would decode the spaces: they must be written as %20.
    EXPECT_NE(url.find("scope=openid%20profile%20offline_access"), std::string::npos) << url;

    // The S256 challenge hashes the verifier's 43 characters as text, not the bytes they encode.
    // The digest is then turned from standard base64 into the URL alphabet and loses its padding.
    auto digest = platform::sha256(attempt.verifier());
    std::string challenge = encodeBase64(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    for (char& c : challenge) c = c == '+' ? '-' : c == '/' ? '_' : c;
    challenge.erase(challenge.find('='));

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"response_type", "code"},
        {"client_id", "velkovpn-macos"},
        {"redirect_uri", "com.velkovpn.desktop://auth/callback"},
        {"scope", "openid profile offline_access"},
        {"state", attempt.state()},
        {"nonce", attempt.nonce()},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
    };
    // The comparison covers order and count, so the verifier itself must not appear as a further
    // parameter.
    EXPECT_EQ(queryOf(url), expected);
    EXPECT_NE(challenge, attempt.verifier());
    EXPECT_EQ(attempt.authorizeURL("https://account.example.com"), url);  // the same each time

    LoginAttempt choosing(true);
    auto items = queryOf(choosing.authorizeURL("https://account.example.com"));
    // An assertion, because items[8] below would be out of range if the ninth parameter were
    // absent.
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[8], (std::pair<std::string, std::string>{"prompt", "select_account"}));
}

TEST(LoginAttemptTest, AuthorizationURLKeepsTheBasePathAndReplacesItsQuery) {
    LoginAttempt attempt(false);
    std::string path;
    auto items = queryOf(attempt.authorizeURL("https://account.example.com/base?old=1"), &path);
    EXPECT_EQ(path, "/base/oidc/authorize");
    EXPECT_EQ(items.front().first, "response_type");
    EXPECT_EQ(items.size(), 8u);
    // A trailing slash on the base path must not lead to a double slash.
    queryOf(attempt.authorizeURL("https://account.example.com/base/"), &path);
    EXPECT_EQ(path, "/base/oidc/authorize");
    // The scheme must be exactly lowercase https and a host must follow. A bad base URL is
    // reported with the same error as a bad callback.
    for (const char* bad : {"http://account.example.com", "HTTPS://account.example.com", "https://", "https:///x",
                            "account.example.com", "", "ftp://account.example.com"})
        EXPECT_EQ(errorOf([&] { attempt.authorizeURL(bad); }), LoginError::invalidCallback) << bad;
}

TEST(LoginAttemptTest, CallbackCheck) {
    LoginAttempt attempt(false);
    const std::string base = "com.velkovpn.desktop://auth/callback";
    const std::string state = "state=" + attempt.state();
    EXPECT_EQ(attempt.code(base + "?code=abc123&" + state), "abc123");
    // Parameters may come in any order, unknown ones such as iss are ignored, and the code is
    // percent-decoded.
    EXPECT_EQ(attempt.code(base + "?" + state + "&iss=x&code=a%2Fb"), "a/b");

    struct Case {
        std::string url;
        LoginError error;
    };
    // An error parameter, even without a value, means cancelled only when the state matches, and
    // then it wins over a code; with a wrong or absent state the callback is invalid. Otherwise
    // there must be exactly one state and exactly one non-empty code. Scheme, host and path are
    // compared with their letter case, and a port, user, fragment, raw space or broken percent
    // escape is refused.
    const std::vector<Case> cases = {
        {base + "?" + state + "&code=abc&error=access_denied", LoginError::cancelled},
        {base + "?error&" + state, LoginError::cancelled},
        {base + "?code=abc&error=x&state=wrong", LoginError::invalidCallback},
        {base + "?code=abc&error=x", LoginError::invalidCallback},
        {base + "?code=a&code=b&" + state, LoginError::invalidCallback},
        {base + "?code=&" + state, LoginError::invalidCallback},
        {base + "?code&" + state, LoginError::invalidCallback},
        {base + "?" + state, LoginError::invalidCallback},
        {base + "?code=abc&" + state + "&" + state, LoginError::invalidCallback},
        {base + "?code=abc&state", LoginError::invalidCallback},
        {"com.velkovpn.desktop://auth:80/callback?code=abc&" + state, LoginError::invalidCallback},
        {base + "?code=abc&" + state + "#frag", LoginError::invalidCallback},
        {base + "#?code=abc&" + state, LoginError::invalidCallback},
        {"com.velkovpn.desktop://user@auth/callback?code=abc&" + state, LoginError::invalidCallback},
        {"com.velkovpn.desktop://user:pw@auth/callback?code=abc&" + state, LoginError::invalidCallback},
        {"com.velkovpn.desktop://Auth/callback?code=abc&" + state, LoginError::invalidCallback},
        {"com.velkovpn.desktop://auth/Callback?code=abc&" + state, LoginError::invalidCallback},
        {"com.velkovpn.desktop://auth/callback/?code=abc&" + state, LoginError::invalidCallback},
        {"COM.velkovpn.desktop://auth/callback?code=abc&" + state, LoginError::invalidCallback},
        {"https://auth/callback?code=abc&" + state, LoginError::invalidCallback},
        {base + "?code=a b&" + state, LoginError::invalidCallback},
        {base + "?code=%zz&" + state, LoginError::invalidCallback},
        {base + "?code=abc&" + state + "&pad=" + std::string(8'192, 'x'), LoginError::invalidCallback},
        {"", LoginError::invalidCallback},
    };
    // The label is cut to 120 characters because one case is longer than 8,192.
    for (const auto& c : cases) EXPECT_EQ(errorOf([&] { attempt.code(c.url); }), c.error) << c.url.substr(0, 120);

    // Exactly 8,192 bytes is still read.
    std::string longest = base + "?code=abc&" + state + "&pad=";
    // Pads by what is still lacking, so the whole URL, not just the value, measures 8,192 bytes.
    longest += std::string(8'192 - longest.size(), 'x');
    // The same attempt has already returned codes above, so reading a callback does not use up its
    // state.
    EXPECT_EQ(attempt.code(longest), "abc");
}

TEST(LoginErrorTest, RawValues) {
    for (auto error : {LoginError::invalidCallback, LoginError::cancelled, LoginError::randomUnavailable})
        EXPECT_EQ(loginErrorFromString(toString(error)), error);
    // Names are matched with their letter case.
    EXPECT_FALSE(loginErrorFromString("Cancelled"));
}

}  // namespace
}  // namespace Brisko
