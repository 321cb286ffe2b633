// Real-time clocks: the broken-down date and time they read and set.
//
// PLACEHOLDER until the clock drivers are built: the date-time record with the fields that
// code printing a date reads. The clock class extends it.
#pragma once

namespace varnu {

struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;  // 1..31
    int tm_mon;   // 0..11
    int tm_year;  // years since 1900
};

}  // namespace varnu
