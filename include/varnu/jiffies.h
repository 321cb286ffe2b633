// The tick count: `jiffies_64` advances once per tick (250 Hz); `jiffies` is its low word.
//
// It starts 300 s before the 32-bit count wraps, so that code comparing tick values without
// the wrap-safe helpers below shows its fault early. Nothing in the image advances it until
// the tick exists; host tests set and advance `jiffies` to stand for time passing.
#pragma once

#include <varnu/compiler.h>
#include <varnu/seqlock.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned long HZ = 250;
constexpr u64 INITIAL_JIFFIES = 0xfffedb08ull;  // 2^32 - 300 * HZ
constexpr unsigned long MAX_JIFFY_OFFSET = 0x7fffffff;
constexpr u64 TICK_NSEC = 4000000;

// Both name the same storage: `jiffies` is the low word of `jiffies_64` (the architecture's
// <asm/jiffies.h> says where). C names, so that a linker script can place the alias.
extern "C" u64 jiffies_64;
extern "C" unsigned long jiffies;
// Writers of jiffies_64 hold this odd.
extern seqcount_t jiffies_seq;

// The 64-bit count, read consistently against a concurrent tick.
u64 get_jiffies_64();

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

// PLACEHOLDER for the time conversions (kernel/time/time.cpp will own these): milliseconds
// to jiffies rounded up, a value negative as a signed number giving the largest timeout.
inline unsigned long __msecs_to_jiffies(unsigned int m)
{
    if (static_cast<int>(m) < 0)
        return 0x3ffffffe;
    return (static_cast<unsigned long>(m) + 1000 / HZ - 1) / (1000 / HZ);
}
inline unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j) * (1000 / HZ); }

}  // namespace varnu
