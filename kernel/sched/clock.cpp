// The scheduler's clock and the load average.
#include <varnu/atomic.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/jump_label.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/sched_clock.h>

#include "sched.h"

namespace varnu {

DEFINE_STATIC_KEY_FALSE(sched_clock_running);

namespace {

unsigned long calc_load_update;  // jiffies of the next global sample

}  // namespace

u64 sched_clock_cpu(int cpu)
{
    return sched_clock_now();
}

void sched_clock_boot_init()
{
    if (!static_key_initialized)
        printk(KERN_WARNING "%s(): static key '%pS' used before call to jump_label_init()\n",
               __func__, &sched_clock_running);
    atomic_inc(&sched_clock_running.enabled);
    unsigned long flags = local_irq_save();
    local_irq_restore(flags);
}

unsigned long avenrun[3];
long calc_load_tasks;

void loadavg_boot_init()
{
    calc_load_update = jiffies + LOAD_FREQ;
}

void loadavg_update(unsigned long ticks)
{
    if (time_before(jiffies, calc_load_update + 10))
        return;
    long tasks = READ_ONCE(calc_load_tasks);
    unsigned long active = tasks > 0 ? (unsigned long)tasks * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, active);
    avenrun[1] = calc_load(avenrun[1], EXP_5, active);
    avenrun[2] = calc_load(avenrun[2], EXP_15, active);
    calc_load_update += LOAD_FREQ;
}

void loadavg_get(unsigned long* loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (avenrun[i] + offset) << shift;
}

}  // namespace varnu

namespace varnu {

u64 scale_stime(u64 stime, u64 rtime, u64 total)
{
    // Shed bits until the product fits 32 x 32 bits over a 32-bit divisor.
    for (;;) {
        if (stime > rtime) {
            u64 t = stime;
            stime = rtime;
            rtime = t;
        }
        if (total >> 32) {
            rtime >>= 1;
            total >>= 1;
            continue;
        }
        if (!(rtime >> 32))
            break;
        if (stime >> 31) {
            rtime >>= 1;
            total >>= 1;
            continue;
        }
        stime <<= 1;
        rtime >>= 1;
    }
    // Halving may have brought the divisor to 0 only if it was 0 or 1 and rtime large;
    // the result is then bounded by rtime.
    if (!total)
        return rtime;
    return div_u64(u64(u32(stime)) * u32(rtime), u32(total));
}

void cputime_adjust(const task_cputime* sample, prev_cputime* prev, u64* ut, u64* st)
{
    irq_save_guard irq;
    u64 rtime = sample->sum_exec_runtime;
    // Reports stay monotonic: a run time not past what was reported changes nothing.
    if (prev->stime + prev->utime >= rtime) {
        *ut = prev->utime;
        *st = prev->stime;
        return;
    }
    u64 stime = sample->stime, utime = sample->utime;
    if (stime == 0) {
        utime = rtime;
    } else if (utime == 0) {
        stime = rtime;
    } else {
        stime = scale_stime(stime, rtime, stime + utime);
    }
    if (stime < prev->stime)
        stime = prev->stime;
    utime = rtime - stime;
    if (utime < prev->utime) {
        utime = prev->utime;
        stime = rtime - utime;
    }
    prev->stime = stime;
    prev->utime = utime;
    *ut = utime;
    *st = stime;
}

}  // namespace varnu
