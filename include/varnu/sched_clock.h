// The scheduler clock (nanoseconds since the time base was set up; it stamps log records),
// the fixed-point conversion it uses, and the load average.
#pragma once

#include <varnu/types.h>

namespace varnu {

// The architecture's clock: 0 until its conversion factor is set.
u64 sched_clock();
// The scheduler's view of it: 0 until sched_clock_boot_init ran.
u64 sched_clock_cpu(int cpu);
void sched_clock_boot_init();

// ---- fixed-point helpers of the conversion (portable, so the host tests check them) ----

struct u128_quotient {
    u64 high;
    u64 low;
};

// (high:low) / divisor, one 32-bit word at a time from the most significant one.
constexpr u128_quotient divide_u128_by_u32(u64 high, u64 low, u32 divisor)
{
    const u32 words[4] = {u32(high >> 32), u32(high), u32(low >> 32), u32(low)};
    u32 q[4] = {};
    u64 rem = 0;
    for (int i = 0; i < 4; i++) {
        u64 x = (rem << 32) | words[i];
        q[i] = u32(x / divisor);
        rem = x % divisor;
    }
    return {(u64(q[0]) << 32) | q[1], (u64(q[2]) << 32) | q[3]};
}

// The upper 64 bits of the 128-bit product.
constexpr u64 mul_u64_high(u64 a, u64 b)
{
    u64 al = u32(a), ah = a >> 32, bl = u32(b), bh = b >> 32;
    u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    u64 mid = (ll >> 32) + u32(lh) + u32(hl);
    return hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// The 0.64 fixed-point factor and shift that turn ticks of a freq-Hz counter into
// nanoseconds: ns = mul_u64_high(ticks, scale) << shift.
constexpr void tb_scale_from_freq(u32 freq, u64* scale, u32* shift)
{
    u128_quotient q = divide_u128_by_u32(1000000000ull, 0, freq);
    u64 s = q.low;
    u32 sh = 0;
    while (q.high) {
        s = (s >> 1) | ((q.high & 1) << 63);
        q.high >>= 1;
        sh++;
    }
    *scale = s;
    *shift = sh;
}

constexpr u64 tb_ticks_to_ns(u64 ticks, u64 scale, u32 shift)
{
    return mul_u64_high(ticks, scale) << shift;
}

// tb_ticks_to_ns for a factor whose lower word is 0 (scale_high is its upper word), as a
// whole or binary-fraction number of nanoseconds per tick gives: the same nanoseconds from
// the ticks times the upper word alone. shift < 32, as tb_scale_from_freq gives it for any
// rate of 1 Hz or more (1e9 / rate < 2^30).
constexpr u64 tb_ticks_to_ns_upper(u64 ticks, u32 scale_high, u32 shift)
{
    u64 high = u64(u32(ticks >> 32)) * scale_high + ((u64(u32(ticks)) * scale_high) >> 32);
    return high << (shift & 31);
}

// ---- load average: 11 fraction bits, 2048 = 1.0 ----

constexpr unsigned FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long LOAD_FREQ = 1251;  // 5 s at 250 Hz plus one tick
constexpr unsigned long EXP_1 = 1884;
constexpr unsigned long EXP_5 = 2014;
constexpr unsigned long EXP_15 = 2037;

extern unsigned long avenrun[3];
extern long calc_load_tasks;

// One decay step of an average towards active (both fixed point).
constexpr unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

void loadavg_update(unsigned long ticks);
void loadavg_get(unsigned long* loads, unsigned long offset, int shift);
// Sets the first global sample time (boot jiffies + LOAD_FREQ).
void loadavg_boot_init();

}  // namespace varnu

namespace varnu {

struct task_struct;

// ---- reconciling tick-sampled user and system time with the precise run time ----

// The last adjusted times reported, so that later reports never go backwards.
struct prev_cputime {
    u64 utime;
    u64 stime;
};

struct task_cputime {
    u64 utime;
    u64 stime;
    u64 sum_exec_runtime;
};

// ---- CPU-time accounting ----

// Indices of the system-wide counters.
enum cpu_usage_index : unsigned {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,  // never charged: no hypervisor takes time from this processor
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_CPUTIME_INDICES,
};

// The processor's time by kind, in ns (one processor, so one record).
struct cpu_usage_stat {
    u64 cpustat[NR_CPUTIME_INDICES];
};
extern cpu_usage_stat kernel_cpustat;

// The length of one tick, which is what each tick charges.
constexpr u64 TICK_NSEC_CHARGE = 4000000;

// The tick's charge for the task it interrupted; user_tick: it interrupted user mode.
void cputime_account_tick(task_struct* task, int user_tick);
void account_user_time(task_struct* p, u64 ns);
void account_guest_time(task_struct* p, u64 ns);
// hardirq_offset: the interrupt nesting the caller itself stands in (the tick's own level).
void account_system_time(task_struct* p, u32 hardirq_offset, u64 ns);
void account_system_index_time(task_struct* p, u64 ns, cpu_usage_index index);
void account_idle_time(u64 ns);

// The process's times: exited threads' totals plus every live thread's.
task_cputime thread_group_cputime_sum(task_struct* p);
// Tick-sampled user and system time scaled to the precise run time, never decreasing.
void task_cputime_adjusted(task_struct* p, u64* ut, u64* st);
void group_cputime_adjusted(task_struct* p, u64* ut, u64* st);

// stime * rtime / total without overflowing 64 bits (precision traded where needed).
u64 scale_stime(u64 stime, u64 rtime, u64 total);
// Splits the sample's run time in the proportion of its sampled user and system time.
void cputime_adjust(const task_cputime* sample, prev_cputime* prev, u64* ut, u64* st);

}  // namespace varnu
