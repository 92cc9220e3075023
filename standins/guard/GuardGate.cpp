#include "standins/guard/GuardGate.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Brisko/Brand.h"
#include "platform/AtomicFile.h"
#include "platform/NetworkExtensionPreferences.h"
#include "platform/Nftables.h"

namespace velko_guard {
namespace {

// Kernel names are nearly free text; only plain ones reach the rule text.
bool plainName(const std::string& name) {
    return !name.empty() && name.size() < IFNAMSIZ && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

std::optional<std::string> interfaceName(std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
    std::string text(name);
    if (!plainName(text)) return std::nullopt;
    return text;
}

std::optional<std::string> addressText(const std::vector<std::uint8_t>& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (bytes.size() == 4 && ::inet_ntop(AF_INET, bytes.data(), text, sizeof text)) return std::string(text);
    if (bytes.size() == 16 && ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text)) return std::string(text);
    return std::nullopt;
}

bool isV6(const std::string& address) { return address.find(':') != std::string::npos; }

std::string portSet(const std::set<std::uint16_t>& ports) {
    std::string text = "{ ";
    bool first = true;
    for (auto port : ports) {
        text += (first ? "" : ", ") + std::to_string(port);
        first = false;
    }
    return text + " }";
}

nlohmann::json toJson(const GuardGate::Session& s) {
    nlohmann::json grants = nlohmann::json::object();
    for (const auto& [id, flow] : s.grants)
        grants[id] = {{"proto", flow.proto}, {"local", flow.local}, {"peer", flow.peer}, {"port", flow.port}};
    nlohmann::json out = {
        {"endpoint", s.endpoint}, {"port", s.port}, {"proto", s.proto}, {"ports", s.ports}, {"grants", grants}};
    if (s.tunnel) out["tunnel"] = *s.tunnel;
    if (s.source) out["source"] = *s.source;
    return out;
}

// A session of the state file, checked as the rules will use it.
std::optional<GuardGate::Session> sessionFromJson(const nlohmann::json& j) {
    try {
        GuardGate::Session s;
        s.endpoint = j.at("endpoint").get<std::string>();
        unsigned char probe[16];
        if (::inet_pton(isV6(s.endpoint) ? AF_INET6 : AF_INET, s.endpoint.c_str(), probe) != 1) return std::nullopt;
        s.port = j.at("port").get<std::uint16_t>();
        s.proto = j.at("proto").get<std::uint8_t>();
        if (s.proto != 6 && s.proto != 17) return std::nullopt;
        s.ports = j.at("ports").get<std::set<std::uint16_t>>();
        if (j.contains("source")) {
            s.source = j["source"].get<std::string>();
            if (::inet_pton(isV6(*s.source) ? AF_INET6 : AF_INET, s.source->c_str(), probe) != 1) return std::nullopt;
        }
        if (j.contains("tunnel")) {
            s.tunnel = j["tunnel"].get<std::string>();
            if (!plainName(*s.tunnel)) return std::nullopt;
        }
        for (const auto& [id, flow] : j.at("grants").items()) {
            GuardGate::Flow f{flow.at("proto").get<std::uint8_t>(), flow.at("local").get<std::uint16_t>(),
                              flow.at("peer").get<std::string>(), flow.at("port").get<std::uint16_t>()};
            if ((f.proto != 6 && f.proto != 17) || ::inet_pton(AF_INET, f.peer.c_str(), probe) != 1)
                return std::nullopt;
            s.grants[id] = f;
        }
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Hex digits of /proc's route tables.
std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (char c : text.substr(i, 2)) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string::npos) break;
        const auto end = line.find_first_of(" \t", start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    return words;
}

constexpr unsigned routeGateway = 0x2;
constexpr unsigned routeReject = 0x200;
// IPv6 only: a route to an address of this machine, or an anycast one, and
// the kernel's cached exceptions of a route.
constexpr unsigned routeLocal = 0x80000000;
constexpr unsigned routeAnycast = 0x00100000;
constexpr unsigned routeCache = 0x01000000;

// A route wider than this is no link's (a default route through a device, or
// half the internet as some VPNs set it).
constexpr int widestLink4 = 8;
constexpr int widestLink6 = 32;

bool aLink(const std::string& device, const std::optional<std::string>& tunnel) {
    return plainName(device) && device != "lo" && device != tunnel;
}

}  // namespace

GuardGate::OnLink GuardGate::onLink(const std::optional<std::string>& tunnel) {
    OnLink found;
    // IPv4: Iface Destination Gateway Flags RefCnt Use Metric Mask ..., the
    // addresses in the kernel's byte order.
    try {
        std::istringstream table(platform::readFile("/proc/net/route", 1024 * 1024));
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            const auto words = wordsOf(line);
            if (words.size() < 8 || !aLink(words[0], tunnel)) continue;
            const auto destination = hexBytes(words[1]);
            const auto flags = hexBytes(words[3]);
            const auto mask = hexBytes(words[7]);
            if (!destination || destination->size() != 4 || !flags || !mask || mask->size() != 4) continue;
            unsigned flagBits = 0;
            for (auto byte : *flags) flagBits = flagBits * 256 + byte;
            if ((flagBits & (routeGateway | routeReject)) != 0) continue;
            int length = 0;
            for (auto byte : *mask) length += __builtin_popcount(byte);
            if (length < widestLink4) continue;
            // /proc prints the words of the host's order: the bytes come reversed.
            std::vector<std::uint8_t> network(destination->rbegin(), destination->rend());
            if (auto text = addressText(network)) found.v4.insert(*text + "/" + std::to_string(length));
        }
    } catch (const std::exception&) {
        // No table: no link is known, and only broadcasts pass.
    }
    // IPv6: destination, its length, source, its length, next hop, metric,
    // references, use, flags, device.
    try {
        std::istringstream table(platform::readFile("/proc/net/ipv6_route", 1024 * 1024));
        std::string line;
        while (std::getline(table, line)) {
            const auto words = wordsOf(line);
            if (words.size() < 10 || !aLink(words[9], tunnel)) continue;
            const auto destination = hexBytes(words[0]);
            const auto length = hexBytes(words[1]);
            const auto flags = hexBytes(words[8]);
            if (!destination || destination->size() != 16 || !length || length->size() != 1 || !flags) continue;
            unsigned flagBits = 0;
            for (auto byte : *flags) flagBits = flagBits * 256 + byte;
            // Link-local and multicast ones are always a link's.
            if ((flagBits & (routeGateway | routeReject | routeLocal | routeAnycast | routeCache)) != 0 ||
                (*length)[0] < widestLink6 || (*length)[0] > 128 || (*destination)[0] == 0xff ||
                ((*destination)[0] == 0xfe && ((*destination)[1] & 0xc0) == 0x80))
                continue;
            if (auto text = addressText(*destination)) found.v6.insert(*text + "/" + std::to_string((*length)[0]));
        }
    } catch (const std::exception&) {}
    return found;
}

bool GuardGate::filterOn() {
    // Only a document that root keeps counts: another's could be anyone's.
    const auto file = platform::NetworkExtensionPreferences::filterFile();
    struct stat entry {};
    struct stat folder {};
    if (::lstat(file.c_str(), &entry) != 0 || ::lstat(file.parent_path().c_str(), &folder) != 0) return false;
    if (!S_ISREG(entry.st_mode) || entry.st_uid != 0 || (entry.st_mode & 022) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != 0 || (folder.st_mode & 022) != 0)
        return false;
    try {
        auto filter = platform::NetworkExtensionPreferences::loadFilter();
        return filter && filter->enabled && filter->providerConfiguration &&
               filter->providerConfiguration->filterPackets &&
               filter->providerConfiguration->filterPacketProviderBundleIdentifier ==
                   std::string(Brisko::Brand::bundleId) + ".guard";
    } catch (const std::exception&) {
        // A configuration that cannot be read changes nothing.
        return false;
    }
}

std::string GuardGate::rules(const std::string& interface, const std::optional<Session>& session,
                             const OnLink& onLink) {
    const std::string link = "\"" + interface + "\"";
    // What a link needs before anything of ours can cross it, held to the
    // link itself.
    // Neighbour discovery (router solicitations and advertisements
    // included), as the protocol has it: hop limit 255, which no router
    // forwards, from the unspecified, a link-local or an on-link address, to
    // a link-local, a link's multicast or an on-link address. Only root
    // sends it (raw ICMPv6), and the kernel.
    std::string sources = "::, fe80::/10", destinations = "fe80::/10, ff02::/16";
    for (const auto& prefix : onLink.v6) {
        sources += ", " + prefix;
        destinations += ", " + prefix;
    }
    const std::string needs =
        "    meta nfproto ipv6 icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
        "nd-neighbor-advert } ip6 hoplimit 255 ip6 saddr { " +
        sources + " } ip6 daddr { " + destinations + " } accept\n";
    // DHCP from root's sockets (the client's ports are privileged): to the
    // broadcast address or a server on a link, and DHCPv6 from a link-local
    // address to the servers' link-local multicast group; their answers to
    // the client's port. A server behind a relay answers renewals that the
    // client then broadcasts.
    std::string dhcp = "    meta nfproto ipv4 udp sport 68 udp dport 67 meta skuid 0 ip daddr 255.255.255.255 accept\n";
    for (const auto& prefix : onLink.v4)
        dhcp += "    meta nfproto ipv4 udp sport 68 udp dport 67 meta skuid 0 ip daddr " + prefix + " accept\n";
    dhcp +=
        "    meta nfproto ipv6 udp sport 546 udp dport 547 meta skuid 0 ip6 saddr fe80::/10 ip6 daddr ff02::1:2 "
        "accept\n";
    const std::string dhcpAnswers =
        "    meta nfproto ipv4 udp sport 67 udp dport 68 accept\n"
        "    meta nfproto ipv6 udp sport 547 udp dport 546 ip6 saddr fe80::/10 ip6 daddr fe80::/10 accept\n";
    std::string out =
        "  chain output {\n    type filter hook output priority filter - 10; policy accept;\n"
        "    oifname \"lo\" accept\n";
    std::string in =
        "  chain input {\n    type filter hook input priority filter - 10; policy accept;\n"
        "    iifname \"lo\" accept\n";
    std::string forward = "  chain forward {\n    type filter hook forward priority filter - 10; policy accept;\n";
    if (session && session->tunnel) {
        const std::string tunnel = "\"" + *session->tunnel + "\"";
        out += "    oifname " + tunnel + " counter accept comment \"tunnel\"\n";
        in += "    iifname " + tunnel + " counter accept comment \"tunnel\"\n";
        forward += "    oifname " + tunnel + " accept\n    iifname " + tunnel + " accept\n";
    }
    out += needs + dhcp;
    in += needs + dhcpAnswers;
    if (session) {
        const std::string family = isV6(session->endpoint) ? "ip6" : "ip";
        const std::string proto = session->proto == 6 ? "tcp" : "udp";
        // The prepared link and its address hold the transport; a network
        // change moves it with the next prepare.
        std::string outOn = "oifname " + link, inOn = "iifname " + link;
        if (session->source && isV6(*session->source) == isV6(session->endpoint)) {
            outOn += " " + family + " saddr " + *session->source;
            inOn += " " + family + " daddr " + *session->source;
        }
        std::string mine, theirs;
        if (session->proto == 17 && !session->ports.empty()) {
            mine = " udp sport " + portSet(session->ports);
            theirs = " udp dport " + portSet(session->ports);
        }
        // The engine is the helper's child and runs as root: a port it freed
        // is no way out for anyone else.
        out += "    " + outOn + " " + family + " daddr " + session->endpoint + " " + proto + " dport " +
               std::to_string(session->port) + mine + " meta skuid 0 counter accept comment \"transport\"\n";
        in += "    " + inOn + " " + family + " saddr " + session->endpoint + " " + proto + " sport " +
              std::to_string(session->port) + theirs + " accept\n";
        for (const auto& [id, flow] : session->grants) {
            const std::string p = flow.proto == 6 ? "tcp" : "udp";
            out += "    oifname " + link + " ip daddr " + flow.peer + " " + p + " sport " + std::to_string(flow.local) +
                   " " + p + " dport " + std::to_string(flow.port) + " counter accept comment \"granted\"\n";
            in += "    iifname " + link + " ip saddr " + flow.peer + " " + p + " sport " + std::to_string(flow.port) +
                  " " + p + " dport " + std::to_string(flow.local) + " accept\n";
        }
    }
    const std::string drop = "    counter drop comment \"blocked\"\n  }\n";
    return out + drop + in + drop + forward + "    counter drop comment \"blocked\"\n  }";
}

std::string GuardGate::bridgeRules(const std::optional<Session>& session) {
    // Frames bridged between two ports pass no hook of the inet table unless
    // br_netfilter hands them to it: here nothing is bridged but into or out
    // of the tunnel, a port added later included. Frames to and from this
    // machine's own bridge go on to the inet table when they carry IP; ARP
    // and PPPoE (0x8863, 0x8864: a PPP link over the bridge, which carries
    // IP the inet table judges on the PPP link) pass too, as no link works
    // without them. What else a raw socket sends or receives on a bridge is
    // dropped, but the bridge's own control frames (01:80:c2:00:00:0x,
    // spanning tree among them).
    auto local = [](const std::string& hook) {
        return "  chain " + hook + " {\n    type filter hook " + hook +
               " priority filter - 10; policy accept;\n"
               "    ether type { ip, ip6, arp, 0x8863, 0x8864 } accept\n"
               "    ether type 8021q vlan type { ip, ip6, arp } accept\n"
               "    ether daddr 01:80:c2:00:00:00/44 accept\n"
               "    counter drop comment \"blocked\"\n  }\n";
    };
    std::string forward = "  chain forward {\n    type filter hook forward priority filter - 10; policy accept;\n";
    if (session && session->tunnel) {
        const std::string tunnel = "\"" + *session->tunnel + "\"";
        forward += "    oifname " + tunnel + " accept\n    iifname " + tunnel + " accept\n";
    }
    forward += "    counter drop comment \"bridged\"\n  }\n";
    return forward + local("input") + local("output");
}

GuardGate::GuardGate(std::filesystem::path stateFile, std::string bootID)
    : stateFile_(std::move(stateFile)), bootID_(std::move(bootID)) {
    std::optional<std::string> interface;
    bool closed = false;
    std::optional<Session> session;
    try {
        auto saved = nlohmann::json::parse(platform::readFile(stateFile_, 1024 * 1024));
        if (saved.contains("interface") && saved["interface"].is_string() &&
            plainName(saved["interface"].get<std::string>()))
            interface = saved["interface"].get<std::string>();
        closed = saved.value("closed", false) && interface;
        // The tunnel of an earlier boot is gone; its gate is not.
        if (closed && saved.value("boot", "") == bootID_ && saved.contains("session"))
            session = sessionFromJson(saved["session"]);
    } catch (const std::exception&) {
        // No gate was saved, or none that can be read: nothing to re-impose.
    }
    std::lock_guard hold(lock_);
    apply(interface, closed, session);
}

void GuardGate::save() const {
    nlohmann::json state = {{"boot", bootID_}, {"closed", closed_}};
    if (interface_) state["interface"] = *interface_;
    if (session_) state["session"] = toJson(*session_);
    try {
        platform::writeFileAtomically(stateFile_, state.dump() + "\n", 0600);
    } catch (const std::exception&) {
        // The kernel holds the gate; only a restart's re-imposing would miss it.
    }
}

bool GuardGate::apply(std::optional<std::string> interface, bool closed, std::optional<Session> session) {
    const bool enforce = closed && interface && filterOn();
    if (!enforce) {
        closed = false;
        session.reset();
    }
    // Both tables in one transaction: the gate is never half closed.
    const std::string name(tableName);
    std::string script;
    OnLink links;
    for (const std::string family : {"inet", "bridge"}) {
        const std::string table = "table " + family + " " + name;
        script += table + "\ndelete " + table + "\n";
    }
    if (enforce) {
        links = onLink(session ? session->tunnel : std::nullopt);
        script += "table inet " + name + " {\n" + rules(*interface, session, links) + "\n}\n";
        script += "table bridge " + name + " {\n" + bridgeRules(session) + "}\n";
    }
    auto result = platform::Nftables::apply(script);
    if (!result.succeeded()) {
        std::fprintf(stderr, "guard: nft: %s\n", result.message.c_str());
        return false;
    }
    interface_ = std::move(interface);
    closed_ = closed;
    session_ = std::move(session);
    onLink_ = std::move(links);
    save();
    return enforce || !closed;
}

bool GuardGate::prepare(std::uint32_t interfaceIndex, const std::vector<std::uint8_t>& source,
                        const std::vector<std::uint8_t>& endpoint, std::uint16_t port, std::uint8_t proto) {
    auto interface = interfaceName(interfaceIndex);
    auto server = addressText(endpoint);
    if (!interface || !server || port == 0 || (proto != 6 && proto != 17)) return false;
    std::lock_guard hold(lock_);
    Session session;
    // An unspecified source ("the link's address, whichever it has") holds
    // nothing to the link's address.
    if (std::any_of(source.begin(), source.end(), [](std::uint8_t b) { return b != 0; }))
        session.source = addressText(source);
    session.endpoint = *server;
    session.port = port;
    session.proto = proto;
    if (!filterOn()) return false;
    return apply(interface, true, session);
}

bool GuardGate::transportPorts(const std::vector<std::uint16_t>& ports) {
    std::lock_guard hold(lock_);
    if (!session_ || session_->proto != 17) return false;
    auto session = *session_;
    session.ports = std::set<std::uint16_t>(ports.begin(), ports.end());
    session.ports.erase(0);
    return apply(interface_, closed_, session) && session_;
}

bool GuardGate::capture(std::uint32_t interfaceIndex) {
    auto tunnel = interfaceName(interfaceIndex);
    std::lock_guard hold(lock_);
    if (!tunnel || !session_ || *tunnel == interface_) return false;
    auto session = *session_;
    session.tunnel = tunnel;
    return apply(interface_, closed_, session) && session_;
}

bool GuardGate::healthy() {
    std::lock_guard hold(lock_);
    if (!session_ || !closed_ || !filterOn()) return false;
    // The table must still be in the kernel: something may have flushed it.
    auto listed = platform::Nftables::listTable(tableName);
    if (!listed || listed->dump().find("\"blocked\"") == std::string::npos) return false;
    auto bridged = platform::Nftables::listRuleset("bridge");
    return bridged && bridged->dump().find("\"bridged\"") != std::string::npos;
}

bool GuardGate::closeGate() {
    std::lock_guard hold(lock_);
    return apply(interface_, closed_, std::nullopt);
}

bool GuardGate::grant(const std::string& flow, std::uint8_t proto, std::uint16_t local, std::uint32_t peer,
                      std::uint16_t port) {
    std::lock_guard hold(lock_);
    if (!session_ || (proto != 6 && proto != 17) || local == 0 || port == 0 || peer == 0) return false;
    if (session_->grants.size() >= maxGrants && !session_->grants.contains(flow)) return false;
    const std::uint32_t network = htonl(peer);
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &network, 4);
    auto session = *session_;
    session.grants[flow] = Flow{proto, local, *addressText(bytes), port};
    return apply(interface_, closed_, session) && session_;
}

void GuardGate::revoke(const std::string& flow) {
    std::lock_guard hold(lock_);
    if (!session_ || !session_->grants.contains(flow)) return;
    auto session = *session_;
    session.grants.erase(flow);
    apply(interface_, closed_, session);
}

bool GuardGate::releaseBootGate() {
    std::lock_guard hold(lock_);
    // A session that started since holds the gate for itself.
    if (session_) return true;
    return apply(interface_, false, std::nullopt);
}

void GuardGate::followFilter() {
    std::lock_guard hold(lock_);
    if (!closed_) return;
    if (!filterOn()) {
        apply(interface_, false, std::nullopt);
        return;
    }
    // A link that came up, or changed its address, has its servers and
    // neighbours on the list of what DHCP and neighbour discovery may reach.
    auto links = onLink(session_ ? session_->tunnel : std::nullopt);
    if (links == onLink_) return;
    std::string text;
    for (const auto* family : {&links.v4, &links.v6})
        for (const auto& prefix : *family) text += " " + prefix;
    std::fprintf(stderr, "guard: the links' networks are now%s\n", text.c_str());
    apply(interface_, closed_, session_);
}

}  // namespace velko_guard
