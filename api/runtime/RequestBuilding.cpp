/*
 * Builds the text of a request from typed input and judges the content type of the answer. Path
 * arguments, query items and form fields all pass through percentEncode, and a query and a form
 * body share encodeForm, so both write a space as "%20". buildRequest renders the path first and
 * then lets appendQuery extend that same string. No state is kept between calls; bad templates and
 * arguments are reported as std::invalid_argument.
 */
#include "api/runtime/RequestBuilding.h"

#include <array>
#include <stdexcept>

namespace api {

std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned keeps the shift below within 0 to 15, so bytes from 0x80 up index
    // the table correctly. Text is encoded byte by byte: "é" in UTF-8 (C3 A9) becomes "%C3%A9".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string renderPath(std::string_view pathTemplate, const std::vector<std::string>& arguments) {
    std::string out;
    std::size_t used = 0;
    for (std::size_t i = 0; i < pathTemplate.size(); ++i) {
        char c = pathTemplate[i];
        if (c == '}') throw std::invalid_argument("path template has an unmatched '}'");
        if (c != '{') {
            out += c;
            continue;
        }
        // The name between the braces is never compared with anything; arguments are matched by
        // position alone. An empty "{}" counts as malformed.
        auto close = pathTemplate.find('}', i);
        if (close == std::string_view::npos || close == i + 1)
            throw std::invalid_argument("path template has a malformed variable");
        if (used == arguments.size()) throw std::invalid_argument("path template has more variables than arguments");
        // "." and ".." are left as they are by percent-encoding, and a server
        // resolves them: "/v1/devices/../revoke" would reach another endpoint.
        const std::string& argument = arguments[used++];
        if (argument == "." || argument == "..")
            throw std::invalid_argument("a path argument may not be \".\" or \"..\"");
        out += percentEncode(argument);
        // Jumps to the closing brace, which the loop's increment then passes. The check for '}'
        // above therefore sees only unmatched ones.
        i = close;
    }
    if (used != arguments.size()) throw std::invalid_argument("path template has fewer variables than arguments");
    return out;
}

std::string formatNumber(double value) {
    // Without a format, std::to_chars writes the shortest text that reads back as the same double,
    // whatever the locale, and 32 characters are enough for it. 0.1 gives "0.1".
    std::array<char, 32> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc()) throw std::invalid_argument("number cannot be formatted");
    return std::string(buffer.data(), end);
}

std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // A written pair leaves at least "=", so `out` is empty only before the first pair, even
        // when names and values are empty.
        if (!out.empty()) out += '&';
        out += percentEncode(name);
        out += '=';
        out += percentEncode(value);
    }
    return out;
}

void appendQuery(std::string& path, const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) return;
    // The path must not carry a query yet, because a "?" is added without looking for an earlier
    // one.
    path += '?';
    path += encodeForm(pairs);
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool contentTypeMatchesJson(const std::optional<std::string>& contentType) {
    if (!contentType) return true;
    std::string_view value = *contentType;
    // Without a ';' the search gives npos and the whole value is kept. "Application/JSON ;
    // charset=utf-8" is cut to "Application/JSON".
    value = trim(value.substr(0, value.find(';')));
    auto slash = value.find('/');
    if (slash == std::string_view::npos) return true;  // not a media type: as if missing
    auto type = value.substr(0, slash), subtype = value.substr(slash + 1);
    // A second slash is not a token character, so "a/b/c" fails here, as does "application/" with
    // its empty subtype; both count as JSON.
    if (!isToken(type) || !isToken(subtype)) return true;
    if (type == "*") return subtype == "*";
    if (!equalsIgnoringCase(type, "application")) return false;
    return subtype == "*" || equalsIgnoringCase(subtype, "json");
}

}  // namespace api
