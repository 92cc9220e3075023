#pragma once
// A loopback HTTPS service for the service clients' tests.
//
// Each TestServer makes its own certificate authority at start, listens on
// 127.0.0.1 (or the loopback address it is given, such as ::1) at a free port, records every request exactly as it
// arrived (method, raw path, raw query, header fields, body) and answers with what the test set. The transport trusts
// it through the CA setting, never by turning verification off:
//
//   api::testing::TestServer server;
//   server.respond({.status = 200, .body = R"({"message":"hi"})"});
//   Quillet::Client client(server.baseURL(), {}, server.transport());
//   auto output = client.getUserMe();
//   auto request = server.lastRequest();
//   EXPECT_EQ(request.method, "GET");
//   EXPECT_EQ(request.path, "/user/me");
//   EXPECT_EQ(request.header("Accept"), "application/json");

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/runtime/CurlTransport.h"
#include "api/runtime/HTTPTypes.h"

namespace api::testing {

struct RecordedRequest {
    std::string method;
    std::string path;   // as sent, still percent-encoded, without the query
    std::string query;  // as sent after "?", empty when there was none
    bool hasQuery = false;
    api::HeaderFields headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const { return headers.value(name); }
    // The query's items in order, percent-decoded ("+" stays a plus sign).
    std::vector<std::pair<std::string, std::string>> queryItems() const;
    // The form body's fields in order, percent-decoded ("+" is a space).
    std::vector<std::pair<std::string, std::string>> formFields() const;
};

struct CannedResponse {
    int status = 200;
    std::string body = "{}";
    std::optional<std::string> contentType = "application/json";  // absent: no Content-Type
    std::vector<std::pair<std::string, std::string>> headers;
};

class TestServer {
public:
    struct Options {
        bool tls = true;
        // Names the server certificate is issued for (DNS names, IPv4 or IPv6 addresses).
        std::vector<std::string> certificateNames = {"localhost", "127.0.0.1"};
        // The loopback address to listen on: "127.0.0.1" or "::1".
        std::string host = "127.0.0.1";
    };

    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const;
    // "https://127.0.0.1:<port>" or "https://[::1]:<port>" ("http://..." without TLS).
    std::string baseURL() const;
    // The PEM of the CA that issued the server certificate (empty without TLS).
    const std::string& caCertificatePem() const;

    // Every following request gets this answer.
    void respond(CannedResponse response);
    // Every following request is answered by the function (called on the
    // server's threads).
    void respondWith(std::function<CannedResponse(const RecordedRequest&)> responder);

    std::vector<RecordedRequest> requests() const;
    // The last request; throws std::logic_error when none arrived.
    RecordedRequest lastRequest() const;
    void clearRequests();

    // A transport that trusts this server's CA, with the given settings otherwise.
    std::shared_ptr<api::CurlTransport> transport(api::CurlTransport::Settings settings = {}) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace api::testing
