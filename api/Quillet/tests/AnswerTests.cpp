// How answers become outputs: documented cases, undocumented statuses, the
// 204 answers and the failures that end a call.

#include <gtest/gtest.h>

#include <functional>

#include "api/Quillet/Client.h"
#include "api/runtime/testing/TestServer.h"

namespace {

namespace Ops = Quillet::Operations;
namespace S = Quillet::Components::Schemas;
using api::testing::CannedResponse;

// GoogleTest builds a new fixture for each test, so neither canned answers nor recorded requests
// carry over from one test to the next.
class QuilletAnswers : public ::testing::Test {
protected:
    api::testing::TestServer server;
    // Declared after server because members are built in order and this initialiser takes the
    // address and transport from it; on teardown the client goes first.
    Quillet::Client client{server.baseURL(), {}, server.transport()};

    // Sets the reply for the calls that follow, until the next answer(): several tests make two or
    // more calls on one answer. Passing std::nullopt gives an answer without a Content-Type, which
    // is not the same as the default.
    void answer(int status, std::string body, std::optional<std::string> contentType = "application/json") {
        server.respond({.status = status, .body = std::move(body), .contentType = std::move(contentType)});
    }
};

TEST_F(QuilletAnswers, TokenAnswers) {
    // Holds an unlisted "x", which is skipped, and no id_token, which becomes the std::nullopt in
    // fourth place below.
    answer(
        200,
        R"({"access_token":"a","token_type":"Bearer","expires_in":3600,"refresh_token":"r","scope":"openid","x":1})");
    auto token = client.postOidcToken().ok().body.json;
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(token, (S::OidcTokenResponse{"a", "Bearer", 3600.0, std::nullopt, "r", "openid"}));

    // Leaves out the optional refresh_token, gives a fractional lifetime and sends an empty scope;
    // none of the three stops the reading.
    answer(200, R"({"access_token":"a","token_type":"bearer","expires_in":60.5,"scope":""})");
    EXPECT_FALSE(client.postOidcToken().ok().body.json.refresh_token);  // reads; the host rejects it later

    // The difference that matters from the answer above is the missing scope. The call itself
    // throws, before there is an output to ask for ok().
    answer(200, R"({"access_token":"a","token_type":"bearer","expires_in":60})");  // no scope
    EXPECT_THROW(client.postOidcToken(), api::ClientError);

    answer(400, R"({"error":"invalid_grant","error_description":"","message":""})");
    EXPECT_EQ(client.postOidcToken().badRequest().body.json.error, "invalid_grant");

    answer(400, R"({"error":"invalid_grant"})");  // the token endpoint's error body needs all three members
    EXPECT_THROW(client.postOidcToken(), api::ClientError);

    // A 500 has the one-member error body, so message alone is enough here, while the 400 above
    // needed three members.
    answer(500, R"({"message":"down"})");
    EXPECT_EQ(client.postOidcToken().internalServerError().body.json.message, "down");
}

TEST_F(QuilletAnswers, CurrentUserAndRevocation) {
    // The five optional members are left out, and created_at and updated_at show that a fraction
    // and a whole number both read as doubles.
    answer(200, R"({"id":7,"username":"ann","image":"","telegram":"","email_login_available":true,
                  "google_email_verified":false,"has_apple":false,"role":"user","is_admin":false,
                  "created_at":1.5,"updated_at":2})");
    auto user = client.getUserMe().ok().body.json;
    EXPECT_EQ(user.id, 7);
    EXPECT_EQ(user.username, "ann");
    // Tests presence and not value: a tg_id of 0 or an empty login_email would count as set and
    // fail this line.
    EXPECT_FALSE(user.tg_id || user.gh_id || user.login_email || user.google_email || user.apple_email);

    answer(401, R"({"message":"no token"})");
    // A documented 401 is an output, not an exception. It is kept in a variable so that both the
    // right and the wrong case can be asked of the same answer.
    auto unauthorized = client.getUserMe();
    EXPECT_EQ(unauthorized.unauthorized().body.json.message, "no token");
    try {
        unauthorized.ok();
        FAIL();
    } catch (const api::UnexpectedResponseStatus& e) {
        // The exception names the case that was asked for, "ok", and not the one that arrived.
        EXPECT_EQ(e.expectedStatus(), "ok");
    }

    // Revocation answers with a free-form object, so {} equals an empty JsonObject; [] is valid
    // JSON but no object, and fails.
    answer(200, "{}");
    EXPECT_EQ(client.postOidcRevoke().ok().body.json, api::JsonObject());
    answer(200, "[]");
    EXPECT_THROW(client.postOidcRevoke(), api::ClientError);
}

TEST_F(QuilletAnswers, ContentTypeOfDocumentedAnswers) {
    // Without a Content-Type the body is read as JSON, but with a different one it is refused,
    // even though the same text would parse.
    answer(200, R"({"apple":true})", std::nullopt);
    EXPECT_TRUE(client.getOauthProviders().ok().body.json.apple);
    answer(200, R"({"apple":true})", "text/html");
    try {
        client.getOauthProviders();
        FAIL();
    } catch (const api::ClientError& e) {
        EXPECT_EQ(e.operationId(), "getOauthProviders");
        // ClientError wraps the cause. underlyingAs gives a null pointer when the cause is of
        // another type, so this tells a refused type from a body that failed to parse.
        EXPECT_NE(e.underlyingAs<api::UnexpectedContentType>(), nullptr);
    }
    // The opposite case: the header is right and the body is not JSON. As 400 is documented for
    // this operation, the body has to be read and the call fails.
    answer(400, "<html>bad</html>", "application/json");
    EXPECT_THROW(client.getOauthProviders(), api::ClientError);
}

TEST_F(QuilletAnswers, UndocumentedStatuses) {
    using Call = std::function<api::Undocumented(const Quillet::Client&)>;
    // Each call returns api::Undocumented, which lets operations with different output types share
    // one table.
    struct Row {
        int status;
        const char* why;
        Call call;
    };
    // Whether a status is documented is decided per operation: 200 is unknown to one that
    // redirects, 302 to one that does not, and 200 to postApikey, which documents 201.
    const Row rows[] = {
        {418, "unknown to all", [](auto& c) { return c.getUserMe().undocumented(); }},
        {401, "documented for a sister operation",
         [](auto& c) { return c.getUserSearch({.query = {"q"}}).undocumented(); }},
        {403, "documented for a sister operation", [](auto& c) { return c.putUserMe().undocumented(); }},
        {404, "documented for a sister operation", [](auto& c) { return c.postGroup().undocumented(); }},
        {401, "login flow", [](auto& c) { return c.postLoginApiCancel().undocumented(); }},
        {401, "login flow", [](auto& c) { return c.getLoginApiBegin().undocumented(); }},
        {302, "not a redirecting operation",
         [](auto& c) { return c.getLoginApiContext({.query = {"f"}}).undocumented(); }},
        {200, "redirecting operation",
         [](auto& c) {
             return c.getLoginApiBind({.query = {"f", "p"}}).undocumented();
         }},
        {200, "redirecting operation", [](auto& c) { return c.getOidcAuthorize().undocumented(); }},
        {302, "not a redirecting operation", [](auto& c) { return c.postOauthTma().undocumented(); }},
        {401, "not documented here", [](auto& c) { return c.getInternalGithubToken().undocumented(); }},
        {200, "only 201 is documented", [](auto& c) { return c.postApikey().undocumented(); }},
        {204, "only the deletions document 204", [](auto& c) { return c.getGroups().undocumented(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + ": " + row.why);
        // Neither the type nor the body would pass as JSON, so a row succeeds only if an
        // undocumented answer skips those checks and hands over status, headers and body
        // untouched.
        server.respond(
            {.status = row.status, .body = "raw <body>", .contentType = "text/html", .headers = {{"X-Id", "9"}}});
        auto undocumented = row.call(client);
        EXPECT_EQ(undocumented.statusCode, row.status);
        EXPECT_EQ(undocumented.payload.headerFields.value("X-Id"), "9");
        // In HTTP a 204 has no body, so the canned text is not expected to arrive.
        if (row.status != 204) {
            EXPECT_EQ(undocumented.payload.body, "raw <body>");
        }
    }
}

TEST_F(QuilletAnswers, NoContentAnswersAreTakenWithoutReadingABody) {
    // Runs once with a type that would be refused on a documented JSON answer and once with none;
    // neither may matter for a 204.
    for (auto contentType : {std::optional<std::string>("text/html"), std::optional<std::string>()}) {
        answer(204, "", contentType);
        EXPECT_TRUE(client.deleteGroup({.query = {"s"}}).holds<api::NoContent<>>());
        EXPECT_TRUE(client.deleteGroupMember({.query = {"s", 1}}).holds<api::NoContent<>>());
        EXPECT_TRUE(client.deleteApikey({.query = {1}}).holds<api::NoContent<>>());
        // Logout's 204 has no body either, and is success.
        EXPECT_NO_THROW(client.postLogout().noContent());
    }
    // Even a body that a 204 should not carry is not looked at.
    auto read = Ops::postLogout::Output::read({204, {{"Content-Type", "text/html"}}}, std::string("<html>"));
    // Output::read was called directly, without the server, so the reader was certainly given the
    // body.
    EXPECT_TRUE(read.holds<api::NoContent<>>());
}

TEST_F(QuilletAnswers, RedirectAnswersCarryAJsonObject) {
    answer(302, R"({"to":"x","n":[1]})");
    EXPECT_EQ(client.getOauthGithubLogin().found().body.json.value, api::Json::parse(R"({"to":"x","n":[1]})"));
    // One answer serves both calls below; an empty object is enough for `found`.
    answer(302, "{}");
    EXPECT_EQ(client.getOidcAuthorize().found().body.json, api::JsonObject());
    EXPECT_EQ(client.postOauthApple().found().body.json, api::JsonObject());
    answer(302, "");  // no body: a failure, not a `found` without body
    EXPECT_THROW(client.getLoginApiStart({.query = {"f", "p", "t"}}), api::ClientError);
    // 302 is documented here, so the type is checked and the call fails, where an undocumented 302
    // would be handed over raw.
    answer(302, "moved", "text/plain");
    EXPECT_THROW(client.getOauthTg(), api::ClientError);
}

TEST_F(QuilletAnswers, LoginFlowPayloads) {
    // A null url reads as absent, and absent optionals are left out on writing, so null does not
    // survive the round trip.
    answer(200, R"({"status":"sent","url":null})");
    auto verified = client.postLoginApiEmailVerify().ok().body.json;
    EXPECT_FALSE(verified.url);
    EXPECT_EQ(api::toJson(verified), api::Json::parse(R"({"status":"sent"})"));

    // The base document for the rest of the test: account is null, providers is empty and
    // resendAfter is text, not a number.
    const char* context = R"({"product":"vpn","client":"desktop","providers":[],"csrf":"c","expiresAt":"2024-01-01",
    "ticket":"t","callback":"cb","pendingEmail":"","resendAfter":"30","linkingEmail":false,"confirmed":true,
    "account":null,"extra":{"a":1}})";
    answer(200, context);
    auto read = client.getLoginApiContext({.query = {"f"}}).ok().body.json;
    EXPECT_TRUE(read.providers.empty());
    EXPECT_FALSE(read.account);
    EXPECT_EQ(read.resendAfter, "30");

    auto document = api::Json::parse(context);
    // Replaces the null with a full record, which shows the same member read in both states.
    document["account"] = {{"username", "u"}, {"email", "e"}, {"image", "i"}, {"provider", "github"}};
    answer(200, document.dump());
    EXPECT_EQ(client.getLoginApiContext({.query = {"f"}}).ok().body.json.account->provider, "github");

    // Three ways to break the document: a required member removed, text in place of a bool, and a
    // nested record with members missing. Each lambda is wrapped in std::function because a braced
    // list needs one common type.
    for (auto change : {std::function<void(api::Json&)>([](api::Json& d) { d.erase("pendingEmail"); }),
                        std::function<void(api::Json&)>([](api::Json& d) { d["linkingEmail"] = "false"; }),
                        std::function<void(api::Json&)>([](api::Json& d) {
                            // account may be null, but once it is an object its own required
                            // members apply, and username alone fails the whole answer.
                            d["account"] = {{"username", "u"}};
                        })}) {
        // Parsed anew in each round so that one change cannot hide the effect of the next.
        auto broken = api::Json::parse(context);
        change(broken);
        answer(200, broken.dump());
        EXPECT_THROW(client.getLoginApiContext({.query = {"f"}}), api::ClientError) << broken.dump();
    }

    answer(200, R"({"apple":false,"google":true})");
    EXPECT_FALSE(client.getOauthProviders().ok().body.json.apple);
    // A missing apple is an error, not false; with a default, the caller could not tell the two
    // apart.
    answer(200, R"({"google":true})");
    EXPECT_THROW(client.getOauthProviders(), api::ClientError);
}

TEST_F(QuilletAnswers, ListsAndNestedRecords) {
    // The answer is a bare array, with no object around it.
    answer(200, R"([{"id":1,"username":"a","image":"","telegram":"@a"}])");
    EXPECT_EQ(client.getUserSearch({.query = {"a"}}).ok().body.json.at(0).telegram, "@a");

    answer(200, R"([{"id":1,"slug":"s","name":"n","members":[],"created_at":1,"updated_at":2}])");
    EXPECT_TRUE(client.getGroups().ok().body.json.at(0).members.empty());
    answer(200, R"([{"id":1,"slug":"s","name":"n","created_at":1,"updated_at":2,
                   "members":[{"id":1,"auth_user_id":2,"username":"u","image":"","created_at":3}]}])");
    EXPECT_THROW(client.getGroups(), api::ClientError);  // a member without telegram fails the whole list

    answer(201, R"({"id":4,"key":"k","name":"ci","created_at":5})");
    EXPECT_EQ(client.postApikey().created().body.json.key, "k");
    // This operation documents 404, so the body is read into notFound(); its 401 is among the
    // undocumented rows above.
    answer(404, R"({"message":"no token"})");
    EXPECT_EQ(client.getInternalGithubToken({.query = {1}}).notFound().body.json.message, "no token");
}

}  // namespace
