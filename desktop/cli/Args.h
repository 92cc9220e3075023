#pragma once
// The command line of velko: the parsed arguments, the help text, how a
// reply is printed and which exit status it gives. Pure functions of their
// inputs, thread-safe; nothing here prints or exits.
//
// Parsing reports only the first error, as a code: "invalid_arguments" for
// every option or value error, "unsupported_command" for the retired words
// "bypass" and "filtering". Each option may appear once; "--wait" and
// "--request-id" belong to change commands only, "--seconds" to "usage",
// "--expect-ip" to "egress". Words are not checked further here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/agent/Protocol.h"

namespace kestrow {

struct Args {
    std::vector<std::string> words;
    std::optional<std::string> request_id;  // exactly as typed
    std::uint64_t wait = 30;
    std::uint64_t seconds = 10;
    bool json = false;
    std::optional<std::string> expect_ip;  // an IPv4 or IPv6 address
};

struct ParsedArgs {
    Args args;
    std::optional<std::string> error;
};

// Whether any argument is exactly "--json".
bool json_mode(const std::vector<std::string>& arguments);

ParsedArgs parse(const std::vector<std::string>& arguments);

// The 18 lines of the help text, each ending with a line feed.
std::string help_text();

// One compact JSON line, or the plain form: outcome, "code: advice",
// "Operation: id", the state indented by two spaces. In the plain form every
// control character of the reply's text is shown escaped (printable); in
// JSON the C1 and bidirectional controls are written as \u escapes (the
// same document for a reader). In both, a string value or a member's name
// longer than 4096 bytes is cut there (at a character boundary) and ends in
// "…[N more bytes]".
std::string render(const kestrow_agent::protocol::Reply& reply, bool json);

// The text with its C0 controls and DEL as "\xHH", its C1 controls
// (U+0080...U+009F) as "\u00HH" and its bidirectional controls (U+061C,
// U+200E, U+200F, U+202A...U+202E, U+2066...U+2069) as "\uHHHH"; a line feed
// stays one when keepNewlines.
std::string printable(std::string_view text, bool keepNewlines);

// 0 for ok; 2 for "invalid_arguments"; 3 for a pending or uncertain
// operation; 1 otherwise.
int exit_status(const kestrow_agent::protocol::Reply& reply);

}  // namespace kestrow
