// The stand-in against the project's own clients over real sockets: the
// browser sign-in with PKCE, tokens, the connect path and the switches.

#include "standins/services/Services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Brisko/ModelJson.h"
#include "Brisko/SignInAttempt.h"
#include "Brisko/TunnelProfile.h"
#include "api/Dornick/Client.h"
#include "api/Quillet/Client.h"
#include "api/runtime/CurlTransport.h"

namespace {

namespace QS = Quillet::Components::Schemas;
namespace DS = Dornick::Components::Schemas;
using velko_services::Fault;
using velko_services::Services;

// Puts a fixed access token on each request of the client it is given to. The token never changes
// after construction, so a test that obtains a new one needs a new client.
class Bearer final : public api::ClientMiddleware {
public:
    explicit Bearer(std::string token) : token_(std::move(token)) {}
    api::ResponseWithBody intercept(const api::Request& request, const api::Body& body, const std::string& baseURL,
                                    std::string_view, const Next& next) const override {
        // The incoming request is const, so the header is set on a copy and the copy is passed
        // down the chain.
        api::Request copy = request;
        copy.headers.set("Authorization", "Bearer " + token_);
        return next(copy, body, baseURL);
    }

private:
    std::string token_;
};

// Lets T be deduced from the argument, so that calls need not spell out the schema type inside
// JsonBody.
template <class T>
api::JsonBody<T> json(T value) {
    return api::JsonBody<T>{std::move(value)};
}

// Written in lower case on purpose: DeviceInputIsStrict expects the same id in upper case to be
// refused.
constexpr const char* deviceID = "7f1c9f5e-0d2a-4a8e-9a53-2f3b1c6d8e90";

// 32 bytes is the length of a WireGuard public key. The repeated 7 is only filler of the right
// size.
std::string devicePublicKey() { return Brisko::encodeBase64(std::vector<std::uint8_t>(32, 7)); }

// Each test gets its own running services and so starts with default switches and no devices,
// tokens or faults. The member order matters: the transport needs the CA of the services, and the
// account client needs both.
class ServicesTest : public ::testing::Test {
protected:
    Services services;
    // Without the test CA the clients would reject the certificate that the loopback servers
    // present.
    std::shared_ptr<api::CurlTransport> transport = std::make_shared<api::CurlTransport>(
        api::CurlTransport::Settings{.caCertificatesPem = services.caCertificatePem()});
    Quillet::Client account{services.accountOrigin(), {}, transport};

    // GET of a whole URL under an origin of the stand-in, redirects not followed.
    api::ResponseWithBody get(const std::string& url, const std::string& origin) {
        // The origin is cut off by its length alone, so a URL from elsewhere would give a
        // meaningless path. This check makes that visible.
        EXPECT_TRUE(url.starts_with(origin)) << url;
        return transport->send({.method = api::Method::get, .path = url.substr(origin.size())}, std::nullopt, origin,
                               "getOidcAuthorize");
    }

    // Authorize with the attempt and return the callback URL.
    std::string authorize(const Brisko::LoginAttempt& attempt) {
        // The 302 itself is the result: its Location is the app's callback URL, which no HTTP
        // client could follow.
        auto answer = get(attempt.authorizeURL(services.accountOrigin()), services.accountOrigin());
        EXPECT_EQ(answer.response.status, 302);
        return answer.response.headers.value("Location").value_or("");
    }

    // Only builds the form, so a test can spoil a single field before sending it. The verifier
    // must come from the attempt that obtained the code.
    QS::OidcTokenInput exchange(const std::string& code, const std::string& verifier) {
        return {.grant_type = "authorization_code",
                .code = code,
                .redirect_uri = std::string(Brisko::LoginAttempt::callback),
                .client_id = std::string(Brisko::LoginAttempt::clientID),
                .code_verifier = verifier};
    }

    // Returns the undecided output, leaving the caller to ask for ok() or badRequest() according
    // to what it expects.
    Quillet::Operations::postOidcToken::Output token(QS::OidcTokenInput input) {
        return account.postOidcToken({.body = api::FormBody<QS::OidcTokenInput>{std::move(input)}});
    }

    // Runs the whole browser sign-in with a new attempt, so each call yields tokens of its own.
    // Switches that shape codes or tokens must be set before it.
    QS::OidcTokenResponse signIn() {
        Brisko::LoginAttempt attempt(false);
        auto code = attempt.code(authorize(attempt));
        return token(exchange(code, attempt.verifier())).ok().body.json;
    }

    // Names no code, redirect address or verifier, as those belong to the authorization_code grant
    // only.
    QS::OidcTokenInput refresh(const std::string& refreshToken) {
        return {.grant_type = "refresh_token",
                .refresh_token = refreshToken,
                .client_id = std::string(Brisko::LoginAttempt::clientID)};
    }

    // The middleware sends this token with each call, as the service origin expects a bearer.
    Dornick::Client vpn(const std::string& accessToken) {
        return Dornick::Client(services.serviceOrigin(), {}, transport, {std::make_shared<Bearer>(accessToken)});
    }

    // The status of GET /client/account with the token.
    int accountStatus(const std::string& accessToken) {
        // Sent through the transport directly, because only the status matters and a 401 from this
        // origin has no body to decode.
        return transport
            ->send({.method = api::Method::get,
                    .path = "/client/account",
                    .headers = {{"Authorization", "Bearer " + accessToken}}},
                   std::nullopt, services.serviceOrigin(), "getClientAccount")
            .response.status;
    }

    // A valid registration to start from. Tests change one member at a time, so a refusal can be
    // traced to that member.
    DS::DeviceInput deviceInput(std::string id = deviceID) {
        return {.deviceID = std::move(id),
                .publicKey = devicePublicKey(),
                .name = "Work Mac",
                .platform = DS::DeviceInput::platformPayload::macos,
                .appVersion = "1.0.0"};
    }
};

TEST_F(ServicesTest, SignInWithPkceAndReadTheUser) {
    // Runs once without and once with the account chooser. Both must give a code that can be
    // exchanged.
    for (bool selectAccount : {false, true}) {
        Brisko::LoginAttempt attempt(selectAccount);
        std::string callback = authorize(attempt);
        ASSERT_TRUE(callback.starts_with("com.velkovpn.desktop://auth/callback?")) << callback;
        std::string code = attempt.code(callback);

        // The code is bound to the attempt's challenge, so the verifier has to come from this same
        // attempt.
        auto tokens = token(exchange(code, attempt.verifier())).ok().body.json;
        EXPECT_EQ(tokens.token_type, "Bearer");
        // This is the default tokenLifetime, which the test has not changed.
        EXPECT_EQ(tokens.expires_in, 3600.0);
        EXPECT_EQ(tokens.scope, "openid profile offline_access");
        ASSERT_TRUE(tokens.refresh_token);
        EXPECT_FALSE(tokens.refresh_token->empty());

        // The user is read with the token just issued, which shows that the account side accepts
        // its own tokens.
        Quillet::Client me{services.accountOrigin(), {}, transport, {std::make_shared<Bearer>(tokens.access_token)}};
        auto user = me.getUserMe().ok().body.json;
        EXPECT_EQ(user.id, 42);
        EXPECT_EQ(user.username, "tester");
    }
    // The fixture's client carries no token, so the same call is refused here.
    EXPECT_EQ(account.getUserMe().unauthorized().body.json.message, "a valid bearer token is required");

    // Applies to authorizations from now on, so a new attempt is started after it.
    services.change([](auto& s) { s.denySignIn = true; });
    Brisko::LoginAttempt denied(false);
    try {
        denied.code(authorize(denied));
        FAIL() << "a denied sign-in gave a code";
    } catch (const Brisko::LoginAttemptError& e) {
        // The denial comes back through the callback, and the attempt reports it as the user's
        // cancellation.
        EXPECT_EQ(e.error(), Brisko::LoginError::cancelled);
    }
}

TEST_F(ServicesTest, AuthorizeRefusesEveryOtherRequestWithoutRedirect) {
    Brisko::LoginAttempt attempt(false);
    using Items = std::vector<std::pair<std::string, std::string>>;
    // Values are already percent-encoded, because url() joins them as they stand. That also allows
    // a broken escape such as %zz to be sent.
    const Items good = {{"response_type", "code"},
                        {"client_id", "velkovpn-macos"},
                        {"redirect_uri", "com.velkovpn.desktop%3A%2F%2Fauth%2Fcallback"},
                        {"scope", "openid%20profile%20offline_access"},
                        {"state", attempt.state()},
                        {"nonce", attempt.nonce()},
                        {"code_challenge", attempt.codeChallenge()},
                        {"code_challenge_method", "S256"}};
    auto url = [&](Items items) {
        std::string query;
        for (const auto& [name, value] : items) query += (query.empty() ? "" : "&") + name + "=" + value;
        return services.accountOrigin() + "/oidc/authorize?" + query;
    };
    // Replaces one parameter where it stands, or drops it when value is absent. An empty string is
    // different from absent: with("state", "") still sends "state=".
    auto with = [&](const std::string& name, std::optional<std::string> value) {
        Items items;
        for (const auto& item : good) {
            if (item.first != name)
                items.push_back(item);
            else if (value)
                items.emplace_back(name, *value);
        }
        return url(items);
    };
    // The unchanged request must pass first; otherwise the refusals below could come from
    // something other than the one altered parameter.
    EXPECT_EQ(get(url(good), services.accountOrigin()).response.status, 302);
    Items prompted = good;
    prompted.emplace_back("prompt", "select_account");
    EXPECT_EQ(get(url(prompted), services.accountOrigin()).response.status, 302);

    // Appending a second state keeps the first valid one, so only the repetition can cause the
    // refusal.
    Items repeated = good;
    repeated.emplace_back("state", "second");
    Items otherPrompt = good;
    otherPrompt.emplace_back("prompt", "login");
    // An S256 challenge is 32 bytes in unpadded base64url, which is 43 characters. The row of 43
    // exclamation marks therefore has the right length and fails on its alphabet, while "short"
    // fails on its length.
    const std::vector<std::string> bad = {
        with("response_type", "token"),
        with("client_id", "other"),
        with("redirect_uri", "https%3A%2F%2Fevil.example%2Fcallback"),
        with("scope", "openid"),
        with("state", ""),
        with("nonce", std::nullopt),
        with("code_challenge", "short"),
        with("code_challenge", std::string(43, '!')),
        with("code_challenge_method", "plain"),
        with("code_challenge_method", std::nullopt),
        url(repeated),
        url(otherPrompt),
        with("state", "%zz"),
    };
    for (const auto& request : bad) {
        SCOPED_TRACE(request);
        auto answer = get(request, services.accountOrigin());
        EXPECT_EQ(answer.response.status, 400);
        // A refused request must not redirect, even where its redirect_uri is the valid one, so
        // the error stays with the 400 answer.
        EXPECT_FALSE(answer.response.headers.value("Location"));
    }
}

TEST_F(ServicesTest, CodesAreSingleUseShortLivedAndBoundToTheVerifier) {
    // The ASSERT inside returns from this lambda only, so the test goes on with its next case
    // after a failure here.
    auto expectInvalidGrant = [&](QS::OidcTokenInput input) {
        auto output = token(std::move(input));
        ASSERT_TRUE(output.statusCode() == 400);
        auto error = output.badRequest().body.json;
        EXPECT_EQ(error.error, "invalid_grant");
        EXPECT_FALSE(error.message.empty());
    };

    Brisko::LoginAttempt wrong(false);
    // The code is good, but the verifier belongs to another attempt and so does not hash to the
    // stored challenge.
    expectInvalidGrant(exchange(wrong.code(authorize(wrong)), Brisko::LoginAttempt(false).verifier()));

    Brisko::LoginAttempt reused(false);
    std::string code = reused.code(authorize(reused));
    auto first = token(exchange(code, reused.verifier())).ok().body.json;
    // The same valid exchange a second time: only the earlier use of the code makes it fail.
    expectInvalidGrant(exchange(code, reused.verifier()));
    // What the reused code gave is withdrawn.
    Quillet::Client me{services.accountOrigin(), {}, transport, {std::make_shared<Bearer>(first.access_token)}};
    // Using a code twice costs more than the second answer: the access token and the refresh token
    // from the first exchange stop working too.
    EXPECT_TRUE(me.getUserMe().statusCode() == 401);
    expectInvalidGrant(refresh(*first.refresh_token));

    // Stays at one second for the rest of the test, so the later cases exchange their codes
    // straight after authorizing.
    services.change([](auto& s) { s.codeLifetime = 1; });
    Brisko::LoginAttempt late(false);
    std::string lateCode = late.code(authorize(late));
    // 2100 ms spans at least two whole-second ticks, so the code has lapsed even if times are cut
    // to whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    expectInvalidGrant(exchange(lateCode, late.verifier()));

    Brisko::LoginAttempt redirect(false);
    auto input = exchange(redirect.code(authorize(redirect)), redirect.verifier());
    // The address must equal the one the code was issued for; a different path under the same
    // scheme is not enough.
    input.redirect_uri = "com.velkovpn.desktop://auth/other";
    expectInvalidGrant(input);

    // A confidential client's secret is refused, not ignored.
    Brisko::LoginAttempt secret(false);
    input = exchange(secret.code(authorize(secret)), secret.verifier());
    input.client_secret = "s";
    // The error is invalid_client, not invalid_grant, which separates this refusal from the cases
    // above.
    EXPECT_EQ(token(input).badRequest().body.json.error, "invalid_client");
}

TEST_F(ServicesTest, RefreshTokensRotateAndRevocationEndsThem) {
    auto tokens = signIn();
    // A refresh replaces both tokens, so a client has to store the new refresh token or lose its
    // session.
    auto next = token(refresh(*tokens.refresh_token)).ok().body.json;
    EXPECT_NE(next.access_token, tokens.access_token);
    EXPECT_NE(*next.refresh_token, *tokens.refresh_token);
    // The replaced token is refused with the same error as one that never existed, so a client
    // handles both alike.
    EXPECT_EQ(token(refresh(*tokens.refresh_token)).badRequest().body.json.error, "invalid_grant");
    EXPECT_EQ(token(refresh("unknown")).badRequest().body.json.error, "invalid_grant");

    auto revoked = account.postOidcRevoke({.body = api::FormBody<QS::OidcRevokeInput>{
                                               {std::string(Brisko::LoginAttempt::clientID), *next.refresh_token}}});
    // A successful revocation answers with an empty JSON object.
    EXPECT_EQ(revoked.ok().body.json, api::JsonObject());
    EXPECT_EQ(token(refresh(*next.refresh_token)).badRequest().body.json.error, "invalid_grant");
    // Revoking the refresh token also ends the access token issued with it, and the VPN service
    // sees that at once.
    EXPECT_EQ(accountStatus(next.access_token), 401);

    // A refresh failure switch hits refreshes only.
    auto live = signIn();
    // Limited to one refresh request: a sign-in uses the same operation with another grant type
    // and would pass untouched.
    services.inject({.operation = "postOidcToken",
                     .grantType = "refresh_token",
                     .status = 400,
                     .body = R"({"error":"invalid_grant","error_description":"","message":""})",
                     .times = 1});
    EXPECT_EQ(token(refresh(*live.refresh_token)).badRequest().body.json.error, "invalid_grant");
    // The same token still works, so the injected answer replaced the refresh without using the
    // token up.
    EXPECT_TRUE(token(refresh(*live.refresh_token)).statusCode() == 200);

    // Malformed forms get the token endpoint's documented 400.
    auto raw = transport->send(
        {.method = api::Method::post,
         .path = "/oidc/token",
         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}}},
        std::string("grant_type=%zz"), services.accountOrigin(), "postOidcToken");
    // The broken escape makes the form unreadable, so the error is invalid_request and not a
    // complaint about the grant type.
    EXPECT_EQ(raw.response.status, 400);
    auto body = nlohmann::json::parse(*raw.body);
    EXPECT_EQ(body["error"], "invalid_request");
    EXPECT_TRUE(body.contains("error_description") && body.contains("message"));
}

TEST_F(ServicesTest, ConnectPathFromRegistrationToAReadyProfile) {
    // Set before the plan is asked for, so that the ready plan carries both profiles.
    services.change([](auto& s) { s.vless = true; });
    auto client = vpn(signIn().access_token);
    auto account = client.getClientAccount().ok().body.json;
    // The VPN service gives the account side's user id 42 as text.
    EXPECT_EQ(account.subject, "42");
    EXPECT_EQ(account.access, DS::Account::accessPayload::active);

    auto registration = client.postClientDevice(json(deviceInput())).ok().body.json;
    // Registration alone does not give a profile. The client has to ask for connection plans until
    // one is ready.
    EXPECT_EQ(registration.state, DS::Registration::statePayload::pending);
    EXPECT_EQ(registration.device.id, deviceID);
    EXPECT_EQ(registration.device.subject, "42");
    EXPECT_FALSE(registration.profile);

    // Three matches the default pendingCount: asks one to three answer pending, and the fourth,
    // after the loop, is ready. Changing that default means changing this loop.
    for (int ask = 0; ask < 3; ++ask) {
        auto plan = client.postClientConnection(json(DS::DeviceIDInput{deviceID})).ok().body.json;
        EXPECT_EQ(plan.state, DS::ConnectionPlan::statePayload::pending);
        EXPECT_FALSE(plan.profile || plan.vless);
    }
    auto plan = client.postClientConnection(json(DS::DeviceIDInput{deviceID})).ok().body.json;
    ASSERT_EQ(plan.state, DS::ConnectionPlan::statePayload::ready);
    ASSERT_TRUE(plan.profile && plan.vless);
    // The lease is stated in the device and in the profile, and the two must agree.
    EXPECT_EQ(plan.profile->leaseExpiresAt, plan.device.leaseExpiresAt);
    EXPECT_EQ(plan.profile->serverPublicKey, services.serverPublicKey());

    // As the host converts it, then with the lease required.
    const auto& service = *plan.profile;
    // Copied member by member because the service's schema type and the tunnel's own type are
    // separate. The casts narrow the schema's numbers to the widths used by the tunnel.
    Brisko::TunnelProfile profile;
    profile.deviceID = *platform::UUID::fromString(service.deviceID);
    profile.revision = std::uint64_t(service.revision);
    profile.serverPublicKey = service.serverPublicKey;
    profile.endpointAddress = service.endpointAddress;
    profile.endpointPort = std::uint16_t(service.endpointPort);
    profile.ipv4Address = service.ipv4Address;
    profile.ipv6Address = service.ipv6Address;
    profile.dnsServers = service.dnsServers;
    profile.mtu = std::uint16_t(service.mtu);
    profile.leaseExpiresAt = service.leaseExpiresAt;
    // Checked against the real clock, which works because the default lease runs 86400 seconds
    // from registration.
    EXPECT_NO_THROW(profile.validate(std::chrono::system_clock::now(), true));

    const auto& vless = *plan.vless;
    // The flow and fingerprint strings are constants supplied here; the other values come from the
    // plan.
    Brisko::VlessProfile converted{
        vless.serverAddress, std::uint16_t(vless.serverPort),         vless.serverName,   vless.publicKey,
        vless.shortId,       *platform::UUID::fromString(vless.uuid), "xtls-rprx-vision", "chrome",
        vless.leaseExpiresAt};
    EXPECT_NO_THROW(converted.validate(std::chrono::system_clock::now(), true));

    // Renewal keeps the device ready; the list shows it.
    auto renewed = client.postClientRenew(json(DS::DeviceIDInput{deviceID})).ok().body.json;
    // Renewal extends the lease and returns a profile at once, without another round of pending
    // answers.
    EXPECT_EQ(renewed.state, DS::Registration::statePayload::ready);
    ASSERT_TRUE(renewed.profile);
    EXPECT_EQ(renewed.profile->leaseExpiresAt, renewed.device.leaseExpiresAt);
    auto devices = client.getClientDevices().ok().body.json;
    // The plan requests and the renewal worked on the one registered device and added no other.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, deviceID);
}

TEST_F(ServicesTest, DeviceLimitRevocationAndMissingToken) {
    // With room for one device, the first registration fills the account and the second id meets
    // the limit.
    services.change([](auto& s) { s.deviceLimit = 1; });
    auto client = vpn(signIn().access_token);
    ASSERT_TRUE(client.postClientDevice(json(deviceInput())).statusCode() == 200);
    auto second = client.postClientDevice(json(deviceInput("0b8e2a54-7c1d-4f3e-8a90-1c2d3e4f5a6b")));
    ASSERT_TRUE(second.statusCode() == 409);
    // The code is what tells a client why it got a 409, as promo redemption answers 409 as well.
    EXPECT_EQ(second.conflict().body.json.code, "device_limit");

    auto revoked = client.postClientRevoke(json(DS::DeviceIDInput{deviceID})).ok().body.json;
    EXPECT_EQ(revoked.status, DS::Device::statusPayload::revoked);
    // The token is still good; the refusal concerns the device, hence 403 and not 401.
    auto plan = client.postClientConnection(json(DS::DeviceIDInput{deviceID}));
    ASSERT_TRUE(plan.statusCode() == 403);
    EXPECT_EQ(plan.forbidden().body.json.code, "device_revoked");
    // A revoked id cannot be registered again, so revocation is not undone by a client that simply
    // retries.
    EXPECT_EQ(client.postClientDevice(json(deviceInput())).forbidden().body.json.code, "device_revoked");

    // No token, or one the account side never issued: 401 with no body.
    for (auto* unknown : {"", "forged"}) {
        // The empty case still sends the header, as "Bearer " with nothing after it.
        auto answer = transport->send({.method = api::Method::get,
                                       .path = "/client/account",
                                       .headers = {{"Authorization", std::string("Bearer ") + unknown}}},
                                      std::nullopt, services.serviceOrigin(), "getClientAccount");
        EXPECT_EQ(answer.response.status, 401);
        EXPECT_TRUE(!answer.body || answer.body->empty());
    }
}

TEST_F(ServicesTest, DeviceInputIsStrict) {
    auto client = vpn(signIn().access_token);
    auto upper = deviceInput("7F1C9F5E-0D2A-4A8E-9A53-2F3B1C6D8E90");
    auto shortKey = deviceInput();
    // One byte short of a key, yet valid base64, so the decoded length has to be checked.
    shortKey.publicKey = Brisko::encodeBase64(std::vector<std::uint8_t>(31, 1));
    auto longName = deviceInput();
    longName.name = std::string(81, 'a');
    auto windows = deviceInput();
    // A platform the schema knows but this service does not accept, so a correctly typed value is
    // refused too.
    windows.platform = DS::DeviceInput::platformPayload::windows;
    for (const auto& input : {upper, shortKey, longName, windows}) {
        auto output = client.postClientDevice(json(input));
        ASSERT_TRUE(output.statusCode() == 400);
        EXPECT_EQ(output.badRequest().body.json.code, "invalid_request");
    }
    // Shows that the limit of 80 counts characters: 40 one-byte letters and 40 two-byte ones make
    // 80 characters in 120 bytes, and the name is accepted.
    auto eighty = deviceInput();
    eighty.name = std::string(40, 'a');
    for (int i = 0; i < 40; ++i) eighty.name += "\xc3\xa9";  // 80 characters in 120 bytes
    EXPECT_TRUE(client.postClientDevice(json(eighty)).statusCode() == 200);

    // Unknown keys and non-JSON bodies, sent raw.
    for (std::string body :
         std::vector<std::string>{R"({"deviceID":"7f1c9f5e-0d2a-4a8e-9a53-2f3b1c6d8e90","extra":1})", "{", "[]"}) {
        SCOPED_TRACE(body);
        // The first body has a valid id and fails only for its extra key, "{" does not parse, and
        // "[]" parses but is no object. All three must give the same code.
        auto answer = transport->send(
            {.method = api::Method::post,
             .path = "/client/connection",
             .headers = {{"Authorization", "Bearer " + signIn().access_token}, {"Content-Type", "application/json"}}},
            body, services.serviceOrigin(), "postClientConnection");
        EXPECT_EQ(answer.response.status, 400);
        EXPECT_EQ(nlohmann::json::parse(*answer.body)["code"], "invalid_request");
    }
    // Carries a live token, so the answer speaks of the path and not of a missing sign-in.
    auto unknown = transport->send({.method = api::Method::get,
                                    .path = "/client/nothing",
                                    .headers = {{"Authorization", "Bearer " + signIn().access_token}}},
                                   std::nullopt, services.serviceOrigin(), "x");
    EXPECT_EQ(unknown.response.status, 404);
}

TEST_F(ServicesTest, HugeBodiesAreRefusedAndTheServerGoesOn) {
    // Two MiB of value is twice the accepted body size, so the form is refused for its size and
    // never judged as a grant.
    auto answer =
        transport->send({.method = api::Method::post,
                         .path = "/oidc/token",
                         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}}},
                        "grant_type=" + std::string(2 * 1024 * 1024, 'a'), services.accountOrigin(), "postOidcToken");
    EXPECT_EQ(answer.response.status, 413);
    // Bytes that are not UTF-8, followed by JSON that breaks off, must end in an ordinary 400.
    auto garbage = transport->send({.method = api::Method::post,
                                    .path = "/client/device",
                                    .headers = {{"Authorization", "Bearer " + signIn().access_token}}},
                                   std::string("\xff\xfe{\"deviceID\":"), services.serviceOrigin(), "postClientDevice");
    EXPECT_EQ(garbage.response.status, 400);
    // A full sign-in after both refusals shows that the account server still answers.
    EXPECT_FALSE(signIn().access_token.empty());
    // Binary bodies stay in the record as JSON.
    EXPECT_FALSE(
        services.requests().back().toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty());
}

TEST_F(ServicesTest, DateHeaderFollowsTheSettableClock) {
    auto client = vpn(signIn().access_token);
    // Signs in anew for each reading and returns the raw header. The 200 also shows that a shifted
    // clock does not make a live token expire.
    auto dated = [&] {
        auto answer = transport->send({.method = api::Method::get,
                                       .path = "/client/account",
                                       .headers = {{"Authorization", "Bearer " + signIn().access_token}}},
                                      std::nullopt, services.serviceOrigin(), "getClientAccount");
        EXPECT_EQ(answer.response.status, 200);
        return answer.response.headers.value("Date").value_or("");
    };
    // HTTP dates are in GMT, so timegm is used; mktime would apply the machine's time zone and
    // shift the result.
    auto parse = [](const std::string& text) {
        std::tm parts{};
        EXPECT_NE(strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts), nullptr) << text;
        return std::int64_t(timegm(&parts));
    };
    // Read once, before both requests; the five seconds of tolerance cover the time they take.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::int64_t plain = parse(dated());
    EXPECT_LE(std::abs(plain - now.count()), 5);
    // Two hours back: the second reading should be 7200 less than the real time, give or take the
    // tolerance.
    services.change([](auto& s) { s.clockOffset = -7200; });
    std::int64_t shifted = parse(dated());
    EXPECT_LE(std::abs(shifted - (now.count() - 7200)), 5);
}

TEST_F(ServicesTest, FaultsReplaceStallOrCloseAnAnswer) {
    auto client = vpn(signIn().access_token);
    services.inject(
        {.operation = "getClientAccount", .status = 503, .body = R"({"code":"capacity","message":"m"})", .times = 1});
    EXPECT_EQ(client.getClientAccount().serviceUnavailable().body.json.code, "capacity");
    // With times at 1 the fault is spent on the first request, and the second gets the normal
    // answer.
    EXPECT_TRUE(client.getClientAccount().statusCode() == 200);

    // The client receives a 200 and headers but no body. It must report a failure and not treat
    // the status as success.
    services.inject({.operation = "getClientAccount", .kind = Fault::Kind::close, .status = 200, .times = 1});
    EXPECT_THROW(client.getClientAccount(), api::ClientError);

    // The stall below names no duration and so lasts until the server stops. This 500 ms limit is
    // what ends the call.
    auto impatient = std::make_shared<api::CurlTransport>(api::CurlTransport::Settings{
        .caCertificatesPem = services.caCertificatePem(), .requestTimeout = std::chrono::milliseconds(500)});
    // The token is fetched through the fixture's usual transport, so the short limit applies only
    // to the stalled call.
    Dornick::Client hurried(services.serviceOrigin(), {}, impatient, {std::make_shared<Bearer>(signIn().access_token)});
    services.inject({.operation = "getClientAccount", .kind = Fault::Kind::stall, .times = 1});
    EXPECT_THROW(hurried.getClientAccount(), api::ClientError);

    auto seen = services.requests();
    ASSERT_FALSE(seen.empty());
    // The last entry is the stalled call, so a request is recorded even when its answer never
    // reached the client.
    EXPECT_EQ(seen.back().path, "/client/account");
    EXPECT_TRUE(seen.back().header("authorization").value_or("").starts_with("Bearer "));

    // Faults and switches set from C++ are held to limits too, not only those read from JSON.
    EXPECT_THROW(services.inject({.operation = ""}), std::invalid_argument);
    EXPECT_THROW(services.change([](auto& s) { s.tokenLifetime = 86401; }), std::invalid_argument);
}

TEST_F(ServicesTest, PromoDiagnosticsAndSites) {
    services.change([](auto& s) { s.accountAccess = "invite_required"; });
    auto client = vpn(signIn().access_token);
    // Registering a device works without active access; only the plan request that follows is
    // refused.
    ASSERT_TRUE(client.postClientDevice(json(deviceInput())).statusCode() == 200);
    EXPECT_EQ(client.postClientConnection(json(DS::DeviceIDInput{deviceID})).forbidden().body.json.code,
              "invite_required");
    EXPECT_EQ(client.postClientPromoRedeem(json(DS::PromoRedeemInput{"NOPE"})).forbidden().body.json.code,
              "promo_invalid");
    // Redeeming lifts the account from invite_required to active and sets an end to the grant.
    auto redeemed = client.postClientPromoRedeem(json(DS::PromoRedeemInput{"VELKO-TEST"})).ok().body.json;
    EXPECT_EQ(redeemed.access, DS::Account::accessPayload::active);
    EXPECT_TRUE(redeemed.grantExpiresAt);
    // The code is still a valid one, but this account has used it, hence a conflict and not
    // promo_invalid.
    EXPECT_EQ(client.postClientPromoRedeem(json(DS::PromoRedeemInput{"VELKO-TEST"})).conflict().body.json.code,
              "promo_already_redeemed");

    auto receipt = client.postClientDiagnostics(json(DS::DiagnosticSubmission{
        "report-1", "installation-1", DS::DiagnosticSubmission::reasonPayload::manual, "payload"}));
    EXPECT_TRUE(receipt.ok().body.json.accepted);
    auto sites = client.getClientSites().ok().body.json;
    // Revision 1 and the single domain are the defaults in Settings, as the fixture passes none of
    // its own.
    EXPECT_EQ(sites.revision, 1);
    EXPECT_EQ(sites.domains, std::vector<std::string>{"example.com"});
}

TEST_F(ServicesTest, ShortTokenLifetimeEndsAccess) {
    // Must come before the sign-in, since a token's lifetime is fixed when it is issued.
    services.change([](auto& s) { s.tokenLifetime = 1; });
    auto tokens = signIn();
    EXPECT_EQ(tokens.expires_in, 1.0);
    // Half a second past the lifetime, after which the VPN service must refuse a token that nobody
    // revoked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(accountStatus(tokens.access_token), 401);
}

}  // namespace
