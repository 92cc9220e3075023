/*
 * Turns the text of an HTTP date into Unix seconds: the fixed separators are checked first, then
 * each field is read from its own position, and the calendar types judge the day. Every refusal is
 * an empty result.
 */
#include "Morvik/HttpDate.h"

#include <array>
#include <chrono>

namespace Morvik {
namespace {

constexpr std::array<std::string_view, 7> weekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Signs and blanks are refused. The callers pass two or four characters, so the value stays at
// most 9999 and cannot overflow.
std::optional<int> digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, fixed positions.
    if (text.size() != 29) return std::nullopt;
    // The weekday must be a known name, but it is not compared with the date.
    bool weekdayKnown = false;
    for (auto name : weekdays) weekdayKnown |= text.substr(0, 3) == name;
    if (!weekdayKnown || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    unsigned month = 0;
    for (unsigned i = 0; i < months.size(); ++i) {
        if (text.substr(8, 3) == months[i]) month = i + 1;
    }
    auto day = digits(text.substr(5, 2));
    auto year = digits(text.substr(12, 4));
    auto hour = digits(text.substr(17, 2));
    auto minute = digits(text.substr(20, 2));
    auto second = digits(text.substr(23, 2));
    if (month == 0 || !day || !year || !hour || !minute || !second) return std::nullopt;
    // A leap second written as 60 is refused too.
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(month),
                                     std::chrono::day(static_cast<unsigned>(*day))};
    // This knows month lengths and leap years: 30 Feb fails, 29 Feb 2024 passes.
    if (!date.ok()) return std::nullopt;
    auto days = std::chrono::sys_days(date).time_since_epoch().count();
    // For 06 Nov 1994 08:49:37, 9075 days give 784080000 and the time adds 31777, so the result is
    // 784111777.
    return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace Morvik
