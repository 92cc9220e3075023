// The helper reads every control frame with its own JSON reader: it must
// refuse what the JSON library refuses, and also a leading byte-order mark,
// a NUL and two equal keys in one object, and otherwise give the very same
// document, each number of the same kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Brisko/JsonReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool lenient = text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
    std::vector<std::vector<std::string>> keys;
    auto reference = nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using Event = nlohmann::json::parse_event_t;
            if (event == Event::object_start) keys.emplace_back();
            if (event == Event::object_end) keys.pop_back();
            if (event == Event::key) {
                const auto& key = parsed.get_ref<const std::string&>();
                for (const auto& seen : keys.back()) lenient = lenient || seen == key;
                keys.back().push_back(key);
            }
            return true;
        },
        false);
    if (lenient) reference = nlohmann::json::value_t::discarded;
    auto read = Brisko::readJson(text);
    if (read.has_value() == reference.is_discarded()) __builtin_trap();
    if (!read) return 0;
    std::vector<const nlohmann::json*> mine{&*read}, theirs{&reference};
    while (!mine.empty()) {
        const auto* a = mine.back();
        const auto* b = theirs.back();
        mine.pop_back();
        theirs.pop_back();
        if (a->type() != b->type() || a->size() != b->size()) __builtin_trap();
        if (!a->is_structured() && a->dump() != b->dump()) __builtin_trap();
        if (a->is_structured()) {
            for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j) {
                if (a->is_object() && i.key() != j.key()) __builtin_trap();
                mine.push_back(&*i);
                theirs.push_back(&*j);
            }
        }
    }
    return 0;
}
