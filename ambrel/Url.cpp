/*
 * Turns text into a Url and writes one back with href. parse copies the input without its stray
 * characters, then moves one index through scheme, authority, path and query, each stage starting
 * where the previous one stopped. The host goes through parseHost, which percent-decodes first,
 * converts to ASCII second, and only then checks for forbidden characters and numeric endings,
 * because decoding or conversion can produce either. A failure at any stage returns nothing, so a
 * caller does not receive a half-filled Url.
 */
#include "ambrel/Url.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <idn2.h>

#include "ambrel/Text.h"

namespace ambrel::url {

namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The argument must already have passed isAsciiHexDigit; other characters give a meaningless
// number. Both cases work through lower: 'F' becomes 'f' and gives 15.
int hexValue(char c) {
    if (isAsciiDigit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// Takes an unsigned byte so that the shift gives 0 to 15 even above 0x7F. Multi-byte characters
// are encoded one byte at a time: 0xC3 0xA9 becomes "%C3%A9".
void percentEncode(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

// Everything above 0x7E counts, so DEL and each byte of a non-ASCII character are encoded too.
bool inC0ControlSet(unsigned char c) { return c < 0x20 || c > 0x7E; }

// The percent sign is in neither this set nor the query set, so escapes already present pass
// through: "%20" does not turn into "%2520".
bool inPathSet(unsigned char c) {
    return inC0ControlSet(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
           c == '`' || c == '{' || c == '}';
}

// Differs from the path set by adding the apostrophe and leaving '?', '^', the backquote and
// braces as they are.
bool inSpecialQuerySet(unsigned char c) {
    return inC0ControlSet(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

// Malformed or cut-off escapes are copied unchanged: "a%2Eb%zz" gives "a.b%zz", and "a%2" stays as
// it is. The result may hold arbitrary bytes, NUL included.
std::string percentDecode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && isAsciiHexDigit(input[i + 1]) && isAsciiHexDigit(input[i + 2])) {
            out += static_cast<char>(hexValue(input[i + 1]) * 16 + hexValue(input[i + 2]));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

// Runs on the converted host, where a percent sign can only be left over from decoding and is
// refused like the delimiters. The default branch catches the control characters that have no case
// of their own.
bool isForbiddenDomainCodePoint(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
        case '%':
        case 0x7F:
            return true;
        default:
            return c < 0x20;
    }
}

// The standard's "domain to ASCII" with beStrict false. A plain ASCII name
// without A-labels is only lower-cased; anything else goes through UTS #46.
std::optional<std::string> domainToAscii(const std::string& domain) {
    bool ascii = true, aLabel = false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if (static_cast<unsigned char>(domain[i]) >= 0x80) ascii = false;
        // Looks for "xn--" in either case at the start of each label. The length test comes first
        // so that the three bytes after it can be read.
        if ((i == 0 || domain[i - 1] == '.') && domain.size() - i >= 4 && lower(domain[i]) == 'x' &&
            lower(domain[i + 1]) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
            aLabel = true;
        }
    }
    std::string result;
    if (ascii && !aLabel) {
        result.reserve(domain.size());
        for (char c : domain) result += lower(c);
    } else {
        // Bytes that were percent-encoded need not be UTF-8; the standard
        // turns them into U+FFFD, which no domain may hold.
        if (!text::isUtf8(domain) || domain.find('\0') != std::string::npos) return std::nullopt;
        // The conversion reads a C string, so a NUL inside the name would have cut it short; that
        // is why it was refused above. On the ASCII path a NUL survives to the forbidden-character
        // check in parseHost.
        char* converted = nullptr;
        int status = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL);
        // Takes ownership before the status is examined, so the early return releases the buffer
        // as well.
        std::unique_ptr<char, decltype(&idn2_free)> owner(converted, &idn2_free);
        if (status != IDN2_OK || converted == nullptr) return std::nullopt;
        result = converted;
    }
    if (result.empty()) return std::nullopt;
    return result;
}

// The standard's "ends in a number": such a host is parsed as IPv4, which
// either fails or gives an address; neither is a domain.
bool endsInANumber(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    std::size_t dot = domain.rfind('.');
    std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && isAsciiDigit(c);
    if (digits) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        // "0x" with nothing after it also counts as a number, since the loop then has nothing to
        // reject.
        for (char c : last.substr(2)) {
            if (!isAsciiHexDigit(c)) return false;
        }
        return true;
    }
    return false;
}

// The host of a special URL; nothing on failure and for IP addresses.
std::optional<std::string> parseHost(std::string_view input) {
    if (!input.empty() && input.front() == '[') return std::nullopt;  // IPv6, or invalid
    auto ascii = domainToAscii(percentDecode(input));
    if (!ascii) return std::nullopt;
    for (char c : *ascii) {
        if (isForbiddenDomainCodePoint(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (endsInANumber(*ascii)) return std::nullopt;  // IPv4, or invalid
    return ascii;
}

bool isSingleDot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

// The bounds are the lengths of ".." and "%2e%2e"; longer segments are turned away before a folded
// copy is built.
bool isDoubleDot(std::string_view segment) {
    if (segment.size() < 2 || segment.size() > 6) return false;
    std::string folded;
    for (char c : segment) folded += lower(c);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

}  // namespace

std::optional<Url> parse(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks
    // go from everywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // The views taken below point into this copy, so it must stay unchanged until parsing ends.
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }

    Url url;
    std::size_t at = 0;
    if (text.empty() || !isAsciiAlpha(text[0])) return std::nullopt;  // no scheme, no base URL
    while (at < text.size() && (isAsciiAlpha(text[at]) || isAsciiDigit(text[at]) || text[at] == '+' ||
                                text[at] == '-' || text[at] == '.')) {
        url.scheme += lower(text[at++]);
    }
    if (at == text.size() || text[at] != ':') return std::nullopt;
    ++at;
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

    // Special authority: any run of slashes and backslashes before it.
    while (at < text.size() && (text[at] == '/' || text[at] == '\\')) ++at;
    std::size_t authorityEnd = at;
    while (authorityEnd < text.size() && text[authorityEnd] != '/' && text[authorityEnd] != '\\' &&
           text[authorityEnd] != '?' && text[authorityEnd] != '#') {
        ++authorityEnd;
    }
    std::string_view authority = std::string_view(text).substr(at, authorityEnd - at);
    at = authorityEnd;

    std::size_t lastAt = authority.rfind('@');
    if (lastAt != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, lastAt);
        url.hasCredentials = !(userInfo.empty() || userInfo == ":");
        authority.remove_prefix(lastAt + 1);
        if (authority.empty()) return std::nullopt;
    }

    // Host and port, split at the first colon outside brackets.
    std::size_t colon = std::string_view::npos;
    // Colons inside brackets belong to an IPv6 literal and must not start a port. parseHost
    // refuses the literal afterwards.
    bool inBrackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inBrackets = true;
        if (authority[i] == ']') inBrackets = false;
        if (authority[i] == ':' && !inBrackets) {
            colon = i;
            break;
        }
    }
    std::string_view hostText = authority.substr(0, colon);
    if (hostText.empty()) return std::nullopt;
    if (colon != std::string_view::npos) {
        std::string_view portText = authority.substr(colon + 1);
        std::uint32_t port = 0;
        for (char c : portText) {
            if (!isAsciiDigit(c)) return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after every digit, so the 32-bit value cannot overflow however long the text
            // is. Leading zeros are harmless: "00080" is 80.
            if (port > 65535) return std::nullopt;
        }
        std::uint32_t defaultPort = url.scheme == "http" ? 80 : 443;
        // A bare colon, as in "example.com:", leaves the port absent, as does the scheme's
        // default.
        if (!portText.empty() && port != defaultPort) url.port = static_cast<std::uint16_t>(port);
    }
    auto host = parseHost(hostText);
    if (!host) return std::nullopt;
    url.host = std::move(*host);

    // Path: segments split at slashes and backslashes, dot segments resolved.
    std::vector<std::string> segments;
    // Skips the slash that opens the path, which would otherwise add an empty first segment.
    if (at < text.size() && (text[at] == '/' || text[at] == '\\')) ++at;
    std::string segment;
    for (;; ++at) {
        char c = at < text.size() ? text[at] : '\0';
        // The end is decided by position, not by the '\0' placeholder, so a NUL within the text is
        // still encoded as "%00".
        bool end = at >= text.size() || c == '?' || c == '#';
        if (end || c == '/' || c == '\\') {
            bool slash = !end;
            if (isDoubleDot(segment)) {
                if (!segments.empty()) segments.pop_back();
                // A dot segment at the very end leaves an empty segment, which keeps the trailing
                // slash: "/a/b/.." becomes "/a/". In the middle it leaves nothing: "/a/../b"
                // becomes "/b".
                if (!slash) segments.emplace_back();
            } else if (isSingleDot(segment)) {
                if (!slash) segments.emplace_back();
            } else {
                // Empty segments are kept, so "/a//b" keeps both slashes and a URL without a path
                // gets "/".
                segments.push_back(segment);
            }
            segment.clear();
            if (end) break;
            continue;
        }
        auto byte = static_cast<unsigned char>(c);
        if (inPathSet(byte)) {
            percentEncode(segment, byte);
        } else {
            segment += c;
        }
    }
    for (const auto& part : segments) {
        url.path += '/';
        url.path += part;
    }

    if (at < text.size() && text[at] == '?') {
        std::string query;
        for (++at; at < text.size() && text[at] != '#'; ++at) {
            auto byte = static_cast<unsigned char>(text[at]);
            if (inSpecialQuerySet(byte)) {
                percentEncode(query, byte);
            } else {
                query += text[at];
            }
        }
        // Set even when nothing follows the '?', so href writes the question mark back.
        url.query = std::move(query);
    }
    return url;
}

std::string Url::href() const {
    std::string out;
    // The extra 10 covers "://", a colon with five port digits, and "?".
    out.reserve(scheme.size() + host.size() + path.size() + (query ? query->size() : 0) + 10);
    out.append(scheme).append("://").append(host);
    if (port) out.append(":").append(std::to_string(*port));
    out.append(path);
    if (query) out.append("?").append(*query);
    return out;
}

}  // namespace ambrel::url
