/*
 * Holds the secrets of one browser sign-in, builds the URL that starts it and checks the URL that
 * ends it. The constructor draws state, verifier and nonce; authorizeURL() sends out state, nonce
 * and the verifier's hash, and code() accepts only a callback that brings the same state back. The
 * same object must therefore be kept from the URL to the callback, as a new one holds other
 * values. Neither method changes the object.
 */
#include "Brisko/SignInAttempt.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Brisko/Brand.h"
#include "Brisko/SignedUpdate.h"
#include "api/runtime/Coding.h"
#include "platform/Random.h"
#include "platform/Sha256.h"

// Backs toString() and loginErrorFromString(). The texts also become the what() of
// LoginAttemptError, so changing one changes both.
template <>
struct api::EnumTable<Brisko::LoginError> {
    using enum Brisko::LoginError;
    static constexpr std::array<std::pair<Brisko::LoginError, std::string_view>, 3> cases{{
        {invalidCallback, "invalidCallback"},
        {cancelled, "cancelled"},
        {randomUnavailable, "randomUnavailable"},
    }};
};

namespace Brisko {
namespace {

// Checked before any parsing, so the work spent on a callback is bounded.
constexpr std::size_t maximumCallbackBytes = 8'192;

// The client and callback are spelled out again in the class; the build stops if they differ from
// the Brand constants.
static_assert(LoginAttempt::clientID == Brand::macosClient);
static_assert(LoginAttempt::callback == Brand::authCallback);

[[noreturn]] void fail(LoginError error) { throw LoginAttemptError(error); }

// Turns standard base64 into the URL alphabet and drops the padding. 32 bytes give 44 characters
// ending in one "=", so 43 remain.
std::string base64url(std::string_view bytes) {
    std::string text = encodeBase64(bytes);
    std::string out;
    for (char c : text) {
        if (c == '+')
            out.push_back('-');
        else if (c == '/')
            out.push_back('_');
        else if (c != '=')
            out.push_back(c);
    }
    return out;
}

// 32 random bytes as 43 characters, which is also the shortest verifier PKCE allows. Fewer bytes
// would break that minimum.
std::string randomToken() {
    std::array<std::uint8_t, 32> bytes{};
    try {
        platform::fillRandom(bytes);
    } catch (const std::exception&) {
        fail(LoginError::randomUnavailable);
    }
    return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (isUnreserved(c)) {
            out.push_back(c);
        } else {
            // char may be signed, and a negative value shifted right would index before the start
            // of hex. A space (0x20) becomes "%20", a colon (0x3A) "%3A".
            auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a query name or value; "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A "%" with fewer than two hex digits after it makes the whole text invalid. "%41" gives
        // 4 * 16 + 1 = 65, the letter A; "%4" at the end leaves low at -1.
        int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own increment passes the "%".
        i += 2;
    }
    return out;
}

struct QueryItem {
    std::string name;
    // Empty when the item has no "=", so "code" and "code=" stay distinguishable.
    std::optional<std::string> value;
};

struct Callback {
    std::string scheme, authority, path;
    std::optional<std::string> query;
    bool hasFragment = false;
};

// A strict split of the callback text: scheme "://" authority path
// ["?" query] ["#" fragment]. Anything a URL may not hold is refused.
std::optional<Callback> splitCallback(std::string_view text) {
    // Lets through printable ASCII only, less the characters listed. The cast makes bytes from
    // 0x80 up compare as large values, not negative ones.
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return std::nullopt;
    }
    Callback parts;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parts.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    // Without a "/", "?" or "#" the whole rest is the authority, and path and query stay empty.
    auto authorityEnd = rest.find_first_of("/?#");
    parts.authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The fragment is cut off before the query is looked for, because a "?" behind the "#" belongs
    // to the fragment.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.hasFragment = true;
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
    return parts;
}

std::optional<std::vector<QueryItem>> queryItems(const std::string& query) {
    std::vector<QueryItem> items;
    std::size_t start = 0;
    // With "<=" an empty query or a trailing "&" gets one more pass over an empty item, which is
    // skipped. The loop ends because start then becomes size + 1.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string_view item(query.data() + start, end - start);
        if (!item.empty()) {
            // Items are split at "&" and the first "=" before decoding, so an encoded "%26" or
            // "%3D" remains part of its name or value.
            auto equals = item.find('=');
            auto name = percentDecode(item.substr(0, equals));
            if (!name) return std::nullopt;
            QueryItem decoded{*name, std::nullopt};
            if (equals != std::string_view::npos) {
                decoded.value = percentDecode(item.substr(equals + 1));
                if (!decoded.value) return std::nullopt;
            }
            items.push_back(std::move(decoded));
        }
        start = end + 1;
    }
    return items;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. The lengths must match
// first, since it reads a.size() bytes from both.
bool equalSecrets(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view toString(LoginError error) { return api::rawValue(error); }

std::optional<LoginError> loginErrorFromString(std::string_view text) { return api::fromRawValue<LoginError>(text); }

// Three independent draws: if one fails, the exception leaves no attempt behind.
LoginAttempt::LoginAttempt(bool selectAccount)
    : state_(randomToken()), verifier_(randomToken()), nonce_(randomToken()), selectAccount_(selectAccount) {}

std::string LoginAttempt::codeChallenge() const {
    // The hash covers the 43-character verifier text, not the 32 bytes behind it, because that
    // text is what the server hashes to compare.
    auto digest = platform::sha256(verifier_);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string LoginAttempt::authorizeURL(std::string_view auth) const {
    // libcurl would read "https:///x" as the host "x"; the text itself must
    // name a host right after the scheme.
    if (!auth.starts_with("https://") || auth.size() == 8 ||
        std::string_view("/?#").find(auth[8]) != std::string_view::npos)
        fail(LoginError::invalidCallback);
    // The unique_ptr frees the handle on every exit, including a throw. Strings from curl_url_get
    // are separate allocations that need curl_free.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(auth).c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
        fail(LoginError::invalidCallback);
    char* host = nullptr;
    bool hasHost = curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl_free(host);
    if (!hasHost) fail(LoginError::invalidCallback);

    char* rawPath = nullptr;
    std::string path = "/";
    if (curl_url_get(url.get(), CURLUPART_PATH, &rawPath, 0) == CURLUE_OK && rawPath) path = rawPath;
    curl_free(rawPath);
    // The closing slash keeps a base path whole: "/base" becomes "/base/oidc/authorize", and a
    // bare origin "/oidc/authorize".
    if (!path.ends_with('/')) path.push_back('/');
    path += "oidc/authorize";

    std::vector<std::pair<std::string_view, std::string>> parameters = {
        {"response_type", "code"},
        {"client_id", std::string(clientID)},
        {"redirect_uri", std::string(callback)},
        {"scope", "openid profile offline_access"},
        {"state", state_},
        {"nonce", nonce_},
        {"code_challenge", codeChallenge()},
        {"code_challenge_method", "S256"},
    };
    if (selectAccount_) parameters.emplace_back("prompt", "select_account");
    std::string query;
    // Names and values are encoded here, so the query is handed to libcurl without its encoding
    // flag; encoding again would turn each "%" into "%25".
    for (const auto& [name, value] : parameters) {
        if (!query.empty()) query.push_back('&');
        query += percentEncode(name) + "=" + percentEncode(value);
    }
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK)
        fail(LoginError::invalidCallback);
    char* out = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) fail(LoginError::invalidCallback);
    std::string result(out);
    curl_free(out);
    return result;
}

// Works from the outside in: length, URL form, fixed address, state, error, code. The state comes
// before the error, so an error answer with a wrong state counts as invalidCallback and not as
// cancelled.
std::string LoginAttempt::code(std::string_view callbackURL) const {
    if (callbackURL.size() > maximumCallbackBytes) fail(LoginError::invalidCallback);
    auto parts = splitCallback(callbackURL);
    if (!parts) fail(LoginError::invalidCallback);
    // The authority must be the bare host "auth": no user, password or port.
    if (parts->scheme != Brand::bundleId || parts->authority != "auth" || parts->path != "/callback")
        fail(LoginError::invalidCallback);
    if (parts->hasFragment) fail(LoginError::invalidCallback);
    auto items = queryItems(parts->query.value_or(""));
    if (!items) fail(LoginError::invalidCallback);

    const QueryItem* state = nullptr;
    int states = 0;
    // Counting makes a repeated state a failure instead of letting the first or last one win. The
    // pointer refers into items, which must not change while it is used.
    for (const auto& item : *items)
        if (item.name == "state") state = &item, ++states;
    if (states != 1 || !state->value || !equalSecrets(*state->value, state_)) fail(LoginError::invalidCallback);
    for (const auto& item : *items)
        if (item.name == "error") fail(LoginError::cancelled);
    const QueryItem* code = nullptr;
    int codes = 0;
    for (const auto& item : *items)
        if (item.name == "code") code = &item, ++codes;
    // As with the state, exactly one code is accepted, and it must have a non-empty value. The
    // result is already percent-decoded.
    if (codes != 1 || !code->value || code->value->empty()) fail(LoginError::invalidCallback);
    return *code->value;
}

}  // namespace Brisko
