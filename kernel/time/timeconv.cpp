// The calendar breakdown of seconds since 1970 (proleptic Gregorian, UTC plus an offset).
#include <varnu/calendar.h>

#include <varnu/math64.h>

namespace varnu {

namespace {

constexpr int SECS_PER_HOUR = 3600;
constexpr int SECS_PER_DAY = 86400;

constexpr unsigned short days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool is_leap(s64 year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Rounds towards minus infinity where C++ division truncates: -1 / 365 gives -1, not 0. With 0 the
// year search below would never leave 1970 for an earlier date.
s64 floor_div(s64 a, s64 b)
{
    s64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Leap days in the years before `year` (counted from year 0).
s64 leaps_before(s64 year)
{
    return floor_div(year - 1, 4) - floor_div(year - 1, 100) + floor_div(year - 1, 400);
}

}  // namespace

void time64_to_tm(s64 totalsecs, int offset, tm* result)
{
    s32 rem32;
    s64 days64 = div_s64_rem(totalsecs, SECS_PER_DAY, &rem32);
    s64 days = s32(days64);  // truncated to 32 bits as the record keeps it
    s64 rem = s64(rem32) + offset;
    // The remainder takes the sign of totalsecs, so -1 s arrives as day 0, rem -1 and becomes day
    // -1, 23:59:59.
    while (rem < 0) {
        rem += SECS_PER_DAY;
        --days;
    }
    while (rem >= SECS_PER_DAY) {
        rem -= SECS_PER_DAY;
        ++days;
    }

    result->tm_hour = int(rem / SECS_PER_HOUR);
    rem %= SECS_PER_HOUR;
    result->tm_min = int(rem / 60);
    result->tm_sec = int(rem % 60);

    // 1970-01-01 was a Thursday.
    int wday = int((4 + days) % 7);
    result->tm_wday = wday < 0 ? wday + 7 : wday;

    s64 year = 1970;
    // Each guess takes 365-day years, then the leap days crossed are taken off, which can
    // overshoot and leave days negative for another pass. Day 1460 guesses 1974 with -1 left, then
    // settles on 1973, day 364.
    while (days < 0 || days >= (is_leap(year) ? 366 : 365)) {
        s64 guess = year + floor_div(days, 365);
        days -= (guess - year) * 365 + leaps_before(guess) - leaps_before(year);
        year = guess;
    }
    result->tm_year = int(year - 1900);
    result->tm_yday = int(days);

    const unsigned short* ip = days_before_month[is_leap(year) ? 1 : 0];
    int mon = 11;
    // Stops at January at the latest, as days is not negative here and the first entry is 0.
    while (days < ip[mon])
        --mon;
    result->tm_mon = mon;
    result->tm_mday = int(days - ip[mon] + 1);
}

}  // namespace varnu
