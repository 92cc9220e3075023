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
// are absent. The view borrows the caller's bytes for the call only. Inline,
// so the C wrappers measure and check their short ASCII arguments in place;
// only text with a byte above 0x7F goes to the full UTF-8 check.
inline std::optional<std::string_view> argument(const char* string) noexcept {
    if (string == nullptr) return std::nullopt;
    std::size_t length = 0;
    unsigned char seen = 0;
    for (; string[length] != '\0'; ++length) seen |= static_cast<unsigned char>(string[length]);
    const std::string_view view(string, length);
    if ((seen & 0x80) != 0 && !isUtf8(view)) return std::nullopt;
    return view;
}

// Whether a C string is present as the rules see it (not NULL, UTF-8),
// and whether it holds any text, without measuring it: a rule that only
// compares a version with others needs no view of it.
inline bool present(const char* string) noexcept {
    if (string == nullptr) return false;
    unsigned char seen = 0;
    const char* p = string;
    for (; *p != '\0'; ++p) seen |= static_cast<unsigned char>(*p);
    return (seen & 0x80) == 0 || isUtf8(std::string_view(string, static_cast<std::size_t>(p - string)));
}

// Whether two C strings hold the same bytes. It stops at the first
// difference, which for two versions is within the first few bytes.
inline bool same(const char* a, const char* b) noexcept {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Whether a C string equals an ASCII name, byte for byte. It reads the string
// only as far as it matches the name, so never past its NUL; text that is
// not UTF-8 never equals an ASCII name and needs no check here.
inline bool equals(const char* string, std::string_view name) noexcept {
    for (char c : name) {
        if (*string != c) return false;
        ++string;
    }
    return *string == '\0';
}

// Whether the value is present and equal, byte for byte, to the literal.
inline bool is(std::optional<std::string_view> value, std::string_view literal) noexcept {
    return value && *value == literal;
}

// Removes leading and trailing characters with the Unicode White_Space
// property. The text must be UTF-8.
std::string_view trimWhiteSpace(std::string_view text) noexcept;

}  // namespace ambrel::text
