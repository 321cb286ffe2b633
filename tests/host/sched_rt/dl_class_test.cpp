// The deadline class: the parameter checks, admission against the global limit, the CBS
// budget with its throttle and replenishment, and the 0-lag release of a blocked task.
#include "rt_fixture.h"

namespace rttest {
namespace {

sched_attr dl_attr(u64 runtime, u64 deadline, u64 period, u64 flags = 0)
{
    sched_attr a = {};
    a.size = sizeof(a);
    a.sched_policy = SCHED_DEADLINE;
    a.sched_flags = flags;
    a.sched_runtime = runtime;
    a.sched_deadline = deadline;
    a.sched_period = period;
    return a;
}

TEST(DlParams, ValidityTable)
{
    struct {
        const char* what;
        sched_attr a;
        bool valid;
    } cases[] = {
        {"runtime 1023", dl_attr(1023, 1024, 0), false},
        {"runtime 1024, deadline 1024, no period", dl_attr(1024, 1024, 0), true},
        {"no deadline", dl_attr(2048, 0, 4096), false},
        {"period below deadline", dl_attr(MS, 20 * MS, 10 * MS), false},
        {"deadline below runtime", dl_attr(5 * MS, 4 * MS, 10 * MS), false},
        {"deadline bit 63", dl_attr(MS, 1ull << 63, 0), false},
        {"period bit 63", dl_attr(MS, 2 * MS, 1ull << 63), false},
        {"constrained", dl_attr(MS, 5 * MS, 10 * MS), true},
        {"special flag skips the checks", dl_attr(0, 0, 0, SCHED_FLAG_SUGOV), true},
    };
    for (auto& c : cases)
        EXPECT_EQ(dl_params_valid(&c.a), c.valid) << c.what;
}

TEST(DlParams, Ratios)
{
    EXPECT_EQ(dl_to_ratio(10 * MS, 2 * MS), (2ull << 20) / 10);
    EXPECT_EQ(dl_to_ratio(0, 5), 0u);
    EXPECT_EQ(dl_to_ratio(5, RUNTIME_INF), 1ull << 20);
}

TEST_F(RtClassTest, AdmissionStopsAtTheGlobalLimit)
{
    EXPECT_EQ(rq->dl.bw, dl_to_ratio(1000 * MS, 950 * MS));
    // Three tasks of 0.3 fit under 0.95; a fourth does not. Changing an admitted task's
    // bandwidth is checked against the others; leaving the class keeps it until 0-lag.
    struct {
        int task;
        u64 runtime, period;
        int want;
    } steps[] = {
        {0, 3 * MS, 10 * MS, 0},
        {1, 3 * MS, 10 * MS, 0},
        {2, 3 * MS, 10 * MS, 0},
        {3, 3 * MS, 10 * MS, -1},  // 1.2
        {1, 1 * MS, 10 * MS, 0},   // 0.3 -> 0.1
        {3, 2 * MS, 10 * MS, 0},   // 0.9 again
        {0, 4 * MS, 10 * MS, -1},  // 0.3 -> 0.4 would make 1.0
    };
    task_struct* t[4];
    for (int i = 0; i < 4; i++)
        t[i] = rt_task("dl", SCHED_FIFO, 1);
    u64 r3 = dl_to_ratio(10 * MS, 3 * MS), r2 = dl_to_ratio(10 * MS, 2 * MS),
        r1 = dl_to_ratio(10 * MS, MS);
    u64 totals[] = {r3, 2 * r3, 3 * r3, 3 * r3, 2 * r3 + r1, 2 * r3 + r1 + r2, 2 * r3 + r1 + r2};
    for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        SCOPED_TRACE(i);
        sched_attr a = dl_attr(steps[i].runtime, steps[i].period, steps[i].period);
        task_struct* p = t[steps[i].task];
        int got = dl_admission_check(p, SCHED_DEADLINE, &a);
        EXPECT_EQ(got, steps[i].want);
        if (!got) {
            // As the policy call does after admission.
            p->policy = SCHED_DEADLINE;
            dl_set_params(p, &a);
        }
        EXPECT_EQ(rq->dl.total_bw, totals[i]);
    }
}

TEST_F(RtClassTest, RefusalsLeaveTheTaskAndTheTotalAlone)
{
    task_struct* p = rt_task("dl", SCHED_FIFO, 1);
    sched_attr bad = dl_attr(1023, 1024, 0);
    EXPECT_EQ(sched_setattr(p, &bad), -EINVAL);
    sched_attr big = dl_attr(96 * MS, 100 * MS, 100 * MS);
    EXPECT_EQ(dl_admission_check(p, SCHED_DEADLINE, &big), -1);
    EXPECT_EQ(p->policy, u32(SCHED_FIFO));
    EXPECT_EQ(rq->dl.total_bw, 0u);
}

// A task of 4 ms every 10 ms (one tick of budget), asleep and about to be woken.
struct CbsTest : RtClassTest {
    task_struct* p = nullptr;

    void SetUp() override
    {
        RtClassTest::SetUp();
        p = rt_task("cbs", SCHED_FIFO, 1);
        sched_attr a = dl_attr(4 * MS, 10 * MS, 10 * MS);
        ASSERT_EQ(dl_admission_check(p, SCHED_DEADLINE, &a), 0);
        // The policy call's steps for a task that is not queued, without its permission checks.
        irq_save_guard irq;
        p->policy = SCHED_DEADLINE;
        dl_set_params(p, &a);
        p->normal_prio = p->prio = -1;
        p->sched_class = &dl_sched_class;
        dl_sched_class.switched_to(rq, p);
        p->state = TASK_INTERRUPTIBLE;
    }
};

TEST_F(CbsTest, ThrottledWhenTheBudgetIsSpentAndReplenishedAtTheNextPeriod)
{
    u64 t0 = rq->clock;
    wake_up_process(p);
    schedule();
    ASSERT_EQ(current, p);
    // A wake-up long after its (zero) deadline starts a fresh instance.
    EXPECT_EQ(p->dl.runtime, s64(4 * MS));
    u64 first_deadline = p->dl.deadline;
    EXPECT_EQ(first_deadline, t0 + 10 * MS);
    EXPECT_EQ(rq->dl.running_bw, p->dl.dl_bw);
    EXPECT_EQ(rq->dl.this_bw, p->dl.dl_bw);

    pass(4 * MS);  // one tick: the budget is gone
    EXPECT_EQ(p->dl.dl_throttled, 1u);
    EXPECT_EQ(rq->dl.dl_nr_running, 0u);
    EXPECT_NE(current, p);
    EXPECT_TRUE(hrtimer_active(&p->dl.dl_timer));

    pass(8 * MS);  // past the deadline: the timer gives the next instance
    EXPECT_EQ(p->dl.dl_throttled, 0u);
    EXPECT_EQ(current, p);
    EXPECT_EQ(p->dl.deadline, first_deadline + 10 * MS);
    EXPECT_EQ(p->dl.runtime, s64(4 * MS));
}

struct replenish_case {
    const char* what;
    s64 runtime;          // left in the current instance
    s64 deadline_offset;  // deadline minus the clock
    bool yielded;
    s64 want_runtime;
    s64 want_deadline_offset;
    bool lag_message;
};

TEST_F(CbsTest, ReplenishmentTable)
{
    replenish_case cases[] = {
        {"spent budget: next period", 0, 0, false, 4 * MS, 10 * MS, false},
        {"overrun by 5 ms: two periods", -5 * s64(MS), 5 * s64(MS), false, 3 * MS, 25 * MS, false},
        {"overrun by 25 ms, far behind: restart at the clock", -25 * s64(MS), -100 * s64(MS),
         false, 4 * MS, 10 * MS, true},
        {"a yield drops what is left", 1 * MS, 0, true, 4 * MS, 10 * MS, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        dl_reset_lag_report();
        log.clear();
        irq_save_guard irq;
        p->dl.runtime = c.runtime;
        p->dl.deadline = rq->clock + c.deadline_offset;
        p->dl.dl_yielded = c.yielded;
        p->dl.dl_throttled = 1;
        dl_sched_class.enqueue(rq, p, ENQUEUE_REPLENISH);
        flush_messages();
        EXPECT_EQ(p->dl.runtime, c.want_runtime);
        EXPECT_EQ(s64(p->dl.deadline - rq->clock), c.want_deadline_offset);
        EXPECT_EQ(p->dl.dl_throttled, 0u);
        EXPECT_EQ(p->dl.dl_yielded, 0u);
        EXPECT_EQ(logged("sched: DL replenish lagged too much"), c.lag_message);
        dl_sched_class.dequeue(rq, p, 0);
    }
}

TEST_F(CbsTest, ABlockedTaskStaysActiveUntilItsZeroLagTime)
{
    wake_up_process(p);
    schedule();
    ASSERT_EQ(current, p);
    u64 bw = p->dl.dl_bw;
    // After 1 ms of its 4: 0-lag time = deadline - 3 ms * 10 / 4, 2.5 ms from now.
    rq->clock_task += MS;
    sleep_current(TASK_INTERRUPTIBLE);
    EXPECT_EQ(p->dl.dl_non_contending, 1u);
    EXPECT_EQ(rq->dl.running_bw, bw);
    EXPECT_TRUE(hrtimer_active(&p->dl.inactive_timer));

    // Woken before that time: the timer is cancelled and the bandwidth stays.
    wake_up_process(p);
    EXPECT_EQ(p->dl.dl_non_contending, 0u);
    EXPECT_FALSE(hrtimer_active(&p->dl.inactive_timer));
    EXPECT_EQ(rq->dl.running_bw, bw);
    schedule();
    ASSERT_EQ(current, p);

    // Blocked again and left alone: at the 0-lag time the bandwidth leaves running_bw.
    sleep_current(TASK_INTERRUPTIBLE);
    ASSERT_EQ(p->dl.dl_non_contending, 1u);
    pass(12 * MS);
    EXPECT_EQ(p->dl.dl_non_contending, 0u);
    EXPECT_EQ(rq->dl.running_bw, 0u);
    EXPECT_EQ(rq->dl.this_bw, bw);  // still a deadline task of this queue
}

TEST_F(CbsTest, AYieldThrottlesUntilTheNextPeriod)
{
    wake_up_process(p);
    schedule();
    ASSERT_EQ(current, p);
    u64 deadline = p->dl.deadline;
    do_sched_yield();
    EXPECT_EQ(p->dl.dl_throttled, 1u);
    EXPECT_NE(current, p);
    pass(12 * MS);
    EXPECT_EQ(current, p);
    EXPECT_EQ(p->dl.deadline, deadline + 10 * MS);
    EXPECT_EQ(p->dl.runtime, s64(4 * MS));
}

TEST_F(CbsTest, AConstrainedTaskWokenAfterItsDeadlineWaitsForTheNextPeriod)
{
    irq_save_guard irq;
    sched_attr a = dl_attr(2 * MS, 5 * MS, 10 * MS);
    dl_set_params(p, &a);
    p->dl.deadline = rq->clock - MS;  // the deadline passed, the next period has not begun
    p->dl.runtime = MS;
    dl_sched_class.enqueue(rq, p, ENQUEUE_WAKEUP);
    EXPECT_EQ(p->dl.dl_throttled, 1u);
    EXPECT_EQ(p->dl.runtime, 0);
    EXPECT_EQ(rq->dl.dl_nr_running, 0u);
    EXPECT_TRUE(hrtimer_active(&p->dl.dl_timer));
}

}  // namespace
}  // namespace rttest

#include <host_cred.h>

#include <varnu/cred.h>
#include <varnu/signal.h>

namespace rttest {
namespace {

// The system calls of a privileged caller: into the deadline class and out of it again.
TEST_F(RtClassTest, DeadlineThroughTheSystemCalls)
{
    task_struct* me = rt_task("me", SCHED_FIFO, 1);
    signal_record sig = {};
    me->real_cred = me->cred = &initial_cred;
    me->signal = &sig;
    list_init(&me->thread_group);
    start_task(me);
    schedule();
    ASSERT_EQ(current, me);
    {
        host::cred_scope creds;
        sched_attr a = dl_attr(3 * MS, 8 * MS, 10 * MS, SCHED_FLAG_DL_OVERRUN);
        ASSERT_EQ(sys_sched_setattr(0, &a, 0), 0);
        EXPECT_EQ(sys_sched_getscheduler(0), SCHED_DEADLINE);
        EXPECT_EQ(me->prio, -1);
        EXPECT_EQ(me->sched_class, &dl_sched_class);
        EXPECT_EQ(rq->dl.total_bw, dl_to_ratio(10 * MS, 3 * MS));
        EXPECT_EQ(rq->dl.this_bw, dl_to_ratio(10 * MS, 3 * MS));
        EXPECT_EQ(me->dl.runtime, s64(3 * MS));  // a fresh instance at the change
        EXPECT_EQ(me->dl.deadline, rq->clock + 8 * MS);

        sched_attr got = {};
        ASSERT_EQ(sys_sched_getattr(0, &got, sizeof(got), 0), 0);
        EXPECT_EQ(got.sched_policy, u32(SCHED_DEADLINE));
        EXPECT_EQ(got.sched_runtime, 3 * MS);
        EXPECT_EQ(got.sched_deadline, 8 * MS);
        EXPECT_EQ(got.sched_period, 10 * MS);
        EXPECT_EQ(got.sched_flags, u64(SCHED_FLAG_DL_OVERRUN));

        // The same parameters again change nothing; too much bandwidth is refused as a whole.
        ASSERT_EQ(sys_sched_setattr(0, &a, 0), 0);
        sched_attr big = dl_attr(9800 * 1000, 10 * MS, 10 * MS);
        EXPECT_EQ(sys_sched_setattr(0, &big, 0), -EBUSY);
        EXPECT_EQ(me->dl.dl_runtime, 3 * MS);

        // After 2 ms of its 3 it goes back to the normal policy: the bandwidth stays admitted
        // until the 0-lag time, 8 - 1 * 10 / 3 ms after the instance began.
        rq->clock_task += 2 * MS;
        sched_attr normal = {};
        normal.size = sizeof(normal);
        normal.sched_policy = SCHED_NORMAL;
        ASSERT_EQ(sys_sched_setattr(0, &normal, 0), 0);
        EXPECT_EQ(me->prio, DEFAULT_PRIO);
        EXPECT_NE(rq->dl.total_bw, 0u);
        pass(12 * MS);
        EXPECT_EQ(rq->dl.total_bw, 0u);
        EXPECT_EQ(me->dl.dl_bw, 0u);
    }
    me->signal = nullptr;
}

}  // namespace
}  // namespace rttest
