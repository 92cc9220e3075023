#include "desktop/diagnostics/SystemSources.h"

#include <curl/curl.h>
#include <array>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>

#include "Brisko/Brand.h"
#include "desktop/diagnostics/Capture.h"
#include "desktop/diagnostics/Utf8.h"

namespace pindle::sources {
namespace {

using nlohmann::json;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Calls each line of text (split at "\n", one "\r" before it dropped).
template <typename F>
void for_each_line(std::string_view text, F&& f) {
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
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

constexpr std::array<std::string_view, 7> number_keys = {
    "HTTPEnable", "HTTPPort", "SOCKSEnable", "SOCKSPort", "HTTPSEnable", "HTTPSPort", "ProxyAutoConfigEnable"};
constexpr std::array<std::string_view, 4> text_keys = {"HTTPProxy", "SOCKSProxy", "HTTPSProxy",
                                                       "ProxyAutoConfigURLString"};

bool plain_host_text(std::string_view text) {
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// scheme://host[:port] of a proxy URL, or nothing when it is not one.
std::optional<std::string> reduce_url(std::string_view value) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    std::string text(value);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    std::uint64_t default_port;
    if (*scheme == "http") {
        default_port = 80;
    } else if (*scheme == "https") {
        default_port = 443;
    } else if (*scheme == "socks" || *scheme == "socks5") {
        default_port = 1080;
    } else {
        return std::nullopt;
    }
    std::string host = url_part(url.get(), CURLUPART_HOST).value_or("");
    // The parser's host is kept only in the plain form a proxy host has.
    if (!plain_host_text(host)) host = "[redacted]";
    std::string out = *scheme + "://" + host;
    if (auto port = url_part(url.get(), CURLUPART_PORT)) {
        auto number = unsigned_number(*port);
        if (number && *number != default_port) out += ":" + std::to_string(*number);
    }
    return out;
}

std::string reduce_text(std::string_view raw) {
    std::string_view value = trim(raw);
    if (auto url = reduce_url(value)) return *url;
    if (value.size() > 255) return "[redacted]";
    if (value.find_first_of("#/=?@\\") != std::string_view::npos) return "[redacted]";
    if (!plain_host_text(value)) return "[redacted]";
    return std::string(value);
}

const std::string* data_text(const json& record) {
    auto it = record.find("data");
    return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

json plain(std::string_view program, const std::vector<std::string>& arguments) { return capture(program, arguments); }

json reduce_proxy(std::string_view output) {
    json summary = json::object();
    for_each_line(output, [&](std::string_view raw) {
        std::string_view line = trim(raw);
        auto separator = line.find(" : ");
        if (separator == std::string_view::npos) return;
        std::string_view key = line.substr(0, separator);
        std::string_view value = line.substr(separator + 3);
        for (auto known : number_keys) {
            if (key != known) continue;
            if (auto number = unsigned_number(value)) {
                summary[std::string(key)] = *number;
            } else {
                summary.erase(std::string(key));
            }
            return;
        }
        for (auto known : text_keys) {
            if (key == known) summary[std::string(key)] = reduce_text(value);
        }
    });
    return summary;
}

json proxy() {
    json record = capture("/usr/sbin/scutil", {"--proxy"});
    const std::string* text = data_text(record);
    record["data"] = text == nullptr ? json(nullptr) : reduce_proxy(*text);
    return record;
}

json collect_environment() {
    json record = capture("/usr/bin/sw_vers", {});
    json translation = capture("/usr/sbin/sysctl", {"-n", "sysctl.proc_translated"});
    json environment = json::object();
    const std::string* os = data_text(record);
    environment["os"] = os == nullptr ? json(nullptr) : json(*os);
#if defined(__x86_64__)
    environment["architecture"] = "x86_64";
#elif defined(__aarch64__)
    environment["architecture"] = "arm64";
#else
    environment["architecture"] = "unknown";
#endif
    const std::string* flag = data_text(translation);
    environment["translated"] = flag == nullptr ? json(nullptr) : json(trim(*flag) == "1");
    environment["appVersion"] = std::string(Brisko::Brand::version);
    record["data"] = std::move(environment);
    return record;
}

json firewall() {
    json record = capture("/usr/libexec/ApplicationFirewall/socketfilterfw",
                          {"--getglobalstate", "--getstealthmode", "--getblockall"});
    std::string text;
    if (const std::string* data = data_text(record)) text = *data;
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (record.value("status", "") == "collected") {
        record["data"] = json{{"enabled", text.find("firewall is enabled") != std::string::npos},
                              {"stealthMode", text.find("stealth mode is on") != std::string::npos},
                              {"blockAll", text.find("block all state set to enabled") != std::string::npos}};
    } else {
        record["data"] = nullptr;
    }
    return record;
}

json signing() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return json{{"status", "unavailable"}};
    std::string path = executable.string();
    if (!valid_utf8(path)) path.clear();
    json record = capture("/usr/bin/codesign", {"--verify", "--strict", path});
    auto code = record.find("exitCode");
    bool verified = code != record.end() && code->is_number_integer() && code->get<int>() == 0;
    record["data"] = json{{"scope", "collector executable"}, {"verified", verified}};
    return record;
}

json launchd_facts(std::string_view output) {
    json state = json::object();
    constexpr std::array<std::string_view, 4> keys = {"state", "pid", "last exit code", "runs"};
    for_each_line(output, [&](std::string_view raw) {
        std::string_view line = trim(raw);
        for (auto key : keys) {
            if (!line.starts_with(key) || line.substr(key.size()).substr(0, 3) != " = ") continue;
            std::string_view rest = line.substr(key.size() + 3);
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

json service() {
    std::string label(Brisko::Brand::bundleId);
    json routing = launchd_state("system/" + label);
    json setup = launchd_state("system/" + label + ".setup");
    bool collected = routing["status"] == "collected" || setup["status"] == "collected";
    return json{{"status", collected ? "collected" : "unavailable"},
                {"data", {{"routing", std::move(routing)}, {"setupBroker", std::move(setup)}}}};
}

}  // namespace pindle::sources
