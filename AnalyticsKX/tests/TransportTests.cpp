/*
 * Drives GeneratedTransport against a local test server and checks both directions: the requests
 * that arrive there and what the transport makes of each canned answer. A test sets the answer
 * first, then calls fetchPolicy or send, and then looks at the result, the exception or the
 * recorded request. Outcomes of send fall into receipts, a RetryDelay with a wait, a QueueError or
 * a decoding error, and two helpers of the fixture turn the exceptions into plain values. Batches
 * that cannot be sent must leave no request at the server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "AnalyticsKX/Transport.h"
#include "Support.h"
#include "api/runtime/Client.h"
#include "api/runtime/testing/TestServer.h"

using namespace AnalyticsKX;
using namespace AnalyticsKX::testing;
using api::testing::CannedResponse;

namespace {

// Must be a complete record, because send refuses a batch that holds an unreadable one. The id
// alone tells the records apart.
std::string storedRecord(const std::string& id) {
    CapturedEvent record;
    record.schemaVersion = 1;
    record.eventId = id;
    record.subjectId = "s";
    record.sessionId = "t";
    record.occurredAt = "2025-03-01T12:00:00.123Z";
    record.appVersion = "1.2.3";
    record.appBuild = "123";
    record.sdkVersion = AnalyticsSdkVersion::v010;
    record.eventName = AnalyticsEventName::screenViewed;
    record.screenId = AnalyticsScreenId::home;
    return record.toJsonText();
}

// Fixture with a transport aimed at its own test server and a batch of two readable records, a and
// b. Tests may change the batch, since a new fixture is made for each test.
class AnalyticsUpload : public ::testing::Test {
protected:
    AnalyticsUpload() {
        configuration = testConfiguration(folder.path());
        // Replaces the fixed test endpoint before the transport is built from this configuration.
        configuration.endpoint = server.baseURL();
        transport = std::make_unique<GeneratedTransport>(configuration, server.caCertificatePem());
        upload.events = {storedRecord("a"), storedRecord("b")};
        upload.ids = {"a", "b"};
    }

    // The expiry goes into the JSON unescaped, so that bad dates can be tried; it must not contain
    // a quote or a backslash.
    static std::string policy(bool enabled, const std::string& expires) {
        return R"({"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"expires_at":")" + expires +
               R"(","schema_version":1,"max_batch_events":50})";
    }
    // The items are raw JSON objects separated by commas. With none given, the answer is still
    // well formed and simply acknowledges nothing.
    static std::string receipts(const std::string& items = "") {
        return R"({"receipts":[)" + items + R"(],"received_at":"2025-03-01T12:00:00Z"})";
    }

    // The seconds of the RetryDelay that send fails with, or -1 for another outcome.
    double delayOfSend() {
        try {
            transport->send(upload);
        } catch (const RetryDelay& delay) {
            return delay.seconds();
        } catch (...) {}
        // Reached when send returns normally as well as when it throws something else.
        return -1;
    }

    // False also covers a send that succeeds, an error of another kind and an exception of another
    // type.
    bool sendFailsWith(QueueErrorKind kind) {
        try {
            transport->send(upload);
        } catch (const QueueError& error) {
            return error.kind() == kind;
        } catch (...) {}
        return false;
    }

    // Members are destroyed in reverse order, so the transport goes before the server and the
    // folder it was set up with.
    api::testing::TestServer server;
    TempFolder folder;
    AnalyticsConfiguration configuration;
    std::unique_ptr<GeneratedTransport> transport;
    Upload upload;
};

}  // namespace

TEST_F(AnalyticsUpload, PolicyAnswers) {
    // An answer has three outcomes: allowed, not allowed, or a failed fetch. A disabled policy is
    // a plain no even with an unreadable date, while an enabled one with that date fails. A 403 is
    // a no only if its body decodes; with an empty body it fails, as 401, 503 and 302 do. The
    // years 1 and 9999 lie outside what a 64-bit count of nanoseconds since 1970 can hold, about
    // 1677 to 2262, so the expiry cannot be compared in that form.
    struct Case {
        int status;
        std::string body;
        std::optional<bool> allowed;  // nothing: the fetch fails
    } cases[] = {
        {200, policy(true, "2099-01-01T00:00:00Z"), true},
        {200, policy(true, "2099-01-01T00:00:00.250Z"), true},
        {200, policy(true, "2099-01-01T00:00:00.5Z"), true},
        {200, policy(true, "2099-01-01T00:00:00.123456Z"), true},
        {200, policy(true, "9999-12-31T23:59:59Z"), true},
        {200, policy(true, "0001-01-01T00:00:00Z"), false},
        {200, policy(true, "2001-01-01T00:00:00Z"), false},
        {200, policy(false, "not a date"), false},
        {200, policy(true, "not a date"), std::nullopt},
        {403, R"({"code":"forbidden"})", false},
        {403, "", std::nullopt},
        {401, R"({"code":"unauthorized"})", std::nullopt},
        {503, R"({"code":"down"})", std::nullopt},
        {302, "", std::nullopt},
    };
    for (const auto& c : cases) {
        server.respond({.status = c.status, .body = c.body});
        // Stays empty when fetchPolicy throws, which is how the table writes a failed fetch.
        std::optional<bool> answer;
        try {
            answer = transport->fetchPolicy();
        } catch (...) {}
        EXPECT_EQ(answer, c.allowed) << c.status << " " << c.body;
    }
    auto request = server.lastRequest();
    EXPECT_EQ(request.path, "/v1/config");
    EXPECT_EQ(request.queryItems(),
              (std::vector<std::pair<std::string, std::string>>{{"producer_key", configuration.producerKey}}));
}

TEST_F(AnalyticsUpload, SendsTheEnvelopeAndReadsReceipts) {
    server.respond({.body = receipts(R"({"event_id":"a","status":"accepted","code":"ok","retryable":false},
                                       {"event_id":"b","status":"rejected","code":"bad","retryable":true})")});
    auto answer = transport->send(upload);
    // The expected receipts hold the id, the status and the retryable flag; the code in the answer
    // does not appear in them.
    EXPECT_EQ(answer, (std::vector<Receipt>{{"a", "accepted", false}, {"b", "rejected", true}}));
    auto request = server.lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/events/batch");
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    auto body = Tolvane::Json::parse(request.body);
    EXPECT_EQ(body["producer_key"], configuration.producerKey);
    ASSERT_EQ(body["events"].size(), 2u);
    // Compared as parsed values, so spacing and member order do not matter here; the next test
    // fixes the exact bytes.
    EXPECT_EQ(body["events"][1], Tolvane::Json::parse(storedRecord("b")));
    EXPECT_EQ(body["events"][0]["occurred_at"], "2025-03-01T12:00:00.123Z");
}

TEST_F(AnalyticsUpload, TheStoredTextsGoOutAsTheyAreAndCompact) {
    server.respond({.body = receipts()});
    transport->send(upload);
    // The stored texts are joined by commas without being written anew, events come before
    // producer_key, and there is no space between members.
    const std::string expected = R"({"events":[)" + storedRecord("a") + "," + storedRecord("b") +
                                 R"(],"producer_key":")" + configuration.producerKey + R"("})";
    EXPECT_EQ(server.lastRequest().body, expected);
    EXPECT_EQ(GeneratedTransport::batchText(upload, configuration.producerKey), expected);

    // A stored text that is not one JSON object stops the batch before it
    // leaves: neither broken text nor a second object smuggled in with it.
    const auto requests = server.requests().size();
    // The second case is the subtle one: two records joined by a comma would form a valid array
    // once placed between the brackets. Only a look at each text by itself finds it.
    for (std::string damaged : {std::string("{\"event_id\":"), storedRecord("c") + "," + storedRecord("d"),
                                std::string("[1]"), std::string("")}) {
        // A fresh copy each time, so exactly one damaged text follows the two good ones.
        Upload broken = upload;
        broken.events.push_back(damaged);
        EXPECT_THROW(transport->send(broken), Tolvane::DecodingError) << damaged;
    }
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(AnalyticsUpload, WaitHintsOfTheService) {
    // A usable hint makes send throw RetryDelay even when the status is 200 and the receipts
    // decode. Hints are decimal seconds, so 2e1 means 20, and they are capped at 300, so 900
    // becomes 300. The date form of the header gives no delay.
    struct Case {
        int status;
        const char* retryAfter;
        std::string body;
        double delay;  // -1: no RetryDelay
    } cases[] = {
        {200, "5", receipts(), 5},
        {200, "1.5", receipts(), 1.5},
        {503, "900", R"({"code":"down"})", 300},
        {429, "30", R"({"code":"slow_down"})", 30},
        {429, "30", "", -1},  // the body does not decode: its hint is not used
        {200, "2e1", receipts(), 20},
        {200, "Wed, 21 Oct 2015 07:28:00 GMT", receipts(), -1},
    };
    for (const auto& c : cases) {
        server.respond({.status = c.status, .body = c.body, .headers = {{"Retry-After", c.retryAfter}}});
        EXPECT_DOUBLE_EQ(delayOfSend(), c.delay) << c.status << " " << c.retryAfter;
    }
    // A negative hint is not turned into a wait, so the 429 ends as an ordinary refusal.
    server.respond({.status = 429, .body = R"({"code":"slow_down"})", .headers = {{"Retry-After", "-3"}}});
    EXPECT_TRUE(sendFailsWith(QueueErrorKind::invalid));

    // Zero stands for no usable hint: the header is absent, or has a trailing space after the
    // number.
    EXPECT_EQ(GeneratedTransport::retryHint(std::nullopt), 0);
    EXPECT_EQ(GeneratedTransport::retryHint(std::string("5 ")), 0);
    EXPECT_EQ(GeneratedTransport::retryHint(std::string("1e9")), 300);
}

TEST_F(AnalyticsUpload, RefusalsOfABatch) {
    // A redirect is refused like the error statuses; its body is left empty, the others carry a
    // code.
    for (int status : {302, 400, 401, 403, 413, 503}) {
        server.respond({.status = status, .body = status == 302 ? "" : R"({"code":"no"})"});
        EXPECT_TRUE(sendFailsWith(QueueErrorKind::invalid)) << status;
    }
    // Answers that do not decode fail with that error.
    server.respond({.body = R"({"receipts":[],"received_at":"x","extra":1})"});
    EXPECT_THROW(transport->send(upload), api::ClientError);
    // The status queued is not one the answer may use, so the whole answer fails to decode, not
    // just this receipt.
    server.respond({.body = receipts(R"({"event_id":"a","status":"queued","code":"ok","retryable":false})")});
    EXPECT_THROW(transport->send(upload), api::ClientError);
    // The x's alone take 65,537 bytes, one more than 64 KiB. The type of the exception is left
    // open.
    server.respond({.body = R"({"receipts":[],"received_at":")" + std::string(65537, 'x') + "\"}"});
    EXPECT_THROW(transport->send(upload), std::exception);
}

TEST_F(AnalyticsUpload, AnUnreadableStoredRecordSendsNothing) {
    server.respond({.body = receipts()});
    // This is a well-formed JSON object, so it would not break the batch text, but it lacks
    // required members. The good record beside it is not sent either.
    upload.events[1] = R"({"schema_version":1})";
    EXPECT_THROW(transport->send(upload), Tolvane::DecodingError);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AnalyticsUpload, ASlowServiceTimesOut) {
    server.respondWith([](const api::testing::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5600));
        return CannedResponse{.body = "{}"};
    });
    EXPECT_THROW(transport->fetchPolicy(), api::ClientError);
}
