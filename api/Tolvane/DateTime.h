#pragma once
// Internet date and time (RFC 3339): "2025-03-01T12:34:56Z", optionally with
// a fraction of a second, in UTC on output, with "Z" or a numeric offset on input.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Tolvane {

using Date = std::chrono::system_clock::time_point;

enum class FractionalSeconds {
    none,          // written without a fraction; reading refuses one
    milliseconds,  // written with three digits; reading requires a fraction
};

// Truncates towards the past to whole seconds or milliseconds.
std::string formatInternetDateTime(Date date, FractionalSeconds fraction);
std::optional<Date> parseInternetDateTime(std::string_view text, FractionalSeconds fraction);

// How a client configuration codes dates as text.
struct DateTranscoder {
    std::function<std::string(Date)> encode;
    std::function<std::optional<Date>(std::string_view)> decode;

    // Whole seconds in UTC; reading refuses fractional seconds.
    static const DateTranscoder& iso8601();
};

}  // namespace Tolvane
