// Coding rules of the service's documents: what decodes, what fails and why,
// and what encoding writes.

#include "api/Dornick/Schemas.h"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace S = Dornick::Components::Schemas;
using Dornick::DecodingError;
using Dornick::Json;

namespace {

// Leaves out optional members such as platform and lastHandshakeAt, so a test can add one and see
// its effect. Tests also compare encoded output with this whole document, so adding a null here
// would break them.
const Json kDevice = Json::parse(R"({"id":"d1","subject":"s","name":"Mac","status":"active","enforcement":"applied",
  "createdAt":1,"leaseExpiresAt":2,"receivedBytes":3,"sentBytes":4})");
// Carries none of the grant members. Encoding an account without a grant must give back exactly
// this document.
const Json kAccount = Json::parse(R"({"subject":"s","access":"active","role":"user","deviceLimit":5,"deviceCount":1})");
const Json kTunnel = Json::parse(R"({"deviceID":"u","revision":1,"serverPublicKey":"k","endpointAddress":"a",
  "endpointPort":51820,"ipv4Address":"10.0.0.2","ipv6Address":"fd00::2","dnsServers":["1.1.1.1"],"mtu":1380,
  "leaseExpiresAt":9})");
// The flow and fingerprint come from closed lists: replacing either with another value, as two
// failure cases do, makes the decoding fail.
const Json kVless = Json::parse(R"({"serverAddress":"a","serverPort":443,"serverName":"n","publicKey":"p","shortId":"s",
  "uuid":"u","flow":"xtls-rprx-vision","fingerprint":"chrome","leaseExpiresAt":9})");
const Json kMember =
    Json::parse(R"({"subject":"m","displayName":"M","role":"member","joinedAt":1,"deviceCount":0,"deviceLimit":2})");
// Several texts are empty on purpose: an empty string counts as a present value, so these members
// still satisfy the check for required keys. The id and the two dates are missing because they
// belong to the stored post, which blogPost() builds from this.
const Json kBlogInput = Json::parse(R"({"title":"t","slug":"s","locale":"en","category":"setup","summary":"","body":"b",
  "seoTitle":"","description":"","searchIntent":"","author":"a","authorType":"Person","authorUrl":"","coverUrl":"",
  "coverAlt":"","translationGroup":"g","editorNotes":"","status":"draft"})");

// Takes the document by value, so the shared constants stay unchanged and calls can be nested. An
// existing key is replaced and a new one added, which lets the same helper make both wrong values
// and unknown keys.
Json with(Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
}
// Works on its own copy too. The key must be spelled exactly as in the document, or the case would
// test an intact document.
Json without(Json base, const std::string& key) {
    base.erase(key);
    return base;
}
// The dates have to be in the form the encoder writes, since the round trip compares its output
// with this document as a whole.
Json blogPost() {
    Json post = kBlogInput;
    post["id"] = "p1";
    post["createdAt"] = "2026-03-01T12:00:00Z";
    post["editedAt"] = "2026-03-02T00:00:59Z";
    return post;
}
// Takes the member list from the caller so that a failure can be placed at a chosen index.
// Everything else must decode, otherwise an earlier error would hide the one expected inside the
// members.
Json ownedTeam(Json members) {
    return Json{{"id", "t"},
                {"name", "T"},
                {"seatLimit", 5},
                {"status", "anything"},
                {"paidUntil", 1},
                {"accessUntil", 2},
                {"currentPeriodEnd", 3},
                {"cancelAtPeriodEnd", false},
                {"inviteCode", "c"},
                {"canManageBilling", true},
                {"members", std::move(members)}};
}

// Hides the decoded type behind one signature, so cases for different schemas fit in the same
// table. The result is discarded because a failure case is judged by its exception alone.
template <class T>
std::function<void(const Json&)> decoder() {
    return [](const Json& j) { (void)Dornick::decode<T>(j); };
}

// One row of the failure table. Rows are filled by position, so reordering these fields means
// reordering the values in each row.
struct FailureCase {
    const char* name;
    std::function<void(const Json&)> decode;
    Json document;
    // Tells the causes apart: a required key that is missing, a null where a value is required, a
    // wrong JSON type, a number too large, or data of the right type that the schema does not
    // allow, which includes unknown keys.
    DecodingError::Kind kind;
    // Member names are joined by dots and array positions stand in brackets counted from zero, so
    // "ownedTeam.members[1].role" is the role of the second member. An empty path means that the
    // document itself has the wrong type.
    const char* codingPath;
};

}  // namespace

// Checks the kind and the place of each error together, since either alone could match by
// accident: a missing role and an unlisted role share the same path and differ in kind.
TEST(DornickSchemaCoding, DocumentsThatFailNameTheirPlace) {
    using K = DecodingError::Kind;
    // Some rows fix which error wins. With {"name":"n","aaa":4} the missing seats is reported, not
    // the unknown aaa, so required keys are checked first. With zeta written before alpha the
    // error names alpha, so the order in the text does not matter. The value 9223372036854775808
    // is 2^63, one more than a signed 64-bit integer can hold; it is still an integer, so the kind
    // is numberOutOfRange and not typeMismatch, which 1.5 gets.
    const FailureCase cases[] = {
        {"missing required key", decoder<S::Account>(), without(kAccount, "role"), K::keyNotFound, "role"},
        {"null required value", decoder<S::DiagnosticReceipt>(), Json{{"accepted", nullptr}}, K::valueNotFound,
         "accepted"},
        {"string for a boolean", decoder<S::DiagnosticReceipt>(), Json{{"accepted", "true"}}, K::typeMismatch,
         "accepted"},
        {"unlisted device status", decoder<S::Device>(), with(kDevice, "status", "suspended"), K::dataCorrupted,
         "status"},
        {"fraction for an integer", decoder<S::Device>(), with(kDevice, "leaseExpiresAt", 1.5), K::typeMismatch,
         "leaseExpiresAt"},
        {"integer beyond 64 bits", decoder<S::Device>(), with(kDevice, "sentBytes", Json::parse("9223372036854775808")),
         K::numberOutOfRange, "sentBytes"},
        {"fractional revision", decoder<S::ManagedSites>(), Json::parse(R"({"revision":2.5,"domains":[],"hosts":[]})"),
         K::typeMismatch, "revision"},
        {"missing hosts", decoder<S::ManagedSites>(), Json::parse(R"({"revision":2,"domains":[]})"), K::keyNotFound,
         "hosts"},
        {"unknown submission reason", decoder<S::DiagnosticSubmission>(),
         Json::parse(R"({"reportID":"r","installationID":"i","reason":"weekly","payload":"p"})"), K::dataCorrupted,
         "reason"},
        {"extra key in submission", decoder<S::DiagnosticSubmission>(),
         Json::parse(R"({"reportID":"r","installationID":"i","reason":"daily","payload":"p","x":1})"), K::dataCorrupted,
         "x"},
        {"first unknown key in sorted order", decoder<S::DeviceIDInput>(),
         Json::parse(R"({"deviceID":"d","zeta":1,"alpha":2})"), K::dataCorrupted, "alpha"},
        {"extra key in device input", decoder<S::DeviceInput>(),
         Json::parse(R"({"deviceID":"d","publicKey":"k","name":"n","extra":true})"), K::dataCorrupted, "extra"},
        {"third key in browser session", decoder<S::BrowserSessionInput>(),
         Json::parse(R"({"id":"i","credential":"c","more":0})"), K::dataCorrupted, "more"},
        {"detailed status 402", decoder<S::DetailedError>(),
         Json::parse(
             R"({"code":"c","message":"m","reason":"r","statusCode":402,"userMessage":{"ru":"","en":""},"recovery":"","retryable":false})"),
         K::dataCorrupted, "statusCode"},
        {"detailed user message third key", decoder<S::DetailedError>(),
         Json::parse(
             R"({"code":"c","message":"m","reason":"r","statusCode":409,"userMessage":{"ru":"","en":"","de":""},"recovery":"","retryable":false})"),
         K::dataCorrupted, "userMessage.de"},
        {"other vless flow", decoder<S::ConnectionPlan>(),
         Json{{"state", "ready"},
              {"device", kDevice},
              {"profile", kTunnel},
              {"vless", with(kVless, "flow", "xtls-rprx-direct")}},
         K::dataCorrupted, "vless.flow"},
        {"other vless fingerprint", decoder<S::VlessProfile>(), with(kVless, "fingerprint", "firefox"),
         K::dataCorrupted, "fingerprint"},
        {"unlisted nested device enforcement", decoder<S::ConnectionPlan>(),
         Json{{"state", "ready"}, {"device", with(kDevice, "enforcement", "x")}}, K::dataCorrupted,
         "device.enforcement"},
        {"second device lacks a member", decoder<std::vector<S::Device>>(),
         Json::array({kDevice, without(kDevice, "name")}), K::keyNotFound, "[1].name"},
        {"object for a device list", decoder<std::vector<S::Device>>(), kDevice, K::typeMismatch, ""},
        {"team member with admin role", decoder<S::TeamState>(),
         Json{{"billingEnabled", true},
              {"hasPersonalSubscription", false},
              {"ownedTeam", ownedTeam(Json::array({kMember, with(kMember, "role", "admin")}))}},
         K::dataCorrupted, "ownedTeam.members[1].role"},
        {"billing without plans", decoder<S::Billing>(),
         Json::parse(R"({"enabled":true,"canManage":false,"deviceLimit":3})"), K::keyNotFound, "plans"},
        {"subscription of another plan", decoder<S::BillingSubscription>(),
         Json::parse(
             R"({"plan":"weekly","status":"x","paidUntil":1,"accessUntil":1,"currentPeriodEnd":1,"cancelAtPeriodEnd":true})"),
         K::dataCorrupted, "plan"},
        {"checkout with another key", decoder<S::TeamCheckoutInput>(), Json::parse(R"({"seats":3,"seat":4})"),
         K::dataCorrupted, "seat"},
        {"missing key before unknown key", decoder<S::TeamCheckoutInput>(), Json::parse(R"({"name":"n","aaa":4})"),
         K::keyNotFound, "seats"},
        {"fractional seats", decoder<S::TeamSeatsInput>(), Json::parse(R"({"seats":2.5})"), K::typeMismatch, "seats"},
        {"promo redeem second key", decoder<S::PromoRedeemInput>(), Json::parse(R"({"code":"ABCDEF","b":1})"),
         K::dataCorrupted, "b"},
        {"peer report with extra key", decoder<S::NodeReport>(),
         Json::parse(
             R"({"publicKey":"k","appliedRevision":1,"appliedHash":"h","workerVersion":"w","dnsHealthy":true,"peers":[{"deviceID":"d","publicKey":"k","receivedBytes":1,"sentBytes":2,"x":0}]})"),
         K::dataCorrupted, "peers[0].x"},
        {"fractional peer bytes", decoder<S::PeerReport>(),
         Json::parse(R"({"deviceID":"d","publicKey":"k","receivedBytes":1.5,"sentBytes":2})"), K::typeMismatch,
         "receivedBytes"},
        {"unlisted node state", decoder<S::Node>(),
         Json::parse(
             R"({"id":"n","name":"n","state":"Unknown","desiredRevision":1,"appliedRevision":1,"dnsHealthy":true,"capacity":1,"peerCount":0})"),
         K::dataCorrupted, "state"},
        {"overview without accounts", decoder<S::Overview>(), Json::parse(R"({"devices":[]})"), K::keyNotFound,
         "accounts"},
        {"audit id as digits", decoder<S::AuditEvent>(),
         Json::parse(R"({"id":"12","actor":"a","action":"b","target":"c","reason":"d","createdAt":1})"),
         K::typeMismatch, "id"},
        {"grant with extra key", decoder<S::GrantInput>(),
         Json::parse(R"({"subject":"s","deviceLimit":1,"reason":"r","note":""})"), K::dataCorrupted, "note"},
        {"metrics without interval", decoder<S::HostMetrics>(), Json::parse(R"({"cpuPercent":3})"), K::keyNotFound,
         "intervalSeconds"},
        {"metrics percent as text", decoder<S::HostMetrics>(),
         Json::parse(R"({"intervalSeconds":60,"cpuPercent":"3"})"), K::typeMismatch, "cpuPercent"},
        {"history hours 1.5", decoder<S::HostMetricsHistory>(),
         Json::parse(R"({"nodeName":"n","serverTime":1,"hours":1.5,"samples":[]})"), K::typeMismatch, "hours"},
        {"blog post without id", decoder<S::BlogPost>(), without(blogPost(), "id"), K::keyNotFound, "id"},
        {"blog input extra key", decoder<S::BlogInput>(), with(kBlogInput, "slugs", "x"), K::dataCorrupted, "slugs"},
        {"blog save with extra key in post", decoder<S::BlogSaveInput>(),
         Json{{"revision", 1}, {"post", with(kBlogInput, "x", 1)}}, K::dataCorrupted, "post.x"},
        {"blog locale", decoder<S::BlogInput>(), with(kBlogInput, "locale", "de"), K::dataCorrupted, "locale"},
        {"author type letter case", decoder<S::BlogInput>(), with(kBlogInput, "authorType", "person"), K::dataCorrupted,
         "authorType"},
        {"fractional seconds in a blog state", decoder<S::BlogState>(),
         Json{{"revision", 3}, {"posts", Json::array({with(blogPost(), "editedAt", "2026-03-02T00:00:59.5Z")})}},
         K::dataCorrupted, "posts[0].editedAt"},
        {"blog state without revision", decoder<S::BlogState>(), Json{{"posts", Json::array()}}, K::keyNotFound,
         "revision"},
        {"date with an offset", decoder<S::BlogPost>(), with(blogPost(), "createdAt", "2026-03-01T12:00:00+00:00"),
         K::dataCorrupted, "createdAt"},
        {"impossible day", decoder<S::BlogPost>(), with(blogPost(), "createdAt", "2026-02-30T12:00:00Z"),
         K::dataCorrupted, "createdAt"},
        {"preview without checks", decoder<S::BlogPreview>(), Json{{"html", "<p>"}}, K::keyNotFound, "checks"},
        {"array for an object", decoder<S::Error>(), Json::array(), K::typeMismatch, ""},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure reported in this pass; without it the output would
        // not tell which document was being decoded.
        SCOPED_TRACE(c.name);
        try {
            c.decode(c.document);
            // Reached when decoding returned normally, which is itself an error here. It records
            // the failure without leaving the loop, so the later rows still run. An exception of
            // another type is not caught below and would end the test.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.codingPath(), c.codingPath);
        }
    }
}

// The path can name one key, so the message has to give the total. For b and a the path is "a",
// the first in sorted order, and the text mentions 2.
TEST(DornickSchemaCoding, UnknownKeyErrorCountsThem) {
    try {
        (void)Dornick::decode<S::PromoIDInput>(Json::parse(R"({"id":"p","b":1,"a":2})"));
        // Ends the test if nothing was thrown; otherwise a decoder that accepted the unknown keys
        // would pass unnoticed.
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.codingPath(), "a");
        EXPECT_NE(std::string(e.what()).find("2 unknown keys"), std::string::npos) << e.what();
    }
}

// Answers may gain members without breaking this client, while most request bodies refuse what
// they do not know. One unknown key is placed at the top level and one in each nested object,
// because skipping at the top does not prove skipping below.
TEST(DornickSchemaCoding, AnswersSkipUnknownKeysAtEveryDepth) {
    const auto plan = Dornick::decode<S::ConnectionPlan>(Json{{"state", "pending"},
                                                              {"device", with(kDevice, "new", 1)},
                                                              {"profile", with(kTunnel, "extra", "x")},
                                                              {"vless", with(kVless, "more", Json::array())},
                                                              {"later", true}});
    EXPECT_EQ(plan.state, S::ConnectionPlan::statePayload::pending);
    // Must come before the dereferences that follow, and stops the test if either optional is
    // empty.
    ASSERT_TRUE(plan.profile && plan.vless);
    // A hyphen cannot appear in a C++ identifier, so the enumerator spells out each one as
    // _hyphen_.
    EXPECT_EQ(plan.vless->flow, S::VlessProfile::flowPayload::xtls_hyphen_rprx_hyphen_vision);
    // Skipped keys are dropped, not stored: decoding and encoding again does not pass unknown
    // members through.
    EXPECT_FALSE(Dornick::encode(*plan.profile).contains("extra"));

    const auto error = Dornick::decode<S::Error>(Json::parse(R"({"code":"c","message":"m","details":{"a":1}})"));
    // The extra parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments. The same applies to the braced documents further down.
    EXPECT_EQ(error, (S::Error{"c", "m"}));
    const auto promo = Dornick::decode<S::Promo>(Json::parse(
        R"({"id":"p","name":"n","expiresAt":1,"maxUses":3,"usedCount":0,"deviceLimit":2,"disabled":false,"createdAt":0,"code":"SECRET"})"));
    EXPECT_FALSE(promo.accessDays || promo.accessMonths);
    // The answer contained a code, but the type has no place for it, so it cannot leak into what
    // is encoded later.
    EXPECT_FALSE(Dornick::encode(promo).contains("code"));
    // A request body that still skips unknown keys.
    EXPECT_EQ(Dornick::decode<S::HostMetrics>(Json::parse(R"({"intervalSeconds":60,"gpu":1})")).intervalSeconds, 60);
}

// A missing key and a null give the same absent value, and encoding leaves the key out instead of
// writing null. The difference between the two forms is therefore lost after decoding.
TEST(DornickSchemaCoding, OptionalMembersAreAbsentWhenMissingOrNullAndNeverWritten) {
    auto account = Dornick::decode<S::Account>(with(kAccount, "grantExpiresAt", nullptr));
    EXPECT_FALSE(account.grantExpiresAt || account.grantSource || account.accessSource);
    // The input had a null grantExpiresAt and the output must equal the document without that key.
    // Comparing whole documents also catches other optional members written by mistake.
    EXPECT_EQ(Dornick::encode(account), kAccount);

    const auto registration = Dornick::decode<S::Registration>(Json{{"state", "pending"}, {"device", kDevice}});
    EXPECT_FALSE(registration.profile);
    EXPECT_EQ(Dornick::encode(registration), (Json{{"state", "pending"}, {"device", kDevice}}));
    EXPECT_FALSE(Dornick::decode<S::ConnectionPlan>(Json{{"state", "ready"}, {"device", kDevice}, {"profile", nullptr}})
                     .profile);

    // Covers the three ways at once: memberOf is null, the plans and ownedTeam are missing, and
    // "more" is unknown. None of them may show up in the encoded form.
    const auto team = Dornick::decode<S::TeamState>(
        Json{{"billingEnabled", true}, {"hasPersonalSubscription", false}, {"memberOf", nullptr}, {"more", 1}});
    EXPECT_FALSE(team.personalPlan || team.teamPlan || team.ownedTeam || team.memberOf);
    EXPECT_EQ(Dornick::encode(team), (Json{{"billingEnabled", true}, {"hasPersonalSubscription", false}}));

    // Values built in code follow the same rule as decoded ones: members set here are written, and
    // optional ones left untouched produce no key.
    S::DeviceInput device;
    device.deviceID = "d", device.publicKey = "k", device.name = "n";
    EXPECT_EQ(Dornick::encode(device), (Json{{"deviceID", "d"}, {"publicKey", "k"}, {"name", "n"}}));
    S::TeamTier tier;
    tier.unitAmount = 7;
    EXPECT_EQ(Dornick::encode(tier), (Json{{"unitAmount", 7}}));
    S::TeamCheckoutInput checkout;
    checkout.seats = 3;
    EXPECT_EQ(Dornick::encode(checkout), (Json{{"seats", 3}}));
    S::PromoInput promo;
    promo.name = "n", promo.expiresAt = 1, promo.maxUses = 2, promo.deviceLimit = 3;
    EXPECT_EQ(Dornick::encode(promo), (Json{{"name", "n"}, {"expiresAt", 1}, {"maxUses", 2}, {"deviceLimit", 3}}));
    S::HostMetrics metrics;
    metrics.intervalSeconds = 30;
    // The interval is a floating-point member, so the integer 30 assigned above is stored and
    // written as 30.0.
    EXPECT_EQ(Dornick::encode(metrics), (Json{{"intervalSeconds", 30.0}}));
    // Lists are required members, so an empty one is written as [] and not omitted. Leaving it out
    // would make the answer undecodable, as the failure case without accounts shows.
    EXPECT_EQ(Dornick::encode(S::Overview{}), (Json{{"accounts", Json::array()}, {"devices", Json::array()}}));
    // This input refuses unknown keys, yet a known optional key holding null is accepted and read
    // as absent.
    EXPECT_FALSE(
        Dornick::decode<S::GrantInput>(Json::parse(R"({"subject":"s","deviceLimit":1,"reason":"r","expiresAt":null})"))
            .expiresAt);
    EXPECT_FALSE(Dornick::encode(S::NodeReport{}).contains("vless"));
    EXPECT_FALSE(
        Dornick::decode<S::NodeReport>(
            Json::parse(
                R"({"publicKey":"k","appliedRevision":1,"appliedHash":"h","workerVersion":"w","dnsHealthy":true,"peers":[],"vless":null})"))
            .vless);
}

// Going through JSON and back must lose nothing that the schema knows. Where the C++ name differs
// from the wire text, the encoded value is checked as well, since a mistake made the same way in
// both directions would survive a plain round trip.
TEST(DornickSchemaCoding, RoundTripsKeepEveryValue) {
    const S::DiagnosticSubmission submission{"r", "i", S::DiagnosticSubmission::reasonPayload::daily, "p"};
    EXPECT_EQ(Dornick::decode<S::DiagnosticSubmission>(Dornick::encode(submission)), submission);
    EXPECT_EQ(Dornick::encode(submission)["reason"], "daily");

    const auto sites = Dornick::decode<S::ManagedSites>(Json::parse(R"({"revision":4,"domains":[],"hosts":[],"x":1})"));
    // Both lists are empty and still come back, while the unknown x is gone.
    EXPECT_EQ(Dornick::encode(sites), Json::parse(R"({"revision":4,"domains":[],"hosts":[]})"));

    const auto account = Dornick::decode<S::Account>(with(kAccount, "role", "operator"));
    // The underscore is needed because operator is a C++ keyword; the text in the document stays
    // "operator".
    EXPECT_EQ(account.role, S::Account::rolePayload::_operator);
    EXPECT_EQ(Dornick::encode(account)["role"], "operator");

    const auto detailed = Dornick::decode<S::DetailedError>(Json::parse(
        R"({"code":"c","message":"m","reason":"r","statusCode":409,"userMessage":{"ru":"р","en":"e"},"recovery":"x","retryable":true})"));
    // An identifier cannot start with a digit, hence _409. The raw value is a JSON number, so
    // encoding must give 409 and not the string "409".
    EXPECT_EQ(detailed.statusCode, S::DetailedError::statusCodePayload::_409);
    EXPECT_EQ(Dornick::encode(detailed)["statusCode"], 409);

    const auto post = Dornick::decode<S::BlogPost>(blogPost());
    EXPECT_EQ(Dornick::encode(post), blogPost());
    // The count is in seconds since 1970 in UTC: 2026-03-01 is day 20513, so 20513 * 86400 + 12 *
    // 3600 = 1772366400. A clock with a finer unit or a local time offset would change this
    // number.
    EXPECT_EQ(post.createdAt.time_since_epoch().count(), 1772366400);

    // Free-text reasons and statuses are not enumerations.
    EXPECT_EQ(
        Dornick::decode<S::DiagnosticReport>(
            Json::parse(
                R"({"reportID":"r","installationID":"i","subject":"s","reason":"whatever","receivedAt":1,"payload":"p"})"))
            .reason,
        "whatever");
    // Integers are JSON integers: a whole value written with a fraction or an
    // exponent is refused; doubles take integers.
    for (const char* seats : {R"({"seats":4.0})", R"({"seats":4e0})", R"({"seats":-0.0})"})
        EXPECT_THROW(Dornick::decode<S::TeamSeatsInput>(Json::parse(seats)), api::DecodingError) << seats;
    // The reverse of the integer rule: 8 is written without a fraction and becomes 8.0 in a
    // floating-point member.
    EXPECT_EQ(Dornick::decode<S::HostMetrics>(Json::parse(R"({"intervalSeconds":60,"cpuCount":8})")).cpuCount, 8.0);
    EXPECT_EQ(Dornick::decode<S::Device>(with(kDevice, "lastHandshakeAt", nullptr)).lastHandshakeAt, std::nullopt);
    // The value is above 65535, the highest port number, yet it decodes unchanged. Decoding checks
    // that it is an integer that fits, not that it makes sense as a port.
    EXPECT_EQ(Dornick::decode<S::TunnelProfile>(with(kTunnel, "endpointPort", 70000)).endpointPort, 70000);
}

TEST(DornickSchemaCoding, EnumerationTables) {
    using Role = S::Account::rolePayload;
    // Compares the order as well as the content, so adding, removing or moving a role requires a
    // change to this list.
    EXPECT_EQ(Dornick::allCases<Role>(),
              (std::array{Role::user, Role::support, Role::_operator, Role::admin, Role::owner}));
    EXPECT_EQ(Dornick::fromRawValue<Role>("operator"), Role::_operator);
    // Matching is exact in letter case, and an unknown text gives an empty optional instead of an
    // exception. The decoder is what turns such a value into dataCorrupted.
    EXPECT_EQ(Dornick::fromRawValue<Role>("Operator"), std::nullopt);
    EXPECT_EQ(Dornick::rawValue(S::VlessProfile::flowPayload::xtls_hyphen_rprx_hyphen_vision), "xtls-rprx-vision");
    EXPECT_EQ(Dornick::fromRawValue<S::DetailedError::statusCodePayload>(429),
              S::DetailedError::statusCodePayload::_429);
    // 402 is not among the listed codes, the same value that the failure table expects to be
    // refused in a document.
    EXPECT_EQ(Dornick::fromRawValue<S::DetailedError::statusCodePayload>(402), std::nullopt);
    EXPECT_EQ(Dornick::allCases<S::DiagnosticSubmission::reasonPayload>().size(), 4u);
}

// Equality and hash have to agree for these types to work as keys: equal values must give equal
// hashes, or a set could hold the same document twice.
TEST(DornickSchemaCoding, DocumentsCompareAndHashByValue) {
    const auto a = Dornick::decode<S::Device>(kDevice);
    auto b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<S::Device>{}(a), std::hash<S::Device>{}(b));
    // Setting an optional that was absent is enough to make the copies differ, so presence takes
    // part in the comparison.
    b.platform = S::Device::platformPayload::macos;
    EXPECT_NE(a, b);
    std::unordered_set<S::Device> devices{a, b};
    // Both stay in the set because they are unequal. This would hold even if their hashes
    // collided, so the test does not require different hashes.
    EXPECT_EQ(devices.size(), 2u);
}
