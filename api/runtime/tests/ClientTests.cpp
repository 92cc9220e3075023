/*
 * Exercises the universal client over a real connection to a loopback TestServer. Small operations
 * declare their path, input and documented answers. Each test sets the server's answer where the
 * default will not do, sends an operation, then checks the typed output or the error, and often
 * the request as the server recorded it. Together the tests pin down the wire format, the split
 * between documented and undocumented statuses, what an error keeps and what its text leaves out,
 * the middleware order and use from several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/runtime/Client.h"
#include "api/runtime/CurlTransport.h"
#include "api/runtime/testing/TestServer.h"

namespace {

struct Message {
    std::string message;
    API_FIELDS(Message, message)
};

// Serves as a JSON answer, a JSON body and a form body. The optional count is left out of what is
// sent when it has no value.
struct Note {
    std::string text;
    std::optional<std::int64_t> count;
    API_FIELDS(Note, text, count)
};

// A small operation set in the shape the typed clients declare theirs.
struct getNote : api::Operation<"getNote", api::Method::get, "/notes/current"> {
    // The flow item has no optional type, so a call with an empty input still has a value for it,
    // the empty string.
    struct Query {
        std::string flow;
        std::optional<std::int64_t> limit;
        API_FIELDS(Query, flow, limit)
    };
    using Input = api::Input<Query>;
    using Output = api::Output<api::Ok<Note>, api::BadRequest<Message>, api::NoContent<>>;
};

struct postNote : api::Operation<"postNote", api::Method::post, "/notes"> {
    using Input = api::Input<void, api::JsonBody<Note>>;
    using Output = api::Output<api::Ok<api::JsonObject>>;
};

struct postForm : api::Operation<"postForm", api::Method::post, "/form"> {
    using Input = api::Input<void, api::FormBody<Note>>;
    using Output = api::Output<api::Ok<api::JsonObject>>;
};

// Documents 204 alone, so the server's default answer of 200 counts as undocumented for this
// operation.
struct deleteNote : api::Operation<"deleteNote", api::Method::delete_, "/notes"> {
    using Input = api::Input<>;
    using Output = api::Output<api::NoContent<>>;
};

class RuntimeClient : public ::testing::Test {
protected:
    // The server must be declared before the client: the client's initializer reads its address
    // and CA, and destruction in reverse order lets the client go first.
    api::testing::TestServer server;
    api::UniversalClient client{server.baseURL(), {}, server.transport()};
};

// The value "a b&c" has to travel as "a%20b%26c"; an unescaped "&" would start a second item. The
// absent limit adds nothing to the query, and the key "extra" in the answer is ignored.
TEST_F(RuntimeClient, GetSendsExactlyPathQueryAndAccept) {
    server.respond({.body = R"({"text": "hello", "count": 2, "extra": true})"});
    auto output = client.send<getNote>({.query = {.flow = "a b&c"}});
    EXPECT_EQ(output.ok().body.json, (Note{"hello", 2}));

    auto request = server.lastRequest();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/notes/current");
    EXPECT_EQ(request.query, "flow=a%20b%26c");
    EXPECT_EQ(request.header("Accept"), "application/json");
    // A request without a body or credentials must not carry fields that suggest them.
    EXPECT_FALSE(request.header("Content-Type"));
    EXPECT_FALSE(request.header("Authorization"));
    EXPECT_FALSE(request.header("Cookie"));
    EXPECT_EQ(request.body, "");
}

// No answer is set, so the default "{}" is what comes back, which reads as the empty JsonObject
// that both POST operations accept.
TEST_F(RuntimeClient, BodiesAndTheirContentTypes) {
    // An input without a body sends neither bytes nor a Content-Type.
    client.send<postNote>({});
    auto bare = server.lastRequest();
    EXPECT_EQ(bare.method, "POST");
    EXPECT_FALSE(bare.header("Content-Type"));
    EXPECT_EQ(bare.body, "");

    client.send<postNote>({.body = api::JsonBody<Note>{{"x", std::nullopt}}});
    auto json = server.lastRequest();
    EXPECT_EQ(json.header("Content-Type"), "application/json; charset=utf-8");
    // Compares the meaning first and the exact bytes next, so a failure shows whether the content
    // or only the layout changed.
    EXPECT_EQ(api::Json::parse(json.body), api::Json::parse(R"({"text":"x"})"));
    EXPECT_EQ(json.body, "{\n  \"text\": \"x\"\n}");  // sorted keys, pretty-printed

    client.send<postForm>({.body = api::FormBody<Note>{{"a b+c", 4}}});
    auto form = server.lastRequest();
    EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded");
    // A space is written as "%20" and a plus sign as "%2B", so a reader that takes "+" for a space
    // gets the same text back. The fields keep their declared order, text before count, unlike the
    // sorted keys of JSON.
    EXPECT_EQ(form.body, "text=a%20b%2Bc&count=4");

    // The default 200 is not documented here, but that gives an undocumented output and no
    // exception, so the test can go on to the request.
    client.send<deleteNote>({});
    EXPECT_EQ(server.lastRequest().method, "DELETE");
}

TEST_F(RuntimeClient, DocumentedAnswersAndTheirContentTypes) {
    server.respond({.body = R"({"text": "t"})", .contentType = std::nullopt});
    EXPECT_EQ(client.send<getNote>({}).ok().body.json.text, "t");  // no Content-Type reads as JSON

    server.respond({.status = 400, .body = R"({"message": "bad"})", .contentType = "application/json; charset=utf-8"});
    auto bad = client.send<getNote>({});
    EXPECT_EQ(bad.badRequest().body.json.message, "bad");
    // Asking an output for an answer it does not hold throws. The error carries the expected name,
    // the actual status and the whole output, which any_cast returns only for its exact type.
    try {
        bad.ok();
        FAIL() << "ok() of a badRequest output";
    } catch (const api::UnexpectedResponseStatus& e) {
        EXPECT_EQ(e.expectedStatus(), "ok");
        EXPECT_EQ(e.actualStatus(), 400);
        EXPECT_EQ(std::any_cast<getNote::Output>(e.output()), bad);
    }

    // A documented status without payload is taken without looking at the body.
    server.respond({.status = 204, .body = "", .contentType = "text/html"});
    EXPECT_TRUE(client.send<getNote>({}).holds<api::NoContent<>>());
}

TEST_F(RuntimeClient, NoPartOfAnAnswerReachesTheErrorText) {
    // Cut off inside a token, a stray word after one, and a number no double
    // holds: the text says where and what, never what was read.
    const char* bodies[] = {R"({"text": "SECRET-TOKEN-0123456789)", R"({"text": "t"} SECRET-TAIL)",
                            R"({"text": "t", "count": 1e999999})", "SECRET-WORD"};
    // Every body has status 200 and the default JSON content type, so the failure comes from
    // reading the body and not from an earlier check.
    for (const char* body : bodies) {
        server.respond({.status = 200, .body = body});
        try {
            client.send<getNote>({});
            ADD_FAILURE() << body << ": the call succeeded";
        } catch (const api::ClientError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
            EXPECT_EQ(text.find("1e999999"), std::string::npos) << text;
            ASSERT_NE(e.underlyingAs<api::DecodingError>(), nullptr) << text;
            EXPECT_EQ(e.underlyingAs<api::DecodingError>()->kind(), api::DecodingError::Kind::dataCorrupted);
            // The inner error can be printed on its own, so its text is held to the same rule as
            // the outer one.
            EXPECT_EQ(std::string(e.underlyingAs<api::DecodingError>()->what()).find("SECRET"), std::string::npos);
        }
    }
    server.respond({.status = 200, .body = R"({"text": "SECRET)"});
    try {
        client.send<getNote>({});
    } catch (const api::ClientError& e) {
        // Leaving out the content must not leave the text useless: it still gives the byte
        // position of the syntax error.
        EXPECT_NE(std::string(e.what()).find("syntax error at byte"), std::string::npos) << e.what();
    }
}

TEST_F(RuntimeClient, ALargeUndocumentedAnswerIsReadUpToTheCap) {
    // The cap is 16 * 1024 = 16384 bytes, and the bodies below are at least 262144 bytes, sixteen
    // times as much.
    api::UniversalClient capped{server.baseURL(), {}, server.transport({.maxResponseBodyBytes = 16 * 1024})};
    server.respond({.status = 500, .body = std::string(256 * 1024, 'x'), .contentType = "text/html"});
    auto output = capped.send<getNote>({});
    ASSERT_TRUE(output.isUndocumented());
    EXPECT_EQ(output.undocumented().statusCode, 500);
    // For an undocumented status the body is cut at the cap and kept, since it serves as
    // information and is not decoded.
    EXPECT_EQ(output.undocumented().payload.body, std::string(16 * 1024, 'x'));

    // A documented status must fit: its body is read as a whole or not at all.
    for (int status : {200, 400}) {
        // The body is well-formed JSON, so a failure here is due to its size. The expected cause
        // is a TransportError, not a DecodingError.
        server.respond({.status = status, .body = R"({"text": ")" + std::string(256 * 1024, 'x') + R"("})"});
        try {
            capped.send<getNote>({});
            ADD_FAILURE() << status << ": a body over the cap was read";
        } catch (const api::ClientError& e) {
            ASSERT_NE(e.underlyingAs<api::TransportError>(), nullptr) << e.what();
            EXPECT_EQ(e.underlyingAs<api::TransportError>()->kind(), api::TransportError::Kind::responseTooLarge);
        }
    }
}

// The status, the header fields and the raw body all stay available, and nothing is thrown until
// the test asks for ok(). The field sent as "X-Tea" is found as "x-tea", because names compare
// without regard to case.
TEST_F(RuntimeClient, UndocumentedStatusIsAnOutputNotAFailure) {
    server.respond({.status = 418, .body = "<teapot>", .contentType = "text/html", .headers = {{"X-Tea", "green"}}});
    auto output = client.send<getNote>({});
    ASSERT_TRUE(output.isUndocumented());
    const auto& undocumented = output.undocumented();
    EXPECT_EQ(undocumented.statusCode, 418);
    EXPECT_EQ(undocumented.payload.headerFields.value("x-tea"), "green");
    EXPECT_EQ(undocumented.payload.body, "<teapot>");
    EXPECT_THROW(output.ok(), api::UnexpectedResponseStatus);
}

TEST_F(RuntimeClient, FailuresNameTheOperationAndKeepTheResponse) {
    struct Row {
        api::testing::CannedResponse response;
        const char* cause;
    };
    // Each row breaks a different step of reading an answer. Rows that name no contentType get
    // "application/json" and so pass the content type check.
    const Row rows[] = {
        {{.status = 200, .body = "<html></html>", .contentType = "text/html"}, "UnexpectedContentType"},
        {{.status = 400, .body = "not json"}, "DecodingError"},
        {{.status = 200, .body = R"({"count": 1})"}, "DecodingError"},  // required member missing
        {{.status = 200, .body = ""}, "MissingBody"},
    };
    for (const auto& row : rows) {
        server.respond(row.response);
        try {
            client.send<getNote>({.query = {.flow = "secret-flow"}});
            ADD_FAILURE() << row.cause << ": the call succeeded";
        } catch (const api::ClientError& e) {
            EXPECT_EQ(e.operationId(), "getNote");
            // An answer did arrive in these cases, so the error must hold it along with the
            // request and the input.
            ASSERT_TRUE(e.response());
            EXPECT_EQ(e.response()->status, row.response.status);
            EXPECT_EQ(e.baseURL(), server.baseURL());
            ASSERT_TRUE(e.request());
            EXPECT_EQ(e.request()->path, "/notes/current?flow=secret-flow");
            EXPECT_EQ(std::any_cast<getNote::Input>(e.input()).query.flow, "secret-flow");
            // Picks the type to look for from the row's text; a cause that is neither of the first
            // two is checked as MissingBody.
            bool rightCause = std::string_view(row.cause) == "UnexpectedContentType"
                                  ? e.underlyingAs<api::UnexpectedContentType>() != nullptr
                              : std::string_view(row.cause) == "DecodingError"
                                  ? e.underlyingAs<api::DecodingError>() != nullptr
                                  : e.underlyingAs<api::MissingBody>() != nullptr;
            EXPECT_TRUE(rightCause) << row.cause << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("getNote"), std::string::npos);
            // The query may hold private values. It is kept in the request for code that asks, but
            // must not show up in text that may end up in a log.
            EXPECT_EQ(std::string(e.what()).find("secret-flow"), std::string::npos)
                << "the query reached the description";
        }
    }
}

// One input fails on its accept entry, the other on its body text. The empty request list at the
// end proves that neither reached the server.
TEST_F(RuntimeClient, RequestThatCannotBeBuiltFailsBeforeSending) {
    getNote::Input input;
    input.headers.accept = {{api::AcceptableContentType::json(), 2000}};
    EXPECT_THROW(client.send<getNote>(input), api::ClientError);
    // The bytes 0xff and 0xfe never occur in UTF-8, so this text cannot be written as JSON.
    postNote::Input invalid{.body = api::JsonBody<Note>{{"\xff\xfe", std::nullopt}}};  // not UTF-8
    EXPECT_THROW(client.send<postNote>(invalid), api::ClientError);
    EXPECT_TRUE(server.requests().empty());
}

// Logs a line before and after the rest of the chain and adds a header field on the way in. It
// keeps a reference to the log, which must outlive it, and takes no lock, so it suits calls made
// one at a time.
class Recorder : public api::ClientMiddleware {
public:
    Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    api::ResponseWithBody intercept(const api::Request& request, const api::Body& body, const std::string& baseURL,
                                    std::string_view operationId, const Next& next) const override {
        log_.push_back(name_ + " request " + std::string(operationId));
        // The request is const, so the field goes into a copy, and it is the copy that must be
        // passed on to next.
        auto changed = request;
        changed.headers.add("X-Seen-By", name_);
        auto answer = next(changed, body, baseURL);
        log_.push_back(name_ + " response " + std::to_string(answer.response.status));
        return answer;
    }

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// Throws without calling next, so neither a later middleware nor the transport runs.
class Failing : public api::ClientMiddleware {
public:
    api::ResponseWithBody intercept(const api::Request&, const api::Body&, const std::string&, std::string_view,
                                    const Next&) const override {
        throw std::domain_error("refused by policy");
    }
};

TEST_F(RuntimeClient, MiddlewaresWrapTheTransportInListOrder) {
    std::vector<std::string> log;
    api::UniversalClient wrapped(server.baseURL(), {}, server.transport(),
                                 {std::make_shared<Recorder>("A", log), std::make_shared<Recorder>("B", log)});
    wrapped.send<deleteNote>({});
    // The first in the list is the outermost: A sees the request first and the answer last. The
    // 200 is the server's default status.
    EXPECT_EQ(log, (std::vector<std::string>{"A request deleteNote", "B request deleteNote", "B response 200",
                                             "A response 200"}));
    auto request = server.lastRequest();
    // Counts from the first X-Seen-By entry to the end of the list, so it expects the two added
    // fields to be the last entries.
    EXPECT_EQ(request.headers.entries().end() - std::find_if(request.headers.entries().begin(),
                                                             request.headers.entries().end(),
                                                             [](auto& e) { return e.first == "X-Seen-By"; }),
              2);  // both middlewares added their field
}

TEST_F(RuntimeClient, MiddlewareFailureKeepsItsOwnError) {
    api::UniversalClient failing(server.baseURL(), {}, server.transport(), {std::make_shared<Failing>()});
    try {
        failing.send<deleteNote>({});
        FAIL();
    } catch (const api::ClientError& e) {
        // The error thrown by the middleware is wrapped, yet it can still be reached with its own
        // type and text.
        ASSERT_NE(e.underlyingAs<std::domain_error>(), nullptr);
        EXPECT_STREQ(e.underlyingAs<std::domain_error>()->what(), "refused by policy");
        // The request was built before the middleware ran, but no answer came, so the error has
        // the one and not the other.
        EXPECT_TRUE(e.request());
        EXPECT_FALSE(e.response());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RuntimeClient, ConcurrentCallsShareOneClient) {
    // Echoes the first query item, which is flow, so an answer delivered to the wrong call would
    // show. The function runs on several server threads at once and keeps no state.
    server.respondWith([](const api::testing::RecordedRequest& r) {
        return api::testing::CannedResponse{.body = api::Json{{"text", r.queryItems().at(0).second}}.dump()};
    });
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves. The joins come before the results are read.
    std::vector<std::string> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i] { results[i] = client.send<getNote>({.query = {.flow = std::to_string(i)}}).ok().body.json.text; });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], std::to_string(i));
}

}  // namespace
