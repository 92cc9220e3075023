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

std::string printable(std::string_view text, bool keepNewlines) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' && keepNewlines) {
            out += '\n';
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080...U+009F: the C1 controls, which some terminals obey
            // as ESC sequences (U+009B is a CSI).
            const auto code = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[code >> 4];
            out += hex[code & 15];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string render(const kestrow_agent::protocol::Reply& reply, bool json) {
    if (json) return reply.toText() + "\n";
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
