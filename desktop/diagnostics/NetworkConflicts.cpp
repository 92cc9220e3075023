#include "desktop/diagnostics/NetworkConflicts.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "desktop/diagnostics/Utf8.h"
#include "platform/ProcessRunner.h"
#include "platform/ProcessTable.h"
#include "platform/SystemRoot.h"

namespace wrenfield::network_conflicts {
namespace {

using nlohmann::json;

constexpr std::size_t lsof_output_limit = 32'768;

const std::map<std::string_view, std::string_view>& known_products() {
    static const std::map<std::string_view, std::string_view> table = {
        {"xray", "Xray"},
        {"v2ray", "V2Ray"},
        {"clash", "Clash / Mihomo"},
        {"mihomo", "Clash / Mihomo"},
        {"clash-meta", "Clash / Mihomo"},
        {"sing-box", "sing-box"},
        {"openvpn", "OpenVPN"},
        {"openvpnserv", "OpenVPN"},
        {"ovpnconnector", "OpenVPN"},
        {"openvpnconnect", "OpenVPN"},
        {"wireguard", "WireGuard"},
        {"wireguard-go", "WireGuard"},
        {"tunnelblick", "Tunnelblick"},
        {"outline", "Outline"},
        {"outlineservice", "Outline"},
        {"windscribe", "Windscribe"},
        {"windscribeservice", "Windscribe"},
        {"windscribe-service", "Windscribe"},
        {"expressvpn", "ExpressVPN"},
        {"expressvpnd", "ExpressVPN"},
        {"expressvpnservice", "ExpressVPN"},
        {"protonvpn", "Proton VPN"},
        {"protonvpnservice", "Proton VPN"},
        {"protonvpn.client", "Proton VPN"},
        {"protonvpn-service", "Proton VPN"},
        {"nordvpn", "NordVPN"},
        {"nordvpnd", "NordVPN"},
        {"nordvpn-service", "NordVPN"},
        {"mullvad vpn", "Mullvad VPN"},
        {"mullvad-daemon", "Mullvad VPN"},
        {"cloudflare warp", "Cloudflare WARP"},
        {"warp-svc", "Cloudflare WARP"},
        {"yogadns", "YogaDNS"},
        {"yogadnsservice", "YogaDNS"},
        {"nextdns", "NextDNS"},
        {"adguard", "AdGuard"},
        {"adguardsvc", "AdGuard"},
        {"adguardhome", "AdGuard"},
        {"tunnelbear", "TunnelBear"},
        {"tunnelbearvpn", "TunnelBear"},
        {"tunnelbear.service", "TunnelBear"},
        {"tunnelbear.maintenance", "TunnelBear"},
        {"dnscrypt-proxy", "DNSCrypt"},
        // Linux's common local resolver, run by root (often for
        // NetworkManager): a user's lsof cannot see its socket, but its name.
        {"dnsmasq", "dnsmasq"},
    };
    return table;
}

// U+0000 to U+001F, U+007F and the C1 controls U+0080 to U+009F (UTF-8 C2 80 to C2 9F).
bool has_control(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

json Candidate::toJson() const {
    return json{{"evidence", evidence}, {"name", name}, {"pid", pid}, {"process", process}};
}

std::vector<Candidate> candidates(const std::map<std::uint32_t, std::string>& processes,
                                  const std::set<std::uint32_t>& listeners, std::uint32_t own) {
    std::vector<Candidate> out;
    for (const auto& [pid, name] : processes) {
        if (pid == own || name.size() > 128 || has_control(name)) continue;
        std::string key = ascii_lower(name);
        if (key == "halvern.exe" || key == "vpn-plovek" || key == "vpn-plovek.exe") continue;
        bool listening = listeners.count(pid) != 0;
        if (key.size() > 3 && key.ends_with(".exe")) key.resize(key.size() - 4);
        auto product = known_products().find(key);
        if (product != known_products().end())
            out.push_back(Candidate{std::string(product->second), name, pid, listening ? "dnsListener" : "runningApp"});
        else if (listening)
            out.push_back(Candidate{name, name, pid, "dnsListener"});
    }
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
        bool a_dns = a.evidence == "dnsListener", b_dns = b.evidence == "dnsListener";
        if (a_dns != b_dns) return a_dns;
        if (a.name != b.name) return a.name < b.name;
        return a.pid < b.pid;
    });
    if (out.size() > max_candidates) out.resize(max_candidates);
    return out;
}

std::set<std::uint32_t> parse_listeners(std::string_view output) {
    std::string text = pindle::utf8_replace(output);
    std::string_view rest = text;
    std::set<std::uint32_t> out;
    std::optional<std::uint32_t> current;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with('p')) {
            current = parse_pid(line.substr(1));
        } else if (line.starts_with('n')) {
            auto local = line.substr(1);
            if (auto arrow = local.find("->"); arrow != std::string_view::npos) local = local.substr(0, arrow);
            if (local.size() > 2 && local.ends_with(":53") && current) out.insert(*current);
        }
    }
    return out;
}

std::set<std::uint32_t> platform::dns_listeners() {
    ::platform::ProcessRequest request;
    request.executable = ::platform::toolPath("/usr/bin/lsof").string();
    request.arguments = {"-nP", "-iUDP:53", "-iTCP:53", "-Fpn"};
    request.outputLimit = lsof_output_limit;
    request.deadline = ::platform::Deadline::after(std::chrono::seconds(1));
    auto result = ::platform::runProcess(request);
    // A late or talkative lsof is killed; what it wrote until then still counts.
    if (result.failure == ::platform::ProcessFailure::spawnFailed ||
        result.failure == ::platform::ProcessFailure::invalidRequest)
        return {};
    return parse_listeners(result.standardOutput);
}

std::map<std::uint32_t, std::string> process_names() {
    std::map<std::uint32_t, std::string> out;
    // By name, not by executable: a VPN or DNS daemon runs as root, whose
    // executable a user may not read, but whose name anyone may.
    for (const auto& [pid, path] : ::platform::processNames()) {
        if (!pindle::valid_utf8(path)) continue;
        auto slash = path.rfind('/');
        out[static_cast<std::uint32_t>(pid)] = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return out;
}

Scanner::Scanner()
    : sources_{process_names, platform::dns_listeners, [] { return std::chrono::steady_clock::now(); }} {}

std::vector<Candidate> Scanner::scan() {
    std::lock_guard guard(lock_);
    auto now = sources_.now();
    if (cache_ && (now < cache_->first || now - cache_->first < cache_lifetime)) return cache_->second;
    auto processes = sources_.processes();
    auto listeners = sources_.listeners();
    auto list = candidates(processes, listeners, static_cast<std::uint32_t>(::getpid()));
    cache_ = std::make_pair(now, list);
    return list;
}

std::vector<Candidate> scan() {
    static Scanner scanner;
    return scanner.scan();
}

}  // namespace wrenfield::network_conflicts
