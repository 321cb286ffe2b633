// Timer files over a 1 MHz fake counter: creation checks, one-shot and periodic expiry with
// the overrun count, disarming, the old setting, non-blocking and short reads, poll, the
// clock-set cancellation of absolute real-time timers, the old record layout and the fdinfo
// text. The timers run in the low-resolution per-tick pass, which each case calls itself.
#include "../pipe/pipe_fixture.h"

#include <uapi/varnu/poll.h>
#include <varnu/anon_inodes.h>
#include <varnu/clocksource.h>
#include <varnu/eventfd.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/poll.h>
#include <varnu/seq_file.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timerfd.h>

#include <host_cred.h>
#include <host_uaccess.h>

#include "../../../kernel/sched/sched.h"

namespace varnu {

namespace {

// One millisecond in nanoseconds, the unit that advance, arm and timer_value take. At the fake
// counter's 1 MHz it is 1000 cycles.
constexpr s64 MS = 1000000;

// The fake counter's value, shared by the fixture and the clock source. After SetUp it moves in
// advance alone, so no time passes between two calls and the tests can compare remaining times
// exactly.
u64 cycles;
u64 read_cycles(clocksource*) { return cycles; }

// Fixture that puts timekeeping on the fake counter and switches high-resolution timers off. A
// test arms a timer with arm, moves time with advance, which also runs the due callbacks, and then
// looks at the result through rd, events, fdinfo or sys_timerfd_gettime64.
struct TimerfdTest : pipetest::PipeTest {
    clocksource cs = {};

    // The function-local static runs the scheduler set-up once per process, however often suite
    // set-up is entered.
    static void SetUpTestSuite()
    {
        // The scheduler's boot set-up makes the current task: before the fixture saves it.
        static bool scheduler = (sched_setup_boot(), true);
        (void)scheduler;
        PipeTest::SetUpTestSuite();
        anon_inode_init();
    }

    // The clock source is filled in and scaled before the switch, because timekeeping reads the
    // counter through it from then on. The counter gets its start value before the switch too; a
    // later jump would look like elapsed time.
    void SetUp() override
    {
        PipeTest::SetUp();
        cs.read = read_cycles;
        cs.mask = CLOCKSOURCE_MASK(64);
        cs.name = "timerfd-fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        // Scale 1 and frequency 1000000 describe a 1 MHz counter, so one cycle is 1000 ns.
        __clocksource_update_freq_scale(&cs, 1, 1000000);
        timekeeping_boot_init();
        cycles = 1000000;
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        hrtimer_boot_init();
        hrtimer_resolution = 4000000;
        // With high resolution off, due timers run from hrtimer_run_queues_tick, so a callback
        // runs at a point the test chooses.
        hrtimer_highres_enabled = false;
        local_irq_enable();
    }
    // Timekeeping must go back to the default source here: `cs` is a member of the fixture and is
    // destroyed with it, while the timekeeper would go on reading through it.
    void TearDown() override
    {
        hrtimer_boot_init();
        hrtimer_highres_enabled = true;
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
        PipeTest::TearDown();
    }

    // Moves the clock on and runs the timers that are due.
    static void advance(s64 ns)
    {
        // The division drops anything below a microsecond: 5 ms adds 5000 cycles, but 999 ns would
        // add none. The tests pass whole milliseconds.
        cycles += u64(ns / 1000);
        hrtimer_run_queues_tick();
    }
    // Splits nanoseconds into seconds and a remainder: 2500000000 becomes 2 s and 500000000 ns. An
    // interval of zero makes the timer one-shot, and a value of zero disarms it.
    static itimerspec64_record timer_value(s64 value_ns, s64 interval_ns = 0)
    {
        itimerspec64_record r = {};
        r.it_value.sec = value_ns / 1000000000;
        r.it_value.nsec = (long long)(value_ns % 1000000000);
        r.it_interval.sec = interval_ns / 1000000000;
        r.it_interval.nsec = (long long)(interval_ns % 1000000000);
        return r;
    }
    // Value and interval are relative unless `flags` has TFD_TIMER_ABSTIME; `old`, when given,
    // receives the setting that was replaced.
    static long arm(int fd, s64 value_ns, s64 interval_ns = 0, int flags = 0,
                    itimerspec64_record* old = nullptr)
    {
        itimerspec64_record r = timer_value(value_ns, interval_ns);
        return sys_timerfd_settime64(fd, flags, &r, old);
    }
    static s64 ns(const timespec64_record& t) { return s64(t.sec) * 1000000000 + t.nsec; }
    static long rd(int fd, u64* v, size_t n = 8)
    {
        return sys_read(unsigned(fd), reinterpret_cast<char*>(v), n);
    }
    // Asks for all 16 event bits with a zero timeout, so the poll does not sleep. Callers compare
    // the whole result, so an unexpected extra bit fails the test as well.
    static u16 events(int fd)
    {
        varnu_pollfd p = {fd, short(0xffff), 0};
        EXPECT_GE(sys_poll(&p, 1, 0), 0);
        return u16(p.revents);
    }
    // Non-blocking by default, so that reading a timer without ticks gives -EAGAIN; a blocking
    // read there would wait for an expiry that nobody else can bring about.
    int make_fd(int clock = TFD_CLOCK_MONOTONIC, int flags = O_NONBLOCK)
    {
        int fd = int(sys_timerfd_create(clock, flags));
        EXPECT_GE(fd, 0);
        return fd;
    }
    // Calls the file's show_fdinfo directly on a hand-made seq_file over a local buffer. `count`
    // is the length of the text written, and the reference from fget is held until the call is
    // over.
    std::string fdinfo(int fd)
    {
        filp* f = fget(unsigned(fd));
        seq_file m = {};
        char buf[512] = {};
        m.buf = buf;
        m.size = sizeof buf;
        f->f_op->show_fdinfo(&m, f);
        fput(f);
        return std::string(buf, m.count);
    }
};

TEST_F(TimerfdTest, CreationChecksClockFlagsAndCapability)
{
    // Rows with a non-zero `want` expect exactly that error and leave no descriptor; rows with
    // zero expect a working file, which the loop inspects and closes. The alarm clocks appear
    // twice: refused without privileges, accepted with them.
    const struct {
        int clock, flags;
        long want;
        bool unprivileged;
    } cases[] = {
        {2, 0, -EINVAL, false},  // process CPU time
        {3, 0, -EINVAL, false},
        {-1, 0, -EINVAL, false},
        {TFD_CLOCK_MONOTONIC, 0x1, -EINVAL, false},
        {TFD_CLOCK_MONOTONIC, O_RDWR, -EINVAL, false},
        {TFD_CLOCK_REALTIME_ALARM, 0, -EPERM, true},
        {TFD_CLOCK_BOOTTIME_ALARM, 0, -EPERM, true},
        {TFD_CLOCK_REALTIME, O_CLOEXEC | O_NONBLOCK, 0, false},
        {TFD_CLOCK_MONOTONIC, 0, 0, false},
        {TFD_CLOCK_BOOTTIME, 0, 0, false},
        {TFD_CLOCK_REALTIME_ALARM, 0, 0, false},
        {TFD_CLOCK_BOOTTIME_ALARM, 0, 0, false},
    };
    for (const auto& c : cases) {
        long fd;
        if (c.unprivileged) {
            // Nothing is made here: a file would keep the scope's credentials.
            host::cred_scope creds;
            creds.unprivileged();
            fd = sys_timerfd_create(c.clock, c.flags);
        } else {
            fd = sys_timerfd_create(c.clock, c.flags);
        }
        if (c.want) {
            EXPECT_EQ(fd, c.want) << c.clock << " " << c.flags;
            continue;
        }
        ASSERT_GE(fd, 0) << c.clock;
        EXPECT_EQ(get_close_on_exec(unsigned(fd)), bool(c.flags & O_CLOEXEC));
        filp* f = fget(unsigned(fd));
        // The mask keeps one flag on both sides, so this checks that O_NONBLOCK is set when asked
        // for and clear when not.
        EXPECT_EQ(f->f_flags & O_NONBLOCK, unsigned(c.flags & O_NONBLOCK));
        EXPECT_TRUE(f->f_mode & FM_READ);
        fput(f);
        // The newline is part of the search text so that clock 1 cannot match a longer number that
        // starts with 1.
        EXPECT_NE(fdinfo(int(fd)).find("clockid: " + std::to_string(c.clock) + "\n"), std::string::npos);
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
    }
}

TEST_F(TimerfdTest, ArmingRejectsBadInput)
{
    int fd = make_fd();
    // An open file of another kind. It separates the two errors: a descriptor that is not open
    // gives -EBADF, one that is open but is no timer gives -EINVAL.
    int notimer = int(sys_eventfd2(0, 0));
    ASSERT_GE(notimer, 0);
    itimerspec64_record bad_nsec = timer_value(MS);
    // The first value out of range: nanoseconds must stay below one full second.
    bad_nsec.it_value.nsec = 1000000000;
    itimerspec64_record neg_interval = timer_value(MS);
    neg_interval.it_interval.sec = -1;
    itimerspec64_record good = timer_value(MS);
    const struct {
        int fd, flags;
        const itimerspec64_record* r;
        long want;
    } cases[] = {
        {fd, 0x4, &good, -EINVAL},
        {fd, 0, &bad_nsec, -EINVAL},
        {fd, 0, &neg_interval, -EINVAL},
        {999, 0, &good, -EBADF},
        {notimer, 0, &good, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys_timerfd_settime64(c.fd, c.flags, c.r, nullptr), c.want);
    itimerspec64_record out;
    EXPECT_EQ(sys_timerfd_gettime64(999, &out), -EBADF);
    EXPECT_EQ(sys_timerfd_gettime64(notimer, &out), -EINVAL);

    // Faulting user records: nothing armed, and a faulting old-setting pointer after arming.
    host::user_unmapped = reinterpret_cast<const char*>(&out);
    // From here on, user copies from or to `out` fault. The first call below fails while reading
    // the new setting, the second while writing the old one, and the third while writing the
    // current one.
    host::user_unmapped_len = sizeof out;
    EXPECT_EQ(sys_timerfd_settime64(fd, 0, &out, nullptr), -EFAULT);
    EXPECT_EQ(sys_timerfd_settime64(fd, 0, &good, &out), -EFAULT);
    EXPECT_EQ(sys_timerfd_gettime64(fd, &out), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    // No time has passed since the arming, so the full millisecond is still left. Zero here would
    // mean that the failed copy of the old setting had undone the arming.
    ASSERT_EQ(sys_timerfd_gettime64(fd, &out), 0);
    EXPECT_EQ(ns(out.it_value), MS);  // the arming itself took effect
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
    EXPECT_EQ(sys_close(unsigned(notimer)), 0);
}

TEST_F(TimerfdTest, OneShotExpiresOnceAndReadsReturnTheCount)
{
    int fd = make_fd();
    u64 v = 0;
    EXPECT_EQ(rd(fd, &v), -EAGAIN);  // disarmed
    ASSERT_EQ(arm(fd, 10 * MS), 0);
    EXPECT_EQ(rd(fd, &v), -EAGAIN);
    EXPECT_EQ(events(fd), 0);
    advance(5 * MS);
    EXPECT_EQ(events(fd), 0);
    // The clock is now at 11 ms, past the expiry at 10 ms.
    advance(6 * MS);
    EXPECT_EQ(events(fd), POLLIN);
    // A buffer below eight bytes is refused without using up the tick: the full read that follows
    // still gets a count of 1.
    EXPECT_EQ(rd(fd, &v, 4), -EINVAL);
    EXPECT_EQ(rd(fd, &v), 8);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(events(fd), 0);
    advance(100 * MS);
    EXPECT_EQ(rd(fd, &v), -EAGAIN);  // one-shot: no second expiry
    itimerspec64_record cur;
    ASSERT_EQ(sys_timerfd_gettime64(fd, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 0);
    EXPECT_EQ(ns(cur.it_interval), 0);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(TimerfdTest, PeriodicTimerCountsEveryPeriodFromOneCallback)
{
    int fd = make_fd();
    ASSERT_EQ(arm(fd, 10 * MS, 10 * MS), 0);
    // Brings the clock exactly to the first expiry, which already counts as due.
    advance(10 * MS);
    // Four more periods pass; the stopped timer's callback does not run again.
    advance(45 * MS);
    u64 v = 0;
    EXPECT_EQ(rd(fd, &v), 8);
    EXPECT_EQ(v, 5u);  // expiries at 10, 20, 30, 40, 50 ms
    // The read restarted it for 60 ms, 5 ms from now.
    itimerspec64_record cur;
    ASSERT_EQ(sys_timerfd_gettime64(fd, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 5 * MS);
    EXPECT_EQ(ns(cur.it_interval), 10 * MS);
    // The clock reaches 60 ms, where the timer restarted by the read expires once. The next read
    // returns 1, so the five periods reported earlier are not counted again.
    advance(5 * MS);
    EXPECT_EQ(rd(fd, &v), 8);
    EXPECT_EQ(v, 1u);

    // A query of an expired periodic timer counts the periods too, and the read gets them.
    advance(30 * MS);  // 70 (callback), 80, 90
    ASSERT_EQ(sys_timerfd_gettime64(fd, &cur), 0);
    // The clock is at 90 ms. The query has moved the timer on to 100 ms, which leaves 10 ms, and
    // the periods it passed stay in the count for the read.
    EXPECT_EQ(ns(cur.it_value), 10 * MS);
    EXPECT_EQ(rd(fd, &v), 8);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(TimerfdTest, RearmingReportsTheOldSettingAndZeroDisarms)
{
    int fd = make_fd();
    itimerspec64_record old;
    ASSERT_EQ(arm(fd, 30 * MS, 20 * MS, 0, &old), 0);
    EXPECT_EQ(ns(old.it_value), 0);
    EXPECT_EQ(ns(old.it_interval), 0);
    advance(10 * MS);
    // A zero value disarms the timer even though an interval is given. The old setting is reported
    // as time left, 30 - 10 = 20 ms, not as the 30 ms first asked for.
    ASSERT_EQ(arm(fd, 0, 7 * MS, 0, &old), 0);
    EXPECT_EQ(ns(old.it_value), 20 * MS);
    EXPECT_EQ(ns(old.it_interval), 20 * MS);
    advance(100 * MS);
    u64 v = 0;
    EXPECT_EQ(rd(fd, &v), -EAGAIN);
    itimerspec64_record cur;
    ASSERT_EQ(sys_timerfd_gettime64(fd, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 0);
    // The interval is stored although the timer is disarmed; it has no effect without a value, as
    // the read after 100 ms showed.
    EXPECT_EQ(ns(cur.it_interval), 7 * MS);

    // Re-arming an expired periodic timer shows its next expiry and drops unread ticks.
    ASSERT_EQ(arm(fd, 10 * MS, 10 * MS), 0);
    advance(25 * MS);  // expired at 10; the next would be at 30
    ASSERT_EQ(arm(fd, 50 * MS, 0, 0, &old), 0);
    // 25 ms after arming, the next period ends at 30 ms, so 5 ms are left. A timer that was not
    // moved on past its expiry at 10 ms would show no time left.
    EXPECT_EQ(ns(old.it_value), 5 * MS);
    EXPECT_EQ(rd(fd, &v), -EAGAIN);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(TimerfdTest, AbsoluteExpiryOnTheRealTimeClock)
{
    int fd = make_fd(TFD_CLOCK_REALTIME);
    timespec64 now;
    ktime_get_real_ts64(&now);
    // The expiry is a point on the real-time clock. As the counter stands still until advance,
    // `now` is still exact when the timer is armed.
    s64 at = timespec64_to_ns(now) + 20 * MS;
    ASSERT_EQ(arm(fd, at, 0, TFD_TIMER_ABSTIME), 0);
    advance(19 * MS);
    EXPECT_EQ(events(fd), 0);
    advance(2 * MS);
    EXPECT_EQ(events(fd), POLLIN);
    EXPECT_NE(fdinfo(fd).find("settime flags: 01\n"), std::string::npos) << fdinfo(fd);
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(TimerfdTest, ClockSetCancelsTimersThatAskedForIt)
{
    int cancel = make_fd(TFD_CLOCK_REALTIME);
    int plain = make_fd(TFD_CLOCK_REALTIME);
    int mono = make_fd(TFD_CLOCK_MONOTONIC);
    timespec64 now;
    ktime_get_real_ts64(&now);
    s64 at = timespec64_to_ns(now) + 1000 * MS;
    ASSERT_EQ(arm(cancel, at, 0, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET), 0);
    ASSERT_EQ(arm(plain, at, 0, TFD_TIMER_ABSTIME), 0);
    // One second on the monotonic clock, which setting the real-time clock does not move. The
    // cancel flag is accepted here but has no effect, so this timer must stay quiet throughout.
    ASSERT_EQ(arm(mono, 1000 * MS, 0, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET), 0);
    EXPECT_NE(fdinfo(cancel).find("settime flags: 03\n"), std::string::npos) << fdinfo(cancel);

    // Jumps about 100 s ahead, well past the common expiry of one second from `now`.
    timespec64 later = {now.tv_sec + 100, 0};
    ASSERT_EQ(do_settimeofday64(&later), 0);
    EXPECT_EQ(events(cancel), POLLIN);  // at once, before the timer runs
    EXPECT_EQ(events(plain), 0);
    advance(MS);  // the next tick runs the plain timer, whose expiry is past now
    EXPECT_EQ(events(mono), 0);
    EXPECT_EQ(events(plain), POLLIN);
    u64 v = 0;
    EXPECT_EQ(rd(cancel, &v), -ECANCELED);
    EXPECT_EQ(rd(cancel, &v), -EAGAIN);  // told once
    EXPECT_EQ(rd(plain, &v), 8);         // its absolute expiry is now in the past
    EXPECT_EQ(v, 1u);

    // Re-arming after the clock set works; a set that finds the mark fails with -ECANCELED.
    ktime_get_real_ts64(&now);
    ASSERT_EQ(arm(cancel, timespec64_to_ns(now) + 10 * MS, 0, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET), 0);
    // This time the cancellation is not read first, so the next settime call is the one to find it
    // and report it.
    later = {now.tv_sec + 5, 0};
    ASSERT_EQ(do_settimeofday64(&later), 0);
    ktime_get_real_ts64(&now);
    EXPECT_EQ(arm(cancel, timespec64_to_ns(now) + 10 * MS, 0, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET),
              -ECANCELED);
    EXPECT_NE(fdinfo(cancel).find("settime flags: 03\n"), std::string::npos);
    EXPECT_EQ(sys_close(unsigned(cancel)), 0);
    EXPECT_EQ(sys_close(unsigned(plain)), 0);
    EXPECT_EQ(sys_close(unsigned(mono)), 0);
    settle();
    // A clock set after the files are gone walks an empty list.
    ktime_get_real_ts64(&now);
    later = {now.tv_sec + 1, 0};
    ASSERT_EQ(do_settimeofday64(&later), 0);
}

TEST_F(TimerfdTest, OldRecordsAndFdinfo)
{
    int fd = make_fd();
    itimerspec32_record r = {};
    r.it_value.sec = 2;
    r.it_value.nsec = 500000000;
    r.it_interval.sec = 1;
    ASSERT_EQ(sys_timerfd_settime(fd, 0, &r, nullptr), 0);
    // Half a second of the 2.5 s passes, which leaves exactly 2 s and no nanoseconds in the old
    // record.
    advance(500 * MS);
    itimerspec32_record cur = {};
    ASSERT_EQ(sys_timerfd_gettime(fd, &cur), 0);
    EXPECT_EQ(cur.it_value.sec, 2);
    EXPECT_EQ(cur.it_value.nsec, 0);
    EXPECT_EQ(cur.it_interval.sec, 1);
    EXPECT_EQ(fdinfo(fd),
              "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (2, 0)\nit_interval: (1, 0)\n");
    advance(2000 * MS);
    // The timer has expired, yet the text shows no time left: unlike sys_timerfd_gettime64, fdinfo
    // does not move a periodic timer on to its next period, and the count stays at 1.
    EXPECT_EQ(fdinfo(fd),
              "clockid: 1\nticks: 1\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (1, 0)\n");
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

TEST_F(TimerfdTest, ABlockingReadReturnsAtOnceWhenTicksAreThere)
{
    // Opened without O_NONBLOCK, so the tick must be there before the read; otherwise the read
    // would sleep with nobody left to move the clock.
    int fd = make_fd(TFD_CLOCK_MONOTONIC, 0);
    ASSERT_EQ(arm(fd, 5 * MS), 0);
    advance(5 * MS);
    u64 v = 0;
    EXPECT_EQ(rd(fd, &v), 8);
    EXPECT_EQ(v, 1u);
    // A destination outside user memory.
    ASSERT_EQ(arm(fd, 5 * MS), 0);
    advance(5 * MS);
    // The read has a tick to deliver, but its copy to `v` now faults, so it must return -EFAULT
    // instead of 8.
    host::user_unmapped = reinterpret_cast<const char*>(&v);
    host::user_unmapped_len = sizeof v;
    EXPECT_EQ(rd(fd, &v), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
}

}  // namespace

}  // namespace varnu
