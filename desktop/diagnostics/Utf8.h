#pragma once
// Decoding untrusted bytes as UTF-8: every invalid or cut-off sequence
// (overlong forms, surrogates, values past U+10FFFF) becomes U+FFFD, so the
// result is always valid UTF-8. Pure; thread-safe; never throws.
#include <string>
#include <string_view>

namespace pindle {

std::string utf8_replace(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace pindle
