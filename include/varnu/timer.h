// Low-resolution kernel timers on the timer wheel, and the sleeps built on them.
//
// A wheel timer runs its callback once, in the TIMER softirq, at the first processed jiffy
// strictly after its expiry that is a multiple of its bucket's granularity: never early, up
// to one granularity late. Insertion and removal are constant time. There is one wheel (one
// processor); its lock is the masking of external interrupts.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kernel.h>
#include <varnu/types.h>

namespace varnu {

struct wheel_timer;
struct softirq_action;

using wheel_timer_fn = void (*)(wheel_timer* timer);

struct wheel_timer {
    wheel_timer* next;         // next timer of the bucket; TIMER_ENTRY_POISON once removed
    wheel_timer** pprev;       // the link that points at this timer; null while idle
    u32 expires;               // jiffy at which the timer is due
    wheel_timer_fn function;   // called with the timer's own address
    u32 flags;                 // TIMER_* bits and the bucket index in bits 22-31
};
IMAGE_LAYOUT_ASSERT(sizeof(wheel_timer) == 20);

// The flags word.
constexpr u32 TIMER_CPUMASK = 0x0003ffff;
constexpr u32 TIMER_MIGRATING = 0x00040000;
constexpr u32 TIMER_DEFERRABLE = 0x00080000;
constexpr u32 TIMER_PINNED = 0x00100000;
constexpr u32 TIMER_IRQSAFE = 0x00200000;
constexpr u32 TIMER_ARRAYSHIFT = 22;
constexpr u32 TIMER_ARRAYMASK = 0xffc00000;

// A removed timer's next link, so that a use after removal faults at a known address.
inline wheel_timer* const TIMER_ENTRY_POISON = reinterpret_cast<wheel_timer*>(0x122);

// The wheel's geometry: 9 levels of 64 buckets; level n has a granularity of 8^n jiffies.
constexpr unsigned LVL_CLK_SHIFT = 3;
constexpr unsigned LVL_BITS = 6;
constexpr unsigned LVL_SIZE = 1u << LVL_BITS;
constexpr unsigned LVL_DEPTH = 9;
constexpr unsigned WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;
// A delta at or past this is placed as if it were WHEEL_TIMEOUT_MAX (about 48 days).
constexpr u32 WHEEL_TIMEOUT_CUTOFF = 0x3f000000;
constexpr u32 WHEEL_TIMEOUT_MAX = 0x3e000000;

// The bucket a timer expiring at `expires` goes to while the wheel's clock is `clk`.
unsigned timer_calc_wheel_index(u32 expires, u32 clk);

// Three stores, in line: a call would take as many instructions to set up.
inline void init_timer_key(wheel_timer* timer, wheel_timer_fn func, u32 flags,
                           const char* = nullptr, void* = nullptr)
{
    timer->pprev = nullptr;
    timer->function = func;
    timer->flags = flags;
}
inline void timer_setup(wheel_timer* timer, wheel_timer_fn func, u32 flags)
{
    init_timer_key(timer, func, flags);
}

inline bool timer_pending(const wheel_timer* timer) { return READ_ONCE(timer->pprev) != nullptr; }

// The record a timer is embedded in, from the timer's address in its callback.
template <typename T>
inline T* from_timer(wheel_timer* timer, wheel_timer T::* member)
{
    return container_of(timer, member);
}

void add_timer(wheel_timer* timer);
void add_timer_on(wheel_timer* timer, int cpu);
int mod_timer(wheel_timer* timer, unsigned long expires);
int mod_timer_pending(wheel_timer* timer, unsigned long expires);
int timer_reduce(wheel_timer* timer, unsigned long expires);
int del_timer(wheel_timer* timer);
// -1 while the timer's callback runs, else as del_timer.
int try_to_del_timer_sync(wheel_timer* timer);
// On one processor no task runs while a callback does: stopping is enough.
inline int del_timer_sync(wheel_timer* timer) { return del_timer(timer); }

// Rounding to whole seconds so that timers that need no precision expire together.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// The TIMER softirq: runs every timer whose bucket is due, jiffy by jiffy up to `jiffies`.
void timer_wheel_softirq(softirq_action* unused);
// Per tick: raises the TIMER softirq when the wheel's clock is due.
void run_local_timers_tick();
// Per tick, from the tick handler: charges the tick, runs the local timers, the RCU, irq-work
// and scheduler ticks and the process CPU timers.
void update_process_tick(int user_tick);
// The wheel's clock set to `jiffies`, and the TIMER softirq's handler.
void timer_wheel_boot_init();

// ---- timeouts and sleeps ----

// The timeout that arms no timer: only a wake-up ends the sleep.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;

// Sleep in the state the caller set, for at most `timeout` jiffies; the jiffies left.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void msleep(unsigned int msecs);
// The milliseconds left when a signal ended the sleep early, else 0.
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(u32 min, u32 max);

}  // namespace varnu
