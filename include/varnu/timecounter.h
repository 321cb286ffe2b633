// Timecounters (kernel/time/timecounter.cpp): a 64-bit nanosecond clock that a driver builds
// on its own free-running cycle counter. The users serialise the calls; nothing locks here.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct cyclecounter {
    u64 (*read)(const cyclecounter* cc);
    u64 mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const cyclecounter* cc;
    u64 cycle_last;
    u64 nsec;
    u64 mask;  // the fraction bits of a conversion: 2^shift - 1
    u64 frac;  // the fraction of a nanosecond carried between conversions
};

void timecounter_init(timecounter* tc, const cyclecounter* cc, u64 start_tstamp);
// Advances to the counter's current value: the time in nanoseconds.
u64 timecounter_read(timecounter* tc);
// The time of a cycle stamp taken shortly before or after the last read; changes nothing.
u64 timecounter_cyc2time(const timecounter* tc, u64 cycle_tstamp);

}  // namespace varnu
