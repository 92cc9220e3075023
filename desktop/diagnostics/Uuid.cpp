/*
 * Reduces several UUID spellings to one. parse_uuid chooses a form by length first, peels off
 * braces or the URN prefix, and passes what is left to one of two helpers. They check each
 * character before anything is returned, so a single bad one yields nothing.
 */
#include "desktop/diagnostics/Uuid.h"

namespace pindle {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string> from_simple(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
        if (!is_hex(text[i])) return std::nullopt;
        // The hyphen goes in before the digit at i, so input positions 8, 12, 16 and 20 become
        // output positions 8, 13, 18 and 23, as is_hyphenated_uuid expects.
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        out.push_back(lower(text[i]));
    }
    return out;
}

std::optional<std::string> from_hyphenated(std::string_view text) {
    if (!is_hyphenated_uuid(text)) return std::nullopt;
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

}  // namespace

bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

std::optional<std::string> parse_uuid(std::string_view text) {
    if (text.size() == 32) return from_simple(text);
    if (text.size() == 36) return from_hyphenated(text);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return from_hyphenated(text.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    // The prefix is matched exactly, so "URN:UUID:" in capitals gives nothing.
    if (text.size() == urn.size() + 36 && text.starts_with(urn)) return from_hyphenated(text.substr(urn.size()));
    return std::nullopt;
}

}  // namespace pindle
