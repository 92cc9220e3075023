// The site request reader against the JSON library on arbitrary bytes: both
// accept the same texts, and the request's string members, string lists and
// integers read the same. The flat reading reads only texts the tree's
// reading accepts, and reads each of their members as the tree does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrel/RequestReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Requests arrive as C strings, and the library reads a NUL as the end.
    text = text.substr(0, text.find('\0'));
    ambrel::sites::BorrowedRequest mine;
    const bool read = ambrel::sites::readBorrowedRequest(text, mine);
    auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    // The library skips a byte-order mark; the reader refuses one.
    const bool marked = text.substr(0, 3) == "\xEF\xBB\xBF";
    if (read != (!reference.is_discarded() && !marked)) std::abort();
    using Kind = ambrel::sites::RequestValue::Kind;
    ambrel::sites::FlatRequest flat;
    if (ambrel::sites::readFlatRequest(text, flat)) {
        if (!read || mine.value.kind != Kind::object) std::abort();
        if (flat.memberCount() != mine.value.members.size()) std::abort();
        for (const auto& kept : mine.value.members) {
            // The later of two keys on both sides.
            const auto* member = flat.member(kept.key);
            const auto* value = mine.value.member(kept.key);
            if (member == nullptr) std::abort();
            const bool same = member->list ? value->kind == Kind::array && value->onlyStrings &&
                                                 std::ranges::equal(flat.names(*member), value->views)
                                           : value->kind == Kind::string && member->text == value->text;
            if (!same) std::abort();
        }
    }
    if (!read || !reference.is_object()) return 0;
    for (const auto& [key, value] : reference.items()) {
        const auto* member = mine.value.member(key);
        if (member == nullptr) std::abort();
        if (value.is_string() && member->text != value.get<std::string>()) std::abort();
        if (value.is_array()) {
            bool strings = true;
            for (const auto& element : value) strings = strings && element.is_string();
            if (member->onlyStrings != strings) std::abort();
            const std::vector<std::string> elements(member->views.begin(), member->views.end());
            if (strings && elements != value.get<std::vector<std::string>>()) std::abort();
        }
        if (value.is_number_unsigned() && member->number != value.get<std::uint64_t>()) std::abort();
    }
    return 0;
}
