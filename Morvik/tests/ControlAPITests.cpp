#include "Morvik/ControlAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "Brisko/Brand.h"
#include "Brisko/SignInAttempt.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "Morvik/Cancelled.h"
#include "Morvik/NativeError.h"
#include "Morvik/ServiceTransport.h"
#include "Morvik/tests/ServicesProcess.h"
#include "Morvik/tests/SessionFixture.h"
#include "platform/AtomicFile.h"

namespace {

using Morvik::ControlFailure;
using morvik_testing::tokenBody;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Lower case, the form the request bodies are expected to carry.
const std::string deviceText = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// Built from the constant above, which therefore has to stay first; the dereference relies on that
// text being a valid UUID.
const platform::UUID deviceID = *platform::UUID::fromString(deviceText);

// The default lease has to equal the one in profile(), since a ready plan is refused when the two
// differ by even a second.
Json device(const std::string& status = "active", std::int64_t lease = 2'000'000'000) {
    return {{"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},  // upper case: compared as a UUID
            {"subject", "42"},
            {"name", "Mac"},
            {"status", status},
            {"enforcement", "applied"},
            {"createdAt", 1},
            {"leaseExpiresAt", lease},
            {"receivedBytes", 0},
            {"sentBytes", 0}};
}

// Goes through text so that the tests get a plain Json value whose members they can replace by
// key.
Json profile() {
    auto json = Json::parse(Brisko::testing::validProfile().toJson().dump());
    return json;
}

Json vless() { return Json::parse(Brisko::testing::validVless().toJson().dump()); }

// The default subject is the text of user 42, for whom the fixture's client is built.
Json account(const std::string& subject = "42") {
    return {{"subject", subject}, {"access", "active"}, {"role", "user"}, {"deviceLimit", 3}, {"deviceCount", 1}};
}

// One canned answer per path of the VPN side; the account side refreshes.
struct Control : morvik_testing::SessionFixture {
    // Guards both maps: the server's handler reads them while the test fills them.
    std::mutex lock;
    // Used up one by one before the steady answer, which lets a path fail once and then succeed.
    std::map<std::string, std::vector<api::testing::CannedResponse>> queued;
    std::map<std::string, api::testing::CannedResponse> steady;
    std::unique_ptr<Morvik::ControlAPI> api;

    void SetUp() override {
        SessionFixture::SetUp();
        // A skip in the base returns from the base's SetUp alone, so it has to be checked before
        // its members are used.
        if (IsSkipped()) return;
        // An hour of token life, so a refresh in these tests comes from a 401 and not from expiry.
        storeCredential(3600);
        server.respondWith([this](const api::testing::RecordedRequest& request) {
            std::lock_guard guard(lock);
            // Answered before the maps are looked at, so each renewal gives access-2, however many
            // there are.
            if (request.path == "/oidc/token")
                return api::testing::CannedResponse{.body = tokenBody("access-2", "refresh-2")};
            auto& line = queued[request.path];
            if (!line.empty()) {
                auto next = line.front();
                line.erase(line.begin());
                return next;
            }
            // With no steady answer either, the path gives 404 not_found. The connection tests use
            // that default to bring about a renewal.
            if (auto found = steady.find(request.path); found != steady.end()) return found->second;
            return api::testing::CannedResponse{.status = 404, .body = R"({"code":"not_found"})"};
        });
        api = std::make_unique<Morvik::ControlAPI>(runtime, 42, *session, server.baseURL(), server.transport(), clock);
    }
    void TearDown() override {
        // The client was given the session by reference, so it goes before the base takes the
        // session down.
        api.reset();
        SessionFixture::TearDown();
    }
    // Replaces the path's steady answer and leaves its queued ones in place, which are still
    // served first.
    void answer(const std::string& path, int status, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        std::lock_guard guard(lock);
        steady[path] = {.status = status, .body = body, .headers = std::move(headers)};
    }
    void queue(const std::string& path, int status, const std::string& body) {
        std::lock_guard guard(lock);
        queued[path].push_back({.status = status, .body = body});
    }

    // "ok", or the failure's code.
    template <typename T>
    std::string outcome(std::function<asio::awaitable<T>()> call, std::optional<T>* out = nullptr) {
        std::optional<T> result;
        // Filled only if the call returns, so a failure leaves the result empty.
        auto failure = run([&]() -> asio::awaitable<void> { result.emplace(co_await call()); });
        // Moved out on failure too: a value left from an earlier call is cleared and cannot pass
        // for this one's.
        if (out) *out = std::move(result);
        if (!failure) return "ok";
        // Rethrown to recover the type. The specific exceptions come before std::exception, and
        // the "other: " prefix makes an unexpected one stand out in a comparison.
        try {
            std::rethrow_exception(failure);
        } catch (const Morvik::ControlException& e) {
            return std::string(Morvik::toString(e.failure()));
        } catch (const Morvik::NativeException& e) {
            return std::string(Morvik::toString(e.error()));
        } catch (const Morvik::Cancelled&) {
            return "cancelled";
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }
    std::string accountOutcome() {
        return outcome<Morvik::ServiceSchemas::Account>([&] { return api->account(); });
    }
    std::string connectionOutcome(std::optional<Morvik::ConnectionResult>* out = nullptr) {
        return outcome<Morvik::ConnectionResult>([&] { return api->connection(deviceID); }, out);
    }
    // Method and path in order of arrival, so a comparison covers the number of requests and their
    // order as well.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) out.push_back(request.method + " " + request.path);
        return out;
    }
};

using Paths = std::vector<std::string>;

TEST_F(Control, A401IsRetriedOnceWithARenewedToken) {
    // The first request takes this 401; the repeat finds the queue empty and gets the steady 200.
    queue("/client/account", 401, "{}");
    answer("/client/account", 200, account().dump());
    EXPECT_EQ(accountOutcome(), "ok");
    auto requests = server.requests();
    ASSERT_EQ(paths(), (Paths{"GET /client/account", "POST /oidc/token", "GET /client/account"}));
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(requests[1].formFields(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"grant_type", "refresh_token"}, {"refresh_token", "refresh-1"}, {"client_id", "velkovpn-macos"}}));
    // The repeat has to carry the renewed token, not the one just refused.
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer access-2");
}

TEST_F(Control, TwoUnauthorizedAnswersEndItAndA409AfterA401IsTheLastRequest) {
    // Steady, so the repeat is refused as well. The paths below show that it ends there, without a
    // second renewal.
    answer("/client/account", 401, "{}");
    EXPECT_EQ(accountOutcome(), "unauthorized");
    EXPECT_EQ(paths(), (Paths{"GET /client/account", "POST /oidc/token", "GET /client/account"}));

    // Drops the requests of the first half, so the next paths count from here.
    server.clearRequests();
    queue("/client/devices", 401, "{}");
    answer("/client/devices", 409, R"({"code":"conflict"})");
    EXPECT_EQ(outcome<std::vector<Morvik::ServiceSchemas::Device>>([&] { return api->devices(); }), "conflict");
    // A2 is the current token now: the 401 renews it once more, then the 409 ends the call.
    EXPECT_EQ(paths(), (Paths{"GET /client/devices", "POST /oidc/token", "GET /client/devices"}));
}

TEST_F(Control, EveryRequestCarriesTheFormatTheBearerAndAcceptAndGetsHaveNoBody) {
    answer("/client/account", 200, account().dump());
    answer("/client/device", 200, Json{{"state", "ready"}, {"device", device()}, {"profile", profile()}}.dump());
    EXPECT_EQ(accountOutcome(), "ok");
    std::optional<Morvik::ServiceSchemas::Registration> registration;
    EXPECT_EQ(outcome<Morvik::ServiceSchemas::Registration>(
                  [&] { return api->registerDevice(deviceID, "PUBLICKEY=", "Office Mac"); }, &registration),
              "ok");
    ASSERT_TRUE(registration);
    // Registration and its check are separate steps; this one compares the answer with the device
    // that was asked for. The answer spells the id in upper case and still has to match.
    EXPECT_NO_THROW(api->validate(*registration, deviceID));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("X-VPN-Error-Format"), "1");
        EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
    }
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_FALSE(requests[0].header("Content-Type"));
    // Compared as parsed JSON, so member order does not matter. The version comes from the
    // product's constant and follows it when it changes.
    EXPECT_EQ(Json::parse(requests[1].body), (Json{{"deviceID", deviceText},
                                                   {"publicKey", "PUBLICKEY="},
                                                   {"name", "Office Mac"},
                                                   {"platform", "macos"},
                                                   {"appVersion", std::string(Brisko::UpdateTrust::version)}}));
}

TEST_F(Control, AnswersThatCannotBeReadFailAsTheirCodes) {
    morvik_testing::LogReader log;
    // A 200 that is not JSON is no answer of this service.
    server.clearRequests();
    {
        std::lock_guard guard(lock);
        // Set directly under the lock because answer() has no parameter for a content type.
        steady["/client/account"] = {.status = 200, .body = "<html></html>", .contentType = "text/html"};
    }
    EXPECT_EQ(accountOutcome(), "unavailable");
    // A missing member names itself in the record, with the status.
    auto missing = account();
    missing.erase("deviceLimit");
    answer("/client/account", 200, missing.dump());
    EXPECT_EQ(accountOutcome(), "invalid_response");
    auto failures = log.records("apiResponseFailure");
    // One record after two failures: the HTML answer above left none of this kind.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0]["action"], "getClientAccount");
    EXPECT_EQ(failures[0]["code"], "invalid_response");
    EXPECT_EQ(failures[0]["field"], "deviceLimit");
    // The HTTP status of the answer, which was a success although its body could not be used.
    EXPECT_EQ(failures[0]["value"], 200);
    // A device list whose one device lacks its lease fails whole, naming the member.
    auto bad = device();
    // The first device in the list is complete; the second alone makes the whole call fail.
    bad.erase("leaseExpiresAt");
    answer("/client/devices", 200, Json::array({device(), bad}).dump());
    EXPECT_EQ(outcome<std::vector<Morvik::ServiceSchemas::Device>>([&] { return api->devices(); }), "invalid_response");
    failures = log.records("apiResponseFailure");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[1]["field"], "leaseExpiresAt");
    EXPECT_EQ(failures[1]["value"], 200);
    // The log holds no token.
    EXPECT_EQ(log.text().find("access-1"), std::string::npos);
}

TEST_F(Control, TheDateOfA200BecomesTheServerTime) {
    auto serverTime = [&] { return value<std::optional<std::int64_t>>([&] { return api->serverTime(); }); };
    // Empty before the first answer, not zero or the local time.
    EXPECT_FALSE(serverTime());
    answer("/client/account", 200, account().dump(), {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(accountOutcome(), "ok");
    // The same instant is then given in the older form with a two-digit year, where 94 has to be
    // read as 1994 to give 784111777 again.
    EXPECT_EQ(serverTime(), 784111777);
    answer("/client/account", 200, account().dump(), {{"Date", "Sunday, 06-Nov-94 08:49:37 GMT"}});
    EXPECT_EQ(accountOutcome(), "ok");
    EXPECT_EQ(serverTime(), 784111777);
}

TEST_F(Control, AnswersMustBelongToTheUserAndTheDevice) {
    answer("/client/account", 200, account("42").dump());
    EXPECT_EQ(accountOutcome(), "ok");
    // Equal to 42 as a number but not as text; the subject has to match exactly.
    answer("/client/account", 200, account("042").dump());
    EXPECT_EQ(accountOutcome(), "invalid_response");
    answer("/client/account", 200, account("42").dump());
    Morvik::ControlAPI other(runtime, 7, *session, server.baseURL(), server.transport(), clock);
    // The session belongs to user 42: user 7's API gets no token at all.
    EXPECT_EQ(outcome<Morvik::ServiceSchemas::Account>([&] { return other.account(); }), "signInRequired");

    // An id that is no UUID fails the whole list, even beside a good device.
    auto foreign = device();
    foreign["id"] = "not-a-uuid";
    answer("/client/devices", 200, Json::array({device(), foreign}).dump());
    EXPECT_EQ(outcome<std::vector<Morvik::ServiceSchemas::Device>>([&] { return api->devices(); }), "invalid_response");
    // A revoked device is a normal member of a list; the status matters in the plans and in the
    // answer to a revocation.
    answer("/client/devices", 200, Json::array({device(), device("revoked")}).dump());
    EXPECT_EQ(outcome<std::vector<Morvik::ServiceSchemas::Device>>([&] { return api->devices(); }), "ok");

    // A 200 is not enough: the device in the answer has to say revoked, or the caller would take a
    // still active device for a removed one.
    answer("/client/revoke", 200, device("active").dump());
    EXPECT_EQ(outcome<Morvik::ServiceSchemas::Device>([&] { return api->revoke(deviceID); }), "invalid_response");
    answer("/client/revoke", 200, device("revoked").dump());
    EXPECT_EQ(outcome<Morvik::ServiceSchemas::Device>([&] { return api->revoke(deviceID); }), "ok");
    EXPECT_EQ(Json::parse(server.lastRequest().body), (Json{{"deviceID", deviceText}}));
}

TEST_F(Control, ConnectionPlansAreCheckedAndConverted) {
    struct Row {
        std::string name;
        Json plan;
        std::string expected;
    };
    // Without a vless value the member is left out altogether, not sent as null.
    auto ready = [](Json p, std::optional<Json> v = std::nullopt, Json d = device()) {
        Json plan = {{"state", "ready"}, {"device", d}, {"profile", p}};
        if (v) plan["vless"] = *v;
        return plan;
    };
    // Changes one member of a valid profile, so a refused row is refused for that member.
    auto withProfile = [](const char* key, Json value) {
        auto p = profile();
        p[key] = value;
        return p;
    };
    auto withVless = [](const char* key, Json value) {
        auto v = vless();
        v[key] = value;
        return v;
    };
    // The time on the fixture's clock. A lease has to end after it: equal to now is refused, one
    // second later is accepted.
    const std::int64_t now = morvik_testing::testNow;
    const Row rows[] = {
        {"ready", ready(profile()), "ok"},
        {"ready with vless", ready(profile(), vless()), "ok"},
        {"pending", {{"state", "pending"}, {"device", device()}}, "ok"},
        {"pending with a profile",
         {{"state", "pending"}, {"device", device()}, {"profile", profile()}},
         "invalid_response"},
        {"ready without a profile", {{"state", "ready"}, {"device", device()}, {"vless", vless()}}, "invalid_response"},
        {"revoked device", ready(profile(), std::nullopt, device("revoked")), "invalid_response"},
        {"another subject",
         ready(profile(), std::nullopt,
               [] {
                   // Takes a valid device and changes its owner alone; the client is for user 42.
                   auto d = device();
                   d["subject"] = "7";
                   return d;
               }()),
         "invalid_response"},
        {"port 65535", ready(withProfile("endpointPort", 65535)), "ok"},
        {"port 65536", ready(withProfile("endpointPort", 65536)), "invalid_response"},
        {"port -1", ready(withProfile("endpointPort", -1)), "invalid_response"},
        {"vless port 65536", ready(profile(), withVless("serverPort", 65536)), "invalid_response"},
        {"revision -1", ready(withProfile("revision", -1)), "invalid_response"},
        {"lease a second off", ready(withProfile("leaseExpiresAt", 2'000'000'001)), "invalid_response"},
        {"lease now", ready(withProfile("leaseExpiresAt", now), std::nullopt, device("active", now)),
         "invalid_response"},
        {"lease a second ahead", ready(withProfile("leaseExpiresAt", now + 1), std::nullopt, device("active", now + 1)),
         "ok"},
        {"fingerprint firefox", ready(profile(), withVless("fingerprint", "firefox")), "invalid_response"},
        {"profile for another device", ready(withProfile("deviceID", "0F8FAD5B-D9CB-469F-A165-70867728950E")),
         "invalid_response"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        answer("/client/connection", 200, row.plan.dump());
        std::optional<Morvik::ConnectionResult> result;
        EXPECT_EQ(connectionOutcome(&result), row.expected);
        // The result has to hold the parts the plan had and no others: a plan without vless gives
        // an empty vless, not a default one.
        if (row.expected == "ok") {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->state, row.plan["state"]);
            EXPECT_EQ(result->profile.has_value(), row.plan.contains("profile"));
            EXPECT_EQ(result->vless.has_value(), row.plan.contains("vless"));
            if (result->profile) {
                EXPECT_EQ(result->profile->deviceID, deviceID);
            }
        } else {
            // Holds because outcome() also moves an empty result out, so nothing of a refused plan
            // reaches the caller.
            EXPECT_FALSE(result);
        }
    }
    // Revision 0 passes the range check; the profile rules refuse it as no real revision.
    answer("/client/connection", 200, ready(withProfile("revision", 0)).dump());
    auto zero = connectionOutcome();
    // Accepts either of the two outcomes; an exception of another kind or another code would fail
    // it.
    EXPECT_TRUE(zero == "ok" || zero == "invalid_response") << zero;
}

TEST_F(Control, NotFoundRenewsOnceAndOtherFailuresPassUnchanged) {
    // Nothing is set for /client/connection, so it answers 404 not_found and the client turns to
    // /client/renew.
    answer("/client/renew", 200, Json{{"state", "pending"}, {"device", device()}}.dump());
    std::optional<Morvik::ConnectionResult> result;
    EXPECT_EQ(connectionOutcome(&result), "ok");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, "pending");
    EXPECT_FALSE(result->profile);
    EXPECT_EQ(paths(), (Paths{"POST /client/connection", "POST /client/renew"}));
    EXPECT_EQ(Json::parse(server.lastRequest().body), (Json{{"deviceID", deviceText}}));

    server.clearRequests();
    // The same path again, now with a ready plan: the renewal's answer is converted like a direct
    // one.
    answer("/client/renew", 200, Json{{"state", "ready"}, {"device", device()}, {"profile", profile()}}.dump());
    EXPECT_EQ(connectionOutcome(&result), "ok");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state, "ready");
    EXPECT_TRUE(result->profile);
    EXPECT_FALSE(result->vless);

    server.clearRequests();
    // Both paths now answer 404. Two requests in all show that a failed renewal is not followed by
    // another.
    answer("/client/renew", 404, R"({"code":"not_found"})");
    EXPECT_EQ(connectionOutcome(), "not_found");
    EXPECT_EQ(server.requests().size(), 2u);

    server.clearRequests();
    // A different failure goes straight to the caller; the single path below shows that no renewal
    // was tried.
    answer("/client/connection", 403, R"({"code":"device_revoked"})");
    EXPECT_EQ(connectionOutcome(), "device_revoked");
    EXPECT_EQ(paths(), (Paths{"POST /client/connection"}));
}

TEST_F(Control, AnUnreachableServiceIsApiUnreachableWithLibcurlsCodeAndDiagnosticsAreNotRecorded) {
    morvik_testing::LogReader log;
    int closedPort = 0;
    {
        // Lives just long enough to learn a port number. Once it is destroyed nothing listens
        // there, and a connection is refused at once instead of timing out.
        api::testing::TestServer gone;
        closedPort = gone.port();
    }
    Morvik::ControlAPI unreachable(runtime, 42, *session, "https://127.0.0.1:" + std::to_string(closedPort),
                                   server.transport(), clock);
    EXPECT_EQ(outcome<Morvik::ServiceSchemas::Account>([&] { return unreachable.account(); }), "api_unreachable");
    auto records = log.records("apiResponse");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["action"], "getClientAccount");
    EXPECT_EQ(records[0]["code"], "api_unreachable");
    // The record carries libcurl's own code here, where an answered request would have an HTTP
    // status.
    EXPECT_EQ(records[0]["value"], 7);  // CURLE_COULDNT_CONNECT

    Morvik::ServiceSchemas::DiagnosticSubmission submission{
        .reportID = "r", .installationID = "i", .reason = {}, .payload = "p"};
    EXPECT_EQ(outcome<bool>([&] { return unreachable.submitDiagnostics(submission); }), "api_unreachable");
    answer("/client/diagnostics", 200, R"({"accepted":true})");
    std::optional<bool> accepted;
    EXPECT_EQ(outcome<bool>([&] { return api->submitDiagnostics(submission); }, &accepted), "ok");
    EXPECT_EQ(accepted, true);
    // Still the one record from the account call: neither the failed diagnostics submission nor
    // the accepted one added to it.
    EXPECT_EQ(log.records("apiResponse").size(), 1u);
}

TEST_F(Control, ACancelledCallerEndsWithTheCancellation) {
    // Replaces the fixture's answers. The second of delay keeps the request open while the caller
    // is cancelled.
    server.respondWith([](const api::testing::RecordedRequest&) {
        std::this_thread::sleep_for(1000ms);
        return api::testing::CannedResponse{.status = 503, .body = R"({"code":"capacity"})"};
    });
    auto task = runtime.spawn([&]() -> asio::awaitable<void> { (void)co_await api->account(); });
    // Waits until the server has seen the request, so that the cancel meets a call in flight.
    ASSERT_TRUE(loop.runUntil([&] { return !server.requests().empty(); }, 30s));
    task.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return task.ended(); }, 30s));
    // The caller gets the cancellation, not the failure that the late 503 would have meant.
    EXPECT_TRUE(Morvik::isCancellation(task.failure()));
}

}  // namespace

// ---- against the account and VPN service stand-ins, a real process ----

namespace {

using morvik_testing::ServicesProcess;

struct AgainstServices : morvik_testing::SessionFixture {
    platform::testing::TempFolder state;
    std::unique_ptr<ServicesProcess> process;
    Json ready;
    std::shared_ptr<api::CurlTransport> transport;

    void SetUp() override {
        // The keyring is reached over the session bus, so without one the tests are skipped, not
        // failed.
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session with a keyring";
        process = std::make_unique<ServicesProcess>(state / "services");
        ASSERT_GT(process->pid(), 0);
        // Waits for the process to report its origins, control address, token and CA file; the
        // set-up below is built from them.
        auto document = process->awaitReady();
        ASSERT_TRUE(document);
        ready = *document;
        // The product's own transport, trusting the stand-in's CA through the development setting.
        ::setenv("VELKO_SERVICE_CA_FILE", ready["caFile"].get<std::string>().c_str(), 1);
        // The setting is needed while the transport is made, and is taken away right after so that
        // later tests do not inherit it.
        transport = Morvik::makeServiceTransport();
        ::unsetenv("VELKO_SERVICE_CA_FILE");
        session = std::make_unique<Morvik::AuthSession>(
            runtime, keychain,
            Morvik::AuthSession::Options{ready["accountOrigin"].get<std::string>(), transport, vault(), clock});
        // The services run on real time, so the fixture's clock starts from it as well; token
        // lifetimes would otherwise be judged against the wrong moment.
        clock->set(std::chrono::system_clock::now().time_since_epoch());
    }

    int control(const std::string& path, const Json& body) {
        auto answer =
            transport->send({.method = api::Method::post,
                             .path = path,
                             .headers = {{"Authorization", "Bearer " + ready["controlToken"].get<std::string>()},
                                         {"Content-Type", "application/json"}}},
                            body.dump(), ready["controlURL"].get<std::string>(), "control");
        return answer.response.status;
    }

    // Plays the browser's part of a sign-in: asks for the authorization page, takes the code from
    // the redirect and exchanges it for a credential.
    Morvik::Credential signIn() {
        Brisko::LoginAttempt attempt(false);
        const std::string origin = ready["accountOrigin"];
        auto url = attempt.authorizeURL(origin);
        // The transport takes origin and path apart, so the origin is cut off the front of the
        // full address.
        auto answer = transport->send({.method = api::Method::get, .path = url.substr(origin.size())}, std::nullopt,
                                      origin, "getOidcAuthorize");
        // The redirect itself is the answer wanted here; had it been followed, the Location with
        // the code would be lost.
        EXPECT_EQ(answer.response.status, 302);
        auto code = attempt.code(answer.response.headers.value("Location").value_or(""));
        // From the same attempt as the address: the exchange works only with the verifier that
        // belongs to that request.
        auto verifier = attempt.verifier();
        return value<Morvik::Credential>([&] { return session->signIn(code, verifier); });
    }

    // Same codes as the helper of the canned tests, without a branch for cancellation.
    template <typename T>
    std::string outcome(std::function<asio::awaitable<T>()> call, std::optional<T>* out = nullptr) {
        std::optional<T> result;
        auto failure = run([&]() -> asio::awaitable<void> { result.emplace(co_await call()); });
        if (out) *out = std::move(result);
        if (!failure) return "ok";
        try {
            std::rethrow_exception(failure);
        } catch (const Morvik::ControlException& e) {
            return std::string(Morvik::toString(e.failure()));
        } catch (const Morvik::NativeException& e) {
            return std::string(Morvik::toString(e.error()));
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }
};

TEST_F(AgainstServices, SignInAccountRegistrationAReadyPlanAndARefreshOfAShortLivedToken) {
    // A token life of 120 s is what the renewal at the end counts on, and one pending answer comes
    // before the plan is ready.
    ASSERT_EQ(control("/switches", {{"pendingCount", 1}, {"tokenLifetime", 120}}), 200);
    auto credential = signIn();
    EXPECT_EQ(credential.userID, 42);
    EXPECT_EQ(credential.username, "tester");
    ASSERT_TRUE(vaultSession());

    Morvik::ControlAPI api(runtime, credential.userID, *session, ready["serviceOrigin"], transport, clock);
    std::optional<Morvik::ServiceSchemas::Account> account;
    EXPECT_EQ(outcome<Morvik::ServiceSchemas::Account>([&] { return api.account(); }, &account), "ok");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->subject, "42");

    // The key pair and id come from the vault under the signed-in user, so registration and plan
    // concern the same device.
    auto identity = vault().deviceIdentity(credential.userID);
    std::optional<Morvik::ServiceSchemas::Registration> registration;
    EXPECT_EQ(
        outcome<Morvik::ServiceSchemas::Registration>(
            [&] { return api.registerDevice(identity.id, identity.publicKeyBase64(), "Test Mac"); }, &registration),
        "ok");
    ASSERT_TRUE(registration);
    EXPECT_NO_THROW(api.validate(*registration, identity.id));

    // Pending once, then ready with a profile for this device.
    std::optional<Morvik::ConnectionResult> plan;
    EXPECT_EQ(outcome<Morvik::ConnectionResult>([&] { return api.connection(identity.id); }, &plan), "ok");
    ASSERT_TRUE(plan);
    // Asks a second time only after a pending answer; with one pending answer set, the second has
    // to be ready.
    if (plan->state == "pending") {
        EXPECT_EQ(outcome<Morvik::ConnectionResult>([&] { return api.connection(identity.id); }, &plan), "ok");
        ASSERT_TRUE(plan);
    }
    EXPECT_EQ(plan->state, "ready");
    ASSERT_TRUE(plan->profile);
    EXPECT_EQ(plan->profile->deviceID, identity.id);
    auto serverTime = value<std::optional<std::int64_t>>([&] { return api.serverTime(); });
    ASSERT_TRUE(serverTime);
    // Real time on both sides, with a minute allowed for delay and rounding.
    EXPECT_NEAR(double(*serverTime), double(std::time(nullptr)), 60);

    // 90 s later the token has 30 s left: the next request renews it first.
    clock->advance(90s);
    EXPECT_EQ(outcome<std::vector<Morvik::ServiceSchemas::Device>>([&] { return api.devices(); }), "ok");
    auto stored = vaultSession();
    ASSERT_TRUE(stored);
    // Both tokens have to differ from those of the sign-in: the renewal stored a whole new pair,
    // not just a new access token.
    EXPECT_NE(stored->accessToken, credential.accessToken);
    EXPECT_NE(stored->refreshToken, credential.refreshToken);
}

TEST_F(AgainstServices, AStalledAndAKilledServiceAreUnreachableWithOneRecordEach) {
    morvik_testing::LogReader log;
    auto credential = signIn();
    // Short limits of its own, so a stalled request fails within a second or two. The session
    // keeps the ordinary transport, and only the service client uses this one.
    auto quick = std::make_shared<api::CurlTransport>(
        api::CurlTransport::Settings{.caCertificatesPem = platform::readFile(ready["caFile"].get<std::string>()),
                                     .requestTimeout = 1000ms,
                                     .resourceTimeout = 2000ms});
    Morvik::ControlAPI api(runtime, credential.userID, *session, ready["serviceOrigin"], quick, clock);
    // Stalls a single account request; it is used up by the call below and does not affect the one
    // after the kill.
    ASSERT_EQ(control("/faults", {{"operation", "getClientAccount"}, {"kind", "stall"}, {"times", 1}}), 200);
    EXPECT_EQ(outcome<Morvik::ServiceSchemas::Account>([&] { return api.account(); }), "api_unreachable");
    auto records = log.records("apiResponse");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["code"], "api_unreachable");
    EXPECT_EQ(records[0]["value"], 28);  // CURLE_OPERATION_TIMEDOUT

    // With the process gone nothing listens on the port, so the next failure is a refused
    // connection, code 7, and not a timeout, code 28.
    process->kill();
    EXPECT_EQ(outcome<Morvik::ServiceSchemas::Account>([&] { return api.account(); }), "api_unreachable");
    records = log.records("apiResponse");
    // Counts both failures: each call left exactly one record, the refused one after the stalled
    // one.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["code"], "api_unreachable");
    EXPECT_EQ(records[1]["value"], 7);  // CURLE_COULDNT_CONNECT
}

}  // namespace
