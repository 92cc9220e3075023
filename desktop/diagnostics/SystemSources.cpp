/*
 * Gathers facts about the machine by running system tools, reading files or asking the process and
 * its helper, and returns them as JSON records with a status and data. Parsing is kept apart from
 * gathering: reduce_proxy, reduce_ruleset and launchd_facts take raw text and return the few facts
 * kept from it, so they work without the tools. The sources share no mutable state here, though
 * firewall and service both read what the helper publishes. Within a source, order matters where
 * text is still read out of a record whose data is about to be replaced.
 */
#include "desktop/diagnostics/SystemSources.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "Brisko/Brand.h"
#include "Brisko/EgressGuardReport.h"
#include "Brisko/HelperFacts.h"
#include "desktop/diagnostics/Capture.h"
#include "desktop/diagnostics/Utf8.h"
#include "platform/CodeSignature.h"

namespace pindle::sources {
namespace {

using nlohmann::json;

// A fixed ASCII set, so neither the locale nor a negative char value matters, as they would with
// std::isspace.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Calls each line of text (split at "\n", one "\r" before it dropped).
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    // The piece after the last line feed is passed on even when empty, so "a\r\nb\n" gives "a",
    // "b" and "". Callbacks have to cope with an empty line.
    while (true) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Decimal digits with at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Refuses a second sign, a minus or a space before the conversion: "+80" gives 80, "++80" and
    // "-1" give nothing.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits are known to be good here, so what fails is overflow: 18446744073709551616, one
    // above the largest 64-bit value, is refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Colons and square brackets are let through for IPv6 literals. Empty text passes too, as there is
// no character to refuse.
bool plain_host_text(std::string_view text) {
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

// libcurl allocates the text, so it is copied and then released with curl_free. A part that the
// URL does not have comes back as nothing.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// The pointer leads into the record: use it before the record is moved or its "data" is replaced.
// Null when "data" is missing or not a string.
const std::string* data_text(const json& record) {
    auto it = record.find("data");
    return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

json plain(std::string_view program, const std::vector<std::string>& arguments) { return capture(program, arguments); }

namespace {

// The list is taken by value, so a caller can pass the same one for both families: {"route",
// "show"} with "-4" becomes "-j -4 route show".
std::vector<std::string> ip_arguments(const char* family, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-j", family});
    return arguments;
}

// One fact of each address family, from two runs of ip, as one record. An
// address family without a route is a fact, not a failure of the source, so
// the record is the IPv4 one unless only IPv6 collected.
json both_families(json first, json second) {
    auto text = [](const json& record) {
        const std::string* data = data_text(record);
        return data == nullptr ? json(nullptr) : json(*data);
    };
    // Both texts are copied out before either record is moved from. The record that is kept
    // supplies status, reason and the other members, and its own data is then replaced by the
    // pair; when both runs failed, the IPv4 failure is the one reported.
    json data{{"ipv4", text(first)}, {"ipv6", text(second)}};
    json record = first.value("status", "") != "collected" && second.value("status", "") == "collected"
                      ? std::move(second)
                      : std::move(first);
    record["data"] = std::move(data);
    return record;
}

// One proxy setting under its two spellings. The prefix starts the summary keys whatever scheme
// the value has, so all_proxy is reported as SOCKSEnable, SOCKSProxy and SOCKSPort.
struct ProxyKind {
    std::string_view lower;
    std::string_view upper;
    std::string_view prefix;  // of the summary keys
};
constexpr std::array<ProxyKind, 3> proxy_kinds = {{
    {"http_proxy", "HTTP_PROXY", "HTTP"},
    {"https_proxy", "HTTPS_PROXY", "HTTPS"},
    {"all_proxy", "ALL_PROXY", "SOCKS"},
}};

// host and port of one proxy variable; a value without a scheme is an
// HTTP proxy, as curl reads it.
void add_proxy(json& summary, std::string_view prefix, std::string_view raw) {
    std::string value(trim(raw));
    if (value.empty()) return;
    std::string key(prefix);
    // Set before the value is parsed, so a proxy whose address cannot be shown still counts as
    // configured. For "host:3128" under HTTP the scheme is added first, and the result is
    // HTTPEnable 1, HTTPProxy "host" and HTTPPort 3128.
    summary[key + "Enable"] = 1u;
    if (value.find("://") == std::string::npos) value = "http://" + value;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    // The flag lets schemes through that this libcurl cannot transfer with, as just the parser is
    // needed. Text that is too long or does not parse is replaced whole, since it may hold a user
    // name and password.
    if (!url || value.size() > 2048 ||
        curl_url_set(url.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        summary[key + "Proxy"] = "[redacted]";
        return;
    }
    std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
    summary[key + "Proxy"] = host.size() <= 255 && plain_host_text(host) ? host : "[redacted]";
    if (auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        if (auto number = unsigned_number(*port)) summary[key + "Port"] = *number;
    }
}

// Only a base chain has a hook; a chain reached by jumps has none and is passed over. Fetching the
// type as JSON avoids the exception that value() throws when a member is not of the default's
// type.
bool input_hook(const json& chain) {
    auto hook = chain.find("hook");
    return hook != chain.end() && *hook == "input" && chain.value("type", json()) == "filter";
}

// nft writes a statement as an object keyed by its name, such as {"accept": null}, so the key's
// presence counts and its value is not looked at.
bool has_verdict(const json& expressions, std::string_view verdict) {
    if (!expressions.is_array()) return false;
    for (const auto& expression : expressions) {
        if (expression.is_object() && expression.contains(verdict)) return true;
    }
    return false;
}

// A rule that lets in only loopback traffic or replies of connections this
// machine made: "iif lo accept", "ct state established,related accept".
bool reply_or_loopback(const json& expressions) {
    // One matching expression is enough for true. The caller asks this after has_verdict found an
    // accept, which also proves that the expressions are an array.
    for (const auto& expression : expressions) {
        if (!expression.is_object()) continue;
        auto match = expression.find("match");
        if (match == expression.end() || !match->is_object()) continue;
        const json& left = match->value("left", json());
        const json& right = match->value("right", json());
        if (left.is_object() && left.contains("ct") && left["ct"].is_object() &&
            left["ct"].value("key", "") == "state") {
            std::vector<std::string> states;
            if (right.is_string()) states.push_back(right.get<std::string>());
            if (right.is_array()) {
                for (const auto& state : right) {
                    if (state.is_string()) states.push_back(state.get<std::string>());
                }
            }
            // Starts false without any state, so a right side of another shape does not count as
            // replies. "established" with "related" passes; "established" with "new" does not, and
            // the search goes on with the next expression.
            bool replies = !states.empty();
            for (const auto& state : states) replies = replies && (state == "established" || state == "related");
            if (replies) return true;
        }
        if (left.is_object() && left.contains("meta") && left["meta"].is_object()) {
            std::string key = left["meta"].value("key", "");
            if ((key == "iif" || key == "iifname") && right == "lo") return true;
        }
    }
    return false;
}

}  // namespace

json reduce_proxy(std::string_view environment) {
    // The transparent std::less<> lets find take the string_view names without building strings. A
    // name that comes twice keeps its last value.
    std::map<std::string, std::string, std::less<>> variables;
    for_each_line(environment, [&](std::string_view line) {
        // Splits at the first equals sign, so the value may contain more of them; lines without
        // one, like the empty last piece, are skipped.
        auto equals = line.find('=');
        if (equals == std::string_view::npos) return;
        variables[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    });
    json summary = json::object();
    for (const auto& kind : proxy_kinds) {
        auto lower = variables.find(kind.lower);
        auto upper = variables.find(kind.upper);
        // The lower-case variable wins, but a blank one counts as unset and lets the upper-case
        // one through.
        if (lower != variables.end() && !trim(lower->second).empty()) {
            add_proxy(summary, kind.prefix, lower->second);
        } else if (upper != variables.end()) {
            add_proxy(summary, kind.prefix, upper->second);
        }
    }
    return summary;
}

json proxy() {
    auto t0 = std::chrono::steady_clock::now();
    std::string environment;
    for (const auto& kind : proxy_kinds) {
        for (auto name : {kind.lower, kind.upper}) {
            const char* value = std::getenv(std::string(name).c_str());
            // A line break would start a line of its own in the listing.
            if (value != nullptr && std::string_view(value).find_first_of("\r\n") == std::string_view::npos) {
                environment += std::string(name) + "=" + value + "\n";
            }
        }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The record has the members of a tool's record, but nothing was run, hence commandStarted is
    // false. Having no proxy set is a valid answer and gives empty data with the same status.
    return json{{"status", "collected"},
                {"reason", "completed"},
                {"commandStarted", false},
                {"durationMs", static_cast<std::uint64_t>(elapsed.count())},
                {"data", reduce_proxy(environment)}};
}

json routes() {
    std::vector<std::string> all{"route", "show", "table", "all"};
    // The two runs must not depend on each other, because C++ does not fix the order in which
    // arguments are evaluated.
    return both_families(capture("/usr/sbin/ip", ip_arguments("-4", all)),
                         capture("/usr/sbin/ip", ip_arguments("-6", all)));
}

namespace {

// ip ends a route lookup that the kernel refused (no route: "Network is
// unreachable") with status 2, its netlink error. The lookup ran and
// answered: offline, that answer is what support needs, so it is collected.
bool no_route(json& record) {
    // Rewrites the record in place and reports whether it did. The exit code is compared as JSON,
    // so a missing or null one simply differs from 2.
    if (record.value("reason", "") != "commandFailed" || record.value("exitCode", json()) != 2) return false;
    record["status"] = "collected";
    record["reason"] = "noRoute";
    return true;
}

}  // namespace

json reachability() {
    // Both targets lie in ranges reserved for documentation. "route get" asks the kernel which
    // route it would pick and sends no packet to them.
    json first = capture("/usr/sbin/ip", ip_arguments("-4", {"route", "get", "192.0.2.1"}));
    json second = capture("/usr/sbin/ip", ip_arguments("-6", {"route", "get", "2001:db8::1"}));
    // Which families have no route at all, so that an empty answer is not
    // read as a lost one.
    json none = json::array();
    // Has to come before both_families, which chooses by status and moves the records. If IPv4 has
    // no route and IPv6 has one, both count as collected, the IPv4 record stays with reason
    // "noRoute", and the list is ["ipv4"].
    if (no_route(first)) none.push_back("ipv4");
    if (no_route(second)) none.push_back("ipv6");
    json record = both_families(std::move(first), std::move(second));
    record["data"]["noRoute"] = std::move(none);
    return record;
}

json dns() {
    json resolved = capture("/usr/bin/resolvectl", {"--no-pager", "status"});
    // If resolvectl did not collect, its record is dropped whole and the file's record, with its
    // own status, stands in for it.
    if (resolved.value("status", "") == "collected") return resolved;
    return read_file("/etc/resolv.conf");
}

json collect_environment() {
    json record = read_file("/etc/os-release");
    json machine = capture("/usr/bin/uname", {"-m"});
    json environment = json::object();
    // Points into the record's data, so the text is copied into environment before line data is
    // overwritten at the end. The record's status stays that of the os-release read; a failed
    // uname does not change it.
    const std::string* os = data_text(record);
    environment["os"] = os == nullptr ? json(nullptr) : json(*os);
#if defined(__x86_64__)
    // Two names, because the reported architecture and the kernel's machine name can differ, as
    // "arm64" and "aarch64" do below.
    constexpr std::string_view architecture = "x86_64", kernel_machine = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view architecture = "arm64", kernel_machine = "aarch64";
#else
    constexpr std::string_view architecture = "unknown", kernel_machine = "";
#endif
    environment["architecture"] = std::string(architecture);
    const std::string* reported = data_text(machine);
    // Compares the machine the kernel reports with the one this program was built for: an x86_64
    // build on a kernel that says "aarch64" gives true. uname ends its output with a line feed,
    // hence the trim. Null means that uname gave no usable answer.
    environment["translated"] = reported == nullptr || machine.value("status", "") != "collected"
                                    ? json(nullptr)
                                    : json(trim(*reported) != kernel_machine);
    environment["appVersion"] = std::string(Brisko::Brand::version);
    record["data"] = std::move(environment);
    return record;
}

json reduce_ruleset(std::string_view output) {
    // Parses without exceptions. Null stands for output that could not be understood, which
    // differs from three false values, the result of a ruleset without input chains.
    json document = json::parse(output, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return nullptr;
    auto items = document.find("nftables");
    if (items == document.end() || !items->is_array()) return nullptr;
    // Input chains by family, table and name; then what their rules do.
    struct Chain {
        // The chain's policy is drop, so a packet that no rule decides is dropped.
        bool drops_by_policy = false;
        // At least one rule drops or rejects.
        bool refuses = false;
        // At least one rule may let in more than loopback traffic and replies.
        bool admits_more = false;
    };
    std::map<std::string, Chain> chains;
    auto chain_key = [](const json& object) {
        return object.value("family", "") + " " + object.value("table", "") + " " + object.value("name", "");
    };
    // Chains are registered in a pass of their own, so a rule finds its chain wherever the two
    // stand in the listing.
    for (const auto& item : *items) {
        if (!item.is_object() || !item.contains("chain") || !item["chain"].is_object()) continue;
        const json& chain = item["chain"];
        if (!input_hook(chain)) continue;
        Chain& facts = chains[chain_key(chain)];
        facts.drops_by_policy = chain.value("policy", json()) == "drop";
    }
    for (const auto& item : *items) {
        if (!item.is_object() || !item.contains("rule") || !item["rule"].is_object()) continue;
        const json& rule = item["rule"];
        // A rule names its chain under "chain", so the members are renamed for chain_key to build
        // the same key, such as "inet filter input". They are fetched as JSON and checked first,
        // as value() with a string default would throw on another type.
        json named{{"family", rule.value("family", json(""))},
                   {"table", rule.value("table", json(""))},
                   {"name", rule.value("chain", json(""))}};
        if (!named["family"].is_string() || !named["table"].is_string() || !named["name"].is_string()) continue;
        auto found = chains.find(chain_key(named));
        if (found == chains.end()) continue;
        const json& expressions = rule.value("expr", json());
        if (has_verdict(expressions, "drop") || has_verdict(expressions, "reject")) found->second.refuses = true;
        // A jump may lead anywhere: it counts as letting more in.
        if (has_verdict(expressions, "jump") || has_verdict(expressions, "goto") ||
            (has_verdict(expressions, "accept") && !reply_or_loopback(expressions))) {
            found->second.admits_more = true;
        }
    }
    // One chain is enough to set a flag. A drop policy with just "iif lo accept" sets all three;
    // adding an accept for a TCP port sets admits_more and clears blockAll. An accept policy with
    // one drop rule sets enabled alone.
    bool enabled = false, stealth = false, block_all = false;
    for (const auto& [name, facts] : chains) {
        enabled = enabled || facts.drops_by_policy || facts.refuses;
        stealth = stealth || facts.drops_by_policy;
        block_all = block_all || (facts.drops_by_policy && !facts.admits_more);
    }
    return json{{"enabled", enabled}, {"stealthMode", stealth}, {"blockAll", block_all}};
}

json firewall() {
    json record = capture("/usr/sbin/nft", {"-j", "list", "ruleset"});
    const std::string* text = data_text(record);
    // The raw listing is replaced by the reduced facts, or by null when nft failed, so the ruleset
    // text does not stay in the record.
    record["data"] =
        record.value("status", "") == "collected" && text != nullptr ? reduce_ruleset(*text) : json(nullptr);
    // Only root may list the kernel's rules; the helper, root, lists the
    // product's own tables, which are the facts that matter here, as they
    // are now: it publishes them when asked.
    Brisko::HelperFacts::ask();
    std::optional<std::pair<Brisko::HelperFacts::Table, Brisko::HelperFacts::Table>> tables;
    if (auto facts = Brisko::HelperFacts::read()) tables = Brisko::HelperFacts::freshTables(*facts);
    if (tables) {
        // Data is null after a failed listing and must be an object before a member can be added.
        if (!record["data"].is_object()) record["data"] = json::object();
        record["data"]["productTables"] = {
            {std::string(Brisko::HelperFacts::killSwitchTable), Brisko::HelperFacts::toJson(tables->first)},
            {std::string(Brisko::HelperFacts::egressGuardTable), Brisko::HelperFacts::toJson(tables->second)}};
        // The helper's tables turn a failed listing into a collected one, and the reason tells the
        // reader that enabled, stealthMode and blockAll are absent because nft gave nothing.
        if (record.value("status", "") != "collected") {
            record["status"] = "collected";
            record["reason"] = "helperView";
        }
    }
    // A user cannot list the kernel's rules; the helper says whether its
    // egress guard holds.
    record["egressGuard"] = Brisko::EgressGuardReport::toJson(Brisko::EgressGuardReport::read());
    return record;
}

json signing() {
    auto t0 = std::chrono::steady_clock::now();
    auto keys = platform::trustedTeamKeys();
    // Without keys the check is not run and the answer is false. A failed verification is itself a
    // fact, so the status below is "collected" in both cases.
    bool verified = keys && platform::verifyOwnExecutable(*keys).satisfied();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return json{{"status", "collected"},
                {"reason", "completed"},
                {"commandStarted", false},
                {"durationMs", static_cast<std::uint64_t>(elapsed.count())},
                {"data", {{"scope", "collector executable"}, {"verified", verified}}}};
}

json launchd_facts(std::string_view output) {
    json state = json::object();
    constexpr std::array<std::string_view, 4> keys = {"state", "pid", "last exit code", "runs"};
    for_each_line(output, [&](std::string_view raw) {
        std::string_view line = trim(raw);
        for (auto key : keys) {
            // The key must be followed directly by " = ", so "state = running" gives state
            // "running", while a longer name that begins with "pid" is passed over.
            if (!line.starts_with(key) || line.substr(key.size()).substr(0, 3) != " = ") continue;
            std::string_view rest = line.substr(key.size() + 3);
            // Values of 32 or more characters, or with characters outside letters, digits, "-" and
            // space, are left out whole. Those kept stay strings, even a pid.
            if (rest.size() >= 32) continue;
            bool ok = true;
            for (char c : rest) {
                ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == ' ');
            }
            if (ok) state[std::string(key)] = std::string(rest);
        }
    });
    return state;
}

json launchd_state(std::string_view target) {
    json record = capture("/bin/launchctl", {"print", std::string(target)});
    // A member that the capture lacks becomes null, so the result has the same four keys whether
    // or not launchctl ran.
    auto copy = [&](const char* key) {
        auto it = record.find(key);
        return it == record.end() ? json(nullptr) : *it;
    };
    const std::string* text = data_text(record);
    return json{{"status", copy("status")},
                {"exitCode", copy("exitCode")},
                {"durationMs", copy("durationMs")},
                {"state", text == nullptr ? json::object() : launchd_facts(*text)}};
}

namespace {

// Whether a root-owned regular file is at the path (links followed, as an
// installed release may be reached through one); null when it cannot be told.
json root_file(const std::filesystem::path& path) {
    struct stat info {};
    // A missing path is a definite no; another error, such as a directory that may not be
    // searched, leaves the question open.
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? json(false) : json(nullptr);
    return S_ISREG(info.st_mode) && info.st_uid == 0;
}

}  // namespace

json service() {
    std::string label(Brisko::Brand::bundleId);
    json routing = launchd_state("system/" + label);
    json setup = launchd_state("system/" + label + ".setup");
    // Linux has no launchd: what it has of the helper is its installation
    // and, through the facts the running helper publishes, its process.
    json installation = {{"helper", root_file(Brisko::Brand::helperInstall() / "Sentrel")},
                         {"job", root_file(Brisko::Brand::daemonPath())}};
    auto facts = Brisko::HelperFacts::read();
    json process = {{"running", facts.has_value()}, {"pid", facts ? json(facts->pid) : json(nullptr)}};
    // Worked out before the values are moved into the result below. False counts as an answer:
    // without launchd, two known installation facts are enough for "collected", even if neither
    // file is there.
    bool collected = routing["status"] == "collected" || setup["status"] == "collected" ||
                     (!installation["helper"].is_null() && !installation["job"].is_null());
    return json{{"status", collected ? "collected" : "unavailable"},
                {"data",
                 {{"routing", std::move(routing)},
                  {"setupBroker", std::move(setup)},
                  {"installation", std::move(installation)},
                  {"process", std::move(process)}}}};
}

}  // namespace pindle::sources
