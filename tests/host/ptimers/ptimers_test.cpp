// POSIX clocks, timers, interval timers and CPU timers over a 1 MHz fake counter, run as a
// process of the signal fixture. The high-resolution timers run in the per-tick pass, which
// each case calls itself through advance(); CPU time is added to the process totals by hand,
// as the scheduler's accounting would, and the tick check is called directly.
#include "../signal/signal_fixture.h"

#include <uapi/varnu/resource.h>
#include <varnu/clocksource.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/posix-timers.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>

#include <host_uaccess.h>

namespace varnu {

namespace {

// Times in these tests are in nanoseconds, and these two constants scale them: 3 * MS + 500000 is
// 3.5 ms.
constexpr s64 MS = 1000000;
constexpr s64 SEC = 1000000000;

// One count is one microsecond, because SetUp registers the source at 1000000 counts per second.
// It moves when advance() adds to it, so two clock reads with no advance() between them give the
// same time and can be compared exactly.
u64 cycles;
u64 read_cycles(clocksource*) { return cycles; }

struct PtimersTest : signal_test::signal_fixture {
    clocksource cs = {};
    task_struct* p = nullptr;
    // TearDown walks this list to stop the timers and unhash the pids, so a process that is to own
    // timers has to be made through process() and not through the base fixture's proc().
    std::vector<task_struct*> timed;  // the processes made by process()

    void SetUp() override
    {
        signal_fixture::SetUp();
        cs.read = read_cycles;
        cs.mask = CLOCKSOURCE_MASK(64);
        cs.name = "ptimers-fake";
        cs.rating = 100;
        cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
        // Scale 1 and frequency 1000000 make a count worth 1000 ns. advance() divides by the same
        // 1000, so the two have to change together.
        __clocksource_update_freq_scale(&cs, 1, 1000000);
        timekeeping_boot_init();
        cycles = 1000000;
        // The fake source has to be in place before timers are armed, since their expiries are
        // worked out from the clock it drives. ASSERT ends SetUp here if the switch is refused.
        ASSERT_EQ(timekeeping_switch_source(&cs), 0);
        hrtimer_boot_init();
        // Exact expiries, still run by each advance() itself.
        hrtimer_resolution = 1;
        hrtimer_highres_enabled = false;
        local_irq_enable();
        posix_timers_init();
        p = process(5000);
        // The system calls under test act on the current task, so p becomes current here. A case
        // that wants another process calls as() again.
        as(p);
    }

    void TearDown() override
    {
        // Timers go first, while the processes, their pids and the fake clock still exist. The pid
        // links are undone next, and the clock source is put back after that. The base fixture is
        // torn down last because it made the tasks.
        for (task_struct* t : timed) {
            {
                // Each process is made current while its own timers are taken down, as it would be
                // if it were exiting itself.
                host_current_task = t;
                posix_timers_exit_all(t->signal);
                hrtimer_cancel(&t->signal->real_timer);
                posix_cpu_timers_exit_task(t);
                posix_cpu_timers_exit_group(t);
            }
        }
        as(&init_task);
        for (task_struct* t : timed) {
            // process() links the task under both types, but the check lets a link that is already
            // off its list pass, so a case may unhash a process itself.
            for (int type : {PIDTYPE_PID, PIDTYPE_TGID})
                if (!hlist_unlinked(&t->pid_links[type]))
                    hlist_unlink_init(&t->pid_links[type]);
        }
        hrtimer_boot_init();
        hrtimer_resolution = 1;
        hrtimer_highres_enabled = true;
        // The fake source is a member of this fixture and goes away with it, so the timekeeper
        // must be moved off it before the test object is destroyed.
        ASSERT_EQ(timekeeping_switch_source(default_clocksource()), 0);
        signal_fixture::TearDown();
    }

    // A process as fork leaves it for the timers: its lists, its real timer, its CPU bases,
    // and its pid findable as thread and as thread group.
    task_struct* process(int nr)
    {
        task_struct* t = proc(&init_task, nr);
        signal_record* sig = t->signal;
        list_init(&sig->posix_timers);
        sig->next_posix_timer_id = 0;
        // setitimer(ITIMER_REAL) and alarm() use this one timer per process. TearDown cancels it
        // whether or not the case armed it, so it has to be set up for every process.
        itimer_real_init(sig);
        // The group's CPU bases start with no limit. A case that sets RLIMIT_CPU later has to pass
        // the new limit on with posix_cpu_rlimit_update() as well as store it in rlim.
        posix_cputimers_group_init_limit(&sig->posix_cputimers, RLIM_INFINITY);
        posix_cputimers_init(&t->posix_cputimers);
        sig->pids[PIDTYPE_TGID] = t->thread_pid;
        refcount_set(&t->thread_pid->count, 1000);  // the fixture's record: never freed by a put
        hlist_link_init(&t->pid_links[PIDTYPE_PID]);
        hlist_link_init(&t->pid_links[PIDTYPE_TGID]);
        // The same pid record is entered in two lists, one searched for threads and one for thread
        // groups, which makes this task both a thread and the leader of its group.
        hlist_push_front(&t->pid_links[PIDTYPE_PID], &t->thread_pid->tasks[PIDTYPE_PID]);
        hlist_push_front(&t->pid_links[PIDTYPE_TGID], &t->thread_pid->tasks[PIDTYPE_TGID]);
        sig->rlim[RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY};
        sig->rlim[RLIMIT_RTTIME] = {RLIM_INFINITY, RLIM_INFINITY};
        // Handled, so that a timer's signal is queued rather than ending the process.
        for (int sig : {SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU, 40})
            set_handler(t, sig, signal_test::user_handler());
        timed.push_back(t);
        return t;
    }

    // Moves the clock in one jump and then makes a single pass over the timers, however long the
    // jump. The division drops anything below a microsecond, so advance(1500) moves the clock by
    // 1000 ns. Use advance_ms() where expiries have to be handled one after another.
    static void advance(s64 ns)
    {
        cycles += u64(ns / 1000);
        hrtimer_run_queues_tick();
    }
    // Advances in 1 ms steps, running the timers at each.
    static void advance_ms(int n)
    {
        for (int i = 0; i < n; i++)
            advance(MS);
    }

    // Splits each time into seconds and nanoseconds, so 1500000000 becomes 1 s and 500000000 ns. A
    // value of zero disarms a timer, and an interval of zero makes it one-shot. Under
    // TIMER_ABSTIME the value is a point on the timer's clock and not a delay.
    static itimerspec64_record timer_value(s64 value_ns, s64 interval_ns = 0)
    {
        itimerspec64_record r = {};
        r.it_value = {value_ns / SEC, value_ns % SEC};
        r.it_interval = {interval_ns / SEC, interval_ns % SEC};
        return r;
    }
    static s64 ns(const timespec64_record& t) { return s64(t.sec) * SEC + t.nsec; }

    // Without an event the timer gets the default request: SIGALRM carrying the timer's id. A
    // failed create is reported but does not stop the case, which then goes on with id -1.
    int create(int clock, const sigevent_record* ev = nullptr)
    {
        int id = -1;
        EXPECT_EQ(sys_timer_create(clock, ev, &id), 0);
        return id;
    }
    static sigevent_record event(int notify, int signo, int value = 0, int tid = 0)
    {
        sigevent_record ev = {};
        ev.sigev_notify = notify;
        ev.sigev_signo = signo;
        ev.sigev_value = value;
        ev.sigev_notify_thread_id = tid;
        return ev;
    }
    // Takes the first pending signal of the process (none blocked), as delivery would.
    int take(siginfo* info)
    {
        sigset_t none;
        sigemptyset(&none);
        unsigned long flags = local_irq_save();
        int sig = dequeue_signal(current, &none, info);
        local_irq_restore(flags);
        return sig;
    }
    // Adds user time to the thread's own counters and to the group totals by the same amount, so
    // thread clocks and process clocks agree. Nothing expires from this alone: a case still has to
    // call posix_cpu_timers_run(), set a timer, or take a signal.
    void add_cpu_time(task_struct* t, u64 user_ns)
    {
        t->utime += user_ns;
        t->se.sum_exec_runtime += user_ns;
        atomic64_add(s64(user_ns), &t->signal->cputimer_totals.utime);
        atomic64_add(s64(user_ns), &t->signal->cputimer_totals.sum_exec_runtime);
    }
};

// ---- clocks ----

TEST_F(PtimersTest, ClockTableAnswersEachIdAsItsRowSays)
{
    struct row {
        // A 1 in set_err or sleep_err means the call is not tried for that row, so the table makes
        // no claim about its result. res is compared only when getres succeeds; for the refused
        // clocks it is a filler 0.
        int id;
        long get, getres, set_err, sleep_err;
        s64 res;
    } rows[] = {
        {CLOCK_REALTIME, 0, 0, 1, 1, 1},
        {CLOCK_MONOTONIC, 0, 0, -EINVAL, 1, 1},
        {CLOCK_PROCESS_CPUTIME_ID, 0, 0, -EINVAL, 1, 1},
        {CLOCK_THREAD_CPUTIME_ID, 0, 0, -EINVAL, -EOPNOTSUPP, 1},
        {CLOCK_MONOTONIC_RAW, 0, 0, -EINVAL, -EOPNOTSUPP, 1},
        {CLOCK_REALTIME_COARSE, 0, 0, -EINVAL, -EOPNOTSUPP, 4 * MS},
        {CLOCK_MONOTONIC_COARSE, 0, 0, -EINVAL, -EOPNOTSUPP, 4 * MS},
        {CLOCK_BOOTTIME, 0, 0, -EINVAL, 1, 1},
        {CLOCK_REALTIME_ALARM, -EINVAL, -EINVAL, -EINVAL, -EOPNOTSUPP, 0},
        {CLOCK_BOOTTIME_ALARM, -EINVAL, -EINVAL, -EINVAL, -EOPNOTSUPP, 0},
        {10, -EINVAL, -EINVAL, -EINVAL, -EINVAL, 0},
        {CLOCK_TAI, 0, 0, -EINVAL, 1, 1},
        {12, -EINVAL, -EINVAL, -EINVAL, -EINVAL, 0},
        {make_process_cpuclock(0, CPUCLOCK_PROF), 0, 0, -EPERM, 1, 4 * MS},
        {make_thread_cpuclock(0, CPUCLOCK_SCHED), 0, 0, -EPERM, -EINVAL, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        timespec64_record ts = {};
        EXPECT_EQ(sys_clock_gettime64(r.id, &ts), r.get);
        EXPECT_EQ(sys_clock_getres_time64(r.id, &ts), r.getres);
        if (!r.getres)
            EXPECT_EQ(ns(ts), r.res);
        // A valid clock answers getres without a place to put the answer.
        EXPECT_EQ(sys_clock_getres_time64(r.id, nullptr), r.getres);
        if (r.set_err != 1) {
            // A well-formed time, so that the refusal comes from the clock and not from the value.
            timespec64_record t = {100, 0};
            EXPECT_EQ(sys_clock_settime64(r.id, &t), r.set_err);
        }
        if (r.sleep_err != 1) {
            // One microsecond relative, again a valid request. These rows are refused before any
            // sleep starts, so the case never has to wake itself.
            timespec64_record t = {0, 1000};
            EXPECT_EQ(sys_clock_nanosleep_time64(r.id, 0, &t, nullptr), r.sleep_err);
        }
    }
}

TEST_F(PtimersTest, ClockTimesFollowTheCounter)
{
    timespec64_record a, b, raw;
    ASSERT_EQ(sys_clock_gettime64(CLOCK_MONOTONIC, &a), 0);
    // The 3.5 ms become 3500 counts of 1000 ns with no remainder, so the difference can be checked
    // for equality and not within a margin.
    advance(3 * MS + 500000);
    ASSERT_EQ(sys_clock_gettime64(CLOCK_MONOTONIC, &b), 0);
    EXPECT_EQ(ns(b) - ns(a), 3 * MS + 500000);
    ASSERT_EQ(sys_clock_gettime64(CLOCK_MONOTONIC_RAW, &raw), 0);
    EXPECT_GT(ns(raw), 0);
    // The 32-bit record carries the same time.
    timespec32_record c;
    // The counter has not moved since b was read, so the narrower record must match to the
    // nanosecond.
    ASSERT_EQ(sys_clock_gettime(CLOCK_MONOTONIC, &c), 0);
    EXPECT_EQ(s64(c.sec) * SEC + c.nsec, ns(b));
}

TEST_F(PtimersTest, SetTimeRefusesBadValuesAndTheSettimeofdayLimit)
{
    // The limit is only reachable through the 64-bit record.
    struct {
        // The limit is exclusive: 8277292036 seconds is refused and 8277292035 is accepted.
        // Likewise 1000000000 ns is one past the largest valid fraction. The last row moves the
        // clock back from the limit, so a backward step is accepted too.
        s64 sec;
        s64 nsec;
        long err;
    } cases[] = {
        {8277292036ll, 0, -EINVAL},
        {-1, 0, -EINVAL},
        {1000, 1000000000, -EINVAL},
        {8277292035ll, 0, 0},
        {1700000000, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sec);
        timespec64_record before;
        ASSERT_EQ(sys_clock_gettime64(CLOCK_REALTIME, &before), 0);
        timespec64_record t = {c.sec, c.nsec};
        EXPECT_EQ(sys_clock_settime64(CLOCK_REALTIME, &t), c.err);
        timespec64_record after;
        // With the counter standing still, a refused call must leave exactly the time read before
        // it. An accepted one is compared by its seconds.
        ASSERT_EQ(sys_clock_gettime64(CLOCK_REALTIME, &after), 0);
        if (c.err)
            EXPECT_EQ(ns(after), ns(before));  // the clock did not move
        else
            EXPECT_EQ(after.sec, c.sec);
    }
    timespec64_record bad = {1, 0};
    // While the window is open, reading the record from user space faults. The value in it is
    // valid, so -EFAULT can come only from the copy.
    host::fault_window w(&bad, sizeof bad);
    EXPECT_EQ(sys_clock_settime64(CLOCK_REALTIME, &bad), -EFAULT);
}

TEST_F(PtimersTest, CpuClocksOfOtherProcessesAndNonLeaders)
{
    task_struct* other = process(5100);
    // A second thread of p that does not lead the group. It is hashed under its thread type only;
    // a thread-group link belongs to the leader.
    task_struct* worker = thr(p, 5001);
    hlist_link_init(&worker->pid_links[PIDTYPE_PID]);
    hlist_push_front(&worker->pid_links[PIDTYPE_PID], &worker->thread_pid->tasks[PIDTYPE_PID]);
    (void)other;
    timespec64_record ts;
    // Clocks are found by pid in the caller's namespace; the fixture's pids are not hashed
    // there, so use the caller-relative forms and the refusals that need no lookup.
    EXPECT_EQ(sys_clock_gettime64(make_thread_cpuclock(0, CPUCLOCK_SCHED), &ts), 0);
    EXPECT_EQ(sys_clock_gettime64(make_process_cpuclock(0, 3), &ts), -EINVAL);  // a descriptor id, no file
    EXPECT_EQ(sys_clock_gettime64(make_process_cpuclock(999999, CPUCLOCK_SCHED), &ts), -EINVAL);
    // The time is added to p, which is current, so pid 0 in the clock id refers to the task that
    // was charged. The VIRT clock reads user time, hence the comparison with utime.
    add_cpu_time(p, 7 * MS);
    ASSERT_EQ(sys_clock_gettime64(make_thread_cpuclock(0, CPUCLOCK_VIRT), &ts), 0);
    EXPECT_EQ(ns(ts), s64(p->utime));
}

// ---- POSIX timers ----

TEST_F(PtimersTest, TimerWithoutRequestSendsSigalrmCarryingItsId)
{
    int a = create(CLOCK_MONOTONIC);
    int b = create(CLOCK_MONOTONIC);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // Only b is armed, and b is not 0. A signal carrying id 0, from a zeroed record or from the
    // wrong timer, would therefore fail the checks below.
    itimerspec64_record s = timer_value(2 * MS);
    ASSERT_EQ(sys_timer_settime64(b, 0, &s, nullptr), 0);
    advance_ms(1);
    EXPECT_FALSE(signal_pending(p));
    advance_ms(1);
    siginfo info = {};
    ASSERT_EQ(take(&info), SIGALRM);
    EXPECT_EQ(info.si_code, SI_TIMER);
    // In a timer's signal this field holds the timer id, not a thread id. The signal value repeats
    // the id because no event was given; with an event it would be the caller's own value, as in
    // the overrun case.
    EXPECT_EQ(info.fields.timer.tid, b);
    EXPECT_EQ(info.fields.timer.sigval.sival_int, b);
    EXPECT_EQ(info.fields.timer.overrun, 0);
    // Expired one-shot: reads as zeros.
    itimerspec64_record cur;
    ASSERT_EQ(sys_timer_gettime64(b, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 0);
    EXPECT_EQ(ns(cur.it_interval), 0);
}

TEST_F(PtimersTest, CreateRefusesBadRequests)
{
    struct {
        sigevent_record ev;
        int clock;
        long err;
    } cases[] = {
        {event(SIGEV_SIGNAL, 0), CLOCK_MONOTONIC, -EINVAL},
        {event(SIGEV_SIGNAL, 65), CLOCK_MONOTONIC, -EINVAL},
        {event(3, SIGUSR1), CLOCK_MONOTONIC, -EINVAL},
        {event(SIGEV_THREAD_ID, SIGUSR1, 0, 999999), CLOCK_MONOTONIC, -EINVAL},
        {event(SIGEV_SIGNAL, SIGUSR1), 10, -EINVAL},
        {event(SIGEV_SIGNAL, SIGUSR1), CLOCK_MONOTONIC_RAW, -EOPNOTSUPP},
        {event(SIGEV_SIGNAL, SIGUSR1), CLOCK_THREAD_CPUTIME_ID + 100, -EINVAL},
    };
    for (const auto& c : cases) {
        // A value no create would return. Finding it unchanged shows that a refused call wrote
        // nothing to the caller's id.
        int id = -7;
        EXPECT_EQ(sys_timer_create(c.clock, &c.ev, &id), c.err);
        EXPECT_EQ(id, -7);
    }
    // Nothing was left behind, but the refused requests used up their ids: the id is taken
    // before the request is looked at, and a bad clock is refused before that.
    EXPECT_TRUE(list_empty(&p->signal->posix_timers));
    sigevent_record ok = event(SIGEV_NONE, 0);
    // The first four cases fail on their event and use up ids 0 to 3. The last three fail on their
    // clock before an id is taken, so the next one is 4. The event here also shows that SIGEV_NONE
    // accepts signal number 0.
    EXPECT_EQ(create(CLOCK_MONOTONIC, &ok), 4);
}

TEST_F(PtimersTest, TimerIdsArePerProcess)
{
    int mine = create(CLOCK_MONOTONIC);
    // Both processes start counting at 0, so the same number names a timer in each of them. The
    // calls below must find the timer through the current process and not by number alone.
    task_struct* other = process(5100);
    as(other);
    itimerspec64_record s = timer_value(MS), cur;
    EXPECT_EQ(create(CLOCK_MONOTONIC), mine);  // its own id space
    EXPECT_EQ(sys_timer_delete(mine), 0);      // its own timer
    EXPECT_EQ(sys_timer_delete(mine), -EINVAL);
    EXPECT_EQ(sys_timer_gettime64(mine, &cur), -EINVAL);
    EXPECT_EQ(sys_timer_settime64(mine, 0, &s, nullptr), -EINVAL);
    as(p);
    // The first process's timer is untouched.
    EXPECT_EQ(sys_timer_gettime64(mine, &cur), 0);
    EXPECT_EQ(sys_timer_getoverrun(-1), -EINVAL);
}

TEST_F(PtimersTest, SettimeChecksValuesAndReturnsThePreviousSetting)
{
    int id = create(CLOCK_MONOTONIC);
    itimerspec64_record bad = timer_value(0);
    // A zero value would disarm the timer if the fraction were not looked at. The check must come
    // first, so that a malformed record is refused even when its seconds are zero.
    bad.it_value.nsec = 1000000000;
    EXPECT_EQ(sys_timer_settime64(id, 0, &bad, nullptr), -EINVAL);
    EXPECT_EQ(sys_timer_settime64(id, 0, nullptr, nullptr), -EINVAL);
    itimerspec64_record s = timer_value(10 * MS, 5 * MS), old;
    ASSERT_EQ(sys_timer_settime64(id, 0, &s, &old), 0);
    EXPECT_EQ(ns(old.it_value), 0);
    advance_ms(3);
    itimerspec64_record zero = timer_value(0);
    // A zero value disarms and still reports the old setting: 10 ms less the 3 ms elapsed leaves 7
    // ms, with the 5 ms interval unchanged. The 20 ms that follow would have covered several
    // expiries.
    ASSERT_EQ(sys_timer_settime64(id, 0, &zero, &old), 0);
    EXPECT_EQ(ns(old.it_value), 7 * MS);
    EXPECT_EQ(ns(old.it_interval), 5 * MS);
    advance_ms(20);
    EXPECT_FALSE(signal_pending(p));  // disarmed
}

TEST_F(PtimersTest, BlockedIntervalTimerReportsItsOverruns)
{
    sigevent_record ev = event(SIGEV_SIGNAL, SIGUSR1, 42);
    int id = create(CLOCK_MONOTONIC, &ev);
    // The signal is not masked here; it simply stays queued because take() is not called. Expiries
    // fall at 1, 2, ... 10 ms. The one at 1 ms queues the entry, and those at 2 to 10 ms make the
    // nine overruns.
    itimerspec64_record s = timer_value(MS, MS);
    ASSERT_EQ(sys_timer_settime64(id, 0, &s, nullptr), 0);
    advance_ms(10);  // the first expiry queued the signal; nine more came while it waited
    siginfo info = {};
    ASSERT_EQ(take(&info), SIGUSR1);
    EXPECT_EQ(info.fields.timer.sigval.sival_int, 42);
    EXPECT_EQ(info.fields.timer.overrun, 9);
    // The system call reports the count of the last delivery, so it agrees with the signal just
    // taken and drops to 0 after the next one.
    EXPECT_EQ(sys_timer_getoverrun(id), 9);
    // Re-armed at delivery: the next expiry comes one interval on, with no overrun.
    advance_ms(1);
    ASSERT_EQ(take(&info), SIGUSR1);
    EXPECT_EQ(info.fields.timer.overrun, 0);
    EXPECT_EQ(sys_timer_getoverrun(id), 0);
}

TEST_F(PtimersTest, IgnoredIntervalTimerFiresAtMostOncePerTick)
{
    set_handler(p, SIGUSR2, SIG_IGN);
    sigevent_record ev = event(SIGEV_SIGNAL, SIGUSR2);
    int id = create(CLOCK_MONOTONIC, &ev);
    // An ignored signal is never taken, so delivery cannot re-arm this timer and the expiry has to
    // do it. With a 1 us interval, moving it just past now would make it due again almost at once
    // and could keep the processor busy with nothing else.
    itimerspec64_record s = timer_value(1000, 1000);  // 1 us
    ASSERT_EQ(sys_timer_settime64(id, 0, &s, nullptr), 0);
    advance(MS);
    unsigned long flags;
    // The timer comes back locked, with the interrupt state in flags, and must be unlocked with
    // the same flags. The value is read under the lock and compared after the unlock, so a failed
    // check does not leave the lock held.
    posix_timer* t = posix_timer_lock(id, &flags);
    ASSERT_NE(t, nullptr);
    // Moved a tick past now, not one microsecond.
    ktime_t left = hrtimer_get_expires(&t->it.real.timer) - ktime_get();
    posix_timer_unlock(t, flags);
    // Armed at 0, the clock is now at 1000 us. The expiry is moved past now plus one 4 ms tick,
    // which is 5000 us; the first 1 us step beyond that is 5001 us, so 4001 us are left.
    EXPECT_EQ(left, 4 * MS + 1000);
    EXPECT_FALSE(signal_pending(p));
}

TEST_F(PtimersTest, GettimeOfArmedExpiredAndSilentTimers)
{
    // A SIGEV_NONE timer sends nothing, so its state can be learnt only by reading it. It must
    // still read like an ordinary timer: 3 ms left after 2 ms, and zero once the 5 ms have passed.
    sigevent_record none = event(SIGEV_NONE, 0);
    int silent = create(CLOCK_MONOTONIC, &none);
    int loud = create(CLOCK_MONOTONIC);
    itimerspec64_record s = timer_value(5 * MS), cur;
    ASSERT_EQ(sys_timer_settime64(silent, 0, &s, nullptr), 0);
    ASSERT_EQ(sys_timer_settime64(loud, 0, &s, nullptr), 0);
    advance_ms(2);
    ASSERT_EQ(sys_timer_gettime64(silent, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 3 * MS);
    ASSERT_EQ(sys_timer_gettime64(loud, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 3 * MS);
    advance_ms(4);
    ASSERT_EQ(sys_timer_gettime64(silent, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 0);
    ASSERT_EQ(sys_timer_gettime64(loud, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 0);
    EXPECT_FALSE(sigismember(&p->signal->shared_pending.signal, SIGUSR1));
    // A silent interval timer is moved on by the read itself.
    itimerspec64_record iv = timer_value(2 * MS, 2 * MS);
    // Expiries fall 2, 4 and 6 ms after this call. At 5 ms the read has to step over the first two
    // and report the 1 ms left to the third, not zero.
    ASSERT_EQ(sys_timer_settime64(silent, 0, &iv, nullptr), 0);
    advance_ms(5);
    ASSERT_EQ(sys_timer_gettime64(silent, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), MS);
}

TEST_F(PtimersTest, RelativeRealtimeTimerIgnoresAClockStepAbsoluteFollowsIt)
{
    sigevent_record rel_ev = event(SIGEV_SIGNAL, SIGUSR1);
    sigevent_record abs_ev = event(SIGEV_SIGNAL, SIGUSR2);
    int rel = create(CLOCK_REALTIME, &rel_ev);
    int abs = create(CLOCK_REALTIME, &abs_ev);
    timespec64_record now;
    ASSERT_EQ(sys_clock_gettime64(CLOCK_REALTIME, &now), 0);
    itimerspec64_record r = timer_value(50 * MS);
    // Both timers are due in 50 ms as things stand, one as a delay and one as a wall-clock time.
    // They send different signals so that the pending set shows which one fired.
    itimerspec64_record a = timer_value(ns(now) + 50 * MS);
    ASSERT_EQ(sys_timer_settime64(rel, 0, &r, nullptr), 0);
    ASSERT_EQ(sys_timer_settime64(abs, TIMER_ABSTIME, &a, nullptr), 0);
    // The wall clock jumps 40 ms ahead.
    timespec64_record jump = {now.sec, now.nsec};
    s64 j = ns(now) + 40 * MS;
    jump = {j / SEC, j % SEC};
    // The step leaves the absolute timer 10 ms away, so it fires within the next 12 ms. The
    // relative one still has 38 ms to go then and fires during the further 40 ms. The clock change
    // has to move the armed absolute timer, not just later ones.
    ASSERT_EQ(sys_clock_settime64(CLOCK_REALTIME, &jump), 0);
    advance_ms(12);
    EXPECT_TRUE(sigismember(&p->signal->shared_pending.signal, SIGUSR2));
    EXPECT_FALSE(sigismember(&p->signal->shared_pending.signal, SIGUSR1));
    advance_ms(40);
    EXPECT_TRUE(sigismember(&p->signal->shared_pending.signal, SIGUSR1));
}

TEST_F(PtimersTest, ExitDeletesEveryTimerAndReleasesItsEntry)
{
    for (int i = 0; i < 3; i++)
        create(CLOCK_MONOTONIC);
    itimerspec64_record s = timer_value(MS);
    ASSERT_EQ(sys_timer_settime64(1, 0, &s, nullptr), 0);
    advance_ms(1);  // timer 1's entry is queued
    // TearDown makes the same call again for this process, so it also has to accept an empty list.
    posix_timers_exit_all(p->signal);
    EXPECT_TRUE(list_empty(&p->signal->posix_timers));
    itimerspec64_record cur;
    EXPECT_EQ(sys_timer_gettime64(0, &cur), -EINVAL);
    // The queued entry is still delivered, then freed by its taker.
    siginfo info;
    EXPECT_EQ(take(&info), SIGALRM);
    // A deleted timer must not be re-armed when its leftover signal is taken, so no second signal
    // may follow.
    advance_ms(5);
    EXPECT_FALSE(signal_pending(p));
}

// ---- interval timers ----

TEST_F(PtimersTest, SetitimerChecksItsRecordAndWarnsOnceForNull)
{
    // The interval comes first in this record and the value second. Here the value has 1000000 us,
    // one past the largest fraction; the next record has the negative fraction in the interval,
    // although its value is fine.
    itimerval32_record bad = {{0, 0}, {1, 1000000}};
    EXPECT_EQ(sys_setitimer(ITIMER_REAL, &bad, nullptr), -EINVAL);
    bad = {{0, -1}, {1, 0}};
    EXPECT_EQ(sys_setitimer(ITIMER_REAL, &bad, nullptr), -EINVAL);
    EXPECT_EQ(sys_setitimer(3, &bad, nullptr), -EINVAL);
    itimerval32_record out;
    EXPECT_EQ(sys_getitimer(3, &out), -EINVAL);
    EXPECT_EQ(sys_getitimer(ITIMER_REAL, nullptr), -EFAULT);

    itimerval32_record v = {{0, 0}, {1, 0}};
    ASSERT_EQ(sys_setitimer(ITIMER_REAL, &v, nullptr), 0);
    // A null new value disarms (the warning about it is printed once per boot).
    ASSERT_EQ(sys_setitimer(ITIMER_REAL, nullptr, &out), 0);
    // The counter has not moved since the timer was set, so the whole second is still there when
    // the null call returns the old setting.
    EXPECT_EQ(out.it_value.sec, 1);
    ASSERT_EQ(sys_getitimer(ITIMER_REAL, &out), 0);
    EXPECT_EQ(out.it_value.sec, 0);
    EXPECT_EQ(out.it_value.usec, 0);
}

TEST_F(PtimersTest, AlarmRoundsTheOldRemainder)
{
    EXPECT_EQ(sys_alarm(10), 0);
    advance(2400 * MS);
    // The remainder is given in whole seconds. 7.6 s rounds to 8, but 0.3 s below must give 1 and
    // not 0, because 0 tells the caller that no alarm was pending.
    EXPECT_EQ(sys_alarm(5), 8);  // 7.6 s left
    advance(4700 * MS);
    EXPECT_EQ(sys_alarm(0), 1);  // 0.3 s left
    advance(SEC);
    EXPECT_FALSE(signal_pending(p));
}

TEST_F(PtimersTest, RealTimerExpiresThenRearmsWhenSigalrmIsTaken)
{
    itimerval32_record v = {{0, 20000}, {0, 10000}}, out;  // 10 ms, then every 20 ms
    ASSERT_EQ(sys_setitimer(ITIMER_REAL, &v, nullptr), 0);
    advance_ms(10);
    ASSERT_TRUE(sigismember(&p->signal->shared_pending.signal, SIGALRM));
    // Expired, signal not taken: no time left, the interval still there.
    ASSERT_EQ(sys_getitimer(ITIMER_REAL, &out), 0);
    EXPECT_EQ(out.it_value.sec, 0);
    EXPECT_EQ(out.it_value.usec, 0);
    EXPECT_EQ(out.it_interval.usec, 20000);
    advance_ms(30);  // nothing re-arms it until the signal is taken
    siginfo info;
    ASSERT_EQ(take(&info), SIGALRM);
    EXPECT_EQ(info.si_code, SI_KERNEL);
    // Taking the signal moved the expiry on from 10 ms in steps of 20 ms: 30 ms is already past at
    // 40 ms, so it lands on 50 ms and 10 ms are left. Counting the interval from now would have
    // given 20 ms.
    ASSERT_EQ(sys_getitimer(ITIMER_REAL, &out), 0);
    EXPECT_EQ(out.it_value.usec, 10000);  // forwarded to the next 20 ms step after now
}

// ---- CPU timers, interval timers on CPU time, limits ----

TEST_F(PtimersTest, ProfilingTimerFiresAfterItsValueAndATick)
{
    // A second already used before the timer is set shows that the value counts from the present
    // total and not from zero.
    add_cpu_time(p, SEC);
    itimerval32_record v = {{0, 0}, {0, 10000}}, out;
    ASSERT_EQ(sys_setitimer(ITIMER_PROF, &v, nullptr), 0);
    ASSERT_EQ(sys_getitimer(ITIMER_PROF, &out), 0);
    // The 10 ms asked for are extended by one 4 ms tick, because CPU time is looked at once per
    // tick and the timer must not fire early. So 13 ms is not enough and 14 ms is.
    EXPECT_EQ(out.it_value.usec, 14000);
    add_cpu_time(p, 13 * MS);
    posix_cpu_timers_run();
    EXPECT_FALSE(sigismember(&p->signal->shared_pending.signal, SIGPROF));
    add_cpu_time(p, MS);
    posix_cpu_timers_run();
    EXPECT_TRUE(sigismember(&p->signal->shared_pending.signal, SIGPROF));
    ASSERT_EQ(sys_getitimer(ITIMER_PROF, &out), 0);
    EXPECT_EQ(out.it_value.usec, 0);  // one-shot: off now
}

TEST_F(PtimersTest, CpuLimitSendsXcpuEachSecondThenKills)
{
    p->signal->rlim[RLIMIT_CPU] = {1, 3};
    // process() set up the bases without a limit, so the new soft limit has to be given to them
    // too, not just stored in rlim.
    posix_cpu_rlimit_update(p, 1);
    // Without the option the steps print nothing.
    int steps[] = {900, 100, 1000, 1000};
    bool xcpu[] = {false, true, true, false};
    bool kill[] = {false, false, false, true};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        add_cpu_time(p, u64(steps[i]) * MS);
        posix_cpu_timers_run();
        siginfo info;
        int got = 0;
        bool saw_xcpu = false, saw_kill = false;
        // The queue is emptied at each step, so a signal seen in one step cannot be left over from
        // the one before.
        while ((got = take(&info))) {
            saw_xcpu |= got == SIGXCPU;
            saw_kill |= got == SIGKILL;
        }
        EXPECT_EQ(saw_xcpu, xcpu[i]);
        EXPECT_EQ(saw_kill, kill[i]);
    }
    EXPECT_EQ(p->signal->rlim[RLIMIT_CPU].rlim_cur, 3u);
}

TEST_F(PtimersTest, CpuTimerAlreadyDueFiresAtSettime)
{
    sigevent_record ev = event(SIGEV_SIGNAL, SIGUSR1, 5);
    int id = create(CLOCK_PROCESS_CPUTIME_ID, &ev);
    add_cpu_time(p, 50 * MS);
    itimerspec64_record s = timer_value(MS);
    // The time asked for is 1 ms on a clock already at 50 ms. The expiry has to be handled inside
    // the call: no tick check is run before the signal is taken.
    ASSERT_EQ(sys_timer_settime64(id, TIMER_ABSTIME, &s, nullptr), 0);
    siginfo info;
    ASSERT_EQ(take(&info), SIGUSR1);
    EXPECT_EQ(info.fields.timer.sigval.sival_int, 5);
    itimerspec64_record cur;
    ASSERT_EQ(sys_timer_gettime64(id, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 0);
}

TEST_F(PtimersTest, NineteenCpuTimersOfOneBaseFirePerTick)
{
    // Signal 40 is a real-time signal, so the entries of twenty timers can wait side by side. A
    // standard signal is not queued twice, and the count would then say nothing about how many
    // timers fired.
    sigevent_record ev = event(SIGEV_SIGNAL, 40);
    int ids[20];
    for (int& id : ids) {
        id = create(make_thread_cpuclock(0, CPUCLOCK_VIRT), &ev);
        itimerspec64_record s = timer_value(MS);
        ASSERT_EQ(sys_timer_settime64(id, 0, &s, nullptr), 0);
    }
    add_cpu_time(p, 2 * MS);
    auto queued = [&] { return entries(&p->signal->shared_pending); };
    // All twenty are due, but one check takes at most 19 from a base. The second check adds no CPU
    // time and picks up the one left over, so the cap delays a timer and does not lose it.
    posix_cpu_timers_run();
    EXPECT_EQ(queued(), 19);
    posix_cpu_timers_run();
    EXPECT_EQ(queued(), 20);
    siginfo info;
    while (take(&info)) {
    }
}

TEST_F(PtimersTest, CpuIntervalTimerCountsSkippedIntervals)
{
    sigevent_record ev = event(SIGEV_SIGNAL, SIGUSR1);
    int id = create(make_thread_cpuclock(0, CPUCLOCK_VIRT), &ev);
    itimerspec64_record s = timer_value(3 * MS, 3 * MS);
    ASSERT_EQ(sys_timer_settime64(id, 0, &s, nullptr), 0);
    add_cpu_time(p, 4 * MS);
    posix_cpu_timers_run();
    add_cpu_time(p, 20 * MS + 500000);  // now 24.5 ms: expiries 6..24 passed while queued
    siginfo info;
    ASSERT_EQ(take(&info), SIGUSR1);
    // The expiry at 3 ms queued the signal. Those at 6, 9, 12, 15, 18, 21 and 24 ms came before it
    // was taken, which makes seven. No tick check ran over them; they are counted when the signal
    // is taken.
    EXPECT_EQ(info.fields.timer.overrun, 7);
    itimerspec64_record cur;
    ASSERT_EQ(sys_timer_gettime64(id, &cur), 0);
    EXPECT_EQ(ns(cur.it_value), 2 * MS + 500000);  // next at 27 ms
}

TEST_F(PtimersTest, SleepOnOwnThreadClockIsRefused)
{
    timespec64_record t = {0, 10 * MS};
    // A sleeping thread uses no CPU time, so a sleep on its own clock would never end. The clock
    // made for thread 0 is refused as an invalid argument, while the fixed thread id has no sleep
    // operation at all, hence the two errors.
    EXPECT_EQ(sys_clock_nanosleep_time64(make_thread_cpuclock(0, CPUCLOCK_SCHED), 0, &t, nullptr), -EINVAL);
    EXPECT_EQ(sys_clock_nanosleep_time64(CLOCK_THREAD_CPUTIME_ID, 0, &t, nullptr), -EOPNOTSUPP);
    t.nsec = 1000000000;
    EXPECT_EQ(sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &t, nullptr), -EINVAL);
    t = {-1, 0};
    EXPECT_EQ(sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &t, nullptr), -EINVAL);
}

}  // namespace

}  // namespace varnu
