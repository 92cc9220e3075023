#include "Brisko/PlovekConfiguration.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "Brisko/ModelJson.h"
#include "platform/Random.h"
#include "platform/Sha256.h"

namespace Brisko::PlovekConfiguration {
namespace {

using nlohmann::json;

// The only origin the engine's controller accepts from a browser: the http
// scheme with a host under the reserved "invalid" name, which no DNS answers
// and therefore no web page can present.
constexpr std::string_view controllerOrigin = "http://controller.velko.invalid";
constexpr std::string_view vlessDNSServer = "1.1.1.1";

[[noreturn]] void invalidContext() { throw PlovekException(PlovekError::invalidContext); }

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isSecretChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The character-class patterns are matched whole: a trailing line feed,
// which a "$" anchor would let through, is refused as well.
bool isInterfaceName(std::string_view name) {
    return !name.empty() && name.size() <= 15 && name[0] >= 'a' && name[0] <= 'z' &&
           std::all_of(name.begin(), name.end(), isLowerAlnum);
}

bool isSecret(std::string_view secret) {
    return secret.size() >= 43 && secret.size() <= 128 && std::all_of(secret.begin(), secret.end(), isSecretChar);
}

bool isHealthLabel(std::string_view label) {
    return label.size() == 40 &&
           std::all_of(label.begin(), label.end(), [](char c) { return isLowerAlnum(c) || c == '_' || c == '-'; });
}

bool hasParentComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (path.substr(start, slash - start) == "..") return true;
        start = slash + 1;
    }
    return false;
}

std::string randomHealthLabel() {
    // 20 random bytes as 40 lower-case hexadecimal digits.
    return platform::toHex(platform::randomBytes(20));
}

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

const json& nonPublicRule() {
    static const json rule = nonPublicDestination();
    return rule;
}

json strings(std::initializer_list<std::string_view> values) {
    json array = json::array();
    for (std::string_view value : values) array.push_back(std::string(value));
    return array;
}

json logicalAnd(json rules, json actions) {
    actions["mode"] = "and";
    actions["rules"] = std::move(rules);
    actions["type"] = "logical";
    return actions;
}

json ruleSetEntry(const Context& context, std::string_view file, std::string_view tag) {
    return {{"format", "source"},
            {"path", ruleSetPath(context.stateDirectory(), file)},
            {"tag", std::string(tag)},
            {"type", "local"}};
}

json routeObject(const Context& context) {
    const json sniffedProtocols = strings({"tls", "http", "quic"});
    json rules = json::array();
    rules.push_back(logicalAnd(json::array({{{"port", 53}},
                                            {{"ip_cidr", json::array({std::string(Brand::networkDnsIPv4) + "/32",
                                                                      std::string(Brand::networkDnsIPv6) + "/128"})}}}),
                               {{"action", "hijack-dns"}}));
    json nonPublic = nonPublicRule();
    nonPublic["action"] = "route";
    nonPublic["outbound"] = "vpn";
    rules.push_back(std::move(nonPublic));
    rules.push_back(logicalAnd(json::array({{{"ip_version", 6}}, {{"rule_set", strings({"overlay-daemons"})}}}),
                               {{"action", "reject"}, {"no_drop", true}}));
    rules.push_back({{"action", "route"}, {"outbound", "physical"}, {"rule_set", strings({"overlay-daemons"})}});
    rules.push_back({{"action", "hijack-dns"}, {"port", 53}});
    rules.push_back(logicalAnd(json::array({{{"ip_version", 6}}, {{"rule_set", strings({"country"})}}}),
                               {{"action", "reject"}, {"no_drop", true}}));
    rules.push_back(logicalAnd(json::array({{{"ip_version", 6}}, {{"rule_set", strings({"apps"})}}}),
                               {{"action", "reject"}, {"no_drop", true}}));
    rules.push_back({{"action", "route"}, {"outbound", "physical"}, {"rule_set", strings({"country"})}});
    rules.push_back({{"action", "route"}, {"outbound", "physical"}, {"rule_set", strings({"apps"})}});
    rules.push_back(
        logicalAnd(json::array({{{"port", json::array({80, 443})}}, {{"rule_set", strings({"site-candidates"})}}}),
                   {{"action", "sniff"}, {"sniffer", sniffedProtocols}, {"timeout", "300ms"}}));
    rules.push_back(logicalAnd(
        json::array({{{"ip_version", 4}}, {{"protocol", sniffedProtocols}}, {{"rule_set", strings({"sites"})}}}),
        {{"action", "route"}, {"outbound", "physical"}}));
    rules.push_back(logicalAnd(json::array({{{"ip_version", 6}},
                                            {{"port", json::array({80, 443})}},
                                            {{"protocol", sniffedProtocols}},
                                            {{"rule_set", strings({"site-candidates"})}},
                                            {{"rule_set", strings({"sites"})}}}),
                               {{"action", "route"}, {"outbound", "site-physical-v4"}}));

    json ruleSets = json::array({ruleSetEntry(context, countryRuleSetFile, "country"),
                                 ruleSetEntry(context, sitesRuleSetFile, "sites"),
                                 ruleSetEntry(context, sitesRuleSetFile, "site-candidates"),
                                 ruleSetEntry(context, appsRuleSetFile, "apps"),
                                 {{"rules", json::array()}, {"tag", "overlay-daemons"}, {"type", "inline"}}});
    return {{"default_domain_resolver", "vpn-dns"},
            {"default_interface", context.physicalInterface()},
            {"final", "vpn"},
            {"rule_set", std::move(ruleSets)},
            {"rules", std::move(rules)}};
}

json dnsObject(const TunnelStartRequest& request, const Context& context, bool vless) {
    json rules = json::array();
    if (vless) {
        rules.push_back({{"action", "predefined"}, {"query_type", strings({"AAAA"})}, {"rcode", "NOERROR"}});
    }
    rules.push_back({{"action", "predefined"},
                     {"query_type", strings({"AAAA", "HTTPS", "SVCB"})},
                     {"rcode", "NOERROR"},
                     {"rule_set", strings({"sites"})}});
    rules.push_back({{"action", "route"},
                     {"disable_cache", true},
                     {"domain", json::array({context.healthDomain()})},
                     {"server", "vpn-dns"}});
    const json server = {{"detour", "vpn"},
                         {"server", vless ? std::string(vlessDNSServer) : request.profile.dnsServers.front()},
                         {"tag", "vpn-dns"},
                         {"type", vless ? "tcp" : "udp"}};
    return {{"cache_capacity", 4096},
            {"final", "vpn-dns"},
            {"reverse_mapping", false},
            {"rules", std::move(rules)},
            {"servers", json::array({server})}};
}

json tunInbound(const TunnelProfile& profile, bool vless) {
    return {{"address", vless ? strings({tunnelIPv4}) : strings({tunnelIPv4, tunnelIPv6})},
            {"auto_route", true},
            {"dns_address", vless ? strings({dnsAddresses[0]}) : strings({dnsAddresses[0], dnsAddresses[1]})},
            {"dns_mode", "disabled"},
            {"mtu", profile.mtu},
            {"route_exclude_address", excludedAddresses()},
            {"stack", "mixed"},
            {"tag", "system"},
            {"type", "tun"}};
}

json vlessOutbound(const VlessProfile& vless, const std::string& iface) {
    std::string publicKey = vless.publicKey;
    std::erase(publicKey, '=');
    std::string uuid = vless.uuid.toString();
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const json tls = {{"enabled", true},
                      {"reality", {{"enabled", true}, {"public_key", publicKey}, {"short_id", vless.shortId}}},
                      {"server_name", vless.serverName},
                      {"utls", {{"enabled", true}, {"fingerprint", vless.fingerprint}}}};
    return {{"bind_interface", iface},
            {"flow", vless.flow},
            {"packet_encoding", "xudp"},
            {"server", vless.serverAddress},
            {"server_port", vless.serverPort},
            {"tag", "vpn"},
            {"tls", tls},
            {"type", "vless"},
            {"uuid", uuid}};
}

json wireGuardEndpoint(const TunnelStartRequest& request, const std::string& iface) {
    const TunnelProfile& profile = request.profile;
    const json peer = {{"address", profile.endpointAddress},
                       {"allowed_ips", strings({"0.0.0.0/0", "::/0"})},
                       {"persistent_keepalive_interval", 25},
                       {"port", profile.endpointPort},
                       {"public_key", profile.serverPublicKey}};
    return {{"address", json::array({profile.ipv4Address + "/32", profile.ipv6Address + "/128"})},
            {"bind_interface", iface},
            {"mtu", profile.mtu},
            {"peers", json::array({peer})},
            {"private_key", encodeBase64(request.privateKey)},
            {"system", false},
            {"tag", "vpn"},
            {"type", "wireguard"}};
}

}  // namespace

Context::Context(std::string physicalInterface, std::string stateDirectory, std::uint16_t controllerPort,
                 std::string controllerSecret)
    : Context(std::move(physicalInterface), std::move(stateDirectory), controllerPort, std::move(controllerSecret),
              randomHealthLabel()) {}

Context::Context(std::string physicalInterface, std::string stateDirectory, std::uint16_t controllerPort,
                 std::string controllerSecret, std::string healthLabel)
    : physicalInterface_(std::move(physicalInterface)),
      stateDirectory_(std::move(stateDirectory)),
      controllerPort_(controllerPort),
      controllerSecret_(std::move(controllerSecret)),
      healthLabel_(std::move(healthLabel)) {
    if (!isInterfaceName(physicalInterface_)) invalidContext();
    if (physicalInterface_.starts_with("utun")) invalidContext();
    if (physicalInterface_ == "lo0") invalidContext();
    if (!stateDirectory_.starts_with('/')) invalidContext();
    if (stateDirectory_.find('\0') != std::string::npos) invalidContext();
    if (hasParentComponent(stateDirectory_)) invalidContext();
    if (controllerPort_ <= 1023) invalidContext();
    if (!isSecret(controllerSecret_)) invalidContext();
    if (!isHealthLabel(healthLabel_)) invalidContext();
}

std::string Context::healthDomain() const { return "kestrow-" + healthLabel_ + ".invalid"; }

namespace {

// The document of a request that has been validated.
std::string document(const TunnelStartRequest& request, const Context& context, std::string_view transport) {
    const bool vless = transport == "vless";
    if (vless && !request.vless) invalidContext();
    const std::string& iface = context.physicalInterface();

    json outbounds = json::array({{{"bind_interface", iface}, {"tag", "physical"}, {"type", "direct"}},
                                  {{"bind_interface", iface}, {"tag", "site-physical-v4"}, {"type", "direct"}}});
    if (vless) outbounds.push_back(vlessOutbound(*request.vless, iface));

    json document = {
        {"dns", dnsObject(request, context, vless)},
        {"experimental",
         {{"clash_api",
           {{"access_control_allow_origin", strings({controllerOrigin})},
            {"access_control_allow_private_network", false},
            {"external_controller", "127.0.0.1:" + std::to_string(context.controllerPort())},
            {"secret", context.controllerSecret()}}}}},
        {"inbounds", json::array({tunInbound(request.profile, vless)})},
        {"log", {{"level", "error"}}},
        {"outbounds", std::move(outbounds)},
        {"route", routeObject(context)},
    };
    if (!vless) document["endpoints"] = json::array({wireGuardEndpoint(request, iface)});
    return writeJson(document, Slashes::escaped);
}

// The rule sets of a policy that has been validated, written straight out:
// the same bytes as writeJson gives for {"rules":[...],"version":3}, with
// the lists' text taken in runs rather than a character at a time.
std::size_t listBytes(const std::vector<std::string>& list) {
    std::size_t bytes = 2;
    for (const auto& item : list) bytes += item.size() + 3;
    return bytes;
}

std::string sitesRuleSet(const RoutingPolicy& policy) {
    if (!policy.countryRouting || policy.sites.empty()) return R"({"rules":[],"version":3})";
    std::string out;
    out.reserve(64 + listBytes(policy.hosts) + listBytes(policy.sites));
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
    request.validate(std::chrono::system_clock::now());
    return document(request, context, transport);
}

std::string make(const ValidatedStartRequest& request, const Context& context, std::string_view transport) {
    return document(request.get(), context, transport);
}

std::string sites(const RoutingPolicy& policy) {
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

const std::string& policy(const RoutingPolicy& policy) {
    return policy.countryRouting ? cachedCountryEnabled() : cachedCountryDisabled();
}

}  // namespace Brisko::PlovekConfiguration
