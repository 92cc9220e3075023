#include "desktop/cli/Args.h"

#include <algorithm>
#include <limits>
#include <set>

#include <asio/ip/address.hpp>

#include "Brisko/Brand.h"

namespace kestrow {

namespace {

// An optional "+", then decimal digits fitting 64 bits; within the range.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t low, std::uint64_t high) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

bool isAddress(const std::string& text) {
    std::error_code error;
    (void)asio::ip::make_address(text, error);
    return !error;
}

bool isChange(const std::vector<std::string>& words) {
    auto is = [&](std::size_t i, std::initializer_list<std::string_view> options) {
        return std::find(options.begin(), options.end(), words[i]) != options.end();
    };
    switch (words.size()) {
        case 1:
            return is(0, {"connect", "disconnect", "restore-internet"});
        case 2:
            return is(0, {"routing", "protection"}) && is(1, {"on", "off"});
        case 3:
            return (words[0] == "apps" && is(1, {"add", "remove"})) ||
                   (words[0] == "sites" && is(1, {"add", "remove", "check", "open", "managed"}));
        default:
            return false;
    }
}

}  // namespace

bool json_mode(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
}

ParsedArgs parse(const std::vector<std::string>& arguments) {
    ParsedArgs parsed;
    Args& args = parsed.args;
    auto fail = [&](const char* code) {
        parsed.error = code;
        return parsed;
    };
    std::set<std::string> seen;
    bool wait = false, requestId = false, seconds = false, expectIp = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.empty() || argument.front() != '-') {
            args.words.push_back(argument);
            continue;
        }
        if (!seen.insert(argument).second) return fail("invalid_arguments");
        if (argument == "--json") {
            args.json = true;
            continue;
        }
        bool takesValue =
            argument == "--wait" || argument == "--seconds" || argument == "--expect-ip" || argument == "--request-id";
        if (!takesValue || i + 1 >= arguments.size()) return fail("invalid_arguments");
        const std::string& value = arguments[++i];
        if (argument == "--wait") {
            auto parsedWait = number(value, 1, 120);
            if (!parsedWait) return fail("invalid_arguments");
            args.wait = *parsedWait;
            wait = true;
        } else if (argument == "--seconds") {
            auto parsedSeconds = number(value, 1, 60);
            if (!parsedSeconds) return fail("invalid_arguments");
            args.seconds = *parsedSeconds;
            seconds = true;
        } else if (argument == "--expect-ip") {
            if (!isAddress(value)) return fail("invalid_arguments");
            args.expect_ip = value;
            expectIp = true;
        } else {
            if (!kestrow_agent::protocol::is_uuid(value)) return fail("invalid_arguments");
            args.request_id = value;
            requestId = true;
        }
    }
    if (!args.words.empty() && (args.words[0] == "bypass" || args.words[0] == "filtering"))
        return fail("unsupported_command");
    bool change = isChange(args.words);
    if ((wait || requestId) && !change) return fail("invalid_arguments");
    if (seconds && (args.words != std::vector<std::string>{"usage"} || expectIp)) return fail("invalid_arguments");
    if (expectIp && args.words != std::vector<std::string>{"egress"}) return fail("invalid_arguments");
    return parsed;
}

std::string help_text() {
    std::string text =
        "sites list | add URL | remove URL | check URL | open URL | managed on|off\n"
        "apps list | add PATH | remove PATH — Apps without VPN (.app on macOS, .exe or folder on Windows)\n"
        "protection on|off — configure the session kill switch; restore-internet ends the protected session\n"
        "routing on|off — global BY/RU, Sites and Apps split routing; saved choices are preserved\n";
    text += Brisko::Brand::textKestrowLocalKestrowControlForMacos;
    text += "\nvelko diagnostics [output.zip] — save diagnostic ZIP without starting the app\n";
    return text;
}

namespace {

constexpr char hex[] = "0123456789abcdef";

// The length in bytes of the code point at `at` when it is one a terminal
// acts on rather than shows: a C1 control (U+0080...U+009F, which some
// terminals obey as ESC sequences: U+009B is a CSI) or a bidirectional
// control (U+061C, U+200E, U+200F, U+202A...U+202E, U+2066...U+2069), which
// reorders what follows it on the line, so that a name can show as another
// or hide the text after it. 0 for anything else. Its value in `code`.
std::size_t hiddenControl(std::string_view text, std::size_t at, std::uint32_t& code) {
    auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
    if (byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) {
        code = byte(1);
        return 2;
    }
    if (byte(0) == 0xd8 && byte(1) == 0x9c) {
        code = 0x061c;
        return 2;
    }
    if (byte(0) != 0xe2) return 0;
    const unsigned second = byte(1), third = byte(2);
    if ((second == 0x80 && (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae))) ||
        (second == 0x81 && third >= 0xa6 && third <= 0xa9)) {
        code = 0x2000 | ((second & 0x3f) << 6) | (third & 0x3f);
        return 3;
    }
    return 0;
}

void appendEscape(std::string& out, std::uint32_t code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 15];
}

// The longest field shown whole, in bytes. The longest value a reply holds
// for a good reason is a path (an app in "apps list"), and Linux takes paths
// up to PATH_MAX, 4096 bytes; anything longer is no name a user typed or
// chose, only a way to flood the terminal or push the real text out of
// sight, so the rest is replaced by a mark that says how much is missing.
constexpr std::size_t longestField = 4096;

void cut(std::string& text) {
    if (text.size() <= longestField) return;
    std::size_t keep = longestField;
    // Never inside a UTF-8 sequence: the shown part stays valid text.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
    const std::size_t dropped = text.size() - keep;
    text.resize(keep);
    text += "\u2026[" + std::to_string(dropped) + " more bytes]";
}

void cutStrings(nlohmann::json& value) {
    if (value.is_string()) {
        cut(*value.get_ptr<std::string*>());
        return;
    }
    // The reader bounds a reply's nesting, so this depth is bounded too.
    if (!value.is_structured()) return;
    bool longName = false;
    for (auto member = value.begin(); member != value.end(); ++member) {
        cutStrings(*member);
        longName = longName || (value.is_object() && member.key().size() > longestField);
    }
    if (!longName) return;
    // A member's name comes from the service as its value does (a map's
    // keys), and is shown as much. Names alike in their shown part and
    // length become one, the first in order kept.
    nlohmann::json members = nlohmann::json::object();
    for (auto& [key, member] : value.items()) {
        std::string name = key;
        cut(name);
        members.emplace(std::move(name), std::move(member));
    }
    value = std::move(members);
}

// Every field of the reply, and every member's name, at most longestField
// bytes, in both outputs.
kestrow_agent::protocol::Reply bounded(kestrow_agent::protocol::Reply reply) {
    cut(reply.outcome);
    if (reply.operation_id) cut(*reply.operation_id);
    if (reply.error) {
        cut(reply.error->code);
        cut(reply.error->next_action);
    }
    cutStrings(reply.state);
    return reply;
}

// A JSON text with every hidden control written as a \u escape. Such a code
// point is never ASCII, so in a JSON text it lies inside a string, where the
// escape means the very same character: the document is unchanged for a
// reader, and a terminal that shows it gets nothing to act on.
std::string escapeHidden(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        std::uint32_t code = 0;
        if (std::size_t length = hiddenControl(json, i, code)) {
            appendEscape(out, code);
            i += length;
        } else {
            out += json[i++];
        }
    }
    return out;
}

}  // namespace

std::string printable(std::string_view text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        if (byte == '\n' && keepNewlines) {
            out += '\n';
            ++i;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
            ++i;
        } else if (std::size_t length = hiddenControl(text, i, code)) {
            appendEscape(out, code);
            i += length;
        } else {
            out += static_cast<char>(byte);
            ++i;
        }
    }
    return out;
}

std::string render(const kestrow_agent::protocol::Reply& original, bool json) {
    const kestrow_agent::protocol::Reply reply = bounded(original);
    // JSON escapes C0 controls itself but may carry C1 and bidirectional
    // controls raw, and a terminal obeys those in any output.
    if (json) return escapeHidden(reply.toText()) + "\n";
    // The reply's text comes from the app's endpoint, not from this tool: in
    // plain output no control character of it reaches the terminal, where it
    // could set the title, clear the screen or forge another line.
    std::string text = printable(reply.outcome, false) + "\n";
    if (reply.error)
        text += printable(reply.error->code, false) + ": " + printable(reply.error->next_action, false) + "\n";
    if (reply.operation_id) text += "Operation: " + printable(*reply.operation_id, false) + "\n";
    if (!reply.state.is_null())
        text += printable(reply.state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), true) + "\n";
    return text;
}

int exit_status(const kestrow_agent::protocol::Reply& reply) {
    if (reply.ok) return 0;
    if (!reply.error) return 1;
    const std::string& code = reply.error->code;
    if (code == "invalid_arguments") return 2;
    if (code == "operation_pending" || code == "transport_timeout" || code == "transport_uncertain") return 3;
    return 1;
}

}  // namespace kestrow
