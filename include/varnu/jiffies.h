// The tick count.
//
// PLACEHOLDER until the timer core exists: `jiffies` is a plain counter that nothing in the
// image advances yet (so intervals measured in ticks never run out there); host tests set and
// advance it to stand for time passing. The timer core takes the name over and keeps it.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

constexpr unsigned long HZ = 250;

extern unsigned long jiffies;

// Tick comparisons by signed difference, right across a wrap of the counter.
inline bool time_after(unsigned long a, unsigned long b)
{
    return long(b - a) < 0;
}
inline bool time_before(unsigned long a, unsigned long b)
{
    return time_after(b, a);
}
inline bool time_after_eq(unsigned long a, unsigned long b)
{
    return long(a - b) >= 0;
}
inline bool time_before_eq(unsigned long a, unsigned long b)
{
    return time_after_eq(b, a);
}

}  // namespace varnu
