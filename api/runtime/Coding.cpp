/*
 * Holds the non-template part of the JSON coding that toJson and fromJson in the header call for
 * dates, integers, doubles and errors. A reading failure starts at the value itself with an empty
 * path; as it unwinds through the enclosing arrays and structs, each level catches it and rethrows
 * the result of within, which puts its own segment in front. Parser exceptions are turned into the
 * same DecodingError type.
 */
#include "api/runtime/Coding.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace api {

// The check reads value, not object, which has already been moved from.
JsonObject::JsonObject(Json object) : value(std::move(object)) {
    if (!value.is_object()) throw std::invalid_argument("a free-form JSON object must be an object");
}

std::string formatDate(Date date) {
    // Rounds down rather than towards zero, so times before 1970 work: one second before the epoch
    // gives day -1 and 23:59:59, hence "1969-12-31T23:59:59Z", not day 0 with a negative time.
    auto days = std::chrono::floor<std::chrono::days>(date);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss time{date - days};
    char text[32];
    // Years 0 to 9999 give the 20 characters that parseDate expects; other years do not read back.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(time.hours().count()), int(time.minutes().count()),
                  int(time.seconds().count()));
    return text;
}

std::optional<Date> parseDate(std::string_view text) {
    // Exactly "YYYY-MM-DDTHH:MM:SSZ": no fraction, no offset other than Z.
    if (text.size() != 20) return std::nullopt;
    // Takes digits alone, so signs and spaces are refused. At most four digits are read, so value
    // cannot overflow.
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
         s = number(17, 2);
    // Seconds stop at 59, so a leap second written as 23:59:60 is refused. Month and day ranges
    // are left to ok() below.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(unsigned(*mo)),
                                    std::chrono::day(unsigned(*d))};
    // Checks the day against its month and year: 2024-02-29 passes, 2023-02-29 and month 13 do
    // not.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*s);
}

std::string_view kindName(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::keyNotFound:
            return "key not found";
        case DecodingError::Kind::valueNotFound:
            return "value not found";
        case DecodingError::Kind::typeMismatch:
            return "type mismatch";
        case DecodingError::Kind::numberOutOfRange:
            return "number out of range";
        case DecodingError::Kind::dataCorrupted:
            return "data corrupted";
    }
    // Reached only by a value outside the enumeration.
    return "data corrupted";
}

// The base class is initialised first, so describe reads detail and path before they are moved
// into the members.
DecodingError::DecodingError(Kind kind, std::string detail, std::string path)
    : std::runtime_error(describe(kind, detail, path)),
      kind_(kind),
      detail_(std::move(detail)),
      path_(std::move(path)) {}

// Gives, for example, "key not found at users[2].telegram: required key is missing".
std::string DecodingError::describe(Kind kind, const std::string& detail, const std::string& path) {
    std::string text(kindName(kind));
    text += " at ";
    text += path.empty() ? std::string("the document") : path;
    if (!detail.empty()) text += ": " + detail;
    return text;
}

// Makes a new error because the message is fixed at construction. From "telegram", within("[2]")
// gives "[2].telegram" and within("users") then gives "users[2].telegram"; no dot goes before a
// bracket.
DecodingError DecodingError::within(std::string_view segment) const {
    std::string path(segment);
    if (!path_.empty()) {
        if (path_.front() != '[') path += '.';
        path += path_;
    }
    return DecodingError(kind_, detail_, std::move(path));
}

std::string describeJsonFailure(const Json::exception& failure) {
    if (const auto* syntax = dynamic_cast<const Json::parse_error*>(&failure))
        return "syntax error at byte " + std::to_string(syntax->byte);
    // Such a number can be valid JSON syntax, as 1e999 is, yet too large for a double.
    if (dynamic_cast<const Json::out_of_range*>(&failure) != nullptr) return "a number out of range";
    return "JSON error " + std::to_string(failure.id);
}

// The whole text must be one JSON value: empty text or anything but whitespace after the value
// fails.
Json parseJsonText(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& failure) {
        throw DecodingError(DecodingError::Kind::dataCorrupted,
                            "the body is not JSON: " + describeJsonFailure(failure));
    }
}

namespace detail {

namespace {
const char* jsonTypeName(const Json& json) { return json.is_number() ? "a number" : json.type_name(); }
}  // namespace

// Names the type found but not its value, as in "expected an integer, found string".
void typeMismatch(const char* expected, const Json& found) {
    throw DecodingError(DecodingError::Kind::typeMismatch,
                        std::string("expected ") + expected + ", found " + jsonTypeName(found));
}

std::int64_t readInteger(const Json& json) {
    // The library counts unsigned values as integers too, so they are excluded here and get their
    // range check below.
    if (json.is_number_integer() && !json.is_number_unsigned()) return json.get<std::int64_t>();
    if (json.is_number_unsigned()) {
        auto value = json.get<std::uint64_t>();
        // Compared while still unsigned: 9223372036854775807 passes, and 9223372036854775808 is
        // refused instead of wrapping to a negative number.
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            throw DecodingError(DecodingError::Kind::numberOutOfRange, "does not fit a signed 64-bit integer");
        return std::int64_t(value);
    }
    // An integer is written without fraction or exponent: "4.0" and "1e2"
    // are numbers of another kind, even where their value is whole.
    if (json.is_number_float())
        throw DecodingError(DecodingError::Kind::typeMismatch,
                            "expected an integer, found a number with a fraction or an exponent");
    typeMismatch("an integer", json);
}

Json writeDouble(double value) {
    // The library would write NaN or infinity as null, which fromJson refuses for a required
    // member.
    if (!std::isfinite(value)) throw EncodingError("a number that is not finite cannot be written as JSON");
    return value;
}

// The leading bracket is what within looks for when it decides whether to add a dot.
std::string indexSegment(std::size_t index) { return "[" + std::to_string(index) + "]"; }

}  // namespace detail
}  // namespace api
