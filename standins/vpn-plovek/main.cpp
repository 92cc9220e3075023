// The routing engine's stand-in for tests and the local demo. See README.md
// for what it serves, records and which switches the tests set.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

// Acts out a routing engine from a configuration read on standard input and answers HTTP requests
// on a loopback port, while a record file beside the executable collects one JSON line per event.
// main loads the switches, takes the configuration in, has check() reduce it to a Document, sets
// up the optional tunnel, then binds the controller, starts the flows and waits for a signal or a
// timed exit. The request handlers read that Document and the switches; appendRecord() is the
// meeting point of the main, server and flow threads. Order matters: the record path and switches
// must be set before the first record and the first thread.
extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Keeps lines from the main thread, the server's threads and the flow threads from mixing in the
// record.
std::mutex recordLock;
// Set once in main before the first appendRecord() and only read afterwards, so reading it needs
// no lock of its own.
fs::path recordPath;
// Filled once, before any thread starts, then only read, so handlers use it without a lock. Keep a
// contains() test ahead of each []: on a missing key, [] would insert a null and turn a read into
// a write.
json switches = json::object();

void appendRecord(const json& line) {
    std::lock_guard lock(recordLock);
    std::string text = line.dump() + "\n";
    int fd = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

// Gives 64 lower-case hex digits, the high half of each byte first: byte 167 gives 167 >> 4 = 10
// and 167 & 15 = 7, so "a7".
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Nothing means that the file could not be opened; an empty file gives an empty string. Callers
// rely on the difference, as check() refuses only the former.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Lists the descriptors open at the moment of the call, which is why main calls it before it opens
// anything: the result is then what the starter passed on.
std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    // The listing itself holds a descriptor, which shows up among the entries and must be left
    // out.
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the recorded list comparable.
    std::sort(fds.begin(), fds.end());
    return fds;
}

// _Exit runs no destructors or exit handlers, so this works while detached threads are still
// running. It flushes no streams by itself either, hence the explicit flush.
[[noreturn]] void refuse(const char* line, int status) {
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    std::_Exit(status);
}

// Uses the steady clock, so a change of the system time neither hurries nor delays the switches
// that count from the start.
long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

struct Document {
    int port = 0;
    std::string secret;
    std::string probeName;
    std::string sitesPath;
    std::string appsPath;
    std::optional<std::string> wireguardEndpoint;
    int wireguardPort = 0;
};

// Carries a refusal from check() up to main, which still has to append the start record before it
// exits. The pointer must outlive the throw, as a string literal does.
struct Invalid {
    const char* line;
};

// Never returns, so the code after a failed test in check() may take the tested condition as met,
// for instance that api is not null.
[[noreturn]] void invalid(const char* line = "invalid configuration") { throw Invalid{line}; }

Document check(const std::string& text) {
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) invalid();
    Document out;
    bool tunnel = false;
    if (!doc.contains("outbounds") || !doc["outbounds"].is_array()) invalid();
    for (const auto& outbound : doc["outbounds"]) {
        if (outbound.is_object() && outbound.value("tag", "") == "vpn") tunnel = true;
    }
    if (doc.contains("endpoints") && doc["endpoints"].is_array()) {
        for (const auto& endpoint : doc["endpoints"]) {
            if (!endpoint.is_object() || endpoint.value("tag", "") != "vpn") continue;
            tunnel = true;
            // Only the first peer counts. Its address and port are taken separately, so one may be
            // present without the other.
            if (endpoint.contains("peers") && endpoint["peers"].is_array() && !endpoint["peers"].empty()) {
                const auto& peer = endpoint["peers"][0];
                if (peer.contains("address") && peer["address"].is_string()) {
                    out.wireguardEndpoint = peer["address"].get<std::string>();
                }
                if (peer.contains("port") && peer["port"].is_number_integer()) out.wireguardPort = peer["port"];
            }
        }
    }
    if (!tunnel) invalid();
    const json* api = nullptr;
    if (doc.contains("experimental") && doc["experimental"].is_object() && doc["experimental"].contains("clash_api") &&
        doc["experimental"]["clash_api"].is_object()) {
        api = &doc["experimental"]["clash_api"];
    }
    if (api == nullptr) invalid();
    const std::string controller = api->value("external_controller", "");
    const std::string prefix = "127.0.0.1:";
    // rfind with position 0 can match only at the beginning, so this is a starts-with test: a
    // controller on another address is refused.
    if (controller.rfind(prefix, 0) != 0) invalid();
    try {
        std::size_t used = 0;
        out.port = std::stoi(controller.substr(prefix.size()), &used);
        if (used != controller.size() - prefix.size() || out.port < 1 || out.port > 65535) throw 0;
    } catch (...) {
        invalid();
    }
    if (!api->contains("secret") || !(*api)["secret"].is_string() || (*api)["secret"].get<std::string>().empty()) {
        invalid();
    }
    out.secret = (*api)["secret"];
    // The probe name is the one the document routes to the tunnel's DNS server uncached.
    if (doc.contains("dns") && doc["dns"].is_object() && doc["dns"].contains("rules")) {
        // There is no break, so the last fitting rule decides the name, and of its domains only
        // the first is used.
        for (const auto& rule : doc["dns"]["rules"]) {
            if (rule.is_object() && rule.value("action", "") == "route" && rule.contains("domain") &&
                rule["domain"].is_array() && !rule["domain"].empty() && rule["domain"][0].is_string()) {
                out.probeName = rule["domain"][0];
            }
        }
    }
    if (doc.contains("route") && doc["route"].is_object() && doc["route"].contains("rule_set")) {
        for (const auto& set : doc["route"]["rule_set"]) {
            // Sets of another type have no file to check here. A local set without a path gets an
            // empty one, which cannot be opened and therefore refuses the configuration.
            if (!set.is_object() || set.value("type", "") != "local") continue;
            const std::string tag = set.value("tag", "");
            const std::string path = set.value("path", "");
            if (tag == "sites") out.sitesPath = path;
            if (tag == "apps") out.appsPath = path;
            // The engine reads every rule set it names at start.
            if (!readFile(path)) invalid();
        }
    }
    return out;
}

// An absent switch or one of another type counts as off; the number 1 does not turn it on.
bool switchOn(const char* name) { return switches.contains(name) && switches[name].is_boolean() && switches[name]; }

// Only an integer is taken. A fraction or a number in quotes gives the fallback, just as an absent
// switch does.
long long switchNumber(const char* name, long long fallback) {
    if (switches.contains(name) && switches[name].is_number_integer()) return switches[name];
    return fallback;
}

// The "status" switch maps a request path to an HTTP status: {"status": {"/apps": 503}} makes
// /apps answer 503 and leaves the other paths alone.
std::optional<int> statusFor(const std::string& path) {
    if (switches.contains("status") && switches["status"].is_object() && switches["status"].contains(path)) {
        return switches["status"][path].get<int>();
    }
    return std::nullopt;
}

// The rule of the sites rule set that a host falls under, if any.
std::optional<std::string> matchSite(const std::string& host, const std::string& sitesPath) {
    // Read afresh for each query, so a rule set replaced while the process runs counts from the
    // next query on. A file that is gone or malformed matches nothing.
    auto text = readFile(sitesPath);
    if (!text) return std::nullopt;
    json doc = json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("rules")) return std::nullopt;
    for (const auto& rule : doc["rules"]) {
        // Rules are tried in file order and, within a rule, exact names before suffixes; the first
        // match wins. A rule without the key contributes an empty list.
        for (const auto& name : rule.value("domain", json::array())) {
            if (name.is_string() && name == host) return name.get<std::string>();
        }
        for (const auto& suffix : rule.value("domain_suffix", json::array())) {
            if (!suffix.is_string()) continue;
            const std::string s = suffix;
            // The character before the suffix must be a dot. With the suffix "example.org", both
            // "example.org" and "a.example.org" match, but "notexample.org" does not: its
            // character at 14 - 11 - 1 = 2 is a "t".
            if (host == s || (host.size() > s.size() && host.compare(host.size() - s.size(), s.size(), s) == 0 &&
                              host[host.size() - s.size() - 1] == '.')) {
                return s;
            }
        }
    }
    return std::nullopt;
}

std::string hostOf(const std::string& url) {
    auto start = url.find("://");
    std::string rest = start == std::string::npos ? url : url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    auto at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return rest.substr(0, rest.find(':'));
}

// Does nothing when the variable is unset or empty. Otherwise it puts the current time in whole
// seconds in place by renaming a finished neighbour file, so a reader finds either the former
// content or the complete new one.
void writeHandshakeClock() {
    const char* path = std::getenv("VELKO_HANDSHAKE_CLOCK");
    if (path == nullptr || *path == 0) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string temporary = std::string(path) + ".tmp";
    {
        // The inner block ends the stream's life, which flushes and closes the file before the
        // rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << now << "\n";
    }
    std::rename(temporary.c_str(), path);
}

// Announces one flow to the broker on loopback and records whether it was acknowledged. The
// request is 41 bytes: the key at 0, the protocol at 32, the local port at 33, the peer address at
// 35 and the peer port at 39, with ports and address in network byte order, so port 443 goes out
// as 01 BB. The key must hold at least 32 bytes, which startFlows() ensures.
void openFlow(const json& flow, int brokerPort, const std::vector<unsigned char>& key) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in broker{};
    broker.sin_family = AF_INET;
    broker.sin_port = htons(static_cast<uint16_t>(brokerPort));
    broker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool acknowledged = false;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&broker), sizeof broker) == 0) {
        unsigned char request[41];
        std::memcpy(request, key.data(), 32);
        request[32] = static_cast<unsigned char>(flow.value("protocol", 6));
        const uint16_t local = htons(static_cast<uint16_t>(flow.value("localPort", 0)));
        std::memcpy(request + 33, &local, 2);
        in_addr peer{};
        ::inet_pton(AF_INET, flow.value("peer", "0.0.0.0").c_str(), &peer);
        std::memcpy(request + 35, &peer.s_addr, 4);
        const uint16_t peerPort = htons(static_cast<uint16_t>(flow.value("peerPort", 0)));
        std::memcpy(request + 39, &peerPort, 2);
        // MSG_NOSIGNAL turns a connection closed by the broker into a failed send; without it
        // SIGPIPE could end the process. A short send counts as not acknowledged.
        if (::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
            // A silent broker holds this thread for five seconds at most; recv then fails and the
            // flow is recorded as not acknowledged.
            timeval timeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            unsigned char ack = 0;
            acknowledged = ::recv(fd, &ack, 1, 0) == 1 && ack == 1;
        }
    }
    // Written once the outcome is known but before the hold, so the record shows the flow while
    // its connection is still open.
    appendRecord({{"kind", "flow"}, {"pid", ::getpid()}, {"flow", flow}, {"acknowledged", acknowledged}});
    const long long hold = flow.value("holdMs", -1LL);
    if (hold >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
        if (fd >= 0) ::close(fd);
    }
    // Otherwise the connection stays open for the life of the process.
}

// Takes the broker's port from the first comma-separated field and the key from everything after
// the second comma; the field between them is not used. Without the variable, the "flows" switch
// or both commas, no flow starts.
void startFlows() {
    const char* guard = std::getenv("VELKO_SPLIT_GUARD");
    if (guard == nullptr || !switches.contains("flows")) return;
    std::string settings = guard;
    auto first = settings.find(',');
    auto second = settings.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    int port = std::atoi(settings.substr(0, first).c_str());
    std::string hex = settings.substr(second + 1);
    std::vector<unsigned char> key;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        // Two hex digits make one byte: "a7" gives 167.
        key.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // openFlow() copies 32 bytes without checking, so a key of another length must stop here.
    if (key.size() != 32) return;
    for (const auto& flow : switches["flows"]) {
        // Each thread gets copies, since it outlives this function and the loop's variables.
        // Nothing joins these threads; they end with the process.
        std::thread([flow, port, key] { openFlow(flow, port, key); }).detach();
    }
}

// A tun link utun0 holding the tunnel address, and a UDP socket connected to
// the WireGuard endpoint; both go with the process.
void makeTunnel(const Document& doc) {
    int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) refuse("tun: permission denied", 1);
    // Zeroed, and the name is copied with one byte to spare, so the name stays terminated. The
    // same request then serves each interface call below.
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "utun0", IFNAMSIZ - 1);
    if (::ioctl(tun, TUNSETIFF, &request) != 0) refuse("tun: operation not permitted", 1);
    // Address and flag calls go to a socket rather than to the tun descriptor; this one exists
    // only for them.
    int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Address, netmask and flags share one union inside the request, while the name lies outside
    // it and stays valid. Each step therefore overwrites the value of the one before, and the
    // flags have to be fetched again before they are changed.
    auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, "172.31.254.1", &address->sin_addr);
    ::ioctl(control, SIOCSIFADDR, &request);
    ::inet_pton(AF_INET, "255.255.255.252", &address->sin_addr);
    ::ioctl(control, SIOCSIFNETMASK, &request);
    ::ioctl(control, SIOCGIFFLAGS, &request);
    // Added to the flags just fetched, so that the others on the link are kept.
    request.ifr_flags |= IFF_UP;
    ::ioctl(control, SIOCSIFFLAGS, &request);
    ::close(control);
    if (doc.wireguardEndpoint) {
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in endpoint{};
        endpoint.sin_family = AF_INET;
        endpoint.sin_port = htons(static_cast<uint16_t>(doc.wireguardPort));
        // Only a numeric IPv4 address connects; a host name leaves the socket open but
        // unconnected. Connecting a UDP socket sends nothing, it only fixes the peer.
        if (::inet_pton(AF_INET, doc.wireguardEndpoint->c_str(), &endpoint.sin_addr) == 1) {
            ::connect(udp, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint);
        }
        // The transport's own traffic, for a test of what lets it pass.
        if (switchOn("transportBeat"))
            std::thread([udp] {
                // The result of send is dropped, so an unreachable endpoint does not end the beat.
                for (;;) {
                    (void)!::send(udp, "transport", 9, 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }).detach();
    }
    // tun stays open: the link lives as long as the process.
}

}  // namespace

int main(int argc, char** argv) {
    // Taken first because readyAfterMs and exitAfterMs both count from here.
    const auto started = std::chrono::steady_clock::now();
    const std::vector<int> descriptors = openDescriptors();
    std::error_code error;
    // Locates the record and the switches beside the executable, whatever the working directory
    // is. If the link cannot be read, the path stays empty and both names become relative to the
    // working directory.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    const fs::path folder = self.parent_path();
    recordPath = folder / "vpn-plovek.record.jsonl";
    if (auto text = readFile((folder / "vpn-plovek.switches.json").string())) {
        // Content that is not an object leaves the empty default in place. The file is read only
        // this once, so a changed switch needs a new start.
        json parsed = json::parse(*text, nullptr, false);
        if (parsed.is_object()) switches = parsed;
    }

    // Grows as main learns more and is appended once, on whichever way main takes: the early exit,
    // wrong arguments, a refused configuration or an accepted one.
    json start = {{"kind", "start"}, {"pid", ::getpid()}, {"descriptors", descriptors}};
    json arguments = json::array();
    for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
    start["argv"] = arguments;
    json environment = json::array();
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    start["environment"] = environment;

    // The key's presence is enough; a value that is not an integer exits with 1. This comes before
    // standard input is read, so the starter may find its pipe closed.
    if (switches.contains("exitAtStart")) {
        appendRecord(start);
        std::_Exit(static_cast<int>(switchNumber("exitAtStart", 1)));
    }
    if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c" || std::string(argv[3]) != "stdin") {
        appendRecord(start);
        refuse("usage: vpn-plovek run -c stdin", 2);
    }

    // The same set is blocked here and waited for at the end of main. The two must agree, as
    // sigtimedwait reliably collects only blocked signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (switchOn("ignoreSigterm")) {
        ::signal(SIGTERM, SIG_IGN);
        // Linux keeps a blocked signal pending even when it is ignored, so SIGTERM left in the set
        // would still end the wait in the final loop.
        sigdelset(&signals, SIGTERM);
    }
    // Before any thread exists, so every thread inherits the mask and only
    // the main thread takes the signals.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string input;
    char buffer[4096];
    for (;;) {
        // Collects until end of file, so the starter must close its end before anything else
        // happens. An interrupted read is repeated; another error ends the input, and check()
        // judges what has arrived.
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) {
            input.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    // Set before the check, so that the record identifies a refused configuration too.
    start["stdinLength"] = input.size();
    start["stdinSHA256"] = sha256Hex(input);
    Document doc;
    try {
        doc = check(input);
    } catch (const Invalid& refusal) {
        appendRecord(start);
        refuse(refusal.line, 1);
    }
    // Present only for an accepted configuration.
    start["controllerPort"] = doc.port;
    appendRecord(start);

    if (switches.contains("stderr")) {
        for (const auto& line : switches["stderr"]) {
            std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
        }
        std::fflush(stderr);
    }
    writeHandshakeClock();
    // Done before the controller binds, so a client that gets an answer finds the tunnel already
    // up.
    if (switchOn("tunnel")) makeTunnel(doc);

    httplib::Server server;
    // Atomic because the server runs handlers on several threads at once.
    std::atomic<long long> digestQueries{0};
    // Shared by /traffic/totals and /connections, so the totals keep rising across both: the first
    // generated answer reports 1000 up and 4000 down, the second 2000 and 8000, whichever path
    // asks.
    std::atomic<unsigned long long> traffic{0};
    // Each handler calls this first, so refused requests are recorded as well. A path without a
    // handler leaves no record.
    auto authorised = [&](const httplib::Request& request) {
        const bool ok = request.get_header_value("Authorization") == "Bearer " + doc.secret;
        appendRecord({{"kind", "request"},
                      {"pid", ::getpid()},
                      {"method", request.method},
                      {"path", request.path},
                      {"authorised", ok}});
        return ok;
    };
    auto refuseUnauthorised = [](httplib::Response& response) {
        response.status = 401;
        response.set_content("{\"error\":\"unauthorized\"}", "application/json");
    };
    // Called after the authorisation test, so a forced status never hides a wrong secret.
    auto overridden = [](const std::string& path, httplib::Response& response) {
        if (auto status = statusFor(path)) {
            response.status = *status;
            response.set_content("{}", "application/json");
            return true;
        }
        return false;
    };
    server.Get("/apps", [&](const httplib::Request& request, httplib::Response& response) {
        if (!authorised(request)) return refuseUnauthorised(response);
        if (overridden("/apps", response)) return;
        std::string digest = sha256Hex(readFile(doc.appsPath).value_or(""));
        const long long wrong = switchNumber("wrongDigestQueries", 0);
        // With wrongDigestQueries at 2, the counter reads 0 and 1 for the first two queries, which
        // get zeros, and 2 for the third, which gets the real digest. A negative number makes
        // every digest wrong and leaves the counter alone. Queries refused or overridden above do
        // not count.
        if (wrong < 0 || digestQueries++ < wrong) digest = std::string(64, '0');
        if (switchOn("upperCaseDigest")) {
            for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        response.set_content(json{{"digest", digest}}.dump(), "application/json");
    });
    server.Post("/sites/check", [&](const httplib::Request& request, httplib::Response& response) {
        if (!authorised(request)) return refuseUnauthorised(response);
        if (overridden("/sites/check", response)) return;
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) {
            response.status = 400;
            return;
        }
        const std::string url = body["url"];
        const std::string host = hostOf(url);
        const auto site = matchSite(host, doc.sitesPath);
        // With the suffix rule "example.org", the host a.example.org gives that rule as its site
        // and the verdict "direct". A host under no rule is its own site and gets "vpn".
        json finding = {{"url", url},   {"site", site.value_or(host)}, {"host", host},
                        {"vpn", "vpn"}, {"direct", "physical"},        {"verdict", site ? "direct" : "vpn"}};
        if (body.value("readyOnly", false)) finding["ready"] = true;
        response.set_content(finding.dump(), "application/json");
    });
    server.Get("/dns/query", [&](const httplib::Request& request, httplib::Response& response) {
        if (!authorised(request)) return refuseUnauthorised(response);
        if (overridden("/dns/query", response)) return;
        // DNS response codes: 0 is success, 3 is no such name, and 2 is a server failure. The last
        // is set afterwards, so until the engine counts as ready even an unknown name gets 2.
        int status = request.get_param_value("name") == doc.probeName ? 0 : 3;
        if (switchOn("neverReady") || elapsedMs(started) < switchNumber("readyAfterMs", 0)) status = 2;
        response.set_content(json{{"Status", status}}.dump(), "application/json");
    });
    server.Get("/traffic/totals", [&](const httplib::Request& request, httplib::Response& response) {
        if (!authorised(request)) return refuseUnauthorised(response);
        if (overridden("/traffic/totals", response)) return;
        if (switchOn("totals404")) {
            response.status = 404;
            return;
        }
        // Sent as it stands, so a test can supply a body that is not valid JSON. Neither this nor
        // the 404 above advances the counter.
        if (switches.contains("totalsBody")) {
            response.set_content(switches["totalsBody"].get<std::string>(), "application/json");
            return;
        }
        // Taken once, so both totals in an answer belong to the same step even when requests
        // overlap.
        const auto step = ++traffic;
        response.set_content(json{{"uploadTotal", step * 1000}, {"downloadTotal", step * 4000}}.dump(),
                             "application/json");
    });
    server.Get("/connections", [&](const httplib::Request& request, httplib::Response& response) {
        if (!authorised(request)) return refuseUnauthorised(response);
        if (overridden("/connections", response)) return;
        std::string body;
        if (switches.contains("connectionsBody")) {
            body = switches["connectionsBody"].get<std::string>();
        } else {
            const auto step = ++traffic;
            body = json{{"uploadTotal", step * 1000}, {"downloadTotal", step * 4000}, {"connections", json::array()}}
                       .dump();
        }
        const long long padding = switchNumber("connectionsPadding", 0);
        // The size is cast to a signed type so that a negative switch compares as smaller and adds
        // nothing.
        if (padding > static_cast<long long>(body.size())) {
            // Inserts a member ahead of the last character, so the body must end with its closing
            // brace and already hold a member. A 60-byte body with padding 1000 gains 940 letters
            // and 13 bytes of syntax, 1013 in all: the switch is a lower bound, not the exact
            // size.
            body.insert(body.size() - 1, ",\"padding\":\"" + std::string(padding - body.size(), 'x') + "\"");
        }
        response.set_content(body, "application/json");
    });

    std::thread serving;
    // Serving is the default; any value other than true turns it off. The process then still
    // records its start, runs its flows and waits for its end.
    if (!switches.contains("serveController") || switchOn("serveController")) {
        // A test's gate: the bind waits until this file exists, so that the
        // test can take the port first.
        if (switches.contains("bindAfterFile") && switches["bindAfterFile"].is_string()) {
            const std::string gate = switches["bindAfterFile"].get<std::string>();
            while (!fs::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Bound on the main thread, so a taken port ends the process with status 1, and the
        // "listen" record appears only once the port is held.
        if (!server.bind_to_port("127.0.0.1", doc.port)) refuse("listen tcp: address already in use", 1);
        const auto listening = std::chrono::steady_clock::now();
        serving = std::thread([&] { server.listen_after_bind(); });
        // On the system-wide monotonic clock, so a benchmark can set the
        // engine's own start beside what it measured.
        auto ns = [](std::chrono::steady_clock::time_point at) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        };
        appendRecord({{"kind", "listen"},
                      {"pid", ::getpid()},
                      {"controllerPort", doc.port},
                      {"startedNs", ns(started)},
                      {"listeningNs", ns(listening)}});
    }
    // After the bind, so a start refused for its port opens no flows.
    startFlows();

    int status = 0;
    const long long exitAfter = switchNumber("exitAfterMs", -1);
    for (;;) {
        // Without exitAfterMs the wait merely repeats every second. With it, the wait is the time
        // left: 1500 ms becomes 1 s and 500,000,000 ns.
        timespec wait{1, 0};
        if (exitAfter >= 0) {
            const long long left = exitAfter - elapsedMs(started);
            // An exitAfterMs of 0 ends the process on the first pass.
            if (left <= 0) {
                status = static_cast<int>(switchNumber("exitStatus", 0));
                break;
            }
            wait = {static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1'000'000)};
        }
        // A timeout or an interruption returns -1 and goes round again, where the time left is
        // worked out afresh. An end by signal keeps status 0.
        int signal = ::sigtimedwait(&signals, nullptr, &wait);
        if (signal == SIGTERM || signal == SIGINT) break;
    }
    // The controller closes with the process; a server thread that has not
    // begun to listen yet would never see a stop, so nothing waits for it.
    server.stop();
    std::fflush(stderr);
    // Returning instead would destroy the serving thread's object while it is still joinable,
    // which calls std::terminate.
    std::_Exit(status);
}
