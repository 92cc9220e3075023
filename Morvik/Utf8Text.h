#pragma once
// Text that reaches the host from outside its own documents (a bundle's
// property list, a file name, a keychain item) before it goes into a
// snapshot or a stored document, both of which are JSON and so UTF-8 only.
//
// Pure functions on bytes, safe on any thread; none throws except for
// allocation. An embedded NUL counts as invalid.
#include <string>
#include <string_view>

namespace Morvik {

bool isValidUtf8(std::string_view bytes);
// The bytes unchanged when they are valid UTF-8; otherwise each invalid
// sequence becomes U+FFFD, so one bad byte costs a character, not the text.
std::string repairedUtf8(std::string_view bytes);

}  // namespace Morvik
