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
// The largest jiffy offset: used as practically forever.
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3ffffffe;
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

// ---- conversions (HZ 250: one jiffy is 4 ms); the rest are in <varnu/time.h> ----

inline unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j) * (1000 / HZ); }
inline unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j) * (1000000 / HZ); }
inline u64 jiffies64_to_nsecs(u64 j) { return j * TICK_NSEC; }
inline u64 jiffies64_to_msecs(u64 j) { return j * (1000 / HZ); }
// Milliseconds to jiffies rounded up; a value negative as a signed number is practically
// forever.
inline unsigned long __msecs_to_jiffies(unsigned int m)
{
    if (static_cast<int>(m) < 0)
        return MAX_JIFFY_OFFSET;
    return (static_cast<unsigned long>(m) + 1000 / HZ - 1) / (1000 / HZ);
}
// Microseconds to jiffies rounded up; past the largest offset (in 32-bit arithmetic) forever.
inline unsigned long __usecs_to_jiffies(unsigned int u)
{
    if (u > static_cast<unsigned int>(MAX_JIFFY_OFFSET * (1000000 / HZ)))
        return MAX_JIFFY_OFFSET;
    return (static_cast<unsigned long>(u) + 1000000 / HZ - 1) / (1000000 / HZ);
}
// Nanoseconds to jiffies, truncating (the 32-bit form keeps the low word).
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);

}  // namespace varnu
