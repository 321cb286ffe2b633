// The scheduler's clock and the load average.
#include <varnu/atomic.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/jump_label.h>
#include <varnu/printk.h>
#include <varnu/sched_clock.h>

namespace varnu {

namespace {

// While 0 the scheduler clock reads 0.
DEFINE_STATIC_KEY_FALSE(sched_clock_running);

unsigned long calc_load_update;  // jiffies of the next global sample

}  // namespace

u64 sched_clock_cpu(int cpu)
{
    if (!static_branch_likely(&sched_clock_running))
        return 0;
    return sched_clock();
}

void sched_clock_start()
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
