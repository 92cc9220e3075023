/*
 * Looks for programs that may compete with the tunnel by joining three views of the machine:
 * process names, the pids lsof reports and the kernel's socket tables. Scanner::scan() holds its
 * lock for the whole run, adds each socket with a known pid to lsof's listeners and hands the
 * remaining sockets to candidates() as unowned. candidates() then drops the product's own entries,
 * gives the rest display names, sorts them and cuts the list. The parsers work on text alone, so a
 * lookup that fails gives empty text or an empty set and shortens the result without stopping the
 * scan.
 */
#include "desktop/diagnostics/NetworkConflicts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "Brisko/Brand.h"
#include "desktop/diagnostics/Utf8.h"
#include "platform/ProcessRunner.h"
#include "platform/ProcessTable.h"
#include "platform/SystemRoot.h"

namespace wrenfield::network_conflicts {
namespace {

using nlohmann::json;

constexpr std::size_t lsof_output_limit = 32'768;

// Keys are lower case and carry no ".exe", because candidates() brings a name into that form
// before an exact lookup; a key written any other way would never match. Several keys may share
// one display name.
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
        // In valid UTF-8 the byte C2 only starts a two-byte character, so the byte after it
        // decides: C2 85 is the control U+0085 and is refused, while C2 A0, a no-break space,
        // passes.
        if (c == 0xc2 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// Changes only A to Z, so the bytes of longer UTF-8 characters stay intact and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The whole text must be one decimal number that fits 32 bits: "+812" gives 812, while "", "812x"
// and "4294967296" give nothing. The plus is removed by hand because from_chars does not accept
// one.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Not a conflict wherever its socket is: systemd-resolved's stub listeners
// (the system's own resolver, which the tunnel's DNS goes through) and the
// tunnel's DNS addresses (the product's own).
bool not_a_conflict(std::string_view address) {
    for (std::string_view own : {std::string_view("127.0.0.53:53"), std::string_view("127.0.0.54:53")})
        if (address == own) return true;
    // The comparison is by exact text, so an address must arrive as socket_address() prints it:
    // numeric, IPv6 in square brackets, then ":53".
    return address == std::string(Brisko::Brand::networkDnsIPv4) + ":53" ||
           address == "[" + std::string(Brisko::Brand::networkDnsIPv6) + "]:53";
}

// Takes bare hex digits up to 64 bits. A "0x" prefix, trailing characters, empty text or overflow
// give nothing, not a partial value.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:0035" or the 32 hex digits of an IPv6 address and a port: the
// kernel prints each 32-bit word of the address as this machine holds it in
// memory, so each word's bytes come back through a native copy.
std::optional<std::pair<std::string, std::uint16_t>> socket_address(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = text.substr(0, colon);
    auto port = parse_hex(text.substr(colon + 1));
    // Allowing only 8 or 32 digits limits the loop below to one or four words, so its copies stay
    // within the 16 bytes, and each word of 8 digits fits 32 bits.
    if (!port || *port > 0xffff || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        auto value = parse_hex(hex.substr(word * 8, 8));
        if (!value) return std::nullopt;
        auto native = static_cast<std::uint32_t>(*value);
        // On a little-endian machine 0100007F lies in memory as 7F 00 00 01, which inet_ntop
        // prints as 127.0.0.1. The port needs no such step: 0035 is simply 0x35, or 53.
        std::memcpy(bytes.data() + word * 4, &native, 4);
    }
    char printed[INET6_ADDRSTRLEN] = {};
    bool v6 = hex.size() == 32;
    if (::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), printed, sizeof printed) == nullptr) return std::nullopt;
    std::string address = v6 ? "[" + std::string(printed) + "]" : std::string(printed);
    return std::make_pair(address + ":" + std::to_string(*port), static_cast<std::uint16_t>(*port));
}

// Splits at runs of spaces and tabs, so padded columns yield no empty fields. The fields are views
// into the line and are valid only while its text lives.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        auto end = line.find_first_of(" \t");
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return fields;
}

// Reads until end of file, since files under /proc do not report a useful size. The limit is
// tested before each read, so the text can pass it by up to one buffer less a byte. A file that
// cannot be opened gives empty text, and a later read error keeps what came before it.
std::string read_small(const std::string& path, std::size_t limit) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    while (text.size() < limit) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The entry's strings lie in the local buffer, so the name is copied into the returned string
// before the buffer goes. A user without an entry, or one whose entry needs more than 4096 bytes,
// is shown as "uid N".
std::string user_name(std::uint32_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

// The pids holding these socket inodes, from the descriptors of every
// process this user may read ("socket:[INODE]" links); others' stay unknown.
std::map<std::uint64_t, std::uint32_t> socket_owners(const std::set<std::uint64_t>& inodes) {
    std::map<std::uint64_t, std::uint32_t> owners;
    if (inodes.empty()) return owners;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return owners;
    std::size_t looked = 0;
    while (dirent* process = ::readdir(proc)) {
        // Ends the walk once every inode has an owner, or after 8192 entries of /proc, which
        // bounds the time on a machine with very many processes. Entries that are not processes
        // count towards that number too.
        if (owners.size() == inodes.size() || ++looked > 8192) break;
        std::uint32_t pid = 0;
        std::string_view name(process->d_name);
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names made wholly of digits are process folders; "self", "net" and the dot entries
        // are passed over.
        if (error != std::errc() || end != name.data() + name.size()) continue;
        std::string folder = "/proc/" + std::string(name) + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (fds == nullptr) continue;
        while (dirent* fd = ::readdir(fds)) {
            char target[64] = {};
            // The longest socket link, with a 20-digit inode, takes 29 characters, so 64 bytes
            // hold it whole. readlinkat adds no terminating zero, hence the view built from the
            // returned length.
            ssize_t length = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
            if (length <= 0) continue;
            std::string_view link(target, static_cast<std::size_t>(length));
            if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
            // Skips the 8 characters of "socket:[" and leaves out the closing bracket:
            // "socket:[4242]" has 13 characters, so 4 are taken from position 8. If several
            // processes hold the same socket, emplace below keeps the first one found.
            auto inode = link.substr(8, link.size() - 9);
            std::uint64_t number = 0;
            auto [last, failed] = std::from_chars(inode.data(), inode.data() + inode.size(), number);
            if (failed == std::errc() && last == inode.data() + inode.size() && inodes.count(number) != 0)
                owners.emplace(number, pid);
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owners;
}

}  // namespace

json Candidate::toJson() const {
    return json{{"evidence", evidence}, {"name", name}, {"pid", pid}, {"process", process}};
}

std::vector<Candidate> candidates(const std::map<std::uint32_t, std::string>& processes,
                                  const std::set<std::uint32_t>& listeners, std::uint32_t own,
                                  const std::vector<PortListener>& unowned) {
    std::vector<Candidate> out;
    // One candidate per address: a server's UDP and TCP sockets are one.
    std::set<std::string> addresses;
    for (const auto& socket : unowned) {
        // The insert comes last so that only addresses that pass the other tests are recorded; it
        // reports false for an address already listed.
        if (socket.pid || not_a_conflict(socket.address) || !addresses.insert(socket.address).second) continue;
        out.push_back(Candidate{socket.address, socket.owner, 0, "dnsListener"});
    }
    for (const auto& [pid, name] : processes) {
        // Names come from other processes, so overlong ones and those with control characters are
        // left out before anything is built from them. A listening pid needs an entry in this map
        // to become a candidate.
        if (pid == own || name.size() > 128 || has_control(name)) continue;
        std::string key = ascii_lower(name);
        // This test runs before the suffix is removed, so a spelling with ".exe" needs its own
        // entry here.
        if (key == "halvern.exe" || key == "vpn-plovek" || key == "vpn-plovek.exe") continue;
        bool listening = listeners.count(pid) != 0;
        // "OpenVPN.exe" is now "openvpn.exe" and becomes "openvpn", which the table knows. Only
        // the key is shortened; the candidate keeps the name as found.
        if (key.size() > 3 && key.ends_with(".exe")) key.resize(key.size() - 4);
        auto product = known_products().find(key);
        // A known product is reported even when it is merely running, but an unknown program only
        // when it listens, and then under its own name.
        if (product != known_products().end())
            out.push_back(Candidate{std::string(product->second), name, pid, listening ? "dnsListener" : "runningApp"});
        else if (listening)
            out.push_back(Candidate{name, name, pid, "dnsListener"});
    }
    // Listeners sort first so that the cut below drops running apps before them: with four
    // listeners and five apps, all four stay and the first two apps by name. The pid settles equal
    // names, which keeps the order the same from scan to scan.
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
            // An unreadable pid clears the current one, so the names after it are not credited to
            // the process before.
            current = parse_pid(line.substr(1));
        } else if (line.starts_with('n')) {
            auto local = line.substr(1);
            if (auto arrow = local.find("->"); arrow != std::string_view::npos) local = local.substr(0, arrow);
            if (local.size() > 2 && local.ends_with(":53") && current && !not_a_conflict(local)) out.insert(*current);
        }
    }
    return out;
}

std::vector<PortListener> parse_socket_table(std::string_view text, bool tcp) {
    std::vector<PortListener> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto fields = fields_of(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode
        if (fields.size() < 10 || !fields[0].ends_with(':')) continue;
        auto local = socket_address(fields[1]);
        auto state = parse_hex(fields[3]);
        std::uint32_t uid = 0;
        std::uint64_t inode = 0;
        auto [uid_end, uid_error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
        auto [inode_end, inode_error] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
        if (!local || !state || uid_error != std::errc() || uid_end != fields[7].data() + fields[7].size() ||
            inode_error != std::errc() || inode_end != fields[9].data() + fields[9].size())
            continue;
        // TCP's 0x0A is LISTEN; a connection accepted on port 53 is the same
        // server's. Any UDP socket bound to port 53 serves it.
        if (local->second != 53 || (tcp && *state != 0x0a)) continue;
        out.push_back(PortListener{local->first, uid, inode, std::nullopt, ""});
    }
    return out;
}

std::vector<PortListener> platform::port_listeners() {
    std::vector<PortListener> out;
    // A table that cannot be read adds nothing and the others still count. Each is read up to
    // about 4 MiB. A server using both UDP and TCP appears twice here; candidates() merges the two
    // by address.
    for (auto [table, tcp] : {std::pair{"tcp", true}, {"tcp6", true}, {"udp", false}, {"udp6", false}}) {
        auto found = parse_socket_table(read_small(std::string("/proc/net/") + table, 4 << 20), tcp);
        out.insert(out.end(), found.begin(), found.end());
    }
    // Done before the owners are looked up: with only such sockets present the inode set is empty
    // and socket_owners() returns without walking /proc.
    std::erase_if(out, [](const PortListener& socket) { return not_a_conflict(socket.address); });
    std::set<std::uint64_t> inodes;
    for (const auto& socket : out) inodes.insert(socket.inode);
    auto owners = socket_owners(inodes);
    for (auto& socket : out) {
        if (auto owner = owners.find(socket.inode); owner != owners.end()) socket.pid = owner->second;
        socket.owner = user_name(socket.uid);
    }
    return out;
}

std::set<std::uint32_t> platform::dns_listeners() {
    ::platform::ProcessRequest request;
    request.executable = ::platform::toolPath("/usr/bin/lsof").string();
    // -n and -P keep addresses and ports numeric; with a service name in place of 53, the ":53"
    // test in parse_listeners() would fail. -Fpn gives the pid and name fields on lines of their
    // own.
    request.arguments = {"-nP", "-iUDP:53", "-iTCP:53", "-Fpn"};
    request.outputLimit = lsof_output_limit;
    request.deadline = ::platform::Deadline::after(std::chrono::seconds(1));
    auto result = ::platform::runProcess(request);
    // A late or talkative lsof is killed; what it wrote until then still counts.
    if (result.failure == ::platform::ProcessFailure::spawnFailed ||
        result.failure == ::platform::ProcessFailure::invalidRequest)
        return {};
    // The exit status is not consulted, since lsof also reports failure when it simply finds no
    // match; empty output then gives an empty set.
    return parse_listeners(result.standardOutput);
}

std::map<std::uint32_t, std::string> process_names() {
    std::map<std::uint32_t, std::string> out;
    // By name, not by executable: a VPN or DNS daemon runs as root, whose
    // executable a user may not read, but whose name anyone may.
    for (const auto& [pid, path] : ::platform::processNames()) {
        // The names end up in JSON, whose library throws by default when it writes out invalid
        // UTF-8.
        if (!pindle::valid_utf8(path)) continue;
        auto slash = path.rfind('/');
        out[static_cast<std::uint32_t>(pid)] = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return out;
}

// The sources are filled by position, so their order here must follow the order of the fields in
// Sources.
Scanner::Scanner()
    : sources_{process_names, platform::dns_listeners, [] { return std::chrono::steady_clock::now(); },
               platform::port_listeners} {}

std::vector<Candidate> Scanner::scan() {
    std::lock_guard guard(lock_);
    // The time is taken before the lookups, so the scan's own duration counts towards the age of
    // the cached list.
    auto now = sources_.now();
    // A list cached at 100 s is returned at 129 s and replaced at 130 s. A clock reading earlier
    // than the cached one also gets the cached list, as the age would otherwise be negative.
    if (cache_ && (now < cache_->first || now - cache_->first < cache_lifetime)) return cache_->second;
    auto processes = sources_.processes();
    auto listeners = sources_.listeners();
    std::vector<PortListener> unowned;
    // Calling an empty std::function would throw, so a missing source is tested for first.
    if (sources_.sockets) {
        for (auto& socket : sources_.sockets()) {
            // listeners is a set, so a process found both by lsof and through its socket counts
            // once.
            if (socket.pid)
                listeners.insert(*socket.pid);
            else
                unowned.push_back(std::move(socket));
        }
    }
    auto list = candidates(processes, listeners, static_cast<std::uint32_t>(::getpid()), unowned);
    cache_ = std::make_pair(now, list);
    return list;
}

std::vector<Candidate> scan() {
    // One scanner serves the whole process, so all callers share its cache and lock. It is built
    // on the first call, which the language makes thread-safe.
    static Scanner scanner;
    return scanner.scan();
}

}  // namespace wrenfield::network_conflicts
