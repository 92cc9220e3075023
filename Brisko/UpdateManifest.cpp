/*
 * Turns feed JSON into a manifest and then decides whether that manifest may be acted on. Decoding
 * checks only presence, type and integer range; the values are judged by validate, which throws at
 * the first broken rule, so a decoded manifest must still pass it before its address, size or
 * digest is used. Version texts go through ReleaseVersion there and again in isNewer and
 * isRequired. The enum tables hold the wire names for error texts and for the progress report,
 * whose decoder checks its own ranges.
 */
#include "Brisko/UpdateManifest.h"

#include <curl/curl.h>

#include <limits>
#include <memory>

#include "Brisko/Brand.h"
#include "api/runtime/Coding.h"

template <>
struct api::EnumTable<Brisko::UpdateFailure> {
    using enum Brisko::UpdateFailure;
    // The row count is part of the type, so a new enumerator needs both a row here and a higher
    // count.
    static constexpr std::array<std::pair<Brisko::UpdateFailure, std::string_view>, 5> cases{{
        {updateUnavailable, "updateUnavailable"},
        {updateInvalid, "updateInvalid"},
        {updateFailed, "updateFailed"},
        {updateRolledBack, "updateRolledBack"},
        {updateNeedsSpace, "updateNeedsSpace"},
    }};
};

template <>
struct api::EnumTable<Brisko::UpdateProgress::Phase> {
    using enum Brisko::UpdateProgress::Phase;
    static constexpr std::array<std::pair<Brisko::UpdateProgress::Phase, std::string_view>, 7> cases{{
        {downloading, "downloading"},
        {verifying, "verifying"},
        {ready, "ready"},
        {installing, "installing"},
        {complete, "complete"},
        {failed, "failed"},
        {rolledBack, "rolledBack"},
    }};
};

namespace Brisko {
namespace {

// Archive size bounds in bytes, both inclusive: 1,000 passes and 999 does not.
constexpr std::int64_t minimumSize = 1'000;
constexpr std::int64_t maximumSize = 1'500'000'000;
// 366 days of 86,400 seconds each; a validity of exactly this length still passes.
constexpr std::int64_t maximumValiditySeconds = 31'622'400;
// Five minutes by which publishedAt may run ahead of the local clock. Expiry gets no such
// allowance.
constexpr std::int64_t clockSkewSeconds = 300;
// Counted in bytes, not letters: a Russian note in UTF-8 takes two bytes a letter, so about 2,000
// letters fit.
constexpr std::size_t maximumNoteBytes = 4'000;

[[noreturn]] void invalid(const std::string& detail) { throw UpdateError(UpdateFailure::updateInvalid, detail); }

// Port, user, password, query and fragment are kept as presence alone, because validate refuses
// them whatever their value.
struct UrlParts {
    std::string scheme, host, path;
    bool hasPort = false, hasUser = false, hasPassword = false, hasQuery = false, hasFragment = false;
};

// Gives no value when libcurl reports an error for the part, which includes a part the URL does
// not have. The text is copied before curl_free releases libcurl's buffer; curl_free accepts the
// null left by a failure.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags, bool& present) {
    char* out = nullptr;
    CURLUcode code = curl_url_get(url, part, &out, flags);
    present = code == CURLUE_OK && out != nullptr;
    std::optional<std::string> value;
    if (present) value = out;
    curl_free(out);
    return value;
}

std::optional<UrlParts> parseUrl(const std::string& text) {
    // The handle is released on each return path. CURLU_NON_SUPPORT_SCHEME lets a scheme unknown
    // to libcurl parse, so that validate can refuse it as not https.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    // As written: no dot-segment clean-up, so a ".." stays visible to the rules.
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    bool present = false;
    parts.scheme = urlPart(url.get(), CURLUPART_SCHEME, 0, present).value_or("");
    parts.host = urlPart(url.get(), CURLUPART_HOST, 0, present).value_or("");
    // Without flags libcurl does not fill in a scheme's default port, so hasPort means a port
    // written in the text, and even ":443" counts.
    urlPart(url.get(), CURLUPART_PORT, 0, parts.hasPort);
    urlPart(url.get(), CURLUPART_USER, 0, parts.hasUser);
    urlPart(url.get(), CURLUPART_PASSWORD, 0, parts.hasPassword);
    // Decoded, so that the path rules see "%2e%2e" as "..", "%5c" as a backslash and "%2f" as a
    // separator.
    auto path = urlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE, present);
    if (!path) return std::nullopt;  // a path that does not decode
    parts.path = *path;
    // libcurl drops an empty query or fragment; the text still names one.
    parts.hasQuery = text.find('?') != std::string::npos;
    parts.hasFragment = text.find('#') != std::string::npos;
    return parts;
}

// An empty result for a prefix that does not parse cannot match, since validate refuses an empty
// archive host before it compares the two.
std::string originHost(std::string_view prefix) {
    auto parsed = parseUrl(std::string(prefix));
    return parsed ? parsed->host : std::string();
}

bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Seconds compared as real numbers, done exactly in nanoseconds.
__int128 toNanoseconds(std::int64_t seconds) { return static_cast<__int128>(seconds) * 1'000'000'000; }
__int128 toNanoseconds(UpdateClock::time_point now) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// Reads one member strictly. A missing key raises the library's out_of_range error from at(), a
// null or a wrong type its type_error, so decoding fails with JSON errors and not with
// UpdateError.
template <typename Value>
Value requiredMember(const nlohmann::json& json, const char* key) {
    const nlohmann::json& member = json.at(key);
    if (member.is_null()) throw nlohmann::json::type_error::create(302, std::string(key) + " must not be null", &json);
    if constexpr (std::is_same_v<Value, std::int64_t>) {
        // get would cut 1000.9 down to 1000 without an error, so a fraction has to be refused
        // first.
        if (!member.is_number_integer())
            throw nlohmann::json::type_error::create(302, std::string(key) + " must be an integer", &json);
        // The library keeps large positive numbers as unsigned; 9223372036854775808 would turn
        // negative when read as a signed value.
        if (member.is_number_unsigned() &&
            member.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw nlohmann::json::out_of_range::create(406, std::string(key) + " is out of range", &json);
    }
    return member.get<Value>();
}

}  // namespace

std::string_view toString(UpdateFailure failure) { return api::rawValue(failure); }

std::optional<UpdateFailure> updateFailureFromString(std::string_view text) {
    return api::fromRawValue<UpdateFailure>(text);
}

std::string_view toString(UpdateProgress::Phase phase) { return api::rawValue(phase); }

std::optional<UpdateProgress::Phase> updatePhaseFromString(std::string_view text) {
    return api::fromRawValue<UpdateProgress::Phase>(text);
}

ReleaseVersion::ReleaseVersion(std::string_view text) {
    std::size_t index = 0, start = 0;
    // Runs one step past the last character, so that the end of the text closes a number just as a
    // dot does: "1.20.3" closes numbers at i = 1, 4 and 6.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') {
            if (text[i] < '0' || text[i] > '9') invalid("release version has a character other than digits and dots");
            continue;
        }
        std::string_view number = text.substr(start, i - start);
        // The index test comes before the write to parts_, so a fourth number throws and cannot
        // run past the array. The empty test catches "1..2" and a trailing dot; "0" passes but
        // "01" does not. Six digits at most also keep the sum below from overflowing.
        if (index >= 3 || number.empty() || number.size() > 6 || (number.size() > 1 && number[0] == '0'))
            invalid("release version is not three numbers");
        std::int64_t value = 0;
        for (char c : number) value = value * 10 + (c - '0');
        parts_[index++] = value;
        start = i + 1;
    }
    // Too few numbers end up here: "1.2" leaves index at 2.
    if (index != 3) invalid("release version is not three numbers");
}

void UpdateManifest::validate(UpdateClock::time_point now) const { validate(now, UpdateTrust::downloadPrefix()); }

// The first broken rule throws, so the detail names that one alone. The order matters: the URL
// parts are read only after a successful parse, and the two times are subtracted only once both
// are known to be positive.
void UpdateManifest::validate(UpdateClock::time_point now, std::string_view downloadPrefix) const {
    // Building the two values also checks their form. They compare number by number, so 1.10.0 is
    // above 1.9.0; equal versions are allowed.
    ReleaseVersion release(version);
    ReleaseVersion minimum(minimumVersion);
    if (release < minimum) invalid("version is below the minimum version");
    if (platform != "macos-universal") invalid("platform is not macos-universal");
    // A match on text alone would let a longer host name through if the prefix ended at the host,
    // so the parsed hosts are compared as well.
    if (!std::string_view(url).starts_with(downloadPrefix)) invalid("archive address is outside the download prefix");
    auto parts = parseUrl(url);
    if (!parts) invalid("archive address is not a URL");
    if (parts->scheme != "https") invalid("archive address is not https");
    if (parts->host.empty() || parts->host != originHost(downloadPrefix))
        invalid("archive host is not the update host");
    if (parts->hasPort) invalid("archive address names a port");
    if (parts->hasUser || parts->hasPassword || parts->hasQuery || parts->hasFragment)
        invalid("archive address has user, query or fragment");
    // The match is case-sensitive and made on the decoded path, so ".ZIP" is refused.
    if (!std::string_view(parts->path).ends_with(".zip")) invalid("archive is not a .zip");
    // A server may take a backslash for a separator, and then "\..\" climbs
    // out of the release folder as "/../" would.
    if (parts->path.find('\\') != std::string::npos) invalid("archive path has a backslash");
    // Takes the decoded path one segment at a time: "/a/../b.zip" gives "", "a" and then "..",
    // which throws. Only a whole segment counts, so a name such as "..b" passes.
    for (std::size_t start = 0; start <= parts->path.size();) {
        std::size_t slash = parts->path.find('/', start);
        if (slash == std::string::npos) slash = parts->path.size();
        if (parts->path.compare(start, slash - start, "..") == 0 && slash - start == 2)
            invalid("archive path has a .. segment");
        start = slash + 1;
    }
    if (size < minimumSize || size > maximumSize) invalid("archive size is out of range");
    if (!isLowerHexDigest(sha256)) invalid("sha256 is not 64 lower-case hex digits");
    if (publishedAt <= 0) invalid("publishedAt is not positive");
    // With now at 1,000,000 seconds, a publishedAt of 1,000,300 passes and 1,000,301 does not.
    if (toNanoseconds(publishedAt) > toNanoseconds(now) + toNanoseconds(clockSkewSeconds))
        invalid("publishedAt lies in the future");
    if (expiresAt <= publishedAt) invalid("expiresAt is not after publishedAt");
    // Both times are positive here and expiresAt is the larger, so the subtraction cannot
    // overflow.
    if (expiresAt - publishedAt > maximumValiditySeconds) invalid("validity is longer than 366 days");
    // The end is exclusive: a manifest whose expiresAt equals now has already expired.
    if (toNanoseconds(expiresAt) <= toNanoseconds(now)) invalid("manifest has expired");
    // Either language may be absent, and an empty map passes.
    for (const auto& [language, note] : notes) {
        if (language != "en" && language != "ru") invalid("notes have a language other than en and ru");
        if (note.size() > maximumNoteBytes) invalid("a note is longer than 4,000 bytes");
    }
}

// Equal versions give false. A text that is not a release version, on either side, throws
// UpdateError(updateInvalid).
bool UpdateManifest::isNewer(std::string_view running) const {
    ReleaseVersion offered(version);
    return ReleaseVersion(running) < offered;
}

// A running release equal to the minimum is not forced to update; 1.9.0 against a minimum of
// 1.10.0 is.
bool UpdateManifest::isRequired(std::string_view running) const {
    ReleaseVersion minimum(minimumVersion);
    return ReleaseVersion(running) < minimum;
}

void to_json(nlohmann::json& json, const UpdateManifest& manifest) {
    // Each inner pair starts with a string, which makes the library build an object and not an
    // array. The keys must stay those that from_json demands.
    json = nlohmann::json{{"version", manifest.version},
                          {"minimumVersion", manifest.minimumVersion},
                          {"platform", manifest.platform},
                          {"url", manifest.url},
                          {"size", manifest.size},
                          {"sha256", manifest.sha256},
                          {"publishedAt", manifest.publishedAt},
                          {"expiresAt", manifest.expiresAt},
                          {"notes", manifest.notes}};
}

// Fills the members in turn, so an error partway leaves the manifest partly overwritten. No value
// rule applies yet: a size of -5 decodes and is refused by validate.
void from_json(const nlohmann::json& json, UpdateManifest& manifest) {
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "a manifest must be an object", &json);
    manifest.version = requiredMember<std::string>(json, "version");
    manifest.minimumVersion = requiredMember<std::string>(json, "minimumVersion");
    manifest.platform = requiredMember<std::string>(json, "platform");
    manifest.url = requiredMember<std::string>(json, "url");
    manifest.size = requiredMember<std::int64_t>(json, "size");
    manifest.sha256 = requiredMember<std::string>(json, "sha256");
    manifest.publishedAt = requiredMember<std::int64_t>(json, "publishedAt");
    manifest.expiresAt = requiredMember<std::int64_t>(json, "expiresAt");
    manifest.notes = requiredMember<std::map<std::string, std::string>>(json, "notes");
}

void to_json(nlohmann::json& json, const UpdateProgress& progress) {
    json = nlohmann::json{
        {"phase", toString(progress.phase)}, {"version", progress.version}, {"percent", progress.percent}};
    // The key is left out when there is no error; the decoder treats an absent key and a null
    // alike.
    if (progress.error) json["error"] = *progress.error;
}

void from_json(const nlohmann::json& json, UpdateProgress& progress) {
    auto phase = updatePhaseFromString(json.at("phase").get<std::string>());
    if (!phase) throw nlohmann::json::type_error::create(302, "unknown update phase", &json);
    progress.phase = *phase;
    progress.version = json.at("version").get<std::string>();
    // A whole number from 0 to 100: neither 50.7 nor a value that would wrap
    // into that range as an int.
    const auto& percent = json.at("percent");
    if (!percent.is_number_integer())
        throw nlohmann::json::type_error::create(302, "percent must be an integer", &json);
    // Compared at full width before narrowing: 4294967346 would become 50 as a 32-bit int.
    if (percent.is_number_unsigned() ? percent.get<std::uint64_t>() > 100
                                     : (percent.get<std::int64_t>() < 0 || percent.get<std::int64_t>() > 100))
        throw nlohmann::json::out_of_range::create(406, "percent lies outside 0 to 100", &json);
    progress.percent = percent.get<int>();
    // Cleared first, so that a reused object does not keep an error from an earlier report.
    progress.error.reset();
    if (auto it = json.find("error"); it != json.end() && !it->is_null()) progress.error = it->get<std::string>();
}

}  // namespace Brisko
