// The counter that timekeeping reads in line: the e500's time base, whose clocksource is the
// one every reader of the clocks meets, read here without the clocksource's call.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct clocksource;
extern clocksource timebase_clocksource;

// The clocksource whose counter arch_inline_counter_read() returns.
inline const clocksource* arch_inline_clocksource() { return &timebase_clocksource; }

// The mask of the counter's width: the time base is 64 bits wide (its clocksource's mask in
// arch/powerpc/kernel/time.cpp says the same), so the delta of two readings needs none.
constexpr u64 arch_inline_counter_mask() { return ~0ull; }

// The 64-bit time base, read again when the upper word moved between the two reads.
inline u64 arch_inline_counter_read()
{
    u32 hi, lo, again;
    do {
        __asm__ __volatile__("mftbu %0" : "=r"(hi));
        __asm__ __volatile__("mftb %0" : "=r"(lo));
        __asm__ __volatile__("mftbu %0" : "=r"(again));
    } while (hi != again);
    return u64(hi) << 32 | lo;
}

// The time base read lower word first and upper word second, without the retry: a carry
// into the upper word between the two reads gives a reading 2^32 above the lower word's
// time, never below it. A reader that takes the difference from an earlier reading and
// leaves a difference of 2^32 or more to the retried read gets the exact difference either way.
inline u64 arch_inline_counter_read_once()
{
    u32 hi, lo;
    __asm__ __volatile__("mftb %0" : "=r"(lo));
    __asm__ __volatile__("mftbu %0" : "=r"(hi));
    return u64(hi) << 32 | lo;
}

}  // namespace varnu
