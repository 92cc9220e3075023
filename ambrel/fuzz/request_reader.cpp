// The site request reader against the JSON library on arbitrary bytes: the
// reader accepts exactly the texts the library accepts that nest at most the
// core's 128 levels deep, and the request's string members, string lists and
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

#include "ambrel/Json.h"
#include "ambrel/RequestReader.h"

namespace {

using Kind = ambrel::sites::RequestValue::Kind;

// A text the flat reading reads must be one the tree's reading accepted
// (`tree`, null where it refused), with the same members.
void checkFlat(std::string_view text, const ambrel::sites::BorrowedRequest* tree) {
    ambrel::sites::FlatRequest flat;
    if (!ambrel::sites::readFlatRequest(text, flat)) return;
    if (tree == nullptr || tree->value.kind != Kind::object) std::abort();
    if (flat.memberCount() != tree->value.members.size()) std::abort();
    for (const auto& kept : tree->value.members) {
        // The later of two keys on both sides.
        const auto* member = flat.member(kept.key);
        const auto* value = tree->value.member(kept.key);
        if (member == nullptr) std::abort();
        const bool same = member->list ? value->kind == Kind::array && value->onlyStrings &&
                                             std::ranges::equal(flat.names(*member), value->views)
                                       : value->kind == Kind::string && member->text == value->text;
        if (!same) std::abort();
    }
}

// The deepest nesting of arrays and objects in a text the library accepted,
// counted on the text so that a deep one costs no stack.
int nestingOf(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool quoted = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Requests arrive as C strings, and the library reads a NUL as the end.
    text = text.substr(0, text.find('\0'));
    ambrel::sites::BorrowedRequest mine;
    const bool read = ambrel::sites::readBorrowedRequest(text, mine);
    auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    // The library skips a byte-order mark; the reader refuses one.
    const bool marked = text.substr(0, 3) == "\xEF\xBB\xBF";
    // Deeper than the core reads any text is refused, however valid.
    const bool accepted = !reference.is_discarded() && !marked && nestingOf(text) <= ambrel::json::maximumDepth;
    if (read != accepted) std::abort();
    checkFlat(text, read ? &mine : nullptr);
    // The input's lines as the names of one list and the value of a member,
    // so that flat texts with lists of every length come often.
    std::string listed = R"({"op":"validate","sites":[)";
    std::string_view rest = text;
    for (bool first = true;; first = false) {
        const std::size_t line = rest.find('\n');
        listed += (first ? "\"" : ",\"") + std::string(rest.substr(0, line)) + "\"";
        if (line == std::string_view::npos) break;
        rest.remove_prefix(line + 1);
    }
    listed += R"(],"k":")" + std::string(text.substr(0, text.find('\n'))) + "\"}";
    ambrel::sites::BorrowedRequest tree;
    checkFlat(listed, ambrel::sites::readBorrowedRequest(listed, tree) ? &tree : nullptr);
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
