/*
 * Supplies the product's origins, feed addresses, update key and installation paths. The built-in
 * values are checked at compile time; a development build may replace them through settings, which
 * are checked when first read. Values that depend on a setting are computed on the first call and
 * kept for the life of the process, and derived addresses are built by calling the accessor they
 * depend on, so one override reaches them all. The update feed follows this chain: origin,
 * download prefix, macOS feed, then a pass through curl's URL parser.
 */
#include "Brisko/Brand.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Brisko/VPNIPAddress.h"
#include "platform/DevelopmentSettings.h"
#include "platform/SystemRoot.h"

// The origins and the feed key are settings of the build: a release build
// passes its own with -D; these are the defaults. A development build also
// takes them from the environment, so the demo and the tests can point the
// client at loopback stand-ins without a rebuild; a release build never does.
#ifndef VELKO_WEBSITE_ORIGIN
#define VELKO_WEBSITE_ORIGIN "https://www.velkovpn.com"
#endif
#ifndef VELKO_SERVICE_ORIGIN
#define VELKO_SERVICE_ORIGIN "https://api.velkovpn.com"
#endif
#ifndef VELKO_ACCOUNT_ORIGIN
#define VELKO_ACCOUNT_ORIGIN "https://id.velkovpn.com"
#endif
#ifndef VELKO_UPDATE_ORIGIN
#define VELKO_UPDATE_ORIGIN "https://download.velkovpn.com"
#endif
#ifndef VELKO_UPDATE_PUBLIC_KEY
#define VELKO_UPDATE_PUBLIC_KEY "AYX166DwFY/RYzqlpXM9Xg/r+cUa3DRONEnHVxLJLLc="
#endif

namespace Brisko {
namespace {

// The characters of plain host names and IPv4 addresses. A slash, an @ or a question mark is not
// among them, which is how paths, user names and queries are refused.
constexpr bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// "scheme://host[:port]" with nothing after the host or port.
constexpr bool isOriginWithScheme(std::string_view text, std::string_view scheme) {
    if (!text.starts_with(scheme)) return false;
    std::string_view rest = text.substr(scheme.size());
    std::string_view host = rest;
    std::string_view port;
    // An IPv6 literal has colons of its own, so the port can be looked for only after the closing
    // bracket.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        // Only the characters are checked here, not whether they form an address.
        for (char c : rest.substr(1, close - 1)) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':')) return false;
        }
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
    } else {
        auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            // A colon with nothing after it is refused. A second colon would end up in the port
            // and fail the digit check below.
            if (port.empty()) return false;
        }
        if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return false;
        for (char c : host) {
            if (!isHostChar(c)) return false;
        }
    }
    // Five digits at most keep the sum at 99,999 or less, so it cannot overflow; the range check
    // then refuses values such as 65536 or 0. Without a port the loop does nothing and the origin
    // passes.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!port.empty() && (value == 0 || value > 65535)) return false;
    return true;
}

constexpr bool isHttpsOrigin(std::string_view text) { return isOriginWithScheme(text, "https://"); }

// Accepts exactly the canonical base64 text of 32 bytes: 43 characters of data and one equals
// sign. Two equals signs would mean 31 bytes, hence the test of the character before the last.
constexpr bool isBase64Key(std::string_view text) {
    if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
    for (std::size_t i = 0; i < 43; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    // 32 bytes leave 4 unused bits in the last character; canonical base64
    // has them zero.
    std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The 43 characters carry 258 bits, two more than 32 bytes need, so the last index must be a
    // multiple of 4. For example c, at index 28, passes and d, at 29, does not. The loop has
    // already shown that the character is in the alphabet, so find succeeds.
    return alphabet.find(text[42]) % 4 == 0;
}

// These stop the build when a value passed with -D is malformed, which is why setting can return
// the built-in value without checking it.
static_assert(isHttpsOrigin(VELKO_WEBSITE_ORIGIN), "VELKO_WEBSITE_ORIGIN must be an https origin");
static_assert(isHttpsOrigin(VELKO_SERVICE_ORIGIN), "VELKO_SERVICE_ORIGIN must be an https origin");
static_assert(isHttpsOrigin(VELKO_ACCOUNT_ORIGIN), "VELKO_ACCOUNT_ORIGIN must be an https origin");
static_assert(isHttpsOrigin(VELKO_UPDATE_ORIGIN), "VELKO_UPDATE_ORIGIN must be an https origin");
static_assert(isBase64Key(VELKO_UPDATE_PUBLIC_KEY), "VELKO_UPDATE_PUBLIC_KEY must be 32 bytes of base64");

// Expects an IPv6 host with its brackets, as the callers cut it out. No name is looked up.
bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // Only a literal 127.x.y.z: a name such as 127.0.0.1.example.net is not.
    const auto address = VPNIPAddress::parse(host);
    return address && address->isV4() && address->bytes()[0] == 127;
}

// A development override may also be plain http, but only towards this
// machine's loopback stand-ins.
bool isDevelopmentOrigin(std::string_view text) {
    if (isHttpsOrigin(text)) return true;
    if (!isOriginWithScheme(text, "http://")) return false;
    std::string_view hostPort = text.substr(7);
    std::string_view host = hostPort;
    if (hostPort.starts_with('[')) {
        host = hostPort.substr(0, hostPort.find(']') + 1);
    } else if (auto colon = hostPort.find(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
    }
    return isLoopbackHost(host);
}

// A development build may override a built-in value through its setting; a
// release build keeps the built-in value (it reads no setting).
std::string setting(platform::DevelopmentSetting which, std::string_view builtIn, bool (*valid)(std::string_view)) {
    if (auto value = platform::developmentSetting(which)) {
        // A bad override stops the caller instead of quietly giving the built-in value, so a
        // typing error cannot send a test client to the real service. An exception during a
        // static's first use leaves it unset, and the next call tries again.
        if (!valid(*value)) {
            throw std::invalid_argument(std::string(platform::variableName(which)) +
                                        " is not a valid value: " + *value);
        }
        return *value;
    }
    return std::string(builtIn);
}

// A development override may also be plain http towards loopback stand-ins.
constexpr auto originCheck = platform::releaseBuild ? isHttpsOrigin : isDevelopmentOrigin;

std::string hostOf(std::string_view origin) {
    std::string_view rest = origin.substr(origin.find("://") + 3);
    if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

std::string parsedURL(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    // With no flags set, curl refuses a text without a scheme instead of guessing one.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        throw std::invalid_argument("the update feed URL is not a valid absolute URL: " + text);
    }
    char* out = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) {
        throw std::invalid_argument("the update feed URL is not a valid absolute URL: " + text);
    }
    // Copied before the release: curl allocated the text, so it has to be freed with curl_free.
    std::string result(out);
    curl_free(out);
    return result;
}

}  // namespace

namespace UpdateTrust {

// Brand::accountOrigin reads the same setting with the same check; change both together, or the
// two will disagree.
const std::string& accountOrigin() {
    static const std::string value =
        setting(platform::DevelopmentSetting::accountOrigin, VELKO_ACCOUNT_ORIGIN, originCheck);
    return value;
}

// The checked origin cannot end in a slash, so joining gives exactly one. The prefix itself ends
// in a slash, and the feed names are added straight to it.
const std::string& downloadPrefix() {
    static const std::string value =
        setting(platform::DevelopmentSetting::updateOrigin, VELKO_UPDATE_ORIGIN, originCheck) +
        "/releases/velkovpn/updates/";
    return value;
}

// Brand::macosFeed builds on downloadPrefix above, so the feed lies under the same origin as the
// downloads. Because each value is a static inside its function, it is ready whenever another one
// asks for it, in any order.
const std::string& feedURL() {
    static const std::string value = parsedURL(Brand::macosFeed());
    return value;
}

// An overridden key passes the same check at run time that the built-in one passed during the
// build.
const std::string& publicKey() {
    static const std::string value =
        setting(platform::DevelopmentSetting::updatePublicKey, VELKO_UPDATE_PUBLIC_KEY, isBase64Key);
    return value;
}

}  // namespace UpdateTrust

namespace Brand {

// The paths are worked out on each call through systemPath, unlike the origins, which are fixed at
// first use.
std::filesystem::path appPath() { return platform::systemPath(literal::appPath); }
std::filesystem::path helperBase() { return platform::systemPath(literal::helperBase); }
std::filesystem::path helperInstall() { return platform::systemPath(literal::helperInstall); }
std::filesystem::path stateDirectory() { return platform::systemPath(literal::stateDirectory); }
std::filesystem::path runtimeDirectory() { return platform::systemPath(literal::runtimeDirectory); }
std::filesystem::path helperSocket() { return platform::systemPath(literal::helperSocket); }
std::filesystem::path daemonPath() { return platform::systemPath(literal::daemonPath); }
std::filesystem::path updateDaemonPath() { return platform::systemPath(literal::updateDaemonPath); }
std::filesystem::path removalDaemonPath() { return platform::systemPath(literal::removalDaemonPath); }
std::filesystem::path cliPath() { return platform::systemPath(literal::cliPath); }

const std::string& websiteOrigin() {
    static const std::string value =
        setting(platform::DevelopmentSetting::websiteOrigin, VELKO_WEBSITE_ORIGIN, originCheck);
    return value;
}

// Without scheme or port, so two origins that differ only in their port give the same host.
const std::string& websiteHost() {
    static const std::string value = hostOf(websiteOrigin());
    return value;
}

// Follows an overridden website origin, since it is built from the accessor and not from the
// macro.
const std::string& textBillingURL() {
    static const std::string value = websiteOrigin() + "/billing";
    return value;
}

const std::string& textServiceOrigin() {
    static const std::string value =
        setting(platform::DevelopmentSetting::serviceOrigin, VELKO_SERVICE_ORIGIN, originCheck);
    return value;
}

const std::string& accountOrigin() {
    static const std::string value =
        setting(platform::DevelopmentSetting::accountOrigin, VELKO_ACCOUNT_ORIGIN, originCheck);
    return value;
}

const std::string& downloadPrefix() { return UpdateTrust::downloadPrefix(); }

// Taken from the prefix as text; UpdateTrust::feedURL is the form that has gone through the URL
// parser.
const std::string& macosFeed() {
    static const std::string value = downloadPrefix() + "stable/macos.json";
    return value;
}

const std::string& windowsFeed() {
    static const std::string value = downloadPrefix() + "stable/windows.json";
    return value;
}

// The Arm64 build has a feed of its own beside the general Windows one, under the same prefix.
const std::string& windowsArm64Feed() {
    static const std::string value = downloadPrefix() + "stable/windows-arm64.json";
    return value;
}

const std::string& textWindowsFeedURL() { return windowsFeed(); }
const std::string& textWindowsArm64FeedURL() { return windowsArm64Feed(); }
const std::string& publicKey() { return UpdateTrust::publicKey(); }

}  // namespace Brand
}  // namespace Brisko
