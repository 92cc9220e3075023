// Every operation of the service, sent through the loopback HTTPS service:
// the request line, its query, headers and body, and one documented answer.

#include "api/Dornick/Client.h"
#include "api/Dornick/tests/Samples.h"
#include "api/runtime/testing/TestServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace S = Dornick::Components::Schemas;
namespace Ops = Dornick::Operations;
using Dornick::Json;

namespace {

template <class T>
api::JsonBody<T> body(T value) {
    return api::JsonBody<T>{std::move(value)};
}

api::testing::CannedResponse answer(int status, std::string body) {
    api::testing::CannedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// A JSON merge patch replaces the named members and leaves the others, so a row states just its
// difference from the sample: {"status":"revoked"} turns the sample device into a revoked one. A
// null in the patch would remove the member.
std::string patched(const std::string& document, const Json& patch) {
    Json json = Json::parse(document);
    json.merge_patch(patch);
    return json.dump();
}

// One operation with the request expected from it and the answer served to it. The call both sends
// the request with its real input and checks the decoded answer; the test then compares the
// recorded request with the other fields.
struct Row {
    std::string operation;
    std::string method;
    std::string path;
    std::string query;                                 // raw, as sent; empty for none
    // nullopt means that nothing is sent, which differs from an empty JSON object: the portal rows
    // send {} and expect it.
    std::optional<Json> body;                          // the JSON sent, or none at all
    std::string answer;                                // the 200 body served
    std::function<void(const Dornick::Client&)> call;  // calls and checks the answer
    bool okOnly = false;                               // documents 200 alone: error statuses are undocumented
};

// What one call of an operation with its default input came back with.
struct Probe {
    std::int64_t status = 0;
    bool undocumented = false;
    // Stays empty unless the answer was read as the documented 409, so an error object that was
    // handed back unread does not show up here.
    std::optional<S::Error> conflict;
};

// The operation's row in the client, read from its type: its id, the parts
// of its input and which error statuses it documents.
struct Shape {
    // The id that the operation's type states; the test compares it with the row's name, which
    // shapes() uses as the key.
    std::string id;
    bool hasQuery = false;
    bool hasBody = false;
    // Both flags are compared with the same okOnly value. An operation that documents 400 alone
    // would have this one false and the next one true, so it would fail whichever way its row is
    // marked.
    bool documentsEveryError = false;
    bool documentsAnyError = false;
    std::function<Probe(const Dornick::Client&)> callBare;  // default input: no body, default query
};

// The parameter is a plain function pointer, since probing needs no state. The rest is read from
// Op at compile time, so the shape comes from the client's types and not from the table.
template <class Op>
Shape shapeOf(Probe (*callBare)(const Dornick::Client&)) {
    using Out = typename Op::Output;
    Shape shape;
    shape.id = std::string(Op::id);
    // A requires expression over a template parameter yields false when the member does not exist,
    // where naming the member outright would stop the build.
    shape.hasQuery = requires(typename Op::Input in) { in.query; };
    shape.hasBody = requires(typename Op::Input in) { in.body; };
    // Seven error statuses are asked for; the word template has to be written because Out depends
    // on Op.
    shape.documentsEveryError = Out::template documents<400> && Out::template documents<401> &&
                                Out::template documents<403> && Out::template documents<404> &&
                                Out::template documents<409> && Out::template documents<429> &&
                                Out::template documents<503>;
    shape.documentsAnyError = Out::template documents<400> || Out::template documents<401> ||
                              Out::template documents<403> || Out::template documents<404> ||
                              Out::template documents<409> || Out::template documents<429> ||
                              Out::template documents<503>;
    shape.callBare = callBare;
    return shape;
}

// Reduces an operation's own Output type to one common struct, so that a single loop can check
// operations whose outputs are unrelated types.
template <class Out>
Probe probe(const Out& output) {
    Probe result{output.statusCode(), output.isUndocumented(), std::nullopt};
    // Compiled just for outputs that document 409, so the others need no conflict() accessor.
    if constexpr (Out::template documents<409>) {
        // The output may hold another answer, such as the undocumented 500, so the alternative is
        // tested before it is read. Its type is taken from the accessor's return type, without a
        // call being made.
        if (output.template holds<std::remove_cvref_t<decltype(output.conflict())>>()) {
            result.conflict = output.conflict().body.json;
        }
    }
    return result;
}

// Built from DORNICK_OPERATION_LIST, so an operation added there gets a shape without an edit
// here, and the count at the end of the test then no longer matches.
std::map<std::string, Shape> shapes() {
    std::map<std::string, Shape> all;
// #name turns the operation's name into the map key, and c.name calls the method of that name. The
// lambda captures nothing, which is what lets it convert to the function pointer that shapeOf
// takes.
#define DORNICK_SHAPE(name) \
    all[#name] = shapeOf<Ops::name>([](const Dornick::Client& c) { return probe(c.name(Ops::name::Input{})); });
    DORNICK_OPERATION_LIST(DORNICK_SHAPE)
#undef DORNICK_SHAPE
    return all;
}

// Builds the typed counterpart of blogInputJson(). Text members are copied from the decoded
// sample, and the enum members are set by name, since BlogInput has its own enum types. Those must
// match the sample's text, or the body sent in the blog rows differs from the JSON expected.
S::BlogInput blogInput() {
    auto post = Dornick::decode<S::BlogPost>(Json::parse(samples::blogPost));
    S::BlogInput input;
    input.title = post.title, input.slug = post.slug, input.locale = S::BlogInput::localePayload::en;
    input.category = S::BlogInput::categoryPayload::routing, input.summary = post.summary, input.body = post.body;
    input.seoTitle = post.seoTitle, input.description = post.description, input.searchIntent = post.searchIntent;
    input.author = post.author, input.authorType = S::BlogInput::authorTypePayload::Organization;
    input.authorUrl = post.authorUrl, input.coverUrl = post.coverUrl, input.coverAlt = post.coverAlt;
    input.translationGroup = post.translationGroup, input.editorNotes = post.editorNotes;
    input.status = S::BlogInput::statusPayload::ready;
    return input;
}

// id, createdAt and editedAt belong to a stored post and are no part of the input, so they are
// taken out of the sample. What is left must be just what blogInput() encodes to.
Json blogInputJson() {
    Json post = Json::parse(samples::blogPost);
    for (const char* key : {"id", "createdAt", "editedAt"}) post.erase(key);
    return post;
}

// The inputs declared first are captured by copy in the calls, because the lambdas run after this
// function has returned.
std::vector<Row> rows() {
    // Has to equal the id in samples::device, since the renew row checks the id that comes back
    // against it.
    const std::string deviceID = "7f1c9f5e-0d2a-4a8e-9a53-2f3b1c6d8e90";
    const Json deviceIDBody{{"deviceID", deviceID}};
    const std::string registration =
        R"({"state":"ready","device":)" + samples::device + R"(,"profile":)" + samples::tunnel + "}";
    // The url has a query and an escaped space, which another round of decoding or encoding would
    // change.
    const std::string link = R"({"url":"https://pay.example.com/c/cs_1?a=1&b=%20x","ttl":60})";

    S::DeviceInput deviceInput;
    deviceInput.deviceID = deviceID, deviceInput.publicKey = "cHVi", deviceInput.name = "Work Mac";
    deviceInput.platform = S::DeviceInput::platformPayload::macos, deviceInput.appVersion = "1.0.0";
    S::NodeReport report;
    report.publicKey = "bm9kZQ==", report.appliedRevision = 7, report.appliedHash = "h7", report.workerVersion = "2.1";
    // The third member of the peer report is left absent. The expected body is encoded from the
    // same report, so this row checks that sending and encode() agree.
    report.dnsHealthy = true, report.peers = {S::PeerReport{"d1", "k1", std::nullopt, 5, 6}};
    S::HostMetrics metrics;
    // Just the interval is set. The row expects a body with that single member, so unset metrics
    // are left out and not sent as null.
    metrics.intervalSeconds = 60;
    S::GrantInput grant;
    grant.subject = "user-1", grant.deviceLimit = 3, grant.reason = "support";
    S::PromoInput promoInput;
    promoInput.name = "Spring", promoInput.expiresAt = 1800000000, promoInput.accessDays = 30;
    promoInput.maxUses = 100, promoInput.deviceLimit = 3;
    S::TeamCheckoutInput teamCheckout;
    teamCheckout.seats = 3;
    Ops::getAdminOverview::Input::Query overview;
    // Set out of order on purpose: the items go out in declaration order.
    overview.search = "ann lee", overview.offset = 40,
    overview.status = Ops::getAdminOverview::Input::Query::statusPayload::invite_required, overview.subject = "a&b";
    Ops::getAdminAudit::Input::Query audit;
    audit.before = 300, audit.since = 100;

    // Each row gives name, method, path, raw query, sent body, served answer and call, with a
    // trailing true for operations that document 200 alone.
    return {
        {"getClientSites", "GET", "/client/sites", "", std::nullopt, R"({"revision":3,"domains":["a.com"],"hosts":[]})",
         [](const auto& c) { EXPECT_EQ(c.getClientSites().ok().body.json.domains, std::vector<std::string>{"a.com"}); },
         true},
        {"getAdminSites", "GET", "/admin/sites", "", std::nullopt, R"({"revision":4,"domains":[],"hosts":["h"]})",
         [](const auto& c) { EXPECT_EQ(c.getAdminSites().ok().body.json.revision, 4); }, true},
        {"postAdminSites", "POST", "/admin/sites", "", Json::parse(R"({"revision":5,"domains":["b.org"],"hosts":[]})"),
         R"({"revision":5,"domains":["b.org"],"hosts":[]})",
         [](const auto& c) {
             EXPECT_EQ(c.postAdminSites(body(S::ManagedSites{5, {"b.org"}, {}})).ok().body.json.revision, 5);
         },
         true},
        {"postClientDiagnostics", "POST", "/client/diagnostics", "",
         Json::parse(R"({"reportID":"r1","installationID":"i1","reason":"failure","payload":"p"})"),
         R"({"accepted":true})",
         [](const auto& c) {
             auto out = c.postClientDiagnostics(
                 body(S::DiagnosticSubmission{"r1", "i1", S::DiagnosticSubmission::reasonPayload::failure, "p"}));
             EXPECT_TRUE(out.ok().body.json.accepted);
         }},
        {"getAdminDiagnostics", "GET", "/admin/diagnostics", "subject=a%20b%26c%3Dd%2Be%23f", std::nullopt, "[]",
         [](const auto& c) {
             // The characters of this value that mean something in a query are escaped: the space
             // becomes %20, & %26, = %3D, + %2B and # %23. Left bare, & would start a second item
             // and # would cut the query off.
             EXPECT_TRUE(
                 c.getAdminDiagnostics(Ops::getAdminDiagnostics::Input::Query{"a b&c=d+e#f"}).ok().body.json.empty());
         }},
        {"postBrowserSession", "POST", "/browser/session", "", Json::parse(R"({"id":"b1","credential":"secret"})"),
         R"({"expiresAt":99})",
         [](const auto& c) {
             EXPECT_EQ(c.postBrowserSession(body(S::BrowserSessionInput{"b1", "secret"})).ok().body.json.expiresAt, 99);
         }},
        {"postBrowserRevoke", "POST", "/browser/revoke", "", Json::parse(R"({"id":"b1","credential":"secret"})"),
         R"({"accepted":false})",
         [](const auto& c) {
             // An accepted of false is still a 200 answer; the refusal is data for the caller, not
             // an error.
             EXPECT_FALSE(c.postBrowserRevoke(body(S::BrowserSessionInput{"b1", "secret"})).ok().body.json.accepted);
         }},
        {"getBrowserLease", "GET", "/browser/lease", "", std::nullopt, R"({"expiresAt":7,"renewable":true})",
         [](const auto& c) { EXPECT_EQ(c.getBrowserLease().ok().body.json.expiresAt, 7); }},
        {"getClientAccount", "GET", "/client/account", "", std::nullopt, samples::account,
         [](const auto& c) {
             // The document is copied out, because the output it sits in is a temporary that ends
             // with this statement.
             auto account = c.getClientAccount().ok().body.json;
             EXPECT_EQ(account.access, S::Account::accessPayload::active);
             EXPECT_EQ(account.grantSource, S::Account::grantSourcePayload::promo);
         }},
        {"postClientDevice", "POST", "/client/device", "", Dornick::encode(deviceInput), registration,
         [deviceInput](const auto& c) {
             auto registration = c.postClientDevice(body(deviceInput)).ok().body.json;
             EXPECT_EQ(registration.state, S::Registration::statePayload::ready);
             // ASSERT_TRUE leaves just this lambda, so a missing profile is not dereferenced and
             // the test goes on to check the request.
             ASSERT_TRUE(registration.profile);
             EXPECT_EQ(registration.profile->mtu, 1380);
         }},
        {"postClientRenew", "POST", "/client/renew", "", deviceIDBody, registration,
         [deviceID](const auto& c) {
             EXPECT_EQ(c.postClientRenew(body(S::DeviceIDInput{deviceID})).ok().body.json.device.id, deviceID);
         }},
        {"postClientConnection", "POST", "/client/connection", "", deviceIDBody,
         R"({"state":"ready","device":)" + samples::device + R"(,"profile":)" + samples::tunnel + R"(,"vless":)" +
             samples::vless + "}",
         [deviceID](const auto& c) {
             auto plan = c.postClientConnection(body(S::DeviceIDInput{deviceID})).ok().body.json;
             ASSERT_TRUE(plan.profile && plan.vless);
             EXPECT_EQ(plan.vless->serverPort, 443);
         }},
        {"getClientDevices", "GET", "/client/devices", "", std::nullopt,
         "[" + samples::device + "," + samples::device + "]",
         [](const auto& c) { EXPECT_EQ(c.getClientDevices().ok().body.json.size(), 2u); }},
        {"postClientRevoke", "POST", "/client/revoke", "", deviceIDBody,
         patched(samples::device, Json{{"status", "revoked"}}),
         [deviceID](const auto& c) {
             EXPECT_EQ(c.postClientRevoke(body(S::DeviceIDInput{deviceID})).ok().body.json.status,
                       S::Device::statusPayload::revoked);
         }},
        {"getNodeSnapshot", "GET", "/node/snapshot", "", std::nullopt,
         R"({"nodeID":"n1","revision":9,"hash":"h9","peers":[{"deviceID":"d","publicKey":"k","ipv4Address":"10.8.0.2","ipv6Address":"fd00::2","expiresAt":5}]})",
         [](const auto& c) { EXPECT_EQ(c.getNodeSnapshot().ok().body.json.peers.at(0).ipv4Address, "10.8.0.2"); }},
        {"getNodeVlessSnapshot", "GET", "/node/vless-snapshot", "", std::nullopt,
         R"({"nodeID":"n1","revision":2,"hash":"v2","peers":[{"deviceID":"d","vlessUuid":"u","expiresAt":5}]})",
         [](const auto& c) { EXPECT_EQ(c.getNodeVlessSnapshot().ok().body.json.peers.at(0).vlessUuid, "u"); }},
        {"postNodeReport", "POST", "/node/report", "", Dornick::encode(report),
         R"({"id":"n1","name":"fra-1","state":"degraded","desiredRevision":8,"appliedRevision":7,"dnsHealthy":true,"capacity":500,"peerCount":1})",
         [report](const auto& c) {
             auto node = c.postNodeReport(body(report)).ok().body.json;
             EXPECT_EQ(node.state, S::Node::statePayload::degraded);
             // The answer has no lastReportAt, and the optional member comes back empty instead of
             // failing the decoding.
             EXPECT_FALSE(node.lastReportAt);
         }},
        {"postNodeMetrics", "POST", "/node/metrics", "", Json{{"intervalSeconds", 60.0}},
         R"({"accepted":true,"queued":3})",
         [metrics](const auto& c) { EXPECT_TRUE(c.postNodeMetrics(body(metrics)).ok().body.json.accepted); }, true},
        {"getAdminMetrics", "GET", "/admin/metrics", "hours=24", std::nullopt,
         R"({"nodeName":"fra-1","serverTime":1,"hours":24,"samples":[{"timestamp":1,"values":{"intervalSeconds":60,"cpuCount":8}}]})",
         [](const auto& c) {
             Ops::getAdminMetrics::Input::Query query;
             query.hours = Ops::getAdminMetrics::Input::Query::hoursPayload::_24;
             EXPECT_EQ(c.getAdminMetrics(query).ok().body.json.samples.at(0).values.cpuCount, 8.0);
         },
         true},
        {"getAdminOverview", "GET", "/admin/overview",
         "subject=a%26b&status=invite_required&offset=40&search=ann%20lee", std::nullopt,
         R"({"total":2,"accounts":[{"subject":"s","access":"paused","role":"owner","deviceLimit":1,"deviceCount":0,"redeemedPromo":{"id":"p","name":"n","redeemedAt":3}}],"devices":[]})",
         [overview](const auto& c) {
             auto result = c.getAdminOverview(overview).ok().body.json;
             EXPECT_EQ(result.total, 2);
             EXPECT_EQ(result.accounts.at(0).redeemedPromo->redeemedAt, 3);
         }},
        {"postAdminAccount", "POST", "/admin/account", "",
         Json::parse(R"({"subject":"user-1","suspended":true,"deviceLimit":0,"reason":"abuse"})"),
         patched(samples::account, Json{{"access", "suspended"}}),
         [](const auto& c) {
             // The limit 0 and the flag are sent as given; a zero is not taken for an unset member
             // and left out.
             auto account = c.postAdminAccount(body(S::AccountUpdate{"user-1", true, 0, "abuse"})).ok().body.json;
             EXPECT_EQ(account.access, S::Account::accessPayload::suspended);
         }},
        {"postAdminGrant", "POST", "/admin/grant", "",
         Json::parse(R"({"subject":"user-1","deviceLimit":3,"reason":"support"})"), samples::account,
         [grant](const auto& c) { EXPECT_EQ(c.postAdminGrant(body(grant)).ok().body.json.deviceLimit, 5); }},
        {"postAdminDeviceRevoke", "POST", "/admin/device/revoke", "",
         Json::parse(R"({"deviceID":"d1","reason":"lost"})"), samples::device,
         [](const auto& c) {
             EXPECT_EQ(c.postAdminDeviceRevoke(body(S::AdminRevokeDevice{"d1", "lost"})).ok().body.json.name,
                       "Work Mac");
         }},
        {"getAdminAudit", "GET", "/admin/audit", "since=100&before=300", std::nullopt,
         R"([{"id":41,"actor":"admin","action":"grant","target":"user-1","reason":"support","createdAt":100}])",
         [audit](const auto& c) { EXPECT_EQ(c.getAdminAudit(audit).ok().body.json.at(0).id, 41); }},
        {"postClientPromoRedeem", "POST", "/client/promo/redeem", "", Json{{"code", "SPRING-2026"}}, samples::account,
         [](const auto& c) {
             EXPECT_EQ(c.postClientPromoRedeem(body(S::PromoRedeemInput{"SPRING-2026"})).ok().body.json.accessSource,
                       S::Account::accessSourcePayload::promo);
         }},
        {"getAdminPromos", "GET", "/admin/promos", "", std::nullopt, "[" + samples::promo + "]",
         [](const auto& c) {
             auto promos = c.getAdminPromos().ok().body.json;
             ASSERT_EQ(promos.size(), 1u);
             EXPECT_EQ(promos[0].accessMonths, 1);
             // The promo states its access in months, so the member for days is absent and not 0.
             EXPECT_FALSE(promos[0].accessDays);
         }},
        {"postAdminPromo", "POST", "/admin/promo", "",
         Json::parse(R"({"name":"Spring","expiresAt":1800000000,"accessDays":30,"maxUses":100,"deviceLimit":3})"),
         R"({"code":"SPRING-XYZ","promo":)" + samples::promo + "}",
         [promoInput](const auto& c) {
             EXPECT_EQ(c.postAdminPromo(body(promoInput)).ok().body.json.code, "SPRING-XYZ");
         }},
        {"postAdminPromoDisable", "POST", "/admin/promo/disable", "", Json{{"id", "promo-1"}},
         patched(samples::promo, Json{{"disabled", true}}),
         [](const auto& c) {
             EXPECT_TRUE(c.postAdminPromoDisable(body(S::PromoIDInput{"promo-1"})).ok().body.json.disabled);
         }},
        {"getAdminPromoRedemptions", "GET", "/admin/promo/redemptions", "id=p%201%26x%3Dy", std::nullopt,
         R"([{"id":"r","promoID":"p 1&x=y","subject":"s","redeemedAt":1,"grantExpiresAt":2}])",
         [](const auto& c) {
             // The id holds a space, an ampersand and an equals sign, sent as %20, %26 and %3D. In
             // the answer's JSON the same text needs no escapes.
             EXPECT_EQ(c.getAdminPromoRedemptions(Ops::getAdminPromoRedemptions::Input::Query{"p 1&x=y"})
                           .ok()
                           .body.json.at(0)
                           .promoID,
                       "p 1&x=y");
         }},
        {"getClientBilling", "GET", "/client/billing", "", std::nullopt,
         R"({"enabled":true,"plans":[{"plan":"annual","amount":4990,"currency":"EUR"}],"canManage":true,"deviceLimit":5})",
         [](const auto& c) {
             auto billing = c.getClientBilling().ok().body.json;
             // No subscription member in the answer means an empty optional, while the rest of the
             // document is still read.
             EXPECT_FALSE(billing.subscription);
             EXPECT_EQ(billing.plans.at(0).plan, S::BillingPlan::planPayload::annual);
         }},
        // Links come back as the plain strings the service sent, query and escapes untouched.
        {"postClientBillingCheckout", "POST", "/client/billing/checkout", "", Json{{"plan", "annual"}}, link,
         [](const auto& c) {
             using Payload = Ops::postClientBillingCheckout::jsonPayload;
             EXPECT_EQ(c.postClientBillingCheckout(body(Payload{Payload::planPayload::annual})).ok().body.json.url,
                       "https://pay.example.com/c/cs_1?a=1&b=%20x");
         }},
        {"postClientBillingPortal", "POST", "/client/billing/portal", "", Json::object(), link,
         [](const auto& c) {
             // An empty payload struct is given, so the body is {} with a JSON content type;
             // leaving the body out, as the bare call does, sends nothing.
             EXPECT_EQ(c.postClientBillingPortal(body(Ops::postClientBillingPortal::jsonPayload{})).ok().body.json.url,
                       "https://pay.example.com/c/cs_1?a=1&b=%20x");
         }},
        {"getClientTeam", "GET", "/client/team", "", std::nullopt, samples::teamState,
         [](const auto& c) {
             EXPECT_EQ(c.getClientTeam().ok().body.json.ownedTeam->members.at(0).displayName, "Ann");
         }},
        {"postClientTeamCheckout", "POST", "/client/team/checkout", "", Json{{"seats", 3}}, link,
         [teamCheckout](const auto& c) {
             EXPECT_FALSE(c.postClientTeamCheckout(body(teamCheckout)).ok().body.json.url.empty());
         }},
        {"postClientTeamPortal", "POST", "/client/team/portal", "", Json::object(), link,
         [](const auto& c) {
             EXPECT_EQ(c.postClientTeamPortal(body(Ops::postClientTeamPortal::jsonPayload{})).ok().body.json.url,
                       "https://pay.example.com/c/cs_1?a=1&b=%20x");
         }},
        // The client applies no seat bounds: a negative count goes out as given.
        {"postClientTeamSeats", "POST", "/client/team/seats", "", Json{{"seats", -2}}, samples::teamState,
         [](const auto& c) {
             EXPECT_TRUE(c.postClientTeamSeats(body(S::TeamSeatsInput{-2})).ok().body.json.ownedTeam);
         }},
        {"postClientTeamInviteRotate", "POST", "/client/team/invite/rotate", "", Json::object(),
         R"({"inviteCode":"JOIN-2"})",
         [](const auto& c) {
             EXPECT_EQ(c.postClientTeamInviteRotate(body(Ops::postClientTeamInviteRotate::jsonPayload{}))
                           .ok()
                           .body.json.inviteCode,
                       "JOIN-2");
         }},
        {"postClientTeamMemberRemove", "POST", "/client/team/member/remove", "", Json{{"subject", "user-2"}},
         R"({"billingEnabled":true,"hasPersonalSubscription":true})",
         [](const auto& c) {
             EXPECT_TRUE(c.postClientTeamMemberRemove(body(S::TeamRemoveMemberInput{"user-2"}))
                             .ok()
                             .body.json.hasPersonalSubscription);
         }},
        {"postClientTeamJoin", "POST", "/client/team/join", "", Json{{"code", "JOIN-1"}},
         R"({"teamName":"Ops","ownerName":"Bo","accessUntil":5,"deviceLimit":2})",
         [](const auto& c) {
             EXPECT_EQ(c.postClientTeamJoin(body(S::TeamJoinInput{"JOIN-1"})).ok().body.json.teamName, "Ops");
         }},
        {"getAdminBlog", "GET", "/admin/blog", "", std::nullopt,
         R"({"revision":12,"posts":[)" + samples::blogPost + "]}",
         [](const auto& c) {
             auto blog = c.getAdminBlog().ok().body.json;
             EXPECT_EQ(blog.revision, 12);
             // The count is in whole seconds since 1970: 20514 days of 86400 seconds plus 30600
             // for 08:30 give 1772440200, which is 2026-03-02 08:30 UTC.
             EXPECT_EQ(blog.posts.at(0).editedAt.time_since_epoch().count(), 1772440200);
         }},
        {"postAdminBlogSave", "POST", "/admin/blog/save", "", Json{{"revision", 12}, {"post", blogInputJson()}},
         R"({"state":{"revision":13,"posts":[]},"savedPostId":"post-1"})",
         [](const auto& c) {
             // Revision 12 goes out with the post and 13 comes back inside state, one level
             // further down than in the blog list.
             EXPECT_EQ(c.postAdminBlogSave(body(S::BlogSaveInput{12, blogInput()})).ok().body.json.state.revision, 13);
         }},
        {"postAdminBlogPreview", "POST", "/admin/blog/preview", "", blogInputJson(),
         R"({"html":"<h1>Split routing</h1>","checks":{"required":[],"tips":[],"ready":true},"words":120})",
         [](const auto& c) { EXPECT_TRUE(c.postAdminBlogPreview(body(blogInput())).ok().body.json.checks.ready); }},
        {"getAdminBlogExport", "GET", "/admin/blog/export", "", std::nullopt,
         R"({"filename":"blog.json","content":"[]"})",
         [](const auto& c) { EXPECT_EQ(c.getAdminBlogExport().ok().body.json.filename, "blog.json"); }},
    };
}

}  // namespace

// Each row is called three times on one client: once with its real input and a 200 answer, then
// twice with the default input, against a 409 and a 500. The first checks the request and the
// reading, the others how errors are handed back.
TEST(DornickOperationTable, EveryOperationSendsItsRequestAndReadsItsAnswer) {
    api::testing::TestServer server;
    Dornick::Client client(server.baseURL(), {}, server.transport());
    // The leading :: is needed: the local variable hides the function of the same name from its
    // own initializer on.
    const auto shapes = ::shapes();
    std::set<std::string> seen;
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.operation);
        seen.insert(row.operation);
        // The at() below would throw on a name that is not in the list, so a misspelt row stops
        // the test here with its name in the trace.
        ASSERT_EQ(shapes.count(row.operation), 1u);
        const Shape& shape = shapes.at(row.operation);
        EXPECT_EQ(shape.id, row.operation);
        // A row with an empty query therefore claims that the operation has no query parameters at
        // all, so an operation with optional ones must set at least one in its row.
        EXPECT_EQ(shape.hasQuery, !row.query.empty());
        EXPECT_EQ(shape.hasBody, row.body.has_value());
        EXPECT_EQ(shape.documentsEveryError, !row.okOnly);
        EXPECT_EQ(shape.documentsAnyError, !row.okOnly);

        // Dropping earlier requests means that lastRequest() cannot report the previous row's if
        // this row's call sends nothing.
        server.clearRequests();
        server.respond(answer(200, row.answer));
        row.call(client);
        const auto request = server.lastRequest();
        EXPECT_EQ(request.method, row.method);
        EXPECT_EQ(request.path, row.path);
        EXPECT_EQ(request.query, row.query);
        EXPECT_EQ(request.hasQuery, !row.query.empty());
        EXPECT_EQ(request.header("Accept"), "application/json");
        if (row.body) {
            EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
            // Both sides are compared as parsed JSON, so member order and spacing do not matter.
            EXPECT_EQ(Json::parse(request.body), *row.body);
        } else {
            EXPECT_EQ(request.header("Content-Type"), std::nullopt);
            EXPECT_TRUE(request.body.empty());
        }

        // The default input: no body and no Content-Type, whatever the method.
        server.respond(answer(409, samples::error));
        // The query of this bare call is not compared: an operation with a required query value
        // still sends its name, as subject= does for the diagnostics.
        const Probe conflict = shape.callBare(client);
        const auto bare = server.lastRequest();
        EXPECT_EQ(bare.method, row.method);
        EXPECT_EQ(bare.path, row.path);
        EXPECT_EQ(bare.header("Accept"), "application/json");
        EXPECT_EQ(bare.header("Content-Type"), std::nullopt);
        EXPECT_TRUE(bare.body.empty());
        // An error status is the error object where it is documented, and is
        // handed back unread where only 200 is.
        EXPECT_EQ(conflict.status, 409);
        EXPECT_EQ(conflict.undocumented, row.okOnly);
        if (!row.okOnly) {
            EXPECT_EQ(conflict.conflict, (S::Error{"device_limit", "Too many devices"}));
        }
        // No operation is expected to document 500, so this must come back undocumented even where
        // the seven error statuses are known.
        server.respond(answer(500, samples::error));
        const Probe failure = shape.callBare(client);
        EXPECT_EQ(failure.status, 500);
        EXPECT_TRUE(failure.undocumented);
    }
    // Each name seen was found in shapes, so equal counts mean that the two sets are the same and
    // no operation lacks a row; a duplicate row would not raise the first count. A new operation
    // needs a row and both numbers raised.
    EXPECT_EQ(seen.size(), 43u);
    EXPECT_EQ(shapes.size(), 43u);
}
