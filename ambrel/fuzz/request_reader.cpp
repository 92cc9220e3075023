// The site request reader against the JSON library on arbitrary bytes: both
// accept the same texts, and the request's string members and string lists
// read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrel/RequestReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Requests arrive as C strings, and the library reads a NUL as the end.
    text = text.substr(0, text.find('\0'));
    auto mine = ambrel::sites::readRequest(text);
    auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    // The library skips a byte-order mark; the reader refuses one.
    const bool marked = text.substr(0, 3) == "\xEF\xBB\xBF";
    if (mine.has_value() != (!reference.is_discarded() && !marked)) std::abort();
    // The borrowed form reads the same texts, its lists as views.
    auto borrowed = ambrel::sites::readBorrowedRequest(text);
    if (borrowed.has_value() != mine.has_value()) std::abort();
    if (!mine || !reference.is_object()) return 0;
    for (const auto& [key, value] : reference.items()) {
        const auto* read = mine->member(key);
        if (read == nullptr) std::abort();
        if (value.is_string() && read->text != value.get<std::string>()) std::abort();
        if (value.is_array()) {
            bool strings = true;
            for (const auto& element : value) strings = strings && element.is_string();
            if (read->onlyStrings != strings) std::abort();
            if (strings && read->strings != value.get<std::vector<std::string>>()) std::abort();
            const auto& views = borrowed->value.member(key)->views;
            if (strings && std::vector<std::string>(views.begin(), views.end()) != read->strings) std::abort();
        }
        if (value.is_number_unsigned() && read->number != value.get<std::uint64_t>()) std::abort();
    }
    return 0;
}
