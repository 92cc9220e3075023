// What every operation shares: the error envelope, undocumented statuses,
// content-type rules, requests without a body, the Accept list, middleware
// order and what a failed call carries.

#include "Brisko/Brand.h"
#include "api/Dornick/Client.h"
#include "api/Dornick/tests/Samples.h"
#include "api/runtime/testing/TestServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace S = Dornick::Components::Schemas;
namespace Ops = Dornick::Operations;
using Dornick::Json;

namespace {

// A nullopt contentType stands for an answer without that header, which the content-type test
// needs; the default is plain JSON. Other headers are added by the caller on the returned object,
// as the Retry-After case does.
api::testing::CannedResponse answer(int status, std::string body,
                                    std::optional<std::string> contentType = "application/json") {
    api::testing::CannedResponse response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = std::move(contentType);
    return response;
}

template <class T>
api::JsonBody<T> body(T value) {
    return api::JsonBody<T>{std::move(value)};
}

// Googletest builds a new fixture for each test, so a canned answer does not carry over from one
// test to the next. Within a test it stays in force until the next respond(), and several tests
// make more than one call on one answer.
class DornickClientFrame : public ::testing::Test {
protected:
    api::testing::TestServer server;
    Dornick::Client client{server.baseURL(), {}, server.transport()};
};

// Runs the call, expects the client error, and hands it over.
api::ClientError clientError(const std::function<void()>& call) {
    // Catches ClientError alone. Another exception type passes through and googletest reports it
    // as a failure, so an exception that the client did not wrap is not mistaken for the expected
    // one.
    try {
        call();
    } catch (const api::ClientError& error) {
        return error;
    }
    // ADD_FAILURE records the failure and goes on; FAIL() would not compile here, since it returns
    // from the function without a value. The empty error lets the caller's checks run on.
    ADD_FAILURE() << "the call did not fail";
    return api::ClientError("", {}, "", nullptr);
}

// Writes its name to the log before and after the rest of the chain runs. It holds references to
// the log and the mutex, so both must outlive the client that owns it.
struct Recorder final : api::ClientMiddleware {
    Recorder(std::string name, std::vector<std::string>& log, std::mutex& mutex)
        : name(std::move(name)), log(log), mutex(mutex) {}
    api::ResponseWithBody intercept(const api::Request& request, const api::Body& body, const std::string& baseURL,
                                    std::string_view, const Next& next) const override {
        {
            // The inner block gives the lock back before next() is called. A second Recorder
            // further down the chain takes the same mutex, and std::mutex cannot be locked twice
            // by one thread.
            std::lock_guard lock(mutex);
            log.push_back(name + " request");
        }
        auto response = next(request, body, baseURL);
        std::lock_guard lock(mutex);
        log.push_back(name + " response");
        return response;
    }
    std::string name;
    std::vector<std::string>& log;
    std::mutex& mutex;
};

// Sets two headers on a copy, since the request comes in const, and passes the copy on. The token
// text is what the failure test later searches for in the error.
struct AddAuthorization final : api::ClientMiddleware {
    api::ResponseWithBody intercept(const api::Request& request, const api::Body& body, const std::string& baseURL,
                                    std::string_view, const Next& next) const override {
        auto authorized = request;
        authorized.headers.set("Authorization", "Bearer tok-secret-123");
        authorized.headers.set("X-VPN-Error-Format", "1");
        return next(authorized, body, baseURL);
    }
};

// Throws without calling next, so the request gets no further. std::domain_error is a standard
// type and none of the client's own, which lets the test tell that it came through as thrown.
struct Refuse final : api::ClientMiddleware {
    api::ResponseWithBody intercept(const api::Request&, const api::Body&, const std::string&, std::string_view,
                                    const Next&) const override {
        throw std::domain_error("signed out");
    }
};

}  // namespace

TEST_F(DornickClientFrame, DocumentedErrorStatusesCarryTheServiceErrorObject) {
    using Output = Ops::getClientAccount::Output;
    // Each reader names its return type as a reference. Without it the lambda would return a copy,
    // and the std::function would hand back a reference to a temporary that is already gone.
    const std::pair<int, std::function<const S::Error&(const Output&)>> cases[] = {
        {400, [](const Output& o) -> const S::Error& { return o.badRequest().body.json; }},
        {401, [](const Output& o) -> const S::Error& { return o.unauthorized().body.json; }},
        {403, [](const Output& o) -> const S::Error& { return o.forbidden().body.json; }},
        {404, [](const Output& o) -> const S::Error& { return o.notFound().body.json; }},
        {409, [](const Output& o) -> const S::Error& { return o.conflict().body.json; }},
        {429, [](const Output& o) -> const S::Error& { return o.tooManyRequests().body.json; }},
        {503, [](const Output& o) -> const S::Error& { return o.serviceUnavailable().body.json; }},
    };
    for (const auto& [status, read] : cases) {
        SCOPED_TRACE(status);
        server.respond(answer(status, samples::error));
        const auto output = client.getClientAccount();
        EXPECT_EQ(read(output), (S::Error{"device_limit", "Too many devices"}));
        EXPECT_EQ(output.statusCode(), status);
        // ok() throws on an answer with another status. The exception names the expected case and
        // carries the whole typed output in a std::any, which has to compare equal to the one the
        // call returned.
        try {
            (void)output.ok();
            ADD_FAILURE() << "ok() of an error answer";
        } catch (const api::UnexpectedResponseStatus& e) {
            EXPECT_EQ(e.expectedStatus(), "ok");
            EXPECT_EQ(std::any_cast<Output>(e.output()), output);
        }
    }
    server.respond(answer(409, samples::error));
    EXPECT_EQ(client.postClientPromoRedeem(body(S::PromoRedeemInput{"SPRING-2026"})).conflict().body.json.code,
              "device_limit");
    server.respond(answer(503, samples::error));
    EXPECT_EQ(client.getNodeVlessSnapshot().serviceUnavailable().body.json.message, "Too many devices");
}

TEST_F(DornickClientFrame, StatusesAnOperationDoesNotDocumentAreUndocumentedAndUnread) {
    // Operations that document 200 alone take no error object.
    server.respond(answer(401, samples::error));
    auto sites = client.getClientSites();
    ASSERT_TRUE(sites.isUndocumented());
    EXPECT_EQ(sites.undocumented().statusCode, 401);
    EXPECT_EQ(sites.undocumented().payload.body, samples::error);
    EXPECT_THROW((void)sites.ok(), api::UnexpectedResponseStatus);

    server.respond(answer(400, samples::error));
    const auto metrics = client.postNodeMetrics(body(S::HostMetrics{}));
    EXPECT_EQ(metrics.undocumented().statusCode, 400);
    EXPECT_EQ(metrics.undocumented().payload.body, samples::error);
    try {
        (void)metrics.ok();
        ADD_FAILURE() << "ok() of an undocumented answer";
    } catch (const api::UnexpectedResponseStatus& e) {
        EXPECT_EQ(e.expectedStatus(), "ok");
        EXPECT_EQ(e.actualStatus(), 400);
    }
    server.respond(answer(401, samples::error));
    EXPECT_EQ(client.getAdminMetrics().undocumented().statusCode, 401);

    // Only 200 is success; anything else outside the table is handed back as
    // it came, even a body that would not decode.
    for (int status : {201, 204, 302, 402, 418, 500, 502}) {
        SCOPED_TRACE(status);
        // Under a documented status, text/html would fail the call with UnexpectedContentType, as
        // the content-type test shows. Here the type is not looked at and the call returns
        // normally, with the answer's headers kept.
        auto response = answer(status, "<html>down</html>", "text/html");
        response.headers = {{"Retry-After", "30"}};
        server.respond(response);
        const auto output = client.postClientDevice(body(S::DeviceInput{}));
        ASSERT_TRUE(output.isUndocumented());
        EXPECT_EQ(output.undocumented().statusCode, status);
        EXPECT_EQ(output.undocumented().payload.headerFields.value("Retry-After"), "30");
    }
}

TEST_F(DornickClientFrame, ContentTypeOfDocumentedAnswers) {
    // The list type is spelled out because std::nullopt and string literals in a plain braced list
    // have no common type to deduce. The accepted values include a missing header, parameters,
    // another letter case, a wildcard and text that does not parse as a media type.
    for (std::optional<std::string> type : std::initializer_list<std::optional<std::string>>{
             std::nullopt, "application/json", "application/json; charset=utf-8", "Application/JSON; Charset=UTF-8",
             "*/*", "not a media type"}) {
        SCOPED_TRACE(type.value_or("(none)"));
        server.respond(answer(200, samples::account, type));
        EXPECT_EQ(client.getClientAccount().ok().body.json.subject, "user-1");
    }
    // application/problem+json is refused although its suffix is JSON, so the match is on the full
    // media type and not on the suffix.
    for (const char* type : {"text/html", "application/problem+json", "text/plain"}) {
        SCOPED_TRACE(type);
        server.respond(answer(200, samples::account, type));
        const auto error = clientError([&] { (void)client.getClientAccount(); });
        EXPECT_EQ(error.operationId(), "getClientAccount");
        ASSERT_TRUE(error.response());
        EXPECT_EQ(error.response()->status, 200);
        ASSERT_NE(error.underlyingAs<api::UnexpectedContentType>(), nullptr);
        EXPECT_EQ(error.underlyingAs<api::UnexpectedContentType>()->received(), type);
    }
    // An error page in front of the service is no error object.
    server.respond(answer(404, "Not Found", "text/plain"));
    // 404 is documented for this operation, so the content-type rule applies to error statuses as
    // well as to 200.
    const auto error = clientError([&] { (void)client.postClientRevoke(body(S::DeviceIDInput{"d"})); });
    EXPECT_NE(error.underlyingAs<api::UnexpectedContentType>(), nullptr);
}

TEST_F(DornickClientFrame, AnswersThatDoNotDecodeFailTheCall) {
    const std::string device = samples::device;
    Json lacking = Json::parse(device);
    lacking.erase("subject");
    // Each entry sets its own canned answer before it calls, so the entries do not depend on their
    // order. Between them they cover broken JSON, a missing member, the wrong kind of JSON value,
    // values outside a fixed list and a date format.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"not JSON",
         [&] {
             server.respond(answer(200, "{\"subject\":"));
             (void)client.getClientAccount();
         }},
        {"second device lacks a member",
         [&] {
             // The first device is complete and the second is not. The call fails as a whole and
             // does not return the one good device.
             server.respond(answer(200, "[" + device + "," + lacking.dump() + "]"));
             (void)client.getClientDevices();
         }},
        {"object for a device list",
         [&] {
             server.respond(answer(200, device));
             (void)client.getClientDevices();
         }},
        {"error object without message",
         [&] {
             // The status is a documented 400, so its body has to decode as the error object;
             // lacking message, it fails the call and does not fall back to undocumented.
             server.respond(answer(400, R"({"code":"x"})"));
             (void)client.getClientAccount();
         }},
        {"unlisted access",
         [&] {
             Json account = Json::parse(samples::account);
             account["access"] = "banned";
             server.respond(answer(200, account.dump()));
             (void)client.getClientAccount();
         }},
        {"vless with another flow",
         [&] {
             Json plan{{"state", "ready"},
                       {"device", Json::parse(device)},
                       {"profile", Json::parse(samples::tunnel)},
                       {"vless", Json::parse(samples::vless)}};
             plan["vless"]["flow"] = "xtls-rprx-direct";
             server.respond(answer(200, plan.dump()));
             (void)client.postClientConnection(body(S::DeviceIDInput{"d"}));
         }},
        {"node in an unlisted state",
         [&] {
             server.respond(answer(
                 200,
                 R"({"id":"n","name":"n","state":"lost","desiredRevision":1,"appliedRevision":1,"dnsHealthy":true,"capacity":1,"peerCount":0})"));
             (void)client.postNodeReport();
         }},
        {"metrics answer without accepted",
         [&] {
             server.respond(answer(200, "{}"));
             (void)client.postNodeMetrics();
         }},
        {"preview without checks",
         [&] {
             server.respond(answer(200, R"({"html":"<p>"})"));
             (void)client.postAdminBlogPreview();
         }},
        {"blog date with fractional seconds",
         [&] {
             Json post = Json::parse(samples::blogPost);
             // Dates in answers are read without fractional seconds, so the .250 alone fails the
             // post.
             post["editedAt"] = "2026-03-02T08:30:00.250Z";
             server.respond(answer(200, Json{{"revision", 1}, {"posts", Json::array({post})}}.dump()));
             (void)client.getAdminBlog();
         }},
        {"object for a promo list",
         [&] {
             server.respond(answer(200, samples::promo));
             (void)client.getAdminPromos();
         }},
        {"link without url",
         [&] {
             server.respond(answer(200, R"({"href":"x"})"));
             (void)client.postClientBillingPortal();
         }},
        {"team member with another role",
         [&] {
             Json team = Json::parse(samples::teamState);
             team["ownedTeam"]["members"][0]["role"] = "admin";
             server.respond(answer(200, team.dump()));
             (void)client.getClientTeam();
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        // DecodingError as the underlying type tells a body that did not fit from a transport or
        // content-type failure, and the response being present shows that the answer had arrived.
        const auto error = clientError(call);
        EXPECT_NE(error.underlyingAs<api::DecodingError>(), nullptr) << error.what();
        EXPECT_TRUE(error.response());
    }
}

TEST_F(DornickClientFrame, DocumentedAnswersWithoutABodyFail) {
    // Over HTTP an empty body and none are the same thing: a documented
    // status that must carry a document fails either way, and does not
    // become undocumented.
    for (int status : {200, 409}) {
        SCOPED_TRACE(status);
        server.respond(answer(status, ""));
        const auto error = clientError([&] { (void)client.postClientDevice(body(S::DeviceInput{})); });
        EXPECT_NE(error.underlyingAs<api::MissingBody>(), nullptr) << error.what();
    }
    // Below the transport the two differ: a body that is there but empty is
    // no JSON, one that is not there is missing.
    api::Response response;
    response.status = 200;
    response.headers.set("Content-Type", "application/json");
    EXPECT_THROW((void)Ops::getClientAccount::Output::read(response, std::string()), api::DecodingError);
    EXPECT_THROW((void)Ops::getClientAccount::Output::read(response, std::nullopt), api::MissingBody);
    // 500 is outside the table, so the lack of a body is no error here: a body is required only
    // where a document is to be read.
    response.status = 500;
    EXPECT_EQ(Ops::getClientAccount::Output::read(response, std::nullopt).undocumented().statusCode, 500);
}

TEST_F(DornickClientFrame, RequestsWithoutABodyAndTheAcceptList) {
    server.respond(answer(200, R"({"state":"pending","device":)" + samples::device + "}"));
    // Called without arguments, the operation sends a default input, which has no body. The
    // pending answer has no profile member, and the optional comes back empty.
    const auto renewal = client.postClientRenew();
    EXPECT_FALSE(renewal.ok().body.json.profile);
    auto request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/client/renew");
    EXPECT_TRUE(request.body.empty());
    EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    EXPECT_EQ(request.header("Accept"), "application/json");

    api::AcceptHeaders headers;
    // Quality is given in thousandths: 1000 is written without a q value, and 500 becomes q=0.500.
    // The order of the list is kept.
    headers.accept = {{api::AcceptableContentType::json(), 1000},
                      {api::AcceptableContentType::other("text/plain"), 500}};
    server.respond(answer(200, samples::account));
    (void)client.getClientAccount(headers);
    EXPECT_EQ(server.lastRequest().header("Accept"), "application/json, text/plain; q=0.500");

    // The convenience form gathers the parts into the same input.
    server.respond(answer(200, "[]"));
    Ops::getAdminDiagnostics::Input input;
    input.query.subject = "user 1";
    input.headers = headers;
    (void)client.getAdminDiagnostics(headers, Ops::getAdminDiagnostics::Input::Query{"user 1"});
    const auto viaParts = server.lastRequest();
    (void)client.getAdminDiagnostics(input);
    EXPECT_EQ(server.lastRequest().query, viaParts.query);
    EXPECT_EQ(viaParts.query, "subject=user%201");
    EXPECT_EQ(viaParts.header("Accept"), "application/json, text/plain; q=0.500");

    // A required query value that is empty still sends its name.
    (void)client.getAdminDiagnostics(Ops::getAdminDiagnostics::Input::Query{""});
    EXPECT_EQ(server.lastRequest().query, "subject=");
    // Optional query values that are absent send nothing; "all" is a value.
    server.respond(answer(200, R"({"accounts":[],"devices":[]})"));
    (void)client.getAdminOverview();
    // hasQuery is checked rather than the query text, since an empty text alone does not tell an
    // absent query from one with nothing in it.
    EXPECT_FALSE(server.lastRequest().hasQuery);
    Ops::getAdminOverview::Input::Query overview;
    overview.status = Ops::getAdminOverview::Input::Query::statusPayload::all;
    (void)client.getAdminOverview(overview);
    EXPECT_EQ(server.lastRequest().query, "status=all");
    server.respond(answer(200, "[]"));
    Ops::getAdminAudit::Input::Query audit;
    audit.kind = Ops::getAdminAudit::Input::Query::kindPayload::all;
    (void)client.getAdminAudit(audit);
    EXPECT_EQ(server.lastRequest().query, "kind=all");
    server.respond(answer(200, R"({"nodeName":"n","serverTime":1,"hours":1,"samples":[]})"));
    // The enumerators start with an underscore because a C++ identifier cannot start with a digit;
    // the query carries the bare number.
    for (auto [hours, text] : {std::pair{Ops::getAdminMetrics::Input::Query::hoursPayload::_1, "hours=1"},
                               std::pair{Ops::getAdminMetrics::Input::Query::hoursPayload::_6, "hours=6"}}) {
        Ops::getAdminMetrics::Input::Query query;
        query.hours = hours;
        (void)client.getAdminMetrics(query);
        EXPECT_EQ(server.lastRequest().query, text);
    }
    (void)client.getAdminMetrics();
    EXPECT_FALSE(server.lastRequest().hasQuery);
}

TEST_F(DornickClientFrame, MiddlewaresSeeTheRequestInListOrderAndTheAnswerInReverse) {
    // The recorders keep references to these two, so they are declared ahead of the client and
    // destroyed after it.
    std::vector<std::string> log;
    std::mutex mutex;
    Dornick::Client chained(server.baseURL(), {}, server.transport(),
                            {std::make_shared<Recorder>("A", log, mutex), std::make_shared<Recorder>("B", log, mutex),
                             std::make_shared<AddAuthorization>()});
    server.respond(answer(200, R"({"revision":1,"domains":[],"hosts":[]})"));
    (void)chained.getClientSites();
    // A wraps B and B wraps AddAuthorization, which writes no log, so there are four entries. The
    // header set by the innermost one still reaches the server.
    EXPECT_EQ(log, (std::vector<std::string>{"A request", "B request", "B response", "A response"}));
    EXPECT_EQ(server.lastRequest().header("Authorization"), "Bearer tok-secret-123");
}

TEST_F(DornickClientFrame, FailedCallsCarryNeitherCredentialsNorRequestBodies) {
    Dornick::Client authorized(server.baseURL(), {}, server.transport(), {std::make_shared<AddAuthorization>()});
    // The answer arrives but its type is refused, so the call fails after the token and the
    // credential have both gone out. An error that kept the request as sent would contain both.
    server.respond(answer(200, "<html>captive portal</html>", "text/html"));
    const auto error = clientError([&] {
        (void)authorized.postBrowserSession(body(S::BrowserSessionInput{"b1", "cred-secret-456"}));
    });
    EXPECT_EQ(error.operationId(), "postBrowserSession");
    EXPECT_EQ(error.baseURL(), server.baseURL());
    ASSERT_TRUE(error.response());
    EXPECT_EQ(error.response()->status, 200);
    const std::string text = error.what();
    for (const char* secret : {"tok-secret-123", "cred-secret-456"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_FALSE(error.requestBody());
    ASSERT_TRUE(error.request());
    EXPECT_FALSE(error.request()->headers.contains("Authorization"));
    EXPECT_EQ(error.request()->path, "/browser/session");
    // The pointer form of any_cast gives null for a wrong type instead of throwing, so the type is
    // asserted first. The input keeps its type, but its body has been emptied.
    const auto* input = std::any_cast<Ops::postBrowserSession::Input>(&error.input());
    ASSERT_NE(input, nullptr);
    EXPECT_FALSE(input->body);

    // A middleware's own failure goes through unchanged.
    Dornick::Client refused(server.baseURL(), {}, server.transport(), {std::make_shared<Refuse>()});
    const auto refusal = clientError([&] {
        (void)refused.postClientDevice(body(S::DeviceInput{"d", "key-secret", "n", {}, {}}));
    });
    // The exception that the middleware threw is still found under its own type inside the
    // ClientError. With no call to next there is no response to report.
    ASSERT_NE(refusal.underlyingAs<std::domain_error>(), nullptr);
    EXPECT_STREQ(refusal.underlyingAs<std::domain_error>()->what(), "signed out");
    EXPECT_FALSE(refusal.response());
    EXPECT_FALSE(refusal.requestBody());
}

TEST(DornickTransportFailure, NoAnswerIsAClientErrorWithoutResponse) {
    std::string baseURL;
    std::shared_ptr<api::CurlTransport> transport;
    {
        // The server is destroyed at the end of this block, while its URL and the shared transport
        // live on. The client then calls an address where nothing answers.
        api::testing::TestServer gone;
        baseURL = gone.baseURL();
        transport = gone.transport();
    }
    Dornick::Client client(baseURL, {}, transport);
    const auto error = clientError([&] { (void)client.getClientAccount(); });
    EXPECT_EQ(error.operationId(), "getClientAccount");
    EXPECT_FALSE(error.response());
    EXPECT_NE(error.underlyingAs<api::TransportError>(), nullptr);
}

TEST(DornickServers, TheBuiltInServiceURLIsHttps) {
    const auto url = Dornick::Servers::Server1::url();
    // With position 0, rfind can match just at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_EQ(url.find('/', 8), std::string::npos);
    EXPECT_EQ(Dornick::Servers::server1(), url);
    EXPECT_EQ(url, Brisko::Brand::textServiceOrigin());
}

TEST(DornickInlineDocuments, EmptyAndPlanBodiesRefuseMembersTheyDoNotKnow) {
    using Checkout = Ops::postClientBillingCheckout::jsonPayload;
    EXPECT_EQ(Dornick::encode(Checkout{Checkout::planPayload::monthly}), (Json{{"plan", "monthly"}}));
    EXPECT_EQ(Dornick::decode<Checkout>(Json{{"plan", "annual"}}).plan, Checkout::planPayload::annual);
    // A wrong letter case, an unknown member and a missing plan. Raw values are compared exactly,
    // and the plan has no default.
    for (const Json& bad : {Json{{"plan", "Annual"}}, Json{{"plan", "annual"}, {"coupon", "x"}}, Json::object()}) {
        EXPECT_THROW((void)Dornick::decode<Checkout>(bad), api::DecodingError) << bad;
    }
    // fromRawValue reports an unlisted value with nullopt, where decode throws.
    EXPECT_EQ(Dornick::fromRawValue<Checkout::planPayload>("weekly"), std::nullopt);

    using Portal = Ops::postClientBillingPortal::jsonPayload;
    using Invite = Ops::postClientTeamInviteRotate::jsonPayload;
    EXPECT_EQ(Dornick::encode(Portal{}), Json::object());
    EXPECT_NO_THROW((void)Dornick::decode<Portal>(Json::object()));
    EXPECT_NO_THROW((void)Dornick::decode<Invite>(Json::object()));
    // A document without members still has to be an object: an unknown member is refused, and so
    // is an empty array.
    EXPECT_THROW((void)Dornick::decode<Ops::postClientTeamPortal::jsonPayload>(Json{{"a", 1}}), api::DecodingError);
    EXPECT_THROW((void)Dornick::decode<Invite>(Json::array()), api::DecodingError);
    EXPECT_EQ(Portal{}, Portal{});
    EXPECT_EQ(std::hash<Portal>{}(Portal{}), std::hash<Portal>{}(Portal{}));

    using Metrics = Ops::postNodeMetrics::jsonPayload;
    // An answer document ignores members it does not know, here queued, unlike the request
    // documents above. A known member of the wrong type still fails.
    EXPECT_TRUE(Dornick::decode<Metrics>(Json{{"accepted", true}, {"queued", 2}}).accepted);
    EXPECT_THROW((void)Dornick::decode<Metrics>(Json{{"accepted", "yes"}}), api::DecodingError);

    using Hours = Ops::getAdminMetrics::Input::Query::hoursPayload;
    EXPECT_EQ(Dornick::fromRawValue<Hours>(12), std::nullopt);
    EXPECT_EQ(Dornick::rawValue(Hours::_24), 24);
    using Status = Ops::getAdminOverview::Input::Query::statusPayload;
    EXPECT_EQ(Dornick::fromRawValue<Status>("Active"), std::nullopt);
    EXPECT_EQ(Dornick::allCases<Status>().front(), Status::all);
}

TEST_F(DornickClientFrame, EmptyListsInAnswersAreEmptyResults) {
    // One answer serves the five list operations below, as respond() stays in force. An empty
    // array gives an empty list, not an error or an undocumented answer.
    server.respond(answer(200, "[]"));
    EXPECT_TRUE(client.getClientDevices().ok().body.json.empty());
    EXPECT_TRUE(client.getAdminPromos().ok().body.json.empty());
    EXPECT_TRUE(
        client.getAdminPromoRedemptions(Ops::getAdminPromoRedemptions::Input::Query{"p"}).ok().body.json.empty());
    EXPECT_TRUE(client.getAdminAudit().ok().body.json.empty());
    EXPECT_TRUE(client.getAdminDiagnostics(Ops::getAdminDiagnostics::Input::Query{"s"}).ok().body.json.empty());

    server.respond(answer(200, R"({"revision":8,"posts":[]})"));
    const auto blog = client.getAdminBlog().ok().body.json;
    EXPECT_EQ(blog.revision, 8);
    EXPECT_TRUE(blog.posts.empty());
    server.respond(answer(200, R"({"enabled":false,"plans":[],"canManage":false,"deviceLimit":1})"));
    EXPECT_TRUE(client.getClientBilling().ok().body.json.plans.empty());
    server.respond(answer(200, R"({"nodeName":"n","serverTime":1,"hours":6,"samples":[]})"));
    EXPECT_TRUE(client.getAdminMetrics().ok().body.json.samples.empty());
    server.respond(answer(200, R"({"html":"","checks":{"required":[],"tips":[],"ready":false}})"));
    EXPECT_TRUE(client.postAdminBlogPreview().ok().body.json.checks.required.empty());
}
