/*
 * Runs an HTTP or HTTPS server inside the test process, records what it receives and replies with
 * prepared answers. The constructor issues certificates when TLS is on, registers one handler,
 * binds a port and starts the listening thread. From then on the library calls State::handle,
 * which stores the request and asks the current responder for an answer. Test threads and server
 * threads share the request list and the responder, both guarded by one mutex.
 */
#include "api/runtime/testing/TestServer.h"

#include <httplib.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/runtime/testing/TestCertificates.h"

namespace api::testing {

namespace {

// Decoded output is not scanned again, so "%2B" gives a plus sign even where a bare "+" means a
// space.
std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            return -1;
        };
        // An escape counts only with two hex digits after it. "%2B" gives 2 * 16 + 11 = 43, a plus
        // sign, while "%zz" or a lone "%" at the end is copied through unchanged.
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays inside its item. "a=1&b" gives ("a",
// "1") and ("b", ""), and "a=b=c" splits at the first "=" only. Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> splitPairs(std::string_view text, bool plusIsSpace) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        auto amp = text.find('&');
        auto item = text.substr(0, amp);
        auto eq = item.find('=');
        out.emplace_back(
            percentDecode(item.substr(0, eq), plusIsSpace),
            eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1), plusIsSpace));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> RecordedRequest::queryItems() const {
    return splitPairs(query, false);
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::formFields() const { return splitPairs(body, true); }

// The library gives every body a Content-Type of its own after the handler
// ran; this marker has the post-routing step take it out again.
constexpr const char* kNoContentType = "X-Test-Server-No-Content-Type";

// The handler and the listening thread hold raw pointers into this object, so it must stay at one
// address until the thread has been joined.
struct TestServer::State {
    Options options;
    std::string caPem;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::function<CannedResponse(const RecordedRequest&)> responder;

    void handle(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest record;
        record.method = request.method;
        auto question = request.target.find('?');
        record.path = request.target.substr(0, question);
        if (question != std::string::npos) {
            record.hasQuery = true;
            record.query = request.target.substr(question + 1);
        }
        for (const auto& [name, value] : request.headers) {
            // The library adds the peer's and its own address as header fields.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            record.headers.add(name, value);
        }
        record.body = request.body;

        std::function<CannedResponse(const RecordedRequest&)> answer;
        {
            // The request is stored before the answer is made, so a client that has its answer
            // also finds its request in the list. The responder is copied and called outside the
            // lock, so slow answers do not block each other and a responder may itself call
            // requests().
            std::lock_guard lock(mutex);
            requests.push_back(record);
            answer = responder;
        }
        // Without a responder the defaults of CannedResponse apply: status 200 and the JSON body
        // "{}".
        CannedResponse canned = answer ? answer(record) : CannedResponse{};
        response.status = canned.status;
        for (const auto& [name, value] : canned.headers) response.set_header(name, value);
        if (canned.contentType) {
            response.set_content(canned.body, canned.contentType->c_str());
        } else {
            response.body = canned.body;
            // The marker also removes a Content-Type listed among the canned headers, because the
            // post-routing step erases that field by name.
            response.set_header(kNoContentType, "1");
        }
    }
};

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    if (state_->options.tls) {
        auto issued = issueTestCertificates(state_->options.certificateNames);
        state_->caPem = issued.caCertificatePem;
        // The server takes its own references to certificate and key.
        state_->server = std::make_unique<httplib::SSLServer>(issued.serverCertificate.get(), issued.serverKey.get());
    } else {
        state_->server = std::make_unique<httplib::Server>();
    }
    if (!state_->server->is_valid()) throw std::runtime_error("test server: TLS set-up failed");
    auto handler = [state = state_.get()](const httplib::Request& request, httplib::Response& response) {
        state->handle(request, response);
    };
    // The pattern takes whatever path arrives, so a request to a wrong path is recorded for the
    // test to see instead of ending in the library's own 404.
    state_->server->Get(".*", handler);
    state_->server->Post(".*", handler);
    state_->server->Put(".*", handler);
    state_->server->Patch(".*", handler);
    state_->server->Delete(".*", handler);
    state_->server->Options(".*", handler);
    state_->server->set_tcp_nodelay(true);
    state_->server->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.has_header(kNoContentType)) {
            response.headers.erase(kNoContentType);
            response.headers.erase("Content-Type");
        }
    });
    // A colon marks an IPv6 address such as "::1". The address family has to be set before the
    // bind below.
    if (state_->options.host.find(':') != std::string::npos) state_->server->set_address_family(AF_INET6);
    // Binding here, not on the new thread, makes the port known before baseURL() is used and lets
    // a failure reach the caller as an exception.
    state_->port = state_->server->bind_to_any_port(state_->options.host);
    if (state_->port <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
    state_->thread = std::thread([server = state_->server.get()] { server->listen_after_bind(); });
    // stop() only ends a loop that runs, so wait for it to run.
    while (!state_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
    // The loop must end before the join, and the join must finish before state_ is destroyed,
    // since the thread still uses the server in it.
    state_->server->stop();
    if (state_->thread.joinable()) state_->thread.join();
}

int TestServer::port() const { return state_->port; }

std::string TestServer::baseURL() const {
    const std::string& host = state_->options.host;
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(state_->options.tls ? "https" : "http") + "://" + authority + ":" + std::to_string(state_->port);
}

const std::string& TestServer::caCertificatePem() const { return state_->caPem; }

void TestServer::respond(CannedResponse response) {
    // The lambda keeps the response and returns a copy for each request, so one call serves any
    // number of requests.
    respondWith([response = std::move(response)](const RecordedRequest&) { return response; });
}

void TestServer::respondWith(std::function<CannedResponse(const RecordedRequest&)> responder) {
    std::lock_guard lock(state_->mutex);
    state_->responder = std::move(responder);
}

// Returns a copy, which stays valid while further requests arrive.
std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

RecordedRequest TestServer::lastRequest() const {
    std::lock_guard lock(state_->mutex);
    if (state_->requests.empty()) throw std::logic_error("the test server received no request");
    return state_->requests.back();
}

void TestServer::clearRequests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

std::shared_ptr<api::CurlTransport> TestServer::transport(api::CurlTransport::Settings settings) const {
    // Replaces whatever CA setting the caller passed; the other settings are kept.
    settings.caCertificatesPem = state_->caPem;
    return std::make_shared<api::CurlTransport>(std::move(settings));
}

}  // namespace api::testing
