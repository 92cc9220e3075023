/*
 * Gives methods their wire names and implements HeaderFields as a plain list of name and value
 * pairs. Lookups scan that list with equalsIgnoringCase, so order and duplicates survive until set
 * or remove drops them.
 */
#include "api/runtime/HTTPTypes.h"

#include <algorithm>

namespace api {

std::string_view methodName(Method method) {
    switch (method) {
        case Method::get:
            return "GET";
        case Method::put:
            return "PUT";
        case Method::post:
            return "POST";
        case Method::delete_:
            return "DELETE";
        case Method::patch:
            return "PATCH";
        case Method::head:
            return "HEAD";
        case Method::options:
            return "OPTIONS";
    }
    // Reached just for a value outside the enumerators.
    return "GET";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test must come first: this form of std::equal takes b's length on trust and would
    // read past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

HeaderFields::HeaderFields(std::initializer_list<Entry> entries) : entries_(entries) {}

// The new field goes to the end, whatever place the old one had, which matters to operator==.
void HeaderFields::set(std::string_view name, std::string value) {
    remove(name);
    entries_.emplace_back(std::string(name), std::move(value));
}

void HeaderFields::add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
}

std::optional<std::string> HeaderFields::value(std::string_view name) const {
    for (const auto& [n, v] : entries_)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

// Values must match exactly: "Accept: a" equals "accept: a" but not "accept: A".
bool HeaderFields::operator==(const HeaderFields& other) const {
    return std::equal(
        entries_.begin(), entries_.end(), other.entries_.begin(), other.entries_.end(),
        [](const Entry& a, const Entry& b) { return equalsIgnoringCase(a.first, b.first) && a.second == b.second; });
}

}  // namespace api
