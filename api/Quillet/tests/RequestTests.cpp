// What each operation puts on the wire, checked against the loopback service.

#include <gtest/gtest.h>

#include <functional>

#include "api/Quillet/Client.h"
#include "api/runtime/testing/TestServer.h"

namespace {

namespace Ops = Quillet::Operations;
namespace S = Quillet::Components::Schemas;
using api::FormBody;
using api::JsonBody;

// One call and the request it must produce. The last two members have defaults, so a row without a
// body stops after target and thereby demands no Content-Type and an empty body.
struct Row {
    const char* operation;
    // Returning bool hides the output type, which differs from operation to operation, so that all
    // rows fit one array.
    std::function<bool(const Quillet::Client&)> call;  // true when the answer was `undocumented`
    const char* method;
    const char* target;                 // path and query exactly as sent
    const char* contentType = nullptr;  // none when null
    const char* body = "";              // JSON compared as JSON, forms as text
};

// Many operations have one row with nothing given and one with values, to show that unset parts
// vanish from the request. Unset is not empty: getLoginApiContext with "" still sends "flow=".
// Values in plain braces fill members in declaration order, so these rows also pin that order.
const Row kRows[] = {
    {"getLoginApiBegin", [](auto& c) { return c.getLoginApiBegin().isUndocumented(); }, "GET", "/login-api/begin"},
    {"getLoginApiBegin", [](auto& c) { return c.getLoginApiBegin({.query = {.prompt = "login"}}).isUndocumented(); },
     "GET", "/login-api/begin?prompt=login"},
    {"getLoginApiBegin",
     [](auto& c) {
         // The inner address is escaped whole: ":" becomes %3A, "/" %2F, "?" %3F and "=" %3D.
         // Otherwise its own "?" and "=" would mix with those of the outer query.
         return c.getLoginApiBegin({.query = {"https://a/b?c=d", "none"}}).isUndocumented();
     },
     "GET", "/login-api/begin?returnUrl=https%3A%2F%2Fa%2Fb%3Fc%3Dd&prompt=none"},
    {"getLoginApiLinkEmail", [](auto& c) { return c.getLoginApiLinkEmail().isUndocumented(); }, "GET",
     "/login-api/link-email"},
    {"postLoginApiEmailRequest",
     [](auto& c) {
         // The next row makes the same call without a body and expects no Content-Type either: the
         // header comes with the body, not with the operation.
         return c
             .postLoginApiEmailRequest(
                 {.body = JsonBody{Ops::postLoginApiEmailRequest::jsonPayload{"f", "c", "a@b", "ru"}}})
             .isUndocumented();
     },
     "POST", "/login-api/email/request", "application/json; charset=utf-8",
     R"({"flow":"f","csrf":"c","email":"a@b","language":"ru"})"},
    {"postLoginApiEmailRequest", [](auto& c) { return c.postLoginApiEmailRequest().isUndocumented(); }, "POST",
     "/login-api/email/request"},
    {"postLoginApiEmailVerify",
     [](auto& c) {
         // The code is text and stays quoted in the JSON; as a number, a leading zero would be
         // lost.
         return c
             .postLoginApiEmailVerify({.body = JsonBody{Ops::postLoginApiEmailVerify::jsonPayload{"f", "c", "123"}}})
             .isUndocumented();
     },
     "POST", "/login-api/email/verify", "application/json; charset=utf-8", R"({"flow":"f","csrf":"c","code":"123"})"},
    {"postLoginApiAnother",
     [](auto& c) {
         return c.postLoginApiAnother({.body = JsonBody{Ops::postLoginApiAnother::jsonPayload{"f", "c"}}})
             .isUndocumented();
     },
     "POST", "/login-api/another", "application/json; charset=utf-8", R"({"flow":"f","csrf":"c"})"},
    {"postLoginApiCancel", [](auto& c) { return c.postLoginApiCancel().isUndocumented(); }, "POST",
     "/login-api/cancel"},
    {"postLoginApiConfirm",
     [](auto& c) {
         // csrf is last here but second in the email payloads. The members are all strings, so a
         // swapped pair would compile and only the expected body would show it.
         return c.postLoginApiConfirm({.body = JsonBody{Ops::postLoginApiConfirm::jsonPayload{"f", "t", "c"}}})
             .isUndocumented();
     },
     "POST", "/login-api/confirm", "application/json; charset=utf-8", R"({"flow":"f","ticket":"t","csrf":"c"})"},
    {"getLoginApiFinalize",
     [](auto& c) {
         return c.getLoginApiFinalize({.query = {"f", "t"}}).isUndocumented();
     },
     "GET", "/login-api/finalize?flow=f&ticket=t"},
    {"getLoginApiBootstrap", [](auto& c) { return c.getLoginApiBootstrap({.query = {"f"}}).isUndocumented(); }, "GET",
     "/login-api/bootstrap?flow=f"},
    {"getLoginApiBind",
     [](auto& c) {
         // The second value goes out as proof, where the finalize row above sends its second value
         // as ticket.
         return c.getLoginApiBind({.query = {"f", "p"}}).isUndocumented();
     },
     "GET", "/login-api/bind?flow=f&proof=p"},
    {"getLoginApiContext", [](auto& c) { return c.getLoginApiContext({.query = {""}}).isUndocumented(); }, "GET",
     "/login-api/context?flow="},
    {"postLoginApiProvider",
     [](auto& c) {
         // provider stands between flow and csrf, so the third value is the csrf one.
         return c.postLoginApiProvider({.body = JsonBody{Ops::postLoginApiProvider::jsonPayload{"f", "github", "c"}}})
             .isUndocumented();
     },
     "POST", "/login-api/provider", "application/json; charset=utf-8",
     R"({"flow":"f","provider":"github","csrf":"c"})"},
    {"getLoginApiStart",
     [](auto& c) {
         return c.getLoginApiStart({.query = {"f", "google", "t"}}).isUndocumented();
     },
     "GET", "/login-api/start?flow=f&provider=google&ticket=t"},
    {"postLoginApiComplete", [](auto& c) { return c.postLoginApiComplete().isUndocumented(); }, "POST",
     "/login-api/complete"},
    {"getLoginApiTelegramContext",
     [](auto& c) { return c.getLoginApiTelegramContext({.query = {"s t"}}).isUndocumented(); }, "GET",
     "/login-api/telegram-context?state=s%20t"},

    {"getOauthProviders", [](auto& c) { return c.getOauthProviders().isUndocumented(); }, "GET", "/oauth/providers"},
    {"getOauthAppleLogin", [](auto& c) { return c.getOauthAppleLogin().isUndocumented(); }, "GET",
     "/oauth/apple/login"},
    {"getOauthAppleLogin",
     [](auto& c) {
         // The enumerators have a leading underscore because true and false are C++ keywords; the
         // raw value is sent without it. Setting link to false sends link=false, while the row
         // before, with link unset, sends no query at all.
         return c.getOauthAppleLogin({.query = {.link = Ops::getOauthAppleLogin::Query::linkPayload::_false}})
             .isUndocumented();
     },
     "GET", "/oauth/apple/login?link=false"},
    {"postOauthApple", [](auto& c) { return c.postOauthApple().isUndocumented(); }, "POST", "/oauth/apple"},
    {"postOauthApple",
     [](auto& c) {
         // A space in a form becomes %20 and not "+", the same as in a query. The members not
         // named here stay unset and do not appear.
         return c.postOauthApple({.body = FormBody{Ops::postOauthApple::urlEncodedFormPayload{.code = "c 1"}}})
             .isUndocumented();
     },
     "POST", "/oauth/apple", "application/x-www-form-urlencoded", "code=c%201"},
    {"getOauthTg",
     [](auto& c) {
         // Named members must follow declaration order in C++20. The three optional ones in
         // between are skipped, and the numbers go out as 5 and 17, without a decimal point.
         return c.getOauthTg({.query = {.id = 5, .first_name = "Ann", .auth_date = 17, .hash = "h"}}).isUndocumented();
     },
     "GET", "/oauth/tg?id=5&first_name=Ann&auth_date=17&hash=h"},
    {"getOauthTg",
     [](auto& c) {
         // All seven by position: the optional last_name, username and photo_url sit between
         // first_name and auth_date, and the query keeps that order.
         return c.getOauthTg({.query = {5, "Ann", "Lee", "ann", "https://p/x.png", 17, "h"}}).isUndocumented();
     },
     "GET",
     "/oauth/tg?id=5&first_name=Ann&last_name=Lee&username=ann&photo_url=https%3A%2F%2Fp%2Fx.png&auth_date=17&hash=h"},
    {"getOauthGithubLogin", [](auto& c) { return c.getOauthGithubLogin({.query = {"s"}}).isUndocumented(); }, "GET",
     "/oauth/github/login?state=s"},
    {"getOauthGithub",
     [](auto& c) { return c.getOauthGithub({.query = {.installation_id = 9007199254740993}}).isUndocumented(); }, "GET",
     "/oauth/github?installation_id=9007199254740993"},
    {"getOauthGoogleLogin", [](auto& c) { return c.getOauthGoogleLogin().isUndocumented(); }, "GET",
     "/oauth/google/login"},
    {"getOauthGoogle",
     [](auto& c) {
         // Sends code and error together; the client does not check that only one of them is set.
         return c.getOauthGoogle({.query = {"c", "e", "s"}}).isUndocumented();
     },
     "GET", "/oauth/google?code=c&error=e&state=s"},
    {"postOauthTma",
     [](auto& c) {
         // The constant 42 may fill the optional double inside braces because it converts exactly;
         // an integer variable would be a narrowing error.
         return c.postOauthTma({.body = JsonBody{S::TmaAuthInput{"data", 42}}}).isUndocumented();
     },
     "POST", "/oauth/tma", "application/json; charset=utf-8", R"({"init_data":"data","bot_id":42})"},

    {"postLogout", [](auto& c) { return c.postLogout().isUndocumented(); }, "POST", "/logout"},
    {"postRefresh", [](auto& c) { return c.postRefresh().isUndocumented(); }, "POST", "/refresh"},
    {"getUserMe", [](auto& c) { return c.getUserMe().isUndocumented(); }, "GET", "/user/me"},
    {"putUserMe", [](auto& c) { return c.putUserMe().isUndocumented(); }, "PUT", "/user/me"},
    {"putUserMe",
     [](auto& c) {
         // An unset telegram leaves no key behind; "telegram":null would fail the comparison.
         return c.putUserMe({.body = JsonBody{S::UserUpdateInput{"i.png", std::nullopt}}}).isUndocumented();
     },
     "PUT", "/user/me", "application/json; charset=utf-8", R"({"image":"i.png"})"},
    {"getUserProfile", [](auto& c) { return c.getUserProfile({.query = {-1}}).isUndocumented(); }, "GET",
     "/user/profile?id=-1"},
    {"getUserSearch", [](auto& c) { return c.getUserSearch({.query = {""}}).isUndocumented(); }, "GET",
     "/user/search?q="},
    {"getUserAll", [](auto& c) { return c.getUserAll().isUndocumented(); }, "GET", "/user/all"},
    {"getUserAll",
     [](auto& c) {
         // Without the escape, the "&" in "a&b" would end q at "a" and start a new parameter named
         // b.
         return c.getUserAll({.query = {10, 20, "a&b"}}).isUndocumented();
     },
     "GET", "/user/all?limit=10&offset=20&q=a%26b"},
    {"getGroups", [](auto& c) { return c.getGroups().isUndocumented(); }, "GET", "/groups"},
    {"postGroup", [](auto& c) { return c.postGroup().isUndocumented(); }, "POST", "/group"},
    {"postGroup",
     [](auto& c) {
         return c.postGroup({.body = JsonBody{S::GroupInput{"s", "Name"}}}).isUndocumented();
     },
     "POST", "/group", "application/json; charset=utf-8", R"({"slug":"s","name":"Name"})"},
    {"deleteGroup", [](auto& c) { return c.deleteGroup({.query = {"team a"}}).isUndocumented(); }, "DELETE",
     "/group?slug=team%20a"},
    {"postGroupMember",
     [](auto& c) {
         // In the body the key is auth_user_id.
         return c.postGroupMember({.body = JsonBody{S::GroupMemberInput{"s", 7}}}).isUndocumented();
     },
     "POST", "/group/member", "application/json; charset=utf-8", R"({"slug":"s","auth_user_id":7})"},
    {"deleteGroupMember",
     [](auto& c) {
         // The same number as in the row above, but this query spells the key authUserId, so the
         // two names cannot be unified on the client side.
         return c.deleteGroupMember({.query = {"s", 7}}).isUndocumented();
     },
     "DELETE", "/group/member?slug=s&authUserId=7"},

    {"postApikey", [](auto& c) { return c.postApikey().isUndocumented(); }, "POST", "/apikey"},
    {"postApikey",
     [](auto& c) { return c.postApikey({.body = JsonBody{S::ApiKeyCreateInput{"ci"}}}).isUndocumented(); }, "POST",
     "/apikey", "application/json; charset=utf-8", R"({"name":"ci"})"},
    {"deleteApikey", [](auto& c) { return c.deleteApikey({.query = {12}}).isUndocumented(); }, "DELETE",
     "/apikey?id=12"},
    {"getApikeyAll", [](auto& c) { return c.getApikeyAll().isUndocumented(); }, "GET", "/apikey/all"},
    {"getApikeyValidate", [](auto& c) { return c.getApikeyValidate({.query = {"k/1"}}).isUndocumented(); }, "GET",
     "/apikey/validate?key=k%2F1"},
    {"getWellKnownOpenidConfiguration", [](auto& c) { return c.getWellKnownOpenidConfiguration().isUndocumented(); },
     "GET", "/.well-known/openid-configuration"},
    {"getOidcJwks", [](auto& c) { return c.getOidcJwks().isUndocumented(); }, "GET", "/oidc/jwks"},
    {"getOidcAuthorize",
     [](auto& c) {
         // Members are named because the optional prompt comes first: by position, "code" would
         // land in prompt.
         return c
             .getOidcAuthorize({.query = {.response_type = "code",
                                          .client_id = "app",
                                          .redirect_uri = "velko://cb",
                                          .scope = "openid profile",
                                          .state = "st"}})
             .isUndocumented();
     },
     "GET",
     "/oidc/authorize?response_type=code&client_id=app&redirect_uri=velko%3A%2F%2Fcb&scope=openid%20profile&state=st"},
    {"getOidcAuthorize",
     [](auto& c) {
         // Nine values by position: prompt leads, and nonce, code_challenge and
         // code_challenge_method close the list after state.
         return c.getOidcAuthorize({.query = {"consent", "code", "app", "r", "openid", "st", "n", "ch", "S256"}})
             .isUndocumented();
     },
     "GET",
     "/oidc/authorize?prompt=consent&response_type=code&client_id=app&redirect_uri=r&scope=openid&state=st&nonce=n&"
     "code_challenge=ch&code_challenge_method=S256"},
    {"postOidcToken",
     [](auto& c) {
         // Only grant_type is required, so a refresh without a refresh_token is still sent; the
         // client does not check that a grant is complete.
         return c.postOidcToken({.body = FormBody{S::OidcTokenInput{.grant_type = "refresh_token"}}}).isUndocumented();
     },
     "POST", "/oidc/token", "application/x-www-form-urlencoded", "grant_type=refresh_token"},
    {"postOidcToken",
     [](auto& c) {
         // Skips refresh_token and client_secret, which leave no trace in the form. "/" is escaped
         // to %2F, while "~" is an unreserved character in URLs and stays as it is.
         return c
             .postOidcToken({.body = FormBody{S::OidcTokenInput{.grant_type = "authorization_code",
                                                                .code = "c/1",
                                                                .redirect_uri = "velko://auth",
                                                                .client_id = "app",
                                                                .code_verifier = "v~v"}}})
             .isUndocumented();
     },
     "POST", "/oidc/token", "application/x-www-form-urlencoded",
     "grant_type=authorization_code&code=c%2F1&redirect_uri=velko%3A%2F%2Fauth&client_id=app&code_verifier=v~v"},
    {"postOidcRevoke",
     [](auto& c) {
         // A space inside a value must be escaped here too: "r t" goes out as r%20t.
         return c.postOidcRevoke({.body = FormBody{S::OidcRevokeInput{"app", "r t"}}}).isUndocumented();
     },
     "POST", "/oidc/revoke", "application/x-www-form-urlencoded", "client_id=app&token=r%20t"},
    {"getOidcUserinfo", [](auto& c) { return c.getOidcUserinfo().isUndocumented(); }, "GET", "/oidc/userinfo"},
    {"getInternalGithubToken", [](auto& c) { return c.getInternalGithubToken({.query = {3}}).isUndocumented(); }, "GET",
     "/internal/github-token?user_id=3"},
    {"postInternalAppleRevoke",
     [](auto& c) {
         // user_id goes out as a JSON number; "3" in quotes would fail the comparison.
         return c.postInternalAppleRevoke({.body = JsonBody{Ops::postInternalAppleRevoke::jsonPayload{3}}})
             .isUndocumented();
     },
     "POST", "/internal/apple/revoke", "application/json; charset=utf-8", R"({"user_id":3})"},
};

// Runs the whole table against one server and one client. Each request is looked at straight after
// its call, since lastRequest() moves on with the next one.
TEST(QuilletRequests, EachOperationSendsExactlyItsRequest) {
    api::testing::TestServer server;
    // A status no operation documents: every call returns `undocumented`.
    server.respond({.status = 418, .body = "{}"});
    Quillet::Client client(server.baseURL(), {}, server.transport());
    // The trace names the operation and target in any failure below; the expectations do not stop
    // the test, so the remaining rows still run.
    for (const auto& row : kRows) {
        SCOPED_TRACE(std::string(row.operation) + " " + row.target);
        // Being undocumented, the answer is not decoded, so a row depends only on what was sent.
        EXPECT_TRUE(row.call(client));
        auto request = server.lastRequest();
        EXPECT_EQ(request.method, row.method);
        // The "?" is added only if the request had one, so a stray "?" with an empty query would
        // show as a difference.
        EXPECT_EQ(request.path + (request.hasQuery ? "?" + request.query : ""), row.target);
        EXPECT_EQ(request.header("Accept"), "application/json");
        // A null contentType becomes std::nullopt, which demands that the header be missing and
        // not merely empty.
        EXPECT_EQ(request.header("Content-Type"),
                  row.contentType ? std::optional<std::string>(row.contentType) : std::nullopt);
        // The null test must come first, as a string_view cannot be built from a null pointer.
        // JSON is compared after parsing, so spacing and member order do not count; forms are
        // compared as text, so there they do.
        if (row.contentType && std::string_view(row.contentType).starts_with("application/json"))
            EXPECT_EQ(api::Json::parse(request.body), api::Json::parse(row.body));
        else
            EXPECT_EQ(request.body, row.body);
        // This client has no middleware, so a credential here would have been added by the client
        // itself.
        EXPECT_FALSE(request.header("Authorization"));
        EXPECT_FALSE(request.header("Cookie"));
    }
    // One request for each row: a retry or an extra call would raise the count.
    EXPECT_EQ(server.requests().size(), std::size(kRows));
}

TEST(QuilletRequests, OperationIdsAndServers) {
    EXPECT_EQ(Ops::getUserMe::id, "getUserMe");
    EXPECT_EQ(Ops::getWellKnownOpenidConfiguration::id, "getWellKnownOpenidConfiguration");
    // The trailing underscore is there because delete is a C++ keyword.
    EXPECT_EQ(Ops::deleteGroupMember::method, api::Method::delete_);
    // The port comes first and the host second, although they appear the other way round in the
    // address. Both are strings, so a swap would compile.
    EXPECT_EQ(Quillet::Servers::Server1::url("8080", "accounts.local"), "http://accounts.local:8080");
    EXPECT_EQ(Quillet::Servers::server1("1", "h"), "http://h:1");
    using Link = Ops::getOauthAppleLogin::Query::linkPayload;
    // The cases come in declaration order. The outer parentheses keep the macro from splitting the
    // braces at the comma.
    EXPECT_EQ(api::allCases<Link>(), (std::array{Link::_true, Link::_false}));
    // Raw values match by exact case, and an unknown one gives std::nullopt instead of an
    // exception.
    EXPECT_EQ(api::fromRawValue<Link>("true"), Link::_true);
    EXPECT_EQ(api::fromRawValue<Link>("True"), std::nullopt);
}

// The host's sign-in: a bearer middleware adds the token to the user request
// only, and the separate-arguments form builds the same input.
class Bearer : public api::ClientMiddleware {
public:
    // Runs between the client and the transport. Both the request and the method are const, so the
    // token goes on a copy, and that copy must be the one given to next: passing request on would
    // send the call without the header.
    api::ResponseWithBody intercept(const api::Request& request, const api::Body& body, const std::string& baseURL,
                                    std::string_view, const Next& next) const override {
        auto withToken = request;
        withToken.headers.set("Authorization", "Bearer access-1");
        return next(withToken, body, baseURL);
    }
};

TEST(QuilletRequests, MiddlewaresAddCredentials) {
    api::testing::TestServer server;
    // 401 is documented for getUserMe, so the body is read as an error record and the call does
    // not throw.
    server.respond({.status = 401, .body = R"({"message":"expired"})"});
    Quillet::Client client(server.baseURL(), {}, server.transport(), {std::make_shared<Bearer>()});
    // Passes the headers as an argument of their own instead of inside an input struct.
    EXPECT_EQ(client.getUserMe(api::AcceptHeaders{}).unauthorized().body.json.message, "expired");
    // Read from the server's side, so it proves that the header added by the middleware reached
    // the wire.
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer access-1");
}

TEST(QuilletRequests, AFailedCallKeepsNoTokenOrCredential) {
    api::testing::TestServer server;
    // The closing brace is missing. 200 is documented, so the body must be parsed, and the call
    // fails after the request has already gone out with its token.
    server.respond({.status = 200, .body = R"({"access_token": "a")"});  // cut off
    Quillet::Client client(server.baseURL(), {}, server.transport(), {std::make_shared<Bearer>()});
    const S::OidcTokenInput form{.grant_type = "refresh_token", .refresh_token = "refresh-SECRET"};
    try {
        client.postOidcToken({.body = FormBody{form}});
        // Reached only if the call returns. FAIL() returns from the test and throws nothing, so
        // the handler below does not swallow it.
        FAIL() << "a cut-off answer was read";
    } catch (const api::ClientError& error) {
        // Shows first that the secret really was sent; without this, its absence from the error
        // below would prove nothing.
        EXPECT_EQ(server.lastRequest().body.find("refresh-SECRET") != std::string::npos, true);
        EXPECT_FALSE(error.requestBody());
        // ASSERT and not EXPECT, because the next line dereferences the optional and must not run
        // when it is empty.
        ASSERT_TRUE(error.request());
        // The error still holds a request, but without the Authorization header that Bearer adds
        // to each call of this client.
        EXPECT_FALSE(error.request()->headers.contains("Authorization"));
        // The input is kept with its body emptied. any_cast needs the exact type, here
        // postOidcToken's Input, and throws for any other.
        EXPECT_FALSE(std::any_cast<Ops::postOidcToken::Input>(error.input()).body);
        // The message must not quote the secret either. Searching for a part of the token also
        // catches a shortened copy.
        EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos);
    }
}

TEST(QuilletRequests, PartsMayBeGivenInAnyOrderAndLeftOut) {
    api::testing::TestServer server;
    // An empty object is a full answer to a revocation, so both calls below succeed and only the
    // requests matter.
    server.respond({.status = 200, .body = R"({})"});
    Quillet::Client client(server.baseURL(), {}, server.transport());
    // A body without headers.
    client.postOidcRevoke(FormBody{S::OidcRevokeInput{"app", "r t"}});
    // The same bytes as the table row that passes this form inside an input.
    EXPECT_EQ(server.lastRequest().body, "client_id=app&token=r%20t");
    // With the headers left out, the default Accept value is sent.
    EXPECT_EQ(server.lastRequest().header("Accept"), "application/json");
    // Headers after the body.
    client.postOidcRevoke(FormBody{S::OidcRevokeInput{"app", "x"}},
                          api::AcceptHeaders{{{api::AcceptableContentType::other("text/plain"), 500}}});
    // The weight is given in thousandths and written with three decimals: 500 becomes q=0.500. The
    // given list replaces the default, so application/json is no longer sent.
    EXPECT_EQ(server.lastRequest().header("Accept"), "text/plain; q=0.500");
}

}  // namespace
