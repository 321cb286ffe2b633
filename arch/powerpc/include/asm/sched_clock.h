// The scheduler clock read in line: the time base since its set-up, in nanoseconds, by the
// same conversion sched_clock() makes (arch/powerpc/kernel/time.cpp), without its call.
#pragma once

#include <asm/clock_read.h>
#include <varnu/compiler.h>
#include <varnu/sched_clock.h>
#include <varnu/types.h>

namespace varnu {

extern u64 sched_clock_scale;
extern u32 sched_clock_shift;
extern u64 sched_clock_base_tb;

// tb_ticks_to_ns of the ticks with the factor above, for a factor whose lower word is not 0.
u64 sched_clock_exact(u64 ticks);

// A time base of a whole or a binary fraction of nanoseconds per tick (400 MHz: 2.5 ns; the
// boards' CCB/8 rates of 50 or 100 MHz: 20 or 10) has a factor whose lower word is 0, which
// three multiplications convert (tb_ticks_to_ns_upper); any other rate takes the whole
// product out of line.
inline u64 arch_sched_clock()
{
    u64 ticks = arch_inline_counter_read() - sched_clock_base_tb;
    u64 scale = sched_clock_scale;
    if (unlikely(u32(scale)))
        return sched_clock_exact(ticks);
    return tb_ticks_to_ns_upper(ticks, u32(scale >> 32), sched_clock_shift);
}

}  // namespace varnu
