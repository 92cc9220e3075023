/*
 * Checks the main configuration document and the rule-set documents beside it, down to their exact
 * bytes. A Context (uplink, state folder, controller port, secret, label) refuses bad values on
 * construction; make joins it to a start request and a transport name, and the resulting document
 * points to the rule-set files by their paths in the state folder. The rule sets are built from
 * the routing policy alone. Most expectations start from one full request and one fixed context,
 * changed a field at a time, and the golden files hold the bytes expected of them.
 */
#include "Brisko/PlovekConfiguration.h"

#include "Brisko/HelperCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "Brisko/PlovekError.h"
#include "Brisko/tests/TunnelFixtures.h"
#include "platform/tests/BuildTree.h"

namespace Brisko {
namespace {

namespace PC = PlovekConfiguration;
using nlohmann::json;

// 45 characters, within the accepted 43 to 128, and with both '-' and '_' so that the two
// punctuation marks are exercised wherever the default context is used.
constexpr const char* secret = "Qk8bB9lMaHfGcFzXaAeRvMdElBwOoPcZl3625564900-_";
// 40 lower-case hexadecimal digits, the only form of label that ContextRefusals sees accepted.
constexpr const char* label = "0123456789abcdef0123456789abcdef01234567";

// Passes the label explicitly: a Context made without one draws a new label each time, and the
// golden and byte-for-byte comparisons could then not hold.
PC::Context context(std::string stateDirectory = "/Library/Application Support/VelkoVPN") {
    return PC::Context("en0", std::move(stateDirectory), 53123, secret, label);
}

// A valid request whose policy lists sites, hosts and apps, so that nothing
// of the policy may leak into the main document.
TunnelStartRequest fullRequest() {
    auto request = testing::validRequest();
    request.policy = RoutingPolicy{
        true, {"example.com", "example.org"}, {"example.com", "www.example.org"}, {"/Applications/Tool.app"}};
    request.vless = testing::validVless();
    return request;
}

// Golden documents: a change to one is a deliberate, reviewed change. Set
// VELKO_UPDATE_GOLDEN=1 to rewrite them from the current builder.
void expectGolden(const std::string& name, const std::string& actual) {
    const std::string path = (platform::testing::sourceTree() / "Brisko/tests/golden" / name).string();
    // In this mode nothing is compared, so a run with the variable set says nothing about whether
    // the documents were right.
    if (std::getenv("VELKO_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    // Binary on both the writing and the reading side, so that no line-ending conversion hides or
    // causes a difference.
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "missing golden file " << path;
    std::stringstream expected;
    expected << file.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "differs from " << path;
}

// Catches PlovekException alone. An exception of another type, such as TunnelProfileException,
// escapes to the test framework and fails the test, so the error's class is checked along with its
// value.
template <typename Call>
void expectPlovekError(Call call, PlovekError expected) {
    try {
        call();
        ADD_FAILURE() << "no error raised";
    } catch (const PlovekException& error) {
        EXPECT_EQ(error.error(), expected);
    }
}

TEST(PlovekConfiguration, ContextRefusals) {
    struct Case {
        const char* what;
        std::string iface, state;
        std::uint16_t port;
        std::string secret;
    };
    const std::string good(secret);
    // Each row spoils one field and keeps the others valid, so the refusal can only come from that
    // field. The secrets with '+' and '/' are 42 + 1 = 43 characters long for this reason: their
    // length passes and the character alone is wrong. The folder with a NUL is given its length of
    // 4, since a plain literal would end at the NUL and become the valid "/a".
    const Case refused[] = {
        {"tunnel interface", "utun4", "/var/state", 2000, good},
        {"loopback", "lo0", "/var/state", 2000, good},
        {"Linux loopback", "lo", "/var/state", 2000, good},
        {"quote", "en\"0", "/var/state", 2000, good},
        {"slash", "en/0", "/var/state", 2000, good},
        {"dot", ".", "/var/state", 2000, good},
        {"16 characters", "abcdefghijklmnop", "/var/state", 2000, good},
        {"empty interface", "", "/var/state", 2000, good},
        {"interface with a line feed", "en0\n", "/var/state", 2000, good},
        {"relative state folder", "en0", "a/b", 2000, good},
        {"empty state folder", "en0", "", 2000, good},
        {"parent component", "en0", "/a/../b", 2000, good},
        {"trailing parent", "en0", "/a/..", 2000, good},
        {"NUL in state folder", "en0", std::string("/a\0b", 4), 2000, good},
        {"a well-known service's port", "en0", "/var/state", 511, good},
        {"port 0", "en0", "/var/state", 0, good},
        {"secret of 42", "en0", "/var/state", 2000, std::string(42, 'a')},
        {"secret of 129", "en0", "/var/state", 2000, std::string(129, 'a')},
        {"secret with +", "en0", "/var/state", 2000, std::string(42, 'a') + "+"},
        {"secret with /", "en0", "/var/state", 2000, std::string(42, 'a') + "/"},
        {"secret with a line feed", "en0", "/var/state", 2000, good + "\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        expectPlovekError([&] { PC::Context(c.iface, c.state, c.port, c.secret); }, PlovekError::invalidContext);
    }
    // The shortest secret accepted, one character above the 42 refused in the table. A trailing
    // slash on the folder is no error either.
    EXPECT_NO_THROW(PC::Context("en0", "/a/b/", 1024, std::string(43, 'a')));
    // Root's own ports above the well-known ones: the helper's choice.
    EXPECT_NO_THROW(PC::Context("en0", "/a/b/", 512, std::string(43, 'a')));
    // Together with 512 above and 511 in the table this places the lower limit of the port at 512,
    // not at 1024.
    EXPECT_NO_THROW(PC::Context("en0", "/a/b/", 1023, std::string(43, 'a')));
    // Upper limits all at once: a name of 15 characters, the highest port and a secret of 128. The
    // folder shows that only a component of exactly ".." is refused; "..b" and "..." are ordinary
    // names.
    EXPECT_NO_THROW(PC::Context("abcdefghijklmno", "/a/..b/...", 65535, std::string(128, 'Z')));
    EXPECT_NO_THROW(PC::Context("eth0", "/", 1024, good, label));
    // What the kernel names an uplink.
    for (const char* name : {"enp3s0", "wlp2s0", "wlan0", "eth0.100", "br-lan", "enx00e04c680001", "En0"})
        EXPECT_NO_THROW(PC::Context(name, "/", 1024, good, label)) << name;
    // In order: one capital letter too many, too short, 41 digits instead of 40, the right length
    // with a '.' at the end, and empty. An empty label is thus an error, not a request for a fresh
    // one.
    for (const std::string& bad :
         std::initializer_list<std::string>{"0123456789ABCDEF0123456789abcdef01234567", "short", std::string(41, 'a'),
                                            "0123456789abcdef0123456789abcdef0123456.", ""}) {
        expectPlovekError([&] { PC::Context("en0", "/a", 1024, good, bad); }, PlovekError::invalidContext);
    }
}

TEST(PlovekConfiguration, HealthDomainCarriesNothingOfTheSecret) {
    EXPECT_EQ(context().healthDomain(), std::string("kestrow-") + label + ".invalid");

    // Both are built from the same arguments without a label, so any difference between their
    // domains comes from the label alone.
    const PC::Context first("en0", "/a", 2000, secret);
    const PC::Context second("en0", "/a", 2000, secret);
    const std::string domain = first.healthDomain();
    // The prefix "kestrow-", the label and the suffix ".invalid".
    ASSERT_EQ(domain.size(), 8u + 40u + 8u);
    EXPECT_TRUE(domain.starts_with("kestrow-"));
    EXPECT_TRUE(domain.ends_with(".invalid"));
    EXPECT_EQ(domain.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_.", 0), std::string::npos);
    // A fresh label for every start, unrelated to the secret.
    EXPECT_NE(domain, second.healthDomain());
    // The domain holds no capitals, so a piece of the mixed-case secret would go unnoticed unless
    // it were lowered first.
    std::string lowered(secret);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Slides a window of eight characters along the secret, starting at 0 to 32, and expects to
    // find none of them in the domain.
    for (std::size_t i = 0; i + 8 <= 40; ++i) {
        EXPECT_EQ(domain.find(lowered.substr(i, 8)), std::string::npos) << "shares " << lowered.substr(i, 8);
    }
}

TEST(PlovekConfiguration, GoldenDocuments) {
    expectGolden("plovek-wireguard.json", PC::make(fullRequest(), context(), "wireguard"));
    expectGolden("plovek-vless.json", PC::make(fullRequest(), context(), "vless"));

    // The policy does not reach the main document: an empty one, split
    // routing off, gives the same bytes.
    auto plain = fullRequest();
    // Turns split routing off and empties the lists together, so equal bytes mean that neither the
    // switch nor the lists reach the main document.
    plain.policy = RoutingPolicy{false, {}, {}, {}};
    EXPECT_EQ(PC::make(plain, context(), "wireguard"), PC::make(fullRequest(), context(), "wireguard"));
    // Built twice, byte for byte the same.
    EXPECT_EQ(PC::make(fullRequest(), context(), "vless"), PC::make(fullRequest(), context(), "vless"));
}

TEST(PlovekConfiguration, TransportShapes) {
    auto request = fullRequest();
    request.profile.dnsServers = {"10.64.0.53", "10.64.0.54"};
    const json wireguard = json::parse(PC::make(request, context(), "wireguard"));
    ASSERT_EQ(wireguard["endpoints"].size(), 1u);
    // 32 bytes make 44 characters of Base64, padding included.
    EXPECT_EQ(wireguard["endpoints"][0]["private_key"].get<std::string>().size(), 44u);
    EXPECT_EQ(wireguard["endpoints"][0]["private_key"], encodeBase64(request.privateKey));
    EXPECT_EQ(wireguard["inbounds"][0]["address"], json::array({"172.31.254.1/30", "fd7e:7665:6c6b:6fff::1/126"}));
    EXPECT_EQ(wireguard["dns"]["servers"][0]["server"], "10.64.0.53");
    EXPECT_EQ(wireguard["dns"]["servers"][0]["type"], "udp");
    EXPECT_EQ(wireguard["dns"]["rules"].size(), 2u);
    EXPECT_EQ(wireguard["outbounds"].size(), 2u);

    const json vless = json::parse(PC::make(request, context(), "vless"));
    // VLESS is carried by a third outbound tagged "vpn" where WireGuard has an endpoint, so one
    // document has endpoints and the other has one more outbound.
    EXPECT_FALSE(vless.contains("endpoints"));
    // The vless tunnel has an IPv4 address only. Its additional DNS rule, the first of three, is
    // the one that matches AAAA queries.
    EXPECT_EQ(vless["inbounds"][0]["address"], json::array({"172.31.254.1/30"}));
    EXPECT_EQ(vless["inbounds"][0]["dns_address"], json::array({"172.31.254.2"}));
    EXPECT_EQ(vless["dns"]["servers"][0]["server"], "1.1.1.1");
    EXPECT_EQ(vless["dns"]["servers"][0]["type"], "tcp");
    ASSERT_EQ(vless["dns"]["rules"].size(), 3u);
    EXPECT_EQ(vless["dns"]["rules"][0]["query_type"], json::array({"AAAA"}));
    ASSERT_EQ(vless["outbounds"].size(), 3u);
    EXPECT_EQ(vless["outbounds"][2]["tag"], "vpn");
    EXPECT_EQ(vless["outbounds"][2]["uuid"], "0f8fad5b-d9cb-469f-a165-70867728950e");

    // What both transports share. The counts are meant to be changed by hand along with the
    // builder, and they catch a rule or an excluded range that drops out of only one of the
    // documents.
    for (const json* document : {&wireguard, &vless}) {
        EXPECT_EQ((*document)["route"]["rules"].size(), 12u);
        EXPECT_EQ((*document)["route"]["rule_set"].size(), 5u);
        EXPECT_EQ((*document)["inbounds"][0]["route_exclude_address"].size(), 37u);
        // The health domain's rule stands last for either transport, which is why it is reached
        // with back() and not by a fixed index.
        EXPECT_EQ((*document)["dns"]["rules"].back()["domain"], json::array({context().healthDomain()}));
        EXPECT_EQ((*document)["route"]["rule_set"][0]["path"], "/Library/Application Support/VelkoVPN/country.json");
    }

    // Any name but "vless" is WireGuard, and then a VLESS profile is ignored.
    const std::string expected = PC::make(request, context(), "wireguard");
    for (std::string_view other : {"", "auto", "VLESS", "vless ", "wireguard2"}) {
        EXPECT_EQ(PC::make(request, context(), other), expected) << other;
    }
    // Without a VLESS profile the same bytes come out, so nothing of that profile had entered the
    // WireGuard document.
    request.vless.reset();
    EXPECT_EQ(PC::make(request, context(), "auto"), expected);
}

TEST(PlovekConfiguration, RealityKeyLosesItsPadding) {
    auto request = fullRequest();
    // A key of 32 bytes is 44 characters in Base64, the last of them '='. The profile keeps the
    // padded text and the document must hold the first 43 characters.
    request.vless->publicKey = encodeBase64(testing::keyBytes(3));
    ASSERT_EQ(request.vless->publicKey.size(), 44u);
    const json document = json::parse(PC::make(request, context(), "vless"));
    const std::string key = document["outbounds"][2]["tls"]["reality"]["public_key"];
    EXPECT_EQ(key, request.vless->publicKey.substr(0, 43));
}

TEST(PlovekConfiguration, StateFolderPaths) {
    // Trailing slashes are dropped before the file name is joined on, however many there are. The
    // root folder must still give "/apps.json", neither "//apps.json" nor a relative path.
    for (const auto& [folder, expected] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/a/b/", "/a/b/apps.json"}, {"/a/b", "/a/b/apps.json"}, {"/", "/apps.json"}, {"//", "/apps.json"}}) {
        const json document = json::parse(PC::make(fullRequest(), context(folder), "wireguard"));
        EXPECT_EQ(document["route"]["rule_set"][3]["path"], expected) << folder;
    }
}

// The document is written directly; whatever a context or a request holds,
// it must read back as JSON and be exactly what the general writer gives for
// what it reads as, with each value where it belongs.
TEST(PlovekConfiguration, DocumentsAreTheGeneralWritersText) {
    using namespace std::string_literals;
    auto request = fullRequest();
    // From here on the numbers sit at or near the ends of their ranges, and the DNS server is an
    // IPv6 address, so that the text is also tried with values of unusual length.
    request.profile.dnsServers = {"2001:db8::53"};
    request.profile.mtu = 1280;
    request.profile.endpointPort = 1;
    request.vless->serverPort = 65535;
    // Folders that need care in JSON: a quote and a backslash, UTF-8 sequences of two and four
    // bytes, control characters and DEL, a doubled slash inside the path, and a backslash just
    // before the trailing slash.
    for (const std::string& folder :
         {"/Library/Application Support/VelkoVPN"s, "/a\"b\\c"s, "/caf\xC3\xA9/\xF0\x9F\x94\x92"s,
          "/tab\there\n\x01\x1f\x7f"s, "/x//y/"s, "/\\/"s}) {
        for (const char* transport : {"wireguard", "vless"}) {
            const std::string text = PC::make(request, context(folder), transport);
            // The parsed form remembers neither key order nor repeated keys nor spacing. Writing
            // it again therefore gives the same text only if the builder emits its keys in the
            // general writer's order, once each, with the same escapes.
            json document = json::parse(text);
            EXPECT_EQ(PC::writeJson(document, PC::Slashes::escaped), text) << folder << " " << transport;
            // Works out the folder independently of the builder: "/x//y/" becomes "/x//y", losing
            // the slash at the end but keeping the doubled one inside.
            std::string expected = folder;
            while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
            EXPECT_EQ(document["route"]["rule_set"][1]["path"], expected + "/sites.json") << folder;
            EXPECT_EQ(document["route"]["default_interface"], "en0");
            EXPECT_EQ(document["inbounds"][0]["mtu"], 1280);
            EXPECT_EQ(document["experimental"]["clash_api"]["secret"], secret);
            EXPECT_EQ(document["experimental"]["clash_api"]["external_controller"], "127.0.0.1:53123");
            if (std::string_view(transport) == "vless") {
                EXPECT_EQ(document["outbounds"][2]["server_port"], 65535);
            } else {
                // The sole DNS server is IPv6 and appears bare, without brackets.
                EXPECT_EQ(document["dns"]["servers"][0]["server"], "2001:db8::53");
                EXPECT_EQ(document["endpoints"][0]["peers"][0]["port"], 1);
                EXPECT_EQ(document["endpoints"][0]["mtu"], 1280);
                EXPECT_EQ(document["endpoints"][0]["address"][1], request.profile.ipv6Address + "/128");
            }
        }
    }
    // A folder that is not UTF-8 cannot be written, as the general writer
    // refuses it.
    EXPECT_THROW(PC::make(request, context("/bad\xC3("), "wireguard"), nlohmann::json::exception);
    // 0xFF occurs nowhere in UTF-8, and the folder above has a lead byte without its continuation.
    // Context accepts both, as its own refusal would be a PlovekException; the failure comes only
    // when the document is written.
    EXPECT_THROW(PC::make(request, context("/bad\xFF"), "vless"), nlohmann::json::exception);
}

TEST(PlovekConfiguration, Refusals) {
    // The request is valid without a VLESS profile. It is the transport named in the call that
    // makes it unusable, hence invalidContext and not an error about the profile.
    auto withoutVless = fullRequest();
    withoutVless.vless.reset();
    expectPlovekError([&] { PC::make(withoutVless, context(), "vless"); }, PlovekError::invalidContext);

    // The request's own validation comes first and its error passes through.
    auto badPolicy = fullRequest();
    badPolicy.policy.hosts = {"www.elsewhere.net"};
    expectPlovekError([&] { PC::make(badPolicy, context(), "wireguard"); }, PlovekError::invalidPolicy);
    auto badProfile = fullRequest();
    badProfile.profile.endpointAddress = "10.0.0.1";
    EXPECT_THROW(PC::make(badProfile, context(), "wireguard"), TunnelProfileException);
    // The whole request is validated whichever transport is asked for: a bad VLESS name stops a
    // WireGuard document here, and a bad WireGuard key stops a vless one below.
    auto badVless = fullRequest();
    badVless.vless->serverName = "bad name\"}";
    EXPECT_THROW(PC::make(badVless, context(), "wireguard"), TunnelProfileException);
    auto badKey = fullRequest();
    badKey.privateKey.assign(32, 0);
    EXPECT_THROW(PC::make(badKey, context(), "vless"), TunnelProfileException);
}

TEST(PlovekConfiguration, SizeLimit) {
    // The limit is exclusive at 64 KiB: 65,535 bytes fit and 65,536 do not.
    EXPECT_TRUE(PC::fitsSizeLimit(std::string(65'535, 'x')));
    EXPECT_FALSE(PC::fitsSizeLimit(std::string(65'536, 'x')));
    EXPECT_TRUE(PC::fitsSizeLimit(PC::make(fullRequest(), context(), "wireguard")));
    EXPECT_TRUE(PC::fitsSizeLimit(PC::make(fullRequest(), context(), "vless")));
    // A document that grows past the limit is built, and the limit refuses it.
    const std::string deep = "/" + std::string(20'000, 'd');
    // One copy of this folder, 20,001 characters, would fit. The document repeats it in the path
    // of one rule set after another, and together they exceed the limit.
    EXPECT_FALSE(PC::fitsSizeLimit(PC::make(fullRequest(), context(deep), "wireguard")));
}

TEST(PlovekConfiguration, RuleSets) {
    const RoutingPolicy on = fullRequest().policy;
    expectGolden("sites.json", PC::sites(on));
    EXPECT_EQ(PC::apps(on), R"({"rules":[{"process_path":["/Applications/Tool.app"]}],"version":3})");
    // Compares addresses, not text: the country rule set is handed out by reference to one cached
    // document, and returning a copy would fail here.
    EXPECT_EQ(&PC::policy(on), &PC::cachedCountryEnabled());

    // Split routing off empties all three, whatever the lists hold.
    RoutingPolicy off = on;
    // The lists stay filled, and a second app is added, so the empty result can come only from the
    // switch.
    off.countryRouting = false;
    off.apps = {"/Applications/Tool.app", "/Applications/Other.app"};
    for (const std::string& document : {PC::sites(off), PC::apps(off), PC::policy(off)}) {
        EXPECT_EQ(document, R"({"rules":[],"version":3})");
    }
    // Split routing on with nothing listed: empty as well.
    const RoutingPolicy empty{true, {}, {}, {}};
    EXPECT_EQ(PC::sites(empty), R"({"rules":[],"version":3})");
    EXPECT_EQ(PC::apps(empty), R"({"rules":[],"version":3})");

    // The same app twice. The fault lies in the apps alone, but sites refuses the policy as well,
    // because each builder validates all of it and not just its own list.
    RoutingPolicy bad = on;
    bad.apps = {"/Applications/Tool.app", "/Applications/Tool.app"};
    expectPlovekError([&] { PC::apps(bad); }, PlovekError::invalidPolicy);
    expectPlovekError([&] { PC::sites(bad); }, PlovekError::invalidPolicy);
    // Starts again from the valid policy so that the site is the only fault left.
    bad = on;
    bad.sites = {"not a site"};
    expectPlovekError([&] { PC::sites(bad); }, PlovekError::invalidPolicy);
    // The country rule set needs no validation.
    EXPECT_EQ(&PC::policy(bad), &PC::cachedCountryEnabled());
}

TEST(PlovekConfiguration, AValidatedRequestGivesTheSameFilesWithoutAnotherCheck) {
    const auto request = fullRequest();
    // The check is given the time to judge by instead of reading a clock itself.
    const auto validated = ValidatedStartRequest::check(request, std::chrono::system_clock::now());
    for (const char* transport : {"wireguard", "vless"})
        EXPECT_EQ(PC::make(validated, context(), transport), PC::make(request, context(), transport)) << transport;
    EXPECT_EQ(PC::sites(validated), PC::sites(request.policy));
    EXPECT_EQ(PC::apps(validated), PC::apps(request.policy));
    const auto policy = ValidatedPolicy::check(request.policy);
    EXPECT_EQ(PC::sites(policy), PC::sites(request.policy));
    EXPECT_EQ(PC::apps(policy), PC::apps(request.policy));
    // The policy taken from a validated request equals one checked on its own, so either may be
    // handed to the builders.
    EXPECT_EQ(validated.policy(), policy);

    // Only a valid value is ever made.
    auto badPolicy = request;
    // No listed site covers this host; the same change is used wherever a policy must fail.
    badPolicy.policy.hosts = {"www.elsewhere.net"};
    expectPlovekError([&] { ValidatedStartRequest::check(badPolicy, std::chrono::system_clock::now()); },
                      PlovekError::invalidPolicy);
    expectPlovekError([&] { ValidatedPolicy::check(badPolicy.policy); }, PlovekError::invalidPolicy);

    // The helper's decoding hands out the values it validated.
    HelperCommand connect(HelperCommand::Operation::connect, request);
    auto decoded = HelperCommand::decodeValidated(connect.encode());
    ASSERT_TRUE(decoded.request);
    // Only the value belonging to the operation is filled in: the request for a connect, the
    // policy for a policy change, as the second command shows.
    EXPECT_FALSE(decoded.policy);
    EXPECT_EQ(decoded.request->get(), request);
    // The plain decoder must read the same command from the same bytes, so the two ways of
    // decoding cannot drift apart.
    EXPECT_EQ(decoded.command, HelperCommand::decode(connect.encode()));
    HelperCommand change(HelperCommand::Operation::policy, std::nullopt,
                         platform::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF"), request.policy);
    auto changed = HelperCommand::decodeValidated(change.encode());
    ASSERT_TRUE(changed.policy);
    EXPECT_EQ(changed.policy->get(), request.policy);
    // Alters the command after it was built, so that the encoded bytes carry a policy that was
    // never validated.
    connect.request->policy.hosts = {"www.elsewhere.net"};
    expectPlovekError([&] { HelperCommand::decodeValidated(connect.encode()); }, PlovekError::invalidPolicy);

    // Only the decoding makes a decoded command: whoever takes one need not check it.
    static_assert(!std::is_constructible_v<HelperCommand::Decoded, HelperCommand>);
    // is_constructible judges from outside the class, so a private constructor counts as none.
    // Making either constructor public would stop the build here.
    static_assert(!std::is_constructible_v<ValidatedStartRequest, TunnelStartRequest>);

    // The supervisor's own changes to a validated request keep everything else.
    auto swapped = validated.withPolicy(ValidatedPolicy::check(RoutingPolicy::initial()));
    // Built by changing one field of a plain copy, so comparing whole requests also covers the
    // fields that withPolicy should leave alone.
    auto expected = request;
    expected.policy = RoutingPolicy::initial();
    EXPECT_EQ(swapped.get(), expected);
    auto protectedRequest = request;
    protectedRequest.protection = true;
    auto unprotected =
        ValidatedStartRequest::check(protectedRequest, std::chrono::system_clock::now()).withoutProtection();
    // Removing the protection leaves the field absent, not set to false; the comparison would tell
    // the two apart.
    protectedRequest.protection.reset();
    EXPECT_EQ(unprotected.get(), protectedRequest);
}

}  // namespace
}  // namespace Brisko
