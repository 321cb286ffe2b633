// The scheduler clock read in line: the time base since its set-up, in nanoseconds, by the
// same conversion sched_clock() makes (arch/powerpc/kernel/time.cpp), without its call.
#pragma once

#include <asm/clock_read.h>
#include <varnu/sched_clock.h>
#include <varnu/types.h>

namespace varnu {

extern u64 sched_clock_scale;
extern u32 sched_clock_shift;
extern u64 sched_clock_base_tb;

inline u64 arch_sched_clock()
{
    return tb_ticks_to_ns(arch_inline_counter_read() - sched_clock_base_tb, sched_clock_scale,
                          sched_clock_shift);
}

}  // namespace varnu
