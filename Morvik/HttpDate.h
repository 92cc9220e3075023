#pragma once
// The HTTP date of a "Date" header in its one current form,
// "Sun, 06 Nov 1994 08:49:37 GMT": English three-letter weekday and month,
// two-digit day, four-digit year, 24-hour time, the literal zone GMT. No
// locale is consulted and no other form (the obsolete ones with a full
// weekday or dashes, other zones, extra blanks) is read.
//
// A pure function, safe on any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace Morvik {

// Whole seconds since 1970-01-01 00:00:00 UTC, or none when the text is not
// exactly of that form or names no real date or time.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace Morvik
