/*
 * Converts between clock times and UTC text. Formatting floors the time to milliseconds and splits
 * it into calendar and clock parts. Parsing goes left to right through date and time at fixed
 * positions, an optional fraction, the zone and the end of the text, and a mismatch at any stage
 * gives an empty result. The ISO 8601 transcoder binds both directions to the mode without
 * fractions.
 */
#include "api/Tolvane/DateTime.h"

#include <cstdio>

namespace Tolvane {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits starting at `at`. It fails on short text or any other
// character, signs and spaces included, and then leaves `out` as it was.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

}  // namespace

std::string formatInternetDateTime(Date date, FractionalSeconds fraction) {
    // Flooring keeps times before 1970 right: 1 ms before the epoch becomes 1969-12-31 at
    // 23:59:59.999, where rounding towards zero would pick 1970-01-01 and leave a negative
    // remainder.
    auto millis = floor<milliseconds>(date);
    auto day = floor<days>(millis);
    year_month_day ymd{day};
    hh_mm_ss<milliseconds> time{millis - day};
    char buffer[40];
    if (fraction == FractionalSeconds::milliseconds) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
    }
    return buffer;
}

std::optional<Date> parseInternetDateTime(std::string_view text, FractionalSeconds fraction) {
    int year, month, day, hour, minute, second;
    // The length test must stay ahead of the direct indexing, which reaches position 16 and relies
    // on it.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // `ok()` knows month lengths and leap years, so 2025-02-29 is refused. A leap second written
    // as 60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    std::size_t at = 19;
    nanoseconds sub{0};
    if (at < text.size() && text[at] == '.') {
        if (fraction == FractionalSeconds::none) return std::nullopt;
        std::size_t start = ++at;
        // The first digit counts 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After
        // nine digits the scale is 0, so further digits are consumed but add nothing and cannot
        // overflow.
        long long scale = 100000000;
        long long nanos = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
        sub = nanoseconds{nanos};
    } else if (fraction == FractionalSeconds::milliseconds) {
        return std::nullopt;
    }

    minutes offset{0};
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int sign = text[at] == '-' ? -1 : 1;
        int offsetHours, offsetMinutes;
        if (!digits(text, at + 1, 2, offsetHours)) return std::nullopt;
        std::size_t next = at + 3;
        // The colon is optional: "+05:30" and "+0530" mean the same.
        if (next < text.size() && text[next] == ':') ++next;
        if (!digits(text, next, 2, offsetMinutes)) return std::nullopt;
        if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
        // "12:00:00+05:30" gives 330 minutes, which are subtracted below to reach 06:30:00 UTC.
        offset = minutes{sign * (offsetHours * 60 + offsetMinutes)};
        at = next + 2;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    // Whole seconds first: every four-digit year fits them, but not the
    // clock's finer ticks, so a far-off year is refused instead of wrapping.
    sys_seconds whole = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - offset;
    // Both limits round inwards and give up one more second, so adding a fraction of under a
    // second to `whole` cannot pass the clock's range.
    constexpr auto earliest = ceil<seconds>(Date::min()) + seconds{1};
    constexpr auto latest = floor<seconds>(Date::max()) - seconds{1};
    if (whole.time_since_epoch() < earliest.time_since_epoch() ||
        whole.time_since_epoch() > latest.time_since_epoch()) {
        return std::nullopt;
    }
    return time_point_cast<Date::duration>(whole) + duration_cast<Date::duration>(sub);
}

const DateTranscoder& DateTranscoder::iso8601() {
    static const DateTranscoder transcoder{
        [](Date date) { return formatInternetDateTime(date, FractionalSeconds::none); },
        [](std::string_view text) { return parseInternetDateTime(text, FractionalSeconds::none); },
    };
    return transcoder;
}

}  // namespace Tolvane
