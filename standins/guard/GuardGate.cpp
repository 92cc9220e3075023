#include "standins/guard/GuardGate.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstring>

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

}  // namespace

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

std::string GuardGate::rules(const std::string& interface, const std::optional<Session>& session) {
    const std::string link = "\"" + interface + "\"";
    // What every link needs before anything of ours can cross it: neighbour
    // discovery (router solicitations and advertisements included) and the
    // DHCP exchange of a link that has just come up. Only root sends either:
    // ICMPv6 of these types needs a raw socket, and DHCP's client ports are
    // privileged.
    const std::string needs =
        "    meta nfproto ipv6 icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
        "nd-neighbor-advert } accept\n";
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
    out += needs + "    meta nfproto ipv4 udp sport 68 udp dport 67 accept\n" +
           "    meta nfproto ipv6 udp sport 546 udp dport 547 accept\n";
    in += needs + "    meta nfproto ipv4 udp sport 67 udp dport 68 accept\n" +
          "    meta nfproto ipv6 udp sport 547 udp dport 546 accept\n";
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
    auto result = enforce ? platform::Nftables::replaceTable(tableName, rules(*interface, session))
                          : platform::Nftables::deleteTable(tableName);
    if (!result.succeeded()) {
        std::fprintf(stderr, "guard: nft: %s\n", result.message.c_str());
        return false;
    }
    interface_ = std::move(interface);
    closed_ = closed;
    session_ = std::move(session);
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
    return listed && listed->dump().find("\"blocked\"") != std::string::npos;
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
    if (closed_ && !filterOn()) apply(interface_, false, std::nullopt);
}

}  // namespace velko_guard
