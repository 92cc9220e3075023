/*
 * Turns form text into decoded name and value pairs and looks fields up by name. parseFormFields
 * cuts the raw text at "&" and "=" first and hands each half to formDecode, so an escaped
 * separator stays part of its value. fieldCount and singleField then read the finished list.
 */
#include "standins/services/FormFields.h"

namespace velko_services {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> formDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside the text: in "%4" i is 0 and 0 + 2 >= 2, so it is
            // refused before text[i + 2] is read.
            if (i + 2 >= text.size()) return std::nullopt;
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%2B" gives 2 * 16 + 11 = 43, a "+" that is not read again as a space.
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<FormFields> parseFormFields(std::string_view text) {
    FormFields fields;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view item = text.substr(0, amp);
        // The rest is taken before an empty item is skipped; otherwise "&&" would loop forever.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (item.empty()) continue;
        // The first "=" splits, so "a=b=c" gives the name "a" and the value "b=c".
        auto equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        auto name = formDecode(item.substr(0, equals));
        auto value = formDecode(item.substr(equals + 1));
        if (!name || !value || name->empty()) return std::nullopt;
        fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
}

int fieldCount(const FormFields& fields, std::string_view name) {
    int count = 0;
    for (const auto& field : fields)
        if (field.first == name) ++count;
    return count;
}

std::optional<std::string> singleField(const FormFields& fields, std::string_view name) {
    const std::string* found = nullptr;
    for (const auto& field : fields) {
        if (field.first != name) continue;
        if (found) return std::nullopt;
        found = &field.second;
    }
    if (!found) return std::nullopt;
    return *found;
}

}  // namespace velko_services
