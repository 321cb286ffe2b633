// POSIX clocks and timers: the clock table that maps a clock id to its operations, the
// per-process timers created with timer_create, the CPU-time clocks and timers, the interval
// timers (getitimer, setitimer, alarm) and the descriptor clocks that drivers register.
//
// kernel/time/posix-clock.cpp: the clock table, the clock calls, descriptor clocks.
// kernel/time/posix-timers.cpp: the timer records, ids, the timer calls, the common
//   high-resolution timer operations.
// kernel/time/posix-cpu-timers.cpp: CPU-time clocks, CPU timers and the per-tick check.
// kernel/time/itimer.cpp: getitimer, setitimer, alarm.
#pragma once

#include <uapi/varnu/stat.h>
#include <uapi/varnu/time.h>
#include <uapi/varnu/timex.h>
#include <varnu/cdev.h>
#include <varnu/compiler.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/timerqueue.h>
#include <varnu/types.h>

// A file that sees a C library as well has its macros of some of the names below.
#include <asm/c_library_names.h>

namespace varnu {

// The kernel form of the adjustment record (as <varnu/timex.h> has it).
using kernel_timex = timex64_record;

struct k_itimer;
struct signal_record;
struct sigqueue;
struct kernel_siginfo;
struct task_struct;
struct pid;
struct device;
struct filp;
struct module;
struct posix_cputimer_base;
struct posix_cputimers;

// ---- clock ids ----
constexpr int CLOCK_REALTIME = 0;
constexpr int CLOCK_MONOTONIC = 1;
constexpr int CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr int CLOCK_THREAD_CPUTIME_ID = 3;
constexpr int CLOCK_MONOTONIC_RAW = 4;
constexpr int CLOCK_REALTIME_COARSE = 5;
constexpr int CLOCK_MONOTONIC_COARSE = 6;
constexpr int CLOCK_BOOTTIME = 7;
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr int CLOCK_TAI = 11;
constexpr int MAX_CLOCKS = 12;

// clock_nanosleep and timer_settime: the time is absolute.
constexpr int TIMER_ABSTIME = 0x1;

// Interval-timer kinds.
constexpr int ITIMER_REAL = 0;
constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;

// Notification kinds of timer_create.
constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD = 2;
constexpr int SIGEV_THREAD_ID = 4;

// CPU clock ids: bits 0-1 which clock, bit 2 per-thread, bits 3-31 the complement of a pid.
constexpr int CPUCLOCK_PROF = 0;
constexpr int CPUCLOCK_VIRT = 1;
constexpr int CPUCLOCK_SCHED = 2;
constexpr int CPUCLOCK_MAX = 3;
constexpr int CLOCKFD = CPUCLOCK_MAX;  // (id & 7) == 3: a descriptor clock
constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
constexpr int CPUCLOCK_WHICH_MASK = 3;
constexpr int CLOCKFD_MASK = CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_WHICH_MASK;

inline constexpr int cpuclock_pid(int clock) { return ~(clock >> 3); }
inline constexpr bool cpuclock_perthread(int clock) { return (clock & CPUCLOCK_PERTHREAD_MASK) != 0; }
inline constexpr int cpuclock_which(int clock) { return clock & CPUCLOCK_WHICH_MASK; }
inline constexpr int make_process_cpuclock(int pid, int which) { return int(unsigned(~pid) << 3) | which; }
inline constexpr int make_thread_cpuclock(int tid, int which)
{
    return make_process_cpuclock(tid, which) | CPUCLOCK_PERTHREAD_MASK;
}
inline constexpr int fd_to_clockid(int fd) { return int(unsigned(~fd) << 3) | CLOCKFD; }
inline constexpr int clockid_to_fd(int clk) { return ~(clk >> 3); }

// The coarse clocks and the CPU clocks other than the scheduler clock tick in jiffies.
constexpr s64 TICK_RESOLUTION_NS = 4000000;

// ---- the clock operations record: 15 slots, an empty one is not provided ----
struct posix_clock_kind {
    int (*clock_getres)(int which, timespec64* tp);
    int (*clock_set)(int which, const timespec64* tp);
    int (*clock_get)(int which, timespec64* tp);
    int (*clock_adj)(int which, kernel_timex* tx);  // the clock state, or a negative error
    int (*timer_create)(k_itimer* timer);
    int (*nsleep)(int which, int flags, const timespec64* req);
    // 0, an error, or 1 = the callback runs: retry after timer_wait_running
    int (*timer_set)(k_itimer* timr, int flags, itimerspec64* new_setting, itimerspec64* old_setting);
    int (*timer_del)(k_itimer* timr);  // 0, or 1 = retry
    void (*timer_get)(k_itimer* timr, itimerspec64* cur_setting);
    void (*timer_rearm)(k_itimer* timr);
    s64 (*timer_forward)(k_itimer* timr, ktime_t now);
    ktime_t (*timer_remaining)(k_itimer* timr, ktime_t now);
    int (*timer_try_to_cancel)(k_itimer* timr);  // negative while the callback runs
    void (*timer_arm)(k_itimer* timr, ktime_t expires, bool absolute, bool sigev_none);
    void (*timer_wait_running)(k_itimer* timr);
};
// The team's short name for the same record.
using k_clock = posix_clock_kind;

// The clock records of the table. The alarm record (ids 8 and 9) is the alarm timers'.
extern const posix_clock_kind clock_realtime;
extern const posix_clock_kind clock_monotonic;
extern const posix_clock_kind clock_monotonic_raw;
extern const posix_clock_kind clock_realtime_coarse;
extern const posix_clock_kind clock_monotonic_coarse;
extern const posix_clock_kind clock_boottime;
extern const posix_clock_kind clock_tai;
extern const posix_clock_kind clock_posix_cpu;      // negative CPU clock ids
extern const posix_clock_kind clock_process;        // id 2
extern const posix_clock_kind clock_thread;         // id 3
extern const posix_clock_kind clock_posix_dynamic;  // descriptor clocks
extern const posix_clock_kind alarm_clock;          // alarm timers (kernel/time/alarmtimer.cpp)

// The record of a clock id, or none.
[[nodiscard]] const posix_clock_kind* posix_clock_kind_of(int id);

// ---- timer records ----

// The CPU-timer part of a timer record.
struct cpu_timer {
    timerqueue_node node;  // node.expires: the expiry in ns of the clock's sample, 0 = disarmed
    timerqueue_head* head;  // the queue it is on, or none
    task_struct* task;      // the task measured (a reference is held)
    list_head elist;        // link on a firing list
    int firing;             // 1 while on a firing list, -1 when a set collided with a firing
};

// Room for the alarm timers' record (struct alarm of <varnu/alarmtimer.h>) in a timer's clock
// part; the alarm code checks that its record fits.
constexpr size_t K_ITIMER_ALARM_BYTES = 24 * sizeof(void*);

struct k_itimer {
    list_head list;          // in the owner's posix_timers
    hlist_link t_hash;       // in the timer-id hash
    const posix_clock_kind* kclock;
    int it_clock;
    int it_id;
    int it_active;
    s64 it_overrun;
    s64 it_overrun_last;
    unsigned it_requeue_pending;  // bit 0: a re-arm is pending
    int it_sigev_notify;
    ktime_t it_interval;
    signal_record* it_signal;  // the owner; none once deleted
    union {
        pid* it_pid;
        task_struct* it_process;  // the on-stack timer of a CPU-clock sleep
    };
    sigqueue* sigq;
    union {
        struct {
            hrtimer timer;
        } real;
        cpu_timer cpu;
        alignas(8) unsigned char alarm[K_ITIMER_ALARM_BYTES];
    } it;
    rcu_head rcu;
};

constexpr unsigned REQUEUE_PENDING = 1;

// The timer record around its clock part.
inline k_itimer* k_itimer_of_hrtimer(hrtimer* t)
{
    return reinterpret_cast<k_itimer*>(reinterpret_cast<char*>(t) - __builtin_offsetof(k_itimer, it.real.timer));
}
inline k_itimer* k_itimer_of_cpu_timer(cpu_timer* c)
{
    return reinterpret_cast<k_itimer*>(reinterpret_cast<char*>(c) - __builtin_offsetof(k_itimer, it.cpu));
}

// The timer with that id of the calling process, locked with interrupts masked (state in
// *flags), or none.
[[nodiscard]] k_itimer* posix_timer_lock(int timer_id, unsigned long* flags);
void posix_timer_unlock(k_itimer* timr, unsigned long flags);
// Sends the timer's entry with the private word; true when the signal was ignored.
bool posix_timer_send(k_itimer* timr, int si_private);
// dequeue_signal of a timer entry with a non-zero private word (signal lock held).
void posix_timer_rearm_signal(kernel_siginfo* info);
// Deletes every timer of the process (exit and exec).
void posix_timers_exit_all(signal_record* sig);
void posix_timer_release(k_itimer* timr, bool hashed);
// Boot: the timer cache.
void posix_timers_init();

// The common operations of the high-resolution clocks, also the alarm clocks' set, delete
// and get.
int common_timer_create(k_itimer* timer);
int common_timer_set(k_itimer* timr, int flags, itimerspec64* new_setting, itimerspec64* old_setting);
int common_timer_del(k_itimer* timr);
void common_timer_get(k_itimer* timr, itimerspec64* cur_setting);
int common_nsleep(int which, int flags, const timespec64* req);

// ---- CPU clocks and timers ----
// The measured task of a CPU clock id, a reference taken when asked; none when invalid.
[[nodiscard]] task_struct* cpu_clock_task(int clock, bool get_ref, bool for_read);
// The per-tick check of the current task (interrupts masked).
void posix_cpu_timers_run();
void process_cpu_timer_set(task_struct* task, unsigned which, u64* newval, u64* oldval);
void posix_cpu_rlimit_update(task_struct* task, u64 seconds);
void posix_cputimers_group_init_limit(posix_cputimers* pct, u64 cpu_limit);
void posix_cpu_timers_exit_task(task_struct* task);
void posix_cpu_timers_exit_group(task_struct* task);
struct task_cputime;
void process_cputime_sample_atomic(task_struct* task, u64* samples);

// ---- descriptor clocks ----
struct posix_clock;
struct posix_clock_operations {
    module* owner;
    int (*clock_adjtime)(posix_clock* pc, kernel_timex* tx);
    int (*clock_gettime)(posix_clock* pc, timespec64* ts);
    int (*clock_getres)(posix_clock* pc, timespec64* ts);
    int (*clock_settime)(posix_clock* pc, const timespec64* ts);
    long (*ioctl)(posix_clock* pc, unsigned cmd, unsigned long arg);
    int (*open)(posix_clock* pc, unsigned fmode);
    unsigned (*poll)(posix_clock* pc, filp* fp, void* wait);
    ssize_t (*read)(posix_clock* pc, unsigned flags, char __user* buf, size_t cnt);
    int (*release)(posix_clock* pc);
};

// Embedded by a driver in its own record.
struct posix_clock {
    posix_clock_operations ops;
    struct cdev cdev;
    device* dev;
    rw_semaphore rwsem;
    u8 zombie;
};

[[nodiscard]] int posix_clock_register(posix_clock* clk, device* dev);
void posix_clock_unregister(posix_clock* clk);

// ---- interval timers ----
// The real interval timer's callback (the process's it_real timer).
hrtimer_restart it_real_fn(hrtimer* timer);
// Boot and fork: the real timer of a new signal record.
void itimer_real_init(signal_record* sig);
// dequeue_signal of SIGALRM: the real timer's interval applies now.
void itimer_real_rearm_on_dequeue(signal_record* sig);

// ---- system calls ----
struct itimerval32_record {
    timeval32_record it_interval;
    timeval32_record it_value;
};

long sys_clock_settime(int which, const timespec32_record __user* tp);                 // 245
long sys_clock_gettime(int which, timespec32_record __user* tp);                       // 246
long sys_clock_getres(int which, timespec32_record __user* tp);                        // 247
long sys_clock_nanosleep(int which, int flags, const timespec32_record __user* rqtp,
                         timespec32_record __user* rmtp);                               // 248
long sys_clock_gettime64(int which, timespec64_record __user* tp);                     // 403
long sys_clock_settime64(int which, const timespec64_record __user* tp);               // 404
long sys_clock_getres_time64(int which, timespec64_record __user* tp);                 // 406
long sys_clock_nanosleep_time64(int which, int flags, const timespec64_record __user* rqtp,
                                timespec64_record __user* rmtp);                        // 407
// clock_adjtime: the timex record's owner converts its layouts; the clock table's clock_adj.
long do_clock_adjtime(int which, kernel_timex* ktx);

long sys_getitimer(int which, itimerval32_record __user* value);                       // 105
long sys_setitimer(int which, const itimerval32_record __user* value,
                   itimerval32_record __user* ovalue);                                  // 104
long sys_alarm(unsigned seconds);                                                       // 27

struct sigevent_record;
long sys_timer_create(int which_clock, const sigevent_record __user* timer_event_spec,
                      int __user* created_timer_id);                                    // 240
long sys_timer_settime(int timer_id, int flags, const itimerspec32_record __user* new_setting,
                       itimerspec32_record __user* old_setting);                        // 241
long sys_timer_gettime(int timer_id, itimerspec32_record __user* setting);              // 242
long sys_timer_getoverrun(int timer_id);                                                // 243
long sys_timer_delete(int timer_id);                                                    // 244
long sys_timer_gettime64(int timer_id, itimerspec64_record __user* setting);            // 408
long sys_timer_settime64(int timer_id, int flags, const itimerspec64_record __user* new_setting,
                         itimerspec64_record __user* old_setting);                      // 409

// The user's notification request of timer_create: 64 bytes, only the first 16 read.
struct sigevent_record {
    s32 sigev_value;
    s32 sigev_signo;
    s32 sigev_notify;
    s32 sigev_notify_thread_id;
    u8 pad[48];
};

}  // namespace varnu
