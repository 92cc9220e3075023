/*
 * The client is run here from call to decoded output, mostly against a local test server that is
 * told its next answer and remembers the last request. The tests check the method, path, query,
 * headers and body that were sent, and how status, content type and body choose the output. A
 * documented status is decoded into its own case, an undocumented one is handed over undecoded,
 * and a body that cannot be decoded surfaces as a ClientError. The last tests need no server and
 * check outputs, content types and enumerations directly.
 */
#include <gtest/gtest.h>

#include "api/Tolvane/Client.h"
#include "api/runtime/CurlTransport.h"
#include "api/runtime/testing/TestServer.h"

using namespace Tolvane;
using namespace Tolvane::Components::Schemas;
using Tolvane::Operations::getV1Config;
using Tolvane::Operations::getV1Projects;
using Tolvane::Operations::getV1ReportsOverview;
using Tolvane::Operations::postV1EventsBatch;

namespace {

// A valid settings body, so a test that uses it can only fail over what surrounds it, such as the
// content type.
constexpr const char* kConfig =
    R"({"enabled":true,"expires_at":"2099-01-01T00:00:00Z","schema_version":1,"max_batch_events":50})";

class TolvaneOperations : public ::testing::Test {
protected:
    // Must stay declared before the client: members are initialised in order, and the client takes
    // its address and transport from the server.
    api::testing::TestServer server;
    Client client{server.baseURL(), {}, server.transport()};

    getV1Config::Output config() { return client.getV1Config(getV1Config::Query{"velko_desktop_key"}); }

    // The underlying error of a failed call, as E.
    template <class E>
    bool failsWith(const std::function<void()>& call) {
        // The client wraps what went wrong in a ClientError, so the real cause is looked up inside
        // it. A call that succeeds, or fails for another cause, gives false.
        try {
            call();
        } catch (const api::ClientError& error) {
            return error.underlyingAs<E>() != nullptr;
        }
        return false;
    }
};

}  // namespace

TEST_F(TolvaneOperations, PolicyRequestCarriesExactlyTheProducerKey) {
    // The charset parameter after the media type must not keep the answer from being read as JSON.
    server.respond({.body = kConfig, .contentType = "application/json; charset=utf-8"});
    Client spaced{server.baseURL(), {}, server.transport()};
    // A space and an ampersand have to be escaped: a bare & would end the key and begin a second
    // parameter. They arrive as %20 and %26.
    auto output = spaced.getV1Config(getV1Config::Query{"key with space&more"});
    EXPECT_TRUE(output.ok().body.json.enabled);
    auto request = server.lastRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/v1/config");
    EXPECT_EQ(request.query, "producer_key=key%20with%20space%26more");
    EXPECT_EQ(request.header("Accept"), "application/json");
}

// Answers exactly as given, with no header the test did not set.
class CannedTransport : public api::ClientTransport {
public:
    // Ignores the request and returns a copy of the stored answer for each call, so no connection
    // is made.
    explicit CannedTransport(api::ResponseWithBody answer) : answer_(std::move(answer)) {}
    api::ResponseWithBody send(const api::Request&, const api::Body&, const std::string&,
                               std::string_view) const override {
        return answer_;
    }

private:
    api::ResponseWithBody answer_;
};

TEST_F(TolvaneOperations, ContentTypeOfDocumentedAnswers) {
    // The canned answer has no header at all, and a missing content type is accepted as JSON. The
    // address is never contacted, since this transport does not use it.
    Client bare{
        "https://127.0.0.1:1", {}, std::make_shared<CannedTransport>(api::ResponseWithBody{{200, {}}, kConfig})};
    EXPECT_TRUE(bare.getV1Config(getV1Config::Query{"k"}).ok().body.json.enabled);
    server.respond({.body = kConfig, .contentType = "application/json"});
    EXPECT_TRUE(config().ok().body.json.enabled);
    // The body is valid JSON, yet the declared type alone makes the call fail.
    server.respond({.body = kConfig, .contentType = "text/html"});
    EXPECT_TRUE(failsWith<api::UnexpectedContentType>([&] { config(); }));
}

TEST_F(TolvaneOperations, StatusesMapToTheirCases) {
    server.respond({.status = 429, .body = R"({"code":"rate_limited"})"});
    EXPECT_EQ(config().tooManyRequests().body.json.code, "rate_limited");
    server.respond({.status = 403, .body = R"({"code":"forbidden"})"});
    EXPECT_EQ(config().forbidden().body.json.code, "forbidden");
    // A documented status promises a JSON body, so an empty one is an error and not an empty
    // result.
    server.respond({.status = 429, .body = ""});
    EXPECT_THROW(config(), api::ClientError);

    // None of these statuses is documented for this call, so the result is a value and not an
    // exception, and the caller still learns the number.
    for (int status : {204, 302, 404, 500}) {
        // A 204 carries no body by definition; the others carry one that is no JSON and is never read.
        server.respond({.status = status, .body = status == 204 ? "" : "not json at all", .contentType = "text/plain"});
        auto output = config();
        ASSERT_TRUE(output.holds<api::Undocumented>()) << status;
        EXPECT_EQ(output.statusCode(), status);
    }
}

TEST_F(TolvaneOperations, AnswersWithUnknownKeysAreRefused) {
    server.respond({.body = R"({"enabled":true,"expires_at":"x","schema_version":1,"max_batch_events":50,"ttl":3})"});
    EXPECT_TRUE(failsWith<DecodingError>([&] { config(); }));
    // Error bodies are as strict as successful ones: 503 is documented, but the extra message
    // prevents decoding, so the caller gets an exception and not the serviceUnavailable case.
    server.respond({.status = 503, .body = R"({"code":"down","message":"later"})"});
    EXPECT_TRUE(failsWith<DecodingError>([&] { config(); }));
    server.respond({.body = R"({"receipts":[{"event_id":"a","status":"accepted","code":"ok","retryable":false,"x":1}],
                               "received_at":"now"})"});
    EXPECT_TRUE(failsWith<DecodingError>([&] { client.postV1EventsBatch({}, std::nullopt); }));
}

TEST_F(TolvaneOperations, BatchUploadBodies) {
    server.respond({.body = R"({"receipts":[],"received_at":"now"})"});
    // The body is optional. Without it the request has an empty body and no content type.
    client.postV1EventsBatch(postV1EventsBatch::Input{});
    auto bare = server.lastRequest();
    EXPECT_EQ(bare.method, "POST");
    EXPECT_EQ(bare.path, "/v1/events/batch");
    EXPECT_EQ(bare.body, "");
    EXPECT_FALSE(bare.header("Content-Type"));

    // The event has its keys out of alphabetical order and a nested null, which the upload has to
    // keep.
    Batch batch{"velko_desktop_key", {Batch::eventsPayloadPayload{Json{{"b", 1}, {"a", {{"z", nullptr}}}}}}};
    auto output = client.postV1EventsBatch({}, api::JsonBody<Batch>{batch});
    EXPECT_TRUE(output.ok().body.json.receipts.empty());
    auto sent = server.lastRequest();
    EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");
    // Compared as parsed values, so layout and the order of keys do not matter.
    EXPECT_EQ(Json::parse(sent.body), batch.toJson());
    EXPECT_NE(sent.body.find('\n'), std::string::npos);  // pretty-printed
}

TEST_F(TolvaneOperations, ReportQueryOrderAndEmptyQuery) {
    // A complete report with empty lists and zero counts, since the answer must decode before the
    // request can be examined through a successful call.
    std::string report = R"({"project":"p","platform":"q","from":"a","to":"b","unit":"browsers",
        "metrics":{"visitors":0,"sessions":0,"views":0,"actions":0,"attempts":0,"engine_ready":0,"path_confirmed":0},
        "previous":{"visitors":0,"sessions":0,"views":0,"actions":0,"attempts":0,"engine_ready":0,"path_confirmed":0},
        "days":[],"sources":[],"pages":[],"targets":[],"goals":[],"releases":[],"channels":[],
        "actions":{"attempts":0,"automatic_excluded":0,"late_outcomes":0,"stages":[],"outcomes":[]},
        "collection":{"accepted":0,"duplicate":0,"rejected":0,"late":0},
        "options":{"components":[],"releases":[],"channels":[]},
        "comparison_complete":false,"collection_started_at":"x","breakdowns_limited":false,"screens":[],"onboarding":[]})";
    server.respond({.body = report});
    getV1ReportsOverview::Query none;
    EXPECT_EQ(none, getV1ReportsOverview::Query{});
    EXPECT_EQ(client.getV1ReportsOverview(none).ok().body.json.unit, Report::unitPayload::browsers);
    // With no parameter set the address has no query part at all.
    EXPECT_FALSE(server.lastRequest().hasQuery);
    EXPECT_EQ(server.lastRequest().path, "/v1/reports/overview");

    getV1ReportsOverview::Query some;
    // Set in a different order than they are sent: the query comes out as from, action, screen,
    // whatever the order of assignment. Unset parameters do not appear, and the action is sent
    // with its dots.
    some.screen = getV1ReportsOverview::Query::screenPayload::history;
    some.from = "2025-01-01";
    some.action = getV1ReportsOverview::Query::actionPayload::mossgrove_period_entry_period_save;
    client.getV1ReportsOverview(some);
    EXPECT_EQ(server.lastRequest().query, "from=2025-01-01&action=mossgrove.entry.save&screen=history");

    server.respond({.body = R"({"projects":[{"id":"vpn","name":"VPN","platforms":["macos"]}]})"});
    EXPECT_EQ(client.getV1Projects().ok().body.json.projects.at(0).id, Project::idPayload::vpn);
    EXPECT_EQ(server.lastRequest().path, "/v1/projects");
}

TEST(TolvaneOutputs, AccessorsNameTheCaseTheyExpected) {
    // 418 is no documented status, so each accessor below has to throw.
    getV1Config::Output undocumented(api::Undocumented{418, {}});
    using Output = getV1Config::Output;
    // Pairs the name an accessor must report with a call to it, so a copied accessor that reports
    // its neighbour's name is caught.
    std::pair<const char*, std::function<void(const Output&)>> accessors[] = {
        {"ok", [](const Output& o) { o.ok(); }},
        {"badRequest", [](const Output& o) { o.badRequest(); }},
        {"unauthorized", [](const Output& o) { o.unauthorized(); }},
        {"forbidden", [](const Output& o) { o.forbidden(); }},
        {"contentTooLarge", [](const Output& o) { o.contentTooLarge(); }},
        {"tooManyRequests", [](const Output& o) { o.tooManyRequests(); }},
        {"serviceUnavailable", [](const Output& o) { o.serviceUnavailable(); }},
    };
    for (const auto& [name, access] : accessors) {
        try {
            access(undocumented);
            ADD_FAILURE() << name;
        } catch (const api::UnexpectedResponseStatus& error) {
            EXPECT_EQ(error.expectedStatus(), name);
            // The exception carries the whole output, so a handler can still see what was really
            // received.
            EXPECT_EQ(std::any_cast<Output>(error.output()), undocumented);
        }
    }
    Output ok(Output::Ok{{ClientConfig{true, "x", 1, 50}}});
    EXPECT_TRUE(ok.ok().body.json.enabled);
    // Asking for the wrong documented case throws as well, not just asking an undocumented output.
    EXPECT_THROW(ok.badRequest(), api::UnexpectedResponseStatus);
}

TEST(TolvaneOutputs, ContentTypesQueriesAndServers) {
    using Accept = getV1Config::AcceptableContentType;
    EXPECT_TRUE(Accept::fromRawValue("application/json").isJson());
    // Media types compare without regard to case, while an unknown one is kept under its own text.
    EXPECT_TRUE(Accept::fromRawValue("Application/JSON").isJson());
    EXPECT_EQ(Accept::fromRawValue("text/plain"), Accept::other("text/plain"));
    // By default an input accepts JSON alone, and its batch is left unset until the caller gives
    // one.
    EXPECT_EQ(postV1EventsBatch::Input{}.headers.accept, (std::vector{api::AcceptEntry{Accept::json(), 1000}}));
    EXPECT_FALSE(postV1EventsBatch::Input{}.body.has_value());
    EXPECT_EQ(getV1Projects::Input{}.headers.accept.size(), 1u);

    using Query = getV1ReportsOverview::Query;
    // Enumeration texts, unlike media types, are case-sensitive.
    EXPECT_FALSE(fromRawValue<Query::projectPayload>("VPN"));
    EXPECT_EQ(allCases<Query::actionPayload>().size(), 22u);
    // The query knows 14 screens, more than the nine a Breakdown row can name; "history" is one
    // that can be asked for but not appear in a row.
    EXPECT_EQ(allCases<Query::screenPayload>().size(), 14u);
    EXPECT_EQ(allCases<Query::onboarding_stepPayload>().size(), 12u);
    EXPECT_EQ(getV1Config::id, "getV1Config");

    EXPECT_EQ(Servers::server1(), Servers::Server1::url());
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(Servers::Server1::url().rfind("https://", 0), 0u);
}
