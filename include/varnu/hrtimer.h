// High-resolution timers: nanosecond expiries on the monotonic, real-time, boot-time and TAI
// clocks, each run either in hard-interrupt context or in the HRTIMER softirq. Until the
// tick device goes one-shot they run once per tick; afterwards the tick device is programmed
// for the earliest expiry and its interrupt runs them. The timers are embedded by their users:
// nothing here allocates.
#pragma once

#include <varnu/clockevents.h>
#include <varnu/compiler.h>
#include <varnu/ktime.h>
#include <varnu/timerqueue.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct hrtimer;
struct hrtimer_base;
struct hrtimer_cpu_record;

enum hrtimer_restart {
    HRTIMER_STOP = 0,
    HRTIMER_REARM = 1,
};

// Mode bits of hrtimer_init and hrtimer_start_range_ns.
constexpr int HRTIMER_ABSOLUTE = 0x0;
constexpr int HRTIMER_RELATIVE = 0x1;
constexpr int HRTIMER_PINNED = 0x2;  // no effect on one CPU
constexpr int HRTIMER_SOFT = 0x4;
constexpr int HRTIMER_HARD = 0x8;

// hrtimer::state
constexpr u8 HRTIMER_INACTIVE = 0x00;
constexpr u8 HRTIMER_QUEUED = 0x01;

// POSIX clock ids of the clocks a timer may run on.
constexpr int HRTIMER_CLOCK_REALTIME = 0;
constexpr int HRTIMER_CLOCK_MONOTONIC = 1;
constexpr int HRTIMER_CLOCK_BOOTTIME = 7;
constexpr int HRTIMER_CLOCK_TAI = 11;

constexpr int HRTIMER_MAX_CLOCK_BASES = 8;
// Base indices: the hard bases 0-3, their soft twins 4-7.
enum hrtimer_base_index {
    HRTIMER_BASE_MONOTONIC = 0,
    HRTIMER_BASE_REALTIME = 1,
    HRTIMER_BASE_BOOTTIME = 2,
    HRTIMER_BASE_TAI = 3,
    HRTIMER_BASE_MONOTONIC_SOFT = 4,
    HRTIMER_BASE_REALTIME_SOFT = 5,
    HRTIMER_BASE_BOOTTIME_SOFT = 6,
    HRTIMER_BASE_TAI_SOFT = 7,
};
constexpr unsigned HRTIMER_ACTIVE_HARD = 0x0F;
constexpr unsigned HRTIMER_ACTIVE_SOFT = 0xF0;
constexpr unsigned HRTIMER_ACTIVE_ALL = 0xFF;

struct hrtimer {
    timerqueue_node node;  // node.expires: the hard expiry, in the base's clock
    s64 soft_expires;
    hrtimer_restart (*callback)(hrtimer* timer);
    hrtimer_base* clock_base;
    u8 state;
    u8 relative_flag;  // never set here
    u8 soft_flag;
    u8 hard_flag;
};

struct hrtimer_sleeper {
    hrtimer timer;
    task_struct* task;
};

struct hrtimer_base {
    hrtimer_cpu_record* owner_cpu;
    unsigned index;
    int clock_id;
    unsigned seq;  // bumped by two around each callback run: readers see even values
    hrtimer* running_timer;
    timerqueue_head queue;
    ktime_t (*get_time)();
    ktime_t offset;  // this clock minus monotonic time
};

struct hrtimer_cpu_record {
    unsigned cpu;
    unsigned queued_bases;
    unsigned offsets_seq;
    // Flag bits, from the top bit down in the image's (big-endian) layout.
    unsigned hres_active : 1;
    unsigned in_interrupt_run : 1;
    unsigned hang_seen : 1;
    unsigned soft_run_raised : 1;
    u32 nr_events;
    u16 nr_retries;
    u16 nr_hangs;
    u32 max_hang_time;
    ktime_t expires_next;
    hrtimer* first_hard_timer;
    ktime_t soft_expires_next;
    hrtimer* first_soft_timer;
    hrtimer_base clock_bases[HRTIMER_MAX_CLOCK_BASES];
};

// 4,000,000 while the timers run from the tick, 1 once high-resolution mode is on.
extern u32 hrtimer_resolution;
extern bool hrtimer_highres_enabled;

void hrtimer_init(hrtimer* timer, int clockid, int mode);
void hrtimer_init_sleeper(hrtimer_sleeper* sl, int clockid, int mode);
hrtimer_restart hrtimer_wakeup_sleeper(hrtimer* timer);

void hrtimer_start_range_ns(hrtimer* timer, ktime_t tim, u64 delta_ns, int mode);
inline void hrtimer_start(hrtimer* timer, ktime_t tim, int mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
void hrtimer_sleeper_start_expires(hrtimer_sleeper* sl, int mode);
[[nodiscard]] int hrtimer_try_to_cancel(hrtimer* timer);
int hrtimer_cancel(hrtimer* timer);
bool hrtimer_active(const hrtimer* timer);
u64 hrtimer_forward(hrtimer* timer, ktime_t now, ktime_t interval);
ktime_t __hrtimer_get_remaining(const hrtimer* timer, bool adjust);
inline ktime_t hrtimer_get_remaining(const hrtimer* timer) { return __hrtimer_get_remaining(timer, false); }

inline bool hrtimer_is_queued(const hrtimer* timer) { return READ_ONCE(timer->state) & HRTIMER_QUEUED; }
inline ktime_t hrtimer_get_expires(const hrtimer* timer) { return timer->node.expires; }
inline ktime_t hrtimer_get_softexpires(const hrtimer* timer) { return timer->soft_expires; }
inline void hrtimer_set_expires(hrtimer* timer, ktime_t t)
{
    timer->node.expires = t;
    timer->soft_expires = t;
}
// The base's current time.
inline ktime_t hrtimer_cb_get_time(const hrtimer* timer) { return timer->clock_base->get_time(); }

ktime_t ktime_add_safe(ktime_t a, ktime_t b);
s64 __ktime_divns(ktime_t t, s64 div);

// Timed sleeps of the current task, which set its state before the call: 0 once the time has
// passed, -EINTR after an earlier wake-up. A null expiry sleeps until woken.
int schedule_hrtimeout_on_clock(ktime_t* expires, u64 delta, int mode, int clock_id);
int schedule_hrtimeout_range(ktime_t* expires, u64 delta, int mode);
int schedule_hrtimeout(ktime_t* expires, int mode);

// The expiry runs: the tick device's handler in high-resolution mode, the per-tick run
// before it, and the HRTIMER softirq.
void hrtimer_interrupt_handler(clock_event_device* dev);
void hrtimer_run_queues_tick();
void hrtimer_softirq();

// Timekeeping's hooks: a clock offset changed (now, or from a work item), and resume.
void hrtimer_clock_changed();
void hrtimer_clock_changed_later();
void hrtimers_resume_hook();

void hrtimer_boot_init();
int highres_option(char* text);

// The CPU record (for the timer list file and the tests).
hrtimer_cpu_record* hrtimer_cpu_record_of(int cpu);

inline void hrtimer_set_expires_range_ns(hrtimer* timer, ktime_t t, u64 delta)
{
    timer->soft_expires = t;
    timer->node.expires = ktime_add_safe(t, ktime_t(delta > u64(KTIME_MAX) ? KTIME_MAX : s64(delta)));
}

}  // namespace varnu
