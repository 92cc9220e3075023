/*
 * Writes the JSON texts the tunnel engine is started with: the main configuration, and the rule
 * sets for sites and apps. A Context checks its values when it is built, and a request or policy
 * is either validated on entry or arrives in a type that stands for an earlier validation, so the
 * writers below do no checking of their own beyond UTF-8. document() runs the section writers one
 * after another on a single DocumentWriter, in ascending key order. Parts that depend on constants
 * alone are written once per process and spliced in as finished text. Sections refer to each other
 * by tag, such as "vpn" or "sites", so a tag must be changed everywhere at once.
 */
#include "Brisko/PlovekConfiguration.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "Brisko/ModelJson.h"
#include "ambrel/Text.h"
#include "platform/NetworkInterfaces.h"
#include "platform/Random.h"
#include "platform/Sha256.h"

namespace Brisko::PlovekConfiguration {
namespace {

using nlohmann::json;

// The only origin the engine's controller accepts from a browser: the http
// scheme with a host under the reserved "invalid" name, which no DNS answers
// and therefore no web page can present.
constexpr std::string_view controllerOrigin = "http://controller.velko.invalid";
// With VLESS this resolver is used, over TCP, in place of the profile's first DNS server over UDP.
constexpr std::string_view vlessDNSServer = "1.1.1.1";

// One error for every bad context value and for a VLESS transport without a VLESS profile; it does
// not tell which check failed.
[[noreturn]] void invalidContext() { throw PlovekException(PlovekError::invalidContext); }

// Plain ASCII ranges, so the result does not depend on the locale as std::isalnum would.
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isSecretChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The character-class patterns are matched whole: a trailing line feed,
// which a "$" anchor would let through, is refused as well.
bool isSecret(std::string_view secret) {
    // Both bounds are inclusive: 43 and 128 characters pass, 42 and 129 do not.
    return secret.size() >= 43 && secret.size() <= 128 && std::all_of(secret.begin(), secret.end(), isSecretChar);
}

// The label becomes part of a DNS label in healthDomain(): with the "kestrow-" prefix it has 48
// characters, within the DNS limit of 63.
bool isHealthLabel(std::string_view label) {
    return label.size() == 40 &&
           std::all_of(label.begin(), label.end(), [](char c) { return isLowerAlnum(c) || c == '_' || c == '-'; });
}

// Compares whole components, so "/a/../b" is caught while "/a/..b" and "/a/b.." are not.
bool hasParentComponent(std::string_view path) {
    std::size_t start = 0;
    // The bound includes size() so that the empty piece after a trailing slash is visited too;
    // start then becomes size() + 1 and ends the loop.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == "..") return true;
        start = slash + 1;
    }
    return false;
}

// Called for each Context built without a label, so health domains differ from one context to the
// next. The result meets isHealthLabel by construction.
std::string randomHealthLabel() {
    // 20 random bytes as 40 lower-case hexadecimal digits.
    return platform::toHex(platform::randomBytes(20));
}

// Joins with exactly one slash: "/var/lib//" and "a.json" give "/var/lib/a.json", and the root "/"
// gives "/a.json". The folder must not be empty, since back() is read unconditionally; Context
// ensures this by requiring a leading "/".
std::string ruleSetPath(const std::string& folder, std::string_view file) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.back() != '/') path += '/';
    path += file;
    return path;
}

// The address tables follow from constants alone: made once per process.
const std::vector<std::string>& excludedAddresses() {
    static const std::vector<std::string> addresses = routeExcludeAddresses();
    return addresses;
}

// Shared and constant, so routeRules() copies it before adding an action.
const json& nonPublicRule() {
    static const json rule = nonPublicDestination();
    return rule;
}

// Starting from json::array() keeps a single value an array instead of a bare string.
json strings(std::initializer_list<std::string_view> values) {
    json array = json::array();
    for (std::string_view value : values) array.push_back(std::string(value));
    return array;
}

// Adds the rules to the action members, giving one rule that applies only when all the inner rules
// match.
json logicalAnd(json rules, json actions) {
    actions["mode"] = "and";
    actions["rules"] = std::move(rules);
    actions["type"] = "logical";
    return actions;
}

// The route rules and the excluded addresses follow from constants alone:
// written once per process by the general writer, and copied into every
// document as that text.
json routeRules() {
    // The list is read from the top, so its order is part of its meaning. IPv6 rejections stand
    // before the physical routes for the same rule set, and the sniff action stands before the
    // rules that test "protocol", which has no value until sniffing has found one.
    const json sniffedProtocols = strings({"tls", "http", "quic"});
    json rules = json::array();
    // Port 53 to either of the two network DNS addresses. The /32 and /128 prefixes match just
    // that one host.
    rules.push_back(logicalAnd(json::array({{{"port", 53}},
                                            {{"ip_cidr", json::array({std::string(Brand::networkDnsIPv4) + "/32",
                                                                      std::string(Brand::networkDnsIPv6) + "/128"})}}}),
                               {{"action", "hijack-dns"}}));
    // Destinations that are not public stay in the tunnel. This comes before the rules that send
    // traffic to the physical interface, so a match there cannot take them out of it.
    json nonPublic = nonPublicRule();
    nonPublic["action"] = "route";
    nonPublic["outbound"] = "vpn";
    rules.push_back(std::move(nonPublic));
    // Rejects IPv6 before the next rule routes the same set to the physical interface, so only its
    // other traffic gets there.
    rules.push_back(logicalAnd(json::array({{{"ip_version", 6}}, {{"rule_set", strings({"overlay-daemons"})}}}),
                               {{"action", "reject"}, {"no_drop", true}}));
    rules.push_back({{"action", "route"}, {"outbound", "physical"}, {"rule_set", strings({"overlay-daemons"})}});
    // Catches the remaining port 53 traffic. Standing after the overlay-daemons route, it leaves
    // that set's own lookups alone.
    rules.push_back({{"action", "hijack-dns"}, {"port", 53}});
    // Both IPv6 rejections come before both physical routes below. IPv6 traffic that matches
    // "country" or "apps" is thus refused rather than sent outside the tunnel.
    rules.push_back(logicalAnd(json::array({{{"ip_version", 6}}, {{"rule_set", strings({"country"})}}}),
                               {{"action", "reject"}, {"no_drop", true}}));
    rules.push_back(logicalAnd(json::array({{{"ip_version", 6}}, {{"rule_set", strings({"apps"})}}}),
                               {{"action", "reject"}, {"no_drop", true}}));
    rules.push_back({{"action", "route"}, {"outbound", "physical"}, {"rule_set", strings({"country"})}});
    rules.push_back({{"action", "route"}, {"outbound", "physical"}, {"rule_set", strings({"apps"})}});
    // Sniffing is limited to ports 80 and 443 of candidate sites, so other connections do not wait
    // up to 300 ms for it.
    rules.push_back(
        logicalAnd(json::array({{{"port", json::array({80, 443})}}, {{"rule_set", strings({"site-candidates"})}}}),
                   {{"action", "sniff"}, {"sniffer", sniffedProtocols}, {"timeout", "300ms"}}));
    rules.push_back(logicalAnd(
        json::array({{{"ip_version", 4}}, {{"protocol", sniffedProtocols}}, {{"rule_set", strings({"sites"})}}}),
        {{"action", "route"}, {"outbound", "physical"}}));
    // The IPv6 counterpart of the rule above: a sniffed site goes to the site-physical-v4 outbound
    // instead of being rejected.
    rules.push_back(logicalAnd(json::array({{{"ip_version", 6}},
                                            {{"port", json::array({80, 443})}},
                                            {{"protocol", sniffedProtocols}},
                                            {{"rule_set", strings({"site-candidates"})}},
                                            {{"rule_set", strings({"sites"})}}}),
                               {{"action", "route"}, {"outbound", "site-physical-v4"}}));
    return rules;
}

const std::string& routeRulesText() {
    static const std::string text = writeJson(routeRules(), Slashes::escaped);
    return text;
}

const std::string& excludedAddressesText() {
    static const std::string text = writeJson(json(excludedAddresses()), Slashes::escaped);
    return text;
}

// The document is written straight out, members in ascending key order and
// "/" escaped, as writeJson writes a document: the same bytes without a
// tree of a few hundred nodes built and freed for every start.
class DocumentWriter {
public:
    // Public so that document() can reserve room in advance and move the finished text out.
    std::string out;

    // Text that is not UTF-8 is refused with the general writer's own error.
    DocumentWriter& string(std::string_view text) {
        if (!ambrel::text::isUtf8(text)) (void)writeJson(json(std::string(text)), Slashes::escaped);
        appendJsonString(out, text, Slashes::escaped);
        return *this;
    }
    DocumentWriter& number(std::uint64_t value) {
        out += std::to_string(value);
        return *this;
    }
    // Appends without checks or escaping, so it is meant for literals and text already written as
    // JSON. A value from a request or context must go through string() or number().
    DocumentWriter& raw(std::string_view text) {
        out += text;
        return *this;
    }
    // ["a","b"] of the given strings.
    DocumentWriter& strings(std::initializer_list<std::string_view> values) {
        out += '[';
        bool first = true;
        for (std::string_view value : values) {
            if (!first) out += ',';
            first = false;
            string(value);
        }
        out += ']';
        return *this;
    }
};

// A predefined NOERROR reply without records tells the client that the name exists but has no such
// data. With VLESS every AAAA query gets it, matching an inbound that has no IPv6 address;
// otherwise only names in "sites" do, for HTTPS and SVCB as well.
void writeDns(DocumentWriter& w, const TunnelStartRequest& request, const Context& context, bool vless) {
    w.raw(R"("dns":{"cache_capacity":4096,"final":"vpn-dns","reverse_mapping":false,"rules":[)");
    if (vless) w.raw(R"({"action":"predefined","query_type":["AAAA"],"rcode":"NOERROR"},)");
    w.raw(R"({"action":"predefined","query_type":["AAAA","HTTPS","SVCB"],"rcode":"NOERROR","rule_set":["sites"]},)");
    // With the cache disabled for the health domain, each lookup has to pass through the tunnel to
    // the server, so an earlier answer cannot stand in for a working connection.
    w.raw(R"({"action":"route","disable_cache":true,"domain":[)").string(context.healthDomain());
    w.raw(R"(],"server":"vpn-dns"}],"servers":[{"detour":"vpn","server":)");
    // front() needs at least one DNS server in the profile when the transport is not VLESS.
    w.string(vless ? vlessDNSServer : std::string_view(request.profile.dnsServers.front()));
    w.raw(R"(,"tag":"vpn-dns","type":)").string(vless ? "tcp" : "udp").raw("}]}");
}

// The WireGuard side of the document. It defines the "vpn" tag that the VLESS outbound defines
// otherwise, so the DNS and route sections name "vpn" without knowing the transport.
void writeEndpoints(DocumentWriter& w, const TunnelStartRequest& request, const std::string& iface) {
    const TunnelProfile& profile = request.profile;
    w.raw(R"("endpoints":[{"address":[)").string(profile.ipv4Address + "/32").raw(",");
    w.string(profile.ipv6Address + "/128").raw(R"(],"bind_interface":)").string(iface);
    w.raw(R"(,"mtu":)").number(profile.mtu).raw(R"(,"peers":[{"address":)").string(profile.endpointAddress);
    // Lets the peer carry every IPv4 and IPv6 destination; which traffic really goes there is
    // decided by the route rules.
    w.raw(R"(,"allowed_ips":)").strings({"0.0.0.0/0", "::/0"});
    w.raw(R"(,"persistent_keepalive_interval":25,"port":)").number(profile.endpointPort);
    w.raw(R"(,"public_key":)").string(profile.serverPublicKey).raw(R"(}],"private_key":)");
    // The key is held as raw bytes and written as base64. The finished document therefore contains
    // it and has to be handled as a secret.
    w.string(encodeBase64(request.privateKey)).raw(R"(,"system":false,"tag":"vpn","type":"wireguard"}])");
}

void writeExperimental(DocumentWriter& w, const Context& context) {
    w.raw(R"("experimental":{"clash_api":{"access_control_allow_origin":)").strings({controllerOrigin});
    w.raw(R"(,"access_control_allow_private_network":false,"external_controller":)");
    // The controller listens on loopback only, so other machines cannot reach it.
    w.string("127.0.0.1:" + std::to_string(context.controllerPort()));
    w.raw(R"(,"secret":)").string(context.controllerSecret()).raw("}}");
}

void writeInbounds(DocumentWriter& w, const TunnelProfile& profile, bool vless) {
    w.raw(R"("inbounds":[{"address":)");
    // With VLESS the interface gets no IPv6 address, and the DNS list below is cut to its first
    // entry in the same way. The two choices belong together.
    if (vless) {
        w.strings({tunnelIPv4});
    } else {
        w.strings({tunnelIPv4, tunnelIPv6});
    }
    w.raw(R"(,"auto_route":true,"dns_address":)");
    if (vless) {
        w.strings({dnsAddresses[0]});
    } else {
        w.strings({dnsAddresses[0], dnsAddresses[1]});
    }
    w.raw(R"(,"dns_mode":"disabled","mtu":)").number(profile.mtu);
    w.raw(R"(,"route_exclude_address":)").raw(excludedAddressesText());
    w.raw(R"(,"stack":"mixed","tag":"system","type":"tun"}])");
}

// Binding each outbound to the physical interface keeps its connections off the tunnel's own
// routes, where they would loop back into the engine.
void writeOutbounds(DocumentWriter& w, const TunnelStartRequest& request, const std::string& iface, bool vless) {
    w.raw(R"("outbounds":[{"bind_interface":)").string(iface).raw(R"(,"tag":"physical","type":"direct"},)");
    // Has the same settings as "physical"; the separate tag lets the route rules single out IPv6
    // site traffic.
    w.raw(R"({"bind_interface":)").string(iface).raw(R"(,"tag":"site-physical-v4","type":"direct"})");
    if (vless) {
        // Safe to dereference because document() refuses a VLESS transport without this profile
        // before any section is written.
        const VlessProfile& profile = *request.vless;
        std::string publicKey = profile.publicKey;
        // The key is written without base64 padding, whether or not the profile's text has it.
        std::erase(publicKey, '=');
        std::string uuid = profile.uuid.toString();
        // Forces lower case, so the output does not depend on the case toString() uses.
        std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        w.raw(R"(,{"bind_interface":)").string(iface).raw(R"(,"flow":)").string(profile.flow);
        w.raw(R"(,"packet_encoding":"xudp","server":)").string(profile.serverAddress);
        w.raw(R"(,"server_port":)").number(profile.serverPort);
        w.raw(R"(,"tag":"vpn","tls":{"enabled":true,"reality":{"enabled":true,"public_key":)").string(publicKey);
        w.raw(R"(,"short_id":)").string(profile.shortId).raw(R"(},"server_name":)").string(profile.serverName);
        w.raw(R"(,"utls":{"enabled":true,"fingerprint":)").string(profile.fingerprint);
        w.raw(R"(}},"type":"vless","uuid":)").string(uuid).raw("}");
    }
    w.raw("]");
}

void writeRoute(DocumentWriter& w, const Context& context) {
    // Each call ends with a comma, which is valid only because the inline "overlay-daemons" set
    // always follows. A file-based set added after that one would need different punctuation.
    const auto ruleSet = [&](std::string_view file, std::string_view tag) {
        w.raw(R"({"format":"source","path":)").string(ruleSetPath(context.stateDirectory(), file));
        w.raw(R"(,"tag":)").string(tag).raw(R"(,"type":"local"},)");
    };
    w.raw(R"("route":{"default_domain_resolver":"vpn-dns","default_interface":)").string(context.physicalInterface());
    w.raw(R"(,"final":"vpn","rule_set":[)");
    ruleSet(countryRuleSetFile, "country");
    ruleSet(sitesRuleSetFile, "sites");
    // The same file under a second tag. The sniff rule tests "site-candidates" before the protocol
    // is known, and the later routes test "sites".
    ruleSet(sitesRuleSetFile, "site-candidates");
    ruleSet(appsRuleSetFile, "apps");
    // This set has no rules, but its tag must exist because the route rules refer to it.
    w.raw(R"({"rules":[],"tag":"overlay-daemons","type":"inline"}],"rules":)").raw(routeRulesText()).raw("}");
}

}  // namespace

Context::Context(std::string physicalInterface, std::string stateDirectory, std::uint16_t controllerPort,
                 std::string controllerSecret)
    : Context(std::move(physicalInterface), std::move(stateDirectory), controllerPort, std::move(controllerSecret),
              randomHealthLabel()) {}

// The parameters have been moved from when the body runs, so the checks must read the members.
// Each failure throws, so a Context with a refused value never comes to exist.
Context::Context(std::string physicalInterface, std::string stateDirectory, std::uint16_t controllerPort,
                 std::string controllerSecret, std::string healthLabel)
    : physicalInterface_(std::move(physicalInterface)),
      stateDirectory_(std::move(stateDirectory)),
      controllerPort_(controllerPort),
      controllerSecret_(std::move(controllerSecret)),
      healthLabel_(std::move(healthLabel)) {
    // The kernel's own names of an uplink ("enp3s0", "wlan0", "eth0.100").
    if (!platform::isInterfaceName(physicalInterface_)) invalidContext();
    // Names starting with "utun" are tunnel interfaces on macOS. Using one as the uplink would
    // send the tunnel's traffic into a tunnel.
    if (physicalInterface_.starts_with("utun")) invalidContext();
    if (physicalInterface_ == "lo0" || physicalInterface_ == "lo") invalidContext();
    if (!stateDirectory_.starts_with('/')) invalidContext();
    // A NUL would end the path early in a C interface, which would then open a different path from
    // the one checked here.
    if (stateDirectory_.find('\0') != std::string::npos) invalidContext();
    if (hasParentComponent(stateDirectory_)) invalidContext();
    if (controllerPort_ < minimumControllerPort) invalidContext();
    if (!isSecret(controllerSecret_)) invalidContext();
    if (!isHealthLabel(healthLabel_)) invalidContext();
}

// The "invalid" top-level name is reserved, so public DNS has no real host under it.
std::string Context::healthDomain() const { return "kestrow-" + healthLabel_ + ".invalid"; }

namespace {

// The document of a request that has been validated.
std::string document(const TunnelStartRequest& request, const Context& context, std::string_view transport) {
    // Any transport text other than exactly "vless" gives the WireGuard form.
    const bool vless = transport == "vless";
    if (vless && !request.vless) invalidContext();
    const std::string& iface = context.physicalInterface();
    DocumentWriter w;
    // Room for the two large constant texts and an allowance for the rest. It is only an estimate;
    // longer text makes the string grow.
    w.out.reserve(excludedAddressesText().size() + routeRulesText().size() + 3072);
    w.raw("{");
    writeDns(w, request, context, vless);
    // From here a section is preceded by its comma, except the outbounds, whose comma ends the log
    // text. Without WireGuard the "endpoints" member is left out entirely.
    if (!vless) writeEndpoints(w.raw(","), request, iface);
    writeExperimental(w.raw(","), context);
    writeInbounds(w.raw(","), request.profile, vless);
    w.raw(R"(,"log":{"level":"error"},)");
    writeOutbounds(w, request, iface, vless);
    writeRoute(w.raw(","), context);
    w.raw("}");
    // The move is needed: a member of a local object is not moved implicitly on return and would
    // be copied.
    return std::move(w.out);
}

// The rule sets of a policy that has been validated, written straight out:
// the same bytes as writeJson gives for {"rules":[...],"version":3}, with
// the lists' text taken in runs rather than a character at a time.
std::size_t listBytes(const std::vector<std::string>& list) {
    // Two brackets, then two quotes and a comma per item. For ["ab","c"] this gives 2 + 5 + 4 =
    // 11, one more than the 10 bytes written; escapes are not counted, so it serves only as a
    // reservation.
    std::size_t bytes = 2;
    for (const auto& item : list) bytes += item.size() + 3;
    return bytes;
}

std::string sitesRuleSet(const RoutingPolicy& policy) {
    // Country routing switched off, or no sites, gives a rule set without rules, even when the
    // policy lists hosts.
    if (!policy.countryRouting || policy.sites.empty()) return R"({"rules":[],"version":3})";
    std::string out;
    out.reserve(64 + listBytes(policy.hosts) + listBytes(policy.sites));
    // "domain" matches a host name exactly, while "domain_suffix" also covers the names below it.
    out += R"({"rules":[{"domain":)";
    appendJsonStrings(out, policy.hosts, Slashes::escaped);
    out += R"(,"domain_suffix":)";
    appendJsonStrings(out, policy.sites, Slashes::escaped);
    out += R"(}],"version":3})";
    return out;
}

std::string appsRuleSet(const RoutingPolicy& policy) {
    if (!policy.countryRouting || policy.apps.empty()) return R"({"rules":[],"version":3})";
    // The engine matches process paths as written; they stay plain text.
    std::string out;
    out.reserve(64 + listBytes(policy.apps));
    out += R"({"rules":[{"process_path":)";
    appendJsonStrings(out, policy.apps, Slashes::plain);
    out += R"(}],"version":3})";
    return out;
}

}  // namespace

std::string make(const TunnelStartRequest& request, const Context& context, std::string_view transport) {
    // Checks the request against the current time and throws before any text is written, so a
    // refused request leaves no partial document.
    request.validate(std::chrono::system_clock::now());
    return document(request, context, transport);
}

// Does not validate again: the argument's type stands for a check made earlier, and time passed
// since then is not considered.
std::string make(const ValidatedStartRequest& request, const Context& context, std::string_view transport) {
    return document(request.get(), context, transport);
}

std::string sites(const RoutingPolicy& policy) {
    // Validation comes first even when the result would be the empty rule set, so a bad policy is
    // refused with country routing off too.
    policy.validate();
    return sitesRuleSet(policy);
}

std::string sites(const ValidatedPolicy& policy) { return sitesRuleSet(policy.get()); }
std::string sites(const ValidatedStartRequest& request) { return sitesRuleSet(request->policy); }

std::string apps(const RoutingPolicy& policy) {
    policy.validate();
    return appsRuleSet(policy);
}

std::string apps(const ValidatedPolicy& policy) { return appsRuleSet(policy.get()); }
std::string apps(const ValidatedStartRequest& request) { return appsRuleSet(request->policy); }

// Depends on the countryRouting flag alone, so the lists are neither read nor validated, and one
// of two cached texts is returned by reference.
const std::string& policy(const RoutingPolicy& policy) {
    return policy.countryRouting ? cachedCountryEnabled() : cachedCountryDisabled();
}

}  // namespace Brisko::PlovekConfiguration
