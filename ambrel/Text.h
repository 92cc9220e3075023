#pragma once
// Text handling shared by every rule: the C strings that arrive through the
// interface, UTF-8 checks and Unicode white-space trimming.
#include <optional>
#include <string_view>

namespace ambrel::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isUtf8(std::string_view bytes) noexcept;

// A C string argument as the rules see it: NULL and text that is not UTF-8
// are absent. The view borrows the caller's bytes for the call only.
std::optional<std::string_view> argument(const char* string) noexcept;

// A C string read only for comparison with ASCII names no longer than
// `longest`: at most longest + 1 bytes are read, so a longer text comes back
// cut but still different from every such name, and text that is not UTF-8
// is not checked, since it can never equal an ASCII name. Only for rules where
// an absent value and a value that matches no name give the same result.
std::optional<std::string_view> name(const char* string, std::size_t longest) noexcept;

// Whether the value is present and equal, byte for byte, to the literal.
inline bool is(std::optional<std::string_view> value, std::string_view literal) noexcept {
    return value && *value == literal;
}

// Removes leading and trailing characters with the Unicode White_Space
// property. The text must be UTF-8.
std::string_view trimWhiteSpace(std::string_view text) noexcept;

}  // namespace ambrel::text
