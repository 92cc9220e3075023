/*
 * Turns a request path into a decompressed table entry and builds the policy string that goes with
 * HTML. answer() normalises the path, tries up to four keys in turn through find() and hands the
 * hit to decompress(), while file() takes one exact key with no fallback. Nothing is cached, so
 * each call unpacks its entry into a fresh string.
 */
#include "desktop/app/ui/AssetServer.h"

#include <brotli/decode.h>

#include <algorithm>

#include "desktop/app/ui/AssetTable.h"

namespace wrenfield::assets {
namespace {

const Asset* find(std::string_view key) {
    const auto entries = table();
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const Asset& a) { return a.key == key; });
    return it == entries.end() ? nullptr : &*it;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A malformed escape stays as written: the path then names no file and gets the page.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "/a%4" the "%" is at 2, and 4 is not below the
        // size 4, so it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Skips the two digits. Decoding is a single pass, so "%2541" gives "%41" and not
                // "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> decompress(const Asset& asset) {
    std::string body(asset.size, '\0');
    // Goes in as the room available and comes back as the bytes written, hence the second
    // comparison with the size below.
    std::size_t decoded = body.size();
    const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                                reinterpret_cast<uint8_t*>(body.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    return body;
}

}  // namespace

std::string content_security_policy(const PolicyOrigins& origins) {
    std::string scripts = "script-src 'self'";
    for (const auto hash : script_hashes()) {
        scripts += ' ';
        scripts += hash;
    }
    std::string connect = "connect-src";
    for (const auto& origin : {origins.service, origins.analytics}) {
        if (!origin.empty()) connect += " " + origin;
    }
    if (connect == "connect-src") connect += " 'none'";
    return "default-src 'self'; " + scripts + "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " + connect +
           "; object-src 'none'; base-uri 'none'; frame-src 'none'";
}

std::optional<std::string> file(std::string_view key) {
    const Asset* asset = find(key);
    if (!asset) return std::nullopt;
    return decompress(*asset);
}

std::optional<Response> answer(std::string_view path, const PolicyOrigins& origins) {
    // Drops one slash before decoding, so "/assets/" is looked up as "/assets", while an encoded
    // "%2F" at the end stays in the key.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percentDecode(path);
    if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
    if (decoded.empty()) decoded = "index.html";
    const std::string key = "/" + decoded;
    const Asset* asset = find(key);
    if (!asset) asset = find(key + ".html");
    if (!asset) asset = find(key + "/index.html");
    if (!asset) asset = find("/index.html");
    if (!asset) return std::nullopt;
    auto body = decompress(*asset);
    if (!body) return std::nullopt;
    Response response{std::string(asset->content_type), std::move(*body), std::nullopt};
    // Decided by the entry's type rather than the path, so the fallback page gets its policy too.
    // The match is exact: a type with a charset suffix would go without.
    if (asset->content_type == "text/html") response.content_security_policy = content_security_policy(origins);
    return response;
}

}  // namespace wrenfield::assets
