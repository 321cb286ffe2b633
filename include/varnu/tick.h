// The tick: the clock event device that drives it, the periodic tick handler, the switch to
// one-shot mode, and the record the scheduling tick timer keeps.
#pragma once

#include <asm/clock_read.h>
#include <varnu/clockevents.h>
#include <varnu/hrtimer.h>
#include <varnu/jiffies.h>
#include <varnu/ktime.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

enum tick_device_mode {
    TICKDEV_MODE_PERIODIC = 0,
    TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
    clock_event_device* evtdev;
    tick_device_mode mode;
};

// Flag bits of tick_sched_state::flags, from the top bit down.
constexpr unsigned long TS_FLAG_INIDLE = 1ul << 31;
constexpr unsigned long TS_FLAG_STOPPED = 1ul << 30;
constexpr unsigned long TS_FLAG_IDLE_ACTIVE = 1ul << 29;
constexpr unsigned long TS_FLAG_DO_TIMER_LAST = 1ul << 28;
constexpr unsigned long TS_FLAG_GOT_IDLE_TICK = 1ul << 27;

struct tick_sched_state {
    hrtimer sched_timer;
    unsigned long recheck_flags;
    int nohz_mode;
    unsigned long flags;
    u64 last_tick;
    u64 next_tick_time;
    unsigned long idle_jiffies;
    unsigned long idle_calls;
    unsigned long idle_sleeps;
    ktime_t idle_entrytime;
    ktime_t idle_waketime;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    unsigned long last_jiffies;
    u64 timer_expires;
    u64 timer_expires_base;
    u64 next_timer;
    ktime_t idle_expires;
};

constexpr int TICK_DO_TIMER_BOOT = -2;

// Written inside jiffies_seq.
extern int tick_timekeeping_cpu;
extern ktime_t tick_next_due;
extern ktime_t tick_period_ns;
extern ktime_t jiffies_last_update;
extern int skew_tick_value;

// Device selection, called by the clock-event layer with interrupts masked.
void tick_offer_device(clock_event_device* dev);
bool tick_can_replace(clock_event_device* curdev, clock_event_device* dev);
void tick_replace_device(clock_event_device* dev);

tick_device* tick_device_of_cpu(int cpu);
tick_sched_state* tick_sched_state_of_cpu(int cpu);
bool tick_in_oneshot_mode();
bool tick_oneshot_capable();
int tick_broadcast_oneshot_control(int state);
void tick_request_oneshot_check();
int tick_oneshot_check(int allow_nohz);
int tick_enter_oneshot(void (*handler)(clock_event_device* dev));
int tick_enter_highres();
void tick_start_sched_timer();
hrtimer_restart tick_sched_timer_fn(hrtimer* timer);
int tick_program_next(ktime_t expires, bool force);
void tick_suspend_device();
void tick_resume_device();
void tick_irq_entry_hook();
void tick_boot_init();

// The periodic tick (also the handler the tick layer installs on the device).
void tick_periodic_handler(clock_event_device* dev);
void tick_start_periodic(clock_event_device* dev);
// Advances jiffies to the monotonic time `now` in whole tick periods.
void tick_jiffies_advance_to(ktime_t now);
// The counter reading (asm/clock_read.h) below which jiffies are current, less than a tick
// behind the clock: the clock's reading a tick after their last update as the catch-up that
// last read the clock found it; 0 while none is known. Written inside jiffies_seq.
extern u64 jiffies_current_below;
// Sets it, with interrupts masked; 0 forgets it (the clock is read from another source or
// anew).
void tick_jiffies_current_below(u64 below);
// The catch-up below, once the counter says nothing of it.
void tick_jiffies_catch_up_clock();

// Brings jiffies up to the clock when the tick that keeps them came late; nothing before the
// tick keeps them from a time (the high-resolution tick). Every timed sleep asks, and the
// tick is seldom late: a counter reading below the known bound answers without the clock's
// read and conversion.
inline void tick_jiffies_catch_up()
{
    unsigned seq = read_seqcount_begin(&jiffies_seq);
    u64 below = jiffies_current_below;
    // A reading torn by a carry lies 2^32 ahead, past the bound (at most a tick ahead of the
    // counter): the catch-up then reads the clock, as it does once the bound has passed.
    if (read_seqcount_retry(&jiffies_seq, seq) || arch_inline_counter_read_once() >= below)
        tick_jiffies_catch_up_clock();
}

int skew_tick_option(char* text);

// The per-tick process update is the timer wheel's (update_process_tick, varnu/timer.h).

}  // namespace varnu
