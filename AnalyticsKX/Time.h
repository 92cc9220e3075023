#pragma once
// Points in time as the analytics client keeps them. The journal's own JSON
// counts seconds from 2001-01-01T00:00:00Z; its table columns count from 1970.
#include <chrono>

namespace AnalyticsKX {

using Date = std::chrono::system_clock::time_point;

// Earlier than any real time; it stands for "never". It survives a store
// and a read exactly, since it is a whole number of seconds.
Date distantPast();

double secondsSince1970(Date date);
double secondsSince2001(Date date);
// Rounded to whole microseconds, the precision every stored time keeps.
Date dateFromSeconds2001(double seconds);

// The current time, rounded to microseconds so it reads back from the journal unchanged.
Date currentTime();

// Seconds from `from` to `to` (negative when `to` is earlier).
double secondsBetween(Date from, Date to);
Date addSeconds(Date date, double seconds);

}  // namespace AnalyticsKX
