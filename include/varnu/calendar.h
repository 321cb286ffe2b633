// The calendar breakdown of a time in seconds since 1970 (kernel/time/timeconv.cpp).
#pragma once

#include <varnu/types.h>

namespace varnu {

// Broken-down UTC time (or local time with an offset).
struct tm {
    int tm_sec;   // 0-59
    int tm_min;   // 0-59
    int tm_hour;  // 0-23
    int tm_mday;  // 1-31
    int tm_mon;   // 0-11
    int tm_year;  // years since 1900
    int tm_wday;  // 0 = Sunday
    int tm_yday;  // 0-365
};

// Breaks `totalsecs` + `offset` seconds since 1970-01-01 00:00:00 down into `result`.
void time64_to_tm(s64 totalsecs, int offset, tm* result);

}  // namespace varnu
