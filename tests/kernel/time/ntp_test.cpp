// The NTP adjustment and the high-resolution sleeps on the e500 itself: a frequency set
// through adjtimex steers the monotonic clock against the raw one, refusals leave the state
// alone, and a sleep that finds a signal pending leaves the restart record the restarted
// call needs (relative) or asks for a plain restart (absolute).
#include "../ktest.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/nanosleep.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>
#include <asm/time.h>

#include "../../../fs/proc/internal.h"

namespace varnu::ktest {

namespace {

kernel_timex adj(unsigned modes)
{
    kernel_timex tx;
    memset(&tx, 0, sizeof(tx));
    tx.modes = modes;
    return tx;
}

// Real minus raw advance over `us` microseconds of busy waiting, in ns, after 50 ms for the
// timekeeper's error feedback to settle from the previous frequency. Each pair of readings is
// one snapshot at one counter value: a stall of the emulator between two separate reads
// would show as steering.
s64 steering_over(unsigned us)
{
    udelay(50000);
    system_time_snapshot a, b;
    ktime_get_snapshot(&a);
    udelay(us);
    ktime_get_snapshot(&b);
    return (b.real - a.real) - (b.raw - a.raw);
}

void adjtimex_frequency_steers_the_clock()
{
    kernel_timex before = adj(0);
    KTEST_EXPECT(ntp_adjtimex(&before) >= 0);

    const struct {
        long long freq;
        int sign;
    } cases[] = {{500ll << 16, 1}, {-(500ll << 16), -1}};
    for (const auto& c : cases) {
        kernel_timex tx = adj(ADJ_FREQUENCY);
        tx.freq = c.freq;
        KTEST_EXPECT(ntp_adjtimex(&tx) >= 0);
        KTEST_EXPECT(tx.freq == c.freq);
        // 500 ppm of 200 ms is 100 us: at least half of it shows and never twice it.
        s64 d = steering_over(200000) * c.sign;
        KTEST_EXPECT(d >= 50000 && d <= 200000);
    }
    kernel_timex restore = adj(ADJ_FREQUENCY);
    restore.freq = before.freq;
    KTEST_EXPECT(ntp_adjtimex(&restore) >= 0);
    s64 d = steering_over(100000);
    KTEST_EXPECT(d > -25000 && d < 25000);
}

void adjtimex_refusals_change_nothing()
{
    kernel_timex before = adj(0);
    KTEST_EXPECT(ntp_adjtimex(&before) >= 0);
    u64 tick_len = ntp_current_tick_length();
    kernel_timex bad_tick = adj(ADJ_TICK | ADJ_FREQUENCY);
    bad_tick.tick = 12000;
    bad_tick.freq = 100ll << 16;
    KTEST_EXPECT(ntp_adjtimex(&bad_tick) == -EINVAL);
    kernel_timex bad_form = adj(0x8000);
    KTEST_EXPECT(ntp_adjtimex(&bad_form) == -EINVAL);
    kernel_timex after = adj(0);
    KTEST_EXPECT(ntp_adjtimex(&after) >= 0);
    KTEST_EXPECT(after.freq == before.freq && after.tick == before.tick);
    KTEST_EXPECT(ntp_current_tick_length() == tick_len);
}

void zero_sleep_returns_at_the_next_timer_run()
{
    get_current()->restart.sleep_type = SLEEP_REPORT_NONE;
    timespec64 zero = {0, 0};
    KTEST_EXPECT(hrtimer_sleep_for(&zero, HRTIMER_RELATIVE, HRTIMER_CLOCK_MONOTONIC) == 0);
    timespec64 two_ms = {0, 2000000};
    ktime_t t0 = ktime_get();
    KTEST_EXPECT(hrtimer_sleep_for(&two_ms, HRTIMER_RELATIVE, HRTIMER_CLOCK_MONOTONIC) == 0);
    KTEST_EXPECT(ktime_get() - t0 >= 2000000);
}

// The signal is made pending before the sleep: it ends at once, without any race with a
// timer, and the record is then what the signal path would restart from.
void interrupted_sleeps_restart_as_their_mode_says()
{
    task_struct* me = get_current();
    me->restart.sleep_type = SLEEP_REPORT_NONE;
    me->restart.restart_fn = nullptr;
    timespec64 ten_s = {10, 0};

    ktime_t t0 = ktime_get();
    set_tsk_sigpending(me);
    long ret = hrtimer_sleep_for(&ten_s, HRTIMER_RELATIVE, HRTIMER_CLOCK_REALTIME);
    (void)recalc_sigpending();
    KTEST_EXPECT(ret == -ERESTART_RESTARTBLOCK);
    KTEST_EXPECT(me->restart.restart_fn != nullptr);
    // A relative real-time sleep measures an interval: it restarts on the monotonic clock at
    // the first call's deadline.
    KTEST_EXPECT(me->restart.sleep_clock == HRTIMER_CLOCK_MONOTONIC);
    KTEST_EXPECT(me->restart.sleep_expires >= t0 + 10 * NSEC_PER_SEC);
    KTEST_EXPECT(me->restart.sleep_expires <= ktime_get() + 10 * NSEC_PER_SEC + s64(me->timer_slack_ns));

    // The restarted sleep ends at the stored deadline (brought near for the test).
    ktime_t deadline = ktime_get() + 3000000;
    me->restart.sleep_expires = deadline;
    if (me->restart.restart_fn) {
        KTEST_EXPECT(me->restart.restart_fn(&me->restart) == 0);
        KTEST_EXPECT(ktime_get() >= deadline);
    }

    // An absolute sleep is simply started again: no record.
    me->restart.restart_fn = nullptr;
    timespec64 abs;
    ktime_get_ts64(&abs);
    abs.tv_sec += 10;
    set_tsk_sigpending(me);
    ret = hrtimer_sleep_for(&abs, HRTIMER_ABSOLUTE, HRTIMER_CLOCK_MONOTONIC);
    (void)recalc_sigpending();
    KTEST_EXPECT(ret == -ERESTARTNOHAND);
    KTEST_EXPECT(me->restart.restart_fn == nullptr);
}

// The file registered at start-up, read through proc's mount: the header first, the one CPU's
// part and its tick device after it.
void timer_list_is_in_proc()
{
    vfsmount* mnt = kern_mount(&proc_filesystem_type);
    if (!KTEST_EXPECT(!IS_ERR(mnt)))
        return;
    dentry* root = mnt->mnt_root;
    inode_lock(root->d_inode);
    dentry* d = lookup_one_len("timer_list", root, 10);
    inode_unlock(root->d_inode);
    if (KTEST_EXPECT(!IS_ERR(d) && d->d_inode)) {
        KTEST_EXPECT((d->d_inode->i_mode & 0777) == 0400);
        path p = {mnt, d};
        filp* f = dentry_open(&p, O_RDONLY, current_cred());
        if (KTEST_EXPECT(!IS_ERR(f))) {
            static char buf[16384];
            s64 pos = 0;
            size_t len = 0;
            for (ssize_t n; len < sizeof(buf) - 1 && (n = kernel_read(f, buf + len, sizeof(buf) - 1 - len, &pos)) > 0;)
                len += size_t(n);
            buf[len] = 0;
            const char head[] = "Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ";
            KTEST_EXPECT(strncmp(buf, head, sizeof(head) - 1) == 0);
            KTEST_EXPECT(strstr(buf, "\ncpu: 0\n clock 0:\n") != nullptr);
            KTEST_EXPECT(strstr(buf, "\nTick Device: mode:     ") != nullptr);
            KTEST_EXPECT(strstr(buf, "\nPer CPU device: 0\nClock Event Device: ") != nullptr);
            fput(f);
        }
    }
    if (!IS_ERR(d))
        dput(d);
    kern_unmount(mnt);
}

}  // namespace

extern const test_case ntp_cases[] = {
    {"adjtimex frequency steers the clock", adjtimex_frequency_steers_the_clock},
    {"adjtimex refusals change nothing", adjtimex_refusals_change_nothing},
    {"zero sleep returns at the next timer run", zero_sleep_returns_at_the_next_timer_run},
    {"interrupted sleeps restart as their mode says", interrupted_sleeps_restart_as_their_mode_says},
    {"timer list is in proc", timer_list_is_in_proc},
};
extern const unsigned ntp_case_count = ARRAY_SIZE(ntp_cases);

}  // namespace varnu::ktest
