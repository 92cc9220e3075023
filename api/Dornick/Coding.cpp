#include "api/Dornick/Coding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Dornick {

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string description)
    : std::runtime_error(codingPath.empty() ? description : codingPath + ": " + description),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

std::string formatDate(Date date) {
    const auto days = std::chrono::floor<std::chrono::days>(date);
    const std::chrono::year_month_day ymd{days};
    const std::chrono::hh_mm_ss time{date - days};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::optional<Date> parseDate(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ, nothing more and nothing less.
    if (text.size() != 20) return std::nullopt;
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                          std::chrono::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    return std::chrono::sys_days{ymd} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
           std::chrono::seconds{*second};
}

namespace coding {

std::string render(const Path* path) {
    std::vector<const Path*> chain;
    for (const Path* p = path; p != nullptr; p = p->parent) chain.push_back(p);
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->isIndex) {
            text += '[' + std::to_string((*it)->index) + ']';
        } else {
            if (!text.empty()) text += '.';
            text += (*it)->key;
        }
    }
    return text;
}

void fail(DecodingError::Kind kind, const Path* path, std::string description) {
    throw DecodingError(kind, render(path), std::move(description));
}

std::string_view typeName(const Json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "a boolean";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    return "binary data";
}

void decodeValue(const Json& j, std::string& out, const Path* path) {
    if (!j.is_string()) fail(DecodingError::Kind::typeMismatch, path, "expected a string, found " + std::string(typeName(j)));
    out = j.get<std::string>();
}

void decodeValue(const Json& j, bool& out, const Path* path) {
    if (!j.is_boolean()) fail(DecodingError::Kind::typeMismatch, path, "expected a boolean, found " + std::string(typeName(j)));
    out = j.get<bool>();
}

void decodeValue(const Json& j, std::int64_t& out, const Path* path) {
    if (j.is_number_unsigned()) {
        const auto value = j.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(DecodingError::Kind::dataCorrupted, path, "number does not fit in a signed 64-bit integer");
        out = static_cast<std::int64_t>(value);
        return;
    }
    if (j.is_number_integer()) {
        out = j.get<std::int64_t>();
        return;
    }
    if (j.is_number_float()) {
        // A whole number written with a fraction or an exponent (8.0, 1e3)
        // is still a whole number; 2.5 is not.
        const double value = j.get<double>();
        constexpr double limit = 9223372036854775808.0;  // 2^63
        if (!std::isfinite(value) || std::trunc(value) != value || value < -limit || value >= limit)
            fail(DecodingError::Kind::dataCorrupted, path, "number is not a whole number within signed 64 bits");
        out = static_cast<std::int64_t>(value);
        return;
    }
    fail(DecodingError::Kind::typeMismatch, path, "expected an integer, found " + std::string(typeName(j)));
}

void decodeValue(const Json& j, double& out, const Path* path) {
    if (!j.is_number()) fail(DecodingError::Kind::typeMismatch, path, "expected a number, found " + std::string(typeName(j)));
    out = j.get<double>();
}

void decodeValue(const Json& j, Date& out, const Path* path) {
    if (!j.is_string()) fail(DecodingError::Kind::typeMismatch, path, "expected a date string, found " + std::string(typeName(j)));
    const auto date = parseDate(j.get_ref<const std::string&>());
    if (!date) fail(DecodingError::Kind::dataCorrupted, path, "date is not an internet date-time in UTC with whole seconds");
    out = *date;
}

void refuseUnknownKeys(const Json& object, const std::vector<std::string_view>& known, const Path* path) {
    std::vector<std::string_view> unknown;
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end()) unknown.push_back(key);
    }
    if (unknown.empty()) return;
    // Keys of a parsed object come in sorted order; sort anyway so the report
    // does not depend on the JSON library's container.
    std::sort(unknown.begin(), unknown.end());
    const std::string first(unknown.front());
    const Path at{path, first};
    fail(DecodingError::Kind::dataCorrupted, &at,
         std::to_string(unknown.size()) + (unknown.size() == 1 ? " unknown key" : " unknown keys") + " in a document that refuses them");
}

}  // namespace coding
}  // namespace Dornick
