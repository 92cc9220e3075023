#include "AnalyticsKX/Time.h"

#include <cmath>

namespace AnalyticsKX {

using namespace std::chrono;

namespace {

constexpr seconds kReference2001{978307200};

}  // namespace

Date distantPast() {
    // 1900-01-01T00:00:00Z.
    return Date{duration_cast<Date::duration>(seconds{-2208988800LL})};
}

double secondsSince1970(Date date) { return duration<double>(date.time_since_epoch()).count(); }

double secondsSince2001(Date date) { return duration<double>(date.time_since_epoch() - kReference2001).count(); }

Date dateFromSeconds2001(double value) {
    // A damaged value must not overflow the clock's range. The system clock
    // counts nanoseconds, about 292 years either side of 1970, so hold the
    // value within about 250 years of the reference.
    constexpr double kLimit = 8e9;
    static_assert(kLimit + 978307200 < duration<double>(Date::duration::max()).count());
    if (!(value > -kLimit)) value = -kLimit;
    if (value > kLimit) value = kLimit;
    auto micros = round<microseconds>(duration<double>(value));
    return Date{duration_cast<Date::duration>(micros + kReference2001)};
}

Date currentTime() { return time_point_cast<Date::duration>(round<microseconds>(system_clock::now())); }

double secondsBetween(Date from, Date to) { return duration<double>(to - from).count(); }

Date addSeconds(Date date, double value) {
    return date + duration_cast<Date::duration>(round<microseconds>(duration<double>(value)));
}

}  // namespace AnalyticsKX
