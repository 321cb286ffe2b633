// Time values: nanosecond constants and the seconds-and-nanoseconds record.
#pragma once

#include <varnu/math64.h>
#include <varnu/types.h>

namespace varnu {

constexpr s64 NSEC_PER_SEC = 1000000000;
constexpr s64 NSEC_PER_MSEC = 1000000;
constexpr s64 NSEC_PER_USEC = 1000;
constexpr s64 KTIME_MAX = 0x7fffffffffffffffll;
// The largest wall-clock second that may be set (a margin below the 64-bit nanosecond limit).
constexpr s64 TIME_SETTOD_SEC_MAX = 8277292035ll;

// Whole microseconds and milliseconds of a nanosecond count, without the 64-bit division
// call; 10^6 is 2^6 times 15625, which the 16-bit divide takes.
inline u64 ns_to_us(u64 ns)
{
    return div_u64_small(ns, u32(NSEC_PER_USEC));
}

inline u64 ns_to_ms(u64 ns)
{
    return div_u64_small(ns >> 6, u32(NSEC_PER_MSEC >> 6));
}

struct timespec64 {
    s64 tv_sec;
    s32 tv_nsec;
};

// Folds nanoseconds of any size and sign into 0..999,999,999.
inline timespec64 timespec64_normalized(s64 sec, s64 nsec)
{
    // Most callers pass a fraction of a second already: no 64-bit division (a library
    // call on this 32-bit machine) for them.
    if (nsec >= 0 && nsec < NSEC_PER_SEC)
        return {sec, s32(nsec)};
    sec += nsec / NSEC_PER_SEC;
    nsec %= NSEC_PER_SEC;
    if (nsec < 0) {
        nsec += NSEC_PER_SEC;
        sec--;
    }
    return {sec, s32(nsec)};
}

inline void set_normalized_timespec64(timespec64* ts, s64 sec, s64 nsec)
{
    *ts = timespec64_normalized(sec, nsec);
}

inline s64 timespec64_to_ns(const timespec64& ts)
{
    return ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

inline timespec64 ns_to_timespec64(s64 ns)
{
    return timespec64_normalized(0, ns);
}

inline timespec64 timespec64_add(const timespec64& a, const timespec64& b)
{
    return timespec64_normalized(a.tv_sec + b.tv_sec, s64(a.tv_nsec) + b.tv_nsec);
}

inline timespec64 timespec64_sub(const timespec64& a, const timespec64& b)
{
    return timespec64_normalized(a.tv_sec - b.tv_sec, s64(a.tv_nsec) - b.tv_nsec);
}

inline bool timespec64_equal(const timespec64& a, const timespec64& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline int timespec64_compare(const timespec64& a, const timespec64& b)
{
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    return a.tv_nsec - b.tv_nsec;
}

// True for a time that the clock may be set to.
inline bool timespec64_valid_settod(const timespec64& ts)
{
    return ts.tv_sec >= 0 && ts.tv_sec <= TIME_SETTOD_SEC_MAX && ts.tv_nsec >= 0 &&
           ts.tv_nsec < NSEC_PER_SEC;
}

}  // namespace varnu
