/*
 * Converts the client's public values to and from JSON and decides whether a configuration may
 * collect. The check splits the endpoint with libcurl, compares it with the production origin or a
 * local test host, and then tests platform, key length and release text. The helpers for URLs and
 * text length keep no state, so the result depends on the configuration and the current production
 * origin. The enabled flag and the expiry date are not part of this check; the client tests them
 * beside it.
 */
#include "AnalyticsKX/Configuration.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "api/Tolvane/Client.h"
#include "platform/DevelopmentSettings.h"

namespace AnalyticsKX {

using Tolvane::Json;
using Tolvane::ObjectReader;
using Tolvane::ObjectWriter;

Json AnalyticsRelease::toJson() const {
    return ObjectWriter().required("version", version).required("build", build).required("channel", channel).take();
}

AnalyticsRelease AnalyticsRelease::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    AnalyticsRelease release;
    release.version = reader.required<std::string>("version");
    release.build = reader.required<std::string>("build");
    release.channel = reader.required<AnalyticsReleaseChannel>("channel");
    return release;
}

Json AnalyticsOperationID::toJson() const { return Json{{"value", value.toString()}}; }

AnalyticsOperationID AnalyticsOperationID::fromJson(const Json& json, const std::string& path) {
    ObjectReader reader(json, path);
    auto text = reader.required<std::string>("value");
    auto uuid = platform::UUID::fromString(text);
    // Text that is present but not a UUID is reported at the member's own path, for example
    // "operation.value" when the caller passed "operation".
    if (!uuid) {
        throw Tolvane::DecodingError(Tolvane::DecodingError::Kind::dataCorrupted, "not a UUID", path + ".value");
    }
    return AnalyticsOperationID{*uuid};
}

Json AnalyticsDiagnostics::toJson() const {
    return ObjectWriter()
        .required("queued", queued)
        .required("expired", expired)
        .required("overflow", overflow)
        .required("rejected", rejected)
        .required("storageFailures", storageFailures)
        .required("journalOverflow", journalOverflow)
        .required("durable", durable)
        .take();
}

AnalyticsDiagnostics AnalyticsDiagnostics::fromJson(const Json& value, const std::string& path) {
    ObjectReader reader(value, path);
    AnalyticsDiagnostics diagnostics;
    diagnostics.queued = reader.required<std::int64_t>("queued");
    diagnostics.expired = reader.required<std::int64_t>("expired");
    diagnostics.overflow = reader.required<std::int64_t>("overflow");
    diagnostics.rejected = reader.required<std::int64_t>("rejected");
    diagnostics.storageFailures = reader.required<std::int64_t>("storageFailures");
    diagnostics.journalOverflow = reader.required<std::int64_t>("journalOverflow");
    diagnostics.durable = reader.required<bool>("durable");
    return diagnostics;
}

std::string productionOrigin() {
    // The setting is read on each call, so isValid compares against the value in force at that
    // moment.
    return platform::developmentSetting(platform::DevelopmentSetting::analyticsOrigin)
        .value_or(Tolvane::Servers::kBuiltInServer1);
}

bool matchesReleasePattern(std::string_view text) {
    // The size is in bytes, which equals characters here because anything outside ASCII is refused
    // below.
    if (text.empty() || text.size() > 40) return false;
    for (char c : text) {
        // Explicit ranges keep the result independent of the locale, unlike isalnum.
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '+' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

namespace {

struct UrlParts {
    bool parsed = false;
    std::string scheme, host, path;
    bool hasUser = false, hasPassword = false, hasQuery = false, hasFragment = false;
};

UrlParts splitUrl(const std::string& text) {
    UrlParts parts;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return parts;
    auto get = [&](CURLUPart part, std::string* out) {
        char* value = nullptr;
        // An absent part is an error code, not an empty string, which lets the flags below tell
        // whether a part exists.
        if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK || value == nullptr) return false;
        if (out != nullptr) *out = value;
        // The string from curl_url_get belongs to the caller and must go back through curl_free,
        // after it has been copied.
        curl_free(value);
        return true;
    };
    parts.parsed = get(CURLUPART_SCHEME, &parts.scheme) && get(CURLUPART_HOST, &parts.host);
    get(CURLUPART_PATH, &parts.path);
    parts.hasUser = get(CURLUPART_USER, nullptr);
    parts.hasPassword = get(CURLUPART_PASSWORD, nullptr);
    parts.hasQuery = get(CURLUPART_QUERY, nullptr) || text.find('?') != std::string::npos;
    parts.hasFragment = get(CURLUPART_FRAGMENT, nullptr) || text.find('#') != std::string::npos;
    return parts;
}

std::string stripSlashes(std::string text) {
    auto first = text.find_first_not_of('/');
    // Text made only of slashes, or empty text, becomes empty.
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of('/');
    return text.substr(first, last - first + 1);
}

// Characters as a reader counts them: code points, less combining marks.
std::size_t perceivedLength(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // The leading byte gives the length of the UTF-8 sequence. A stray continuation byte
        // counts as one character of its own.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xe  ? 3
                             : (lead >> 3) == 0x1e ? 4
                                                   : 1;
        char32_t point = lead;
        if (length > 1 && i + length <= text.size()) {
            // The mask keeps the payload bits of the leading byte. For C3 A9 the length is 2, the
            // mask 1f and the result E9, one character. A sequence cut off at the end skips this
            // and still counts as one.
            point = lead & (0x7f >> length);
            for (std::size_t k = 1; k < length; ++k)
                point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        // These marks, joiners and variation selectors add nothing to the count: "e" followed by
        // U+0301 is three bytes, two code points and a length of 1.
        bool combining = (point >= 0x0300 && point <= 0x036f) || (point >= 0x1ab0 && point <= 0x1aff) ||
                         (point >= 0x1dc0 && point <= 0x1dff) || (point >= 0x20d0 && point <= 0x20ff) ||
                         (point >= 0xfe20 && point <= 0xfe2f) || (point >= 0xfe00 && point <= 0xfe0f) ||
                         point == 0x200d;
        if (!combining) ++count;
        i += length;
    }
    return count;
}

}  // namespace

bool AnalyticsConfiguration::isValid() const {
    UrlParts url = splitUrl(endpoint);
    if (!url.parsed) return false;

    // Slashes at either end do not matter, so the origin is accepted with or without a final one.
    // It is accepted in every environment.
    bool endpointRule = stripSlashes(endpoint) == stripSlashes(productionOrigin());
    if (!endpointRule) {
        // Only qa may use another endpoint, and then only on the local machine; the port is not
        // restricted.
        endpointRule = environment == AnalyticsEnvironment::qa &&
                       (url.host == "localhost" || url.host == "127.0.0.1") &&
                       (url.scheme == "http" || url.scheme == "https");
    }
    if (!endpointRule) return false;
    // Projects other than vpn are limited to ios, while vpn may also run on macos by the platform
    // rule further down.
    if (project != AnalyticsProject::vpn && platform != AnalyticsPlatform::ios) return false;
    if (url.hasUser || url.hasPassword || url.hasQuery || url.hasFragment) return false;
    // libcurl gives "/" when the URL has no path, so both forms mean the bare origin.
    if (!url.path.empty() && url.path != "/") return false;
    if (platform != AnalyticsPlatform::macos && platform != AnalyticsPlatform::ios) return false;
    auto keyLength = perceivedLength(producerKey);
    // Both bounds are included: 16 and 128 pass, 15 and 129 do not.
    if (keyLength < 16 || keyLength > 128) return false;
    return matchesReleasePattern(release.version) && matchesReleasePattern(release.build);
}

}  // namespace AnalyticsKX
