// The real-time class: strict priority with FIFO order inside a level, round-robin slices,
// and the bandwidth limit with its period timer and sysctl checks.
#include "rt_fixture.h"

#include <cstring>

#include <varnu/resource.h>
#include <varnu/sched_debug.h>
#include <varnu/signal.h>
#include <varnu/sysctl.h>

namespace rttest {
namespace {

// Cases make tasks with rt_task(), start them and step the scheduler by hand: schedule() or
// sleep_current() switches at once, pass() moves time in 4 ms ticks, and then current and the
// counters in rq->rt are read. Because time moves in whole ticks, run times are compared with a
// tolerance or counted in ticks. The limit sits in sysctl_sched_rt_runtime, which the fixture sets
// to 950 ms per second and restores afterwards; cases about slices or the watchdog set it to -1
// first, so that throttling cannot change who runs.
TEST_F(RtClassTest, PicksByPriorityThenArrival)
{
    task_struct* low = rt_task("low", SCHED_FIFO, 10);
    task_struct* high1 = rt_task("high1", SCHED_FIFO, 50);
    task_struct* high2 = rt_task("high2", SCHED_FIFO, 50);
    task_struct* mid = rt_task("mid", SCHED_RR, 30);
    for (task_struct* p : {low, high1, high2, mid})
        start_task(p);
    EXPECT_EQ(rq->rt.rt_nr_running, 4u);
    EXPECT_EQ(rq->rt.rr_nr_running, 1u);
    // Queue levels count downwards from the policy priority p as 99 - p: 50 gives 49, 30 gives 69
    // and 10 gives 89.
    EXPECT_EQ(rq->rt.highest_prio, 49);
    EXPECT_EQ(rq->nr_running, 4u);

    task_struct* order[] = {high1, high2, mid, low};
    // The sleep of high1 leaves the top at 49 because high2 shares its level; MAX_RT_PRIO is the
    // value of an empty queue.
    int highest_after[] = {49, 69, 89, MAX_RT_PRIO};
    schedule();
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(current, order[i]);
        sleep_current(TASK_INTERRUPTIBLE);
        EXPECT_EQ(rq->rt.highest_prio, highest_after[i]);
    }
    EXPECT_EQ(current, &init_task);
    EXPECT_EQ(rq->rt.rt_nr_running, 0u);
    EXPECT_EQ(rq->nr_running, 0u);
    // Only the stop bit is left in the priority array.
    constexpr unsigned bits = sizeof(unsigned long) * 8;
    // With 64-bit words and a MAX_RT_PRIO of 100, this expects bit 36 of word 1 and zeros
    // elsewhere.
    for (unsigned w = 0; w < sizeof(rq->rt.active.bitmap) / sizeof(unsigned long); w++)
        EXPECT_EQ(rq->rt.active.bitmap[w],
                  w == MAX_RT_PRIO / bits ? 1ul << (MAX_RT_PRIO % bits) : 0ul) << w;

    // A more important wake-up preempts; a less important one waits.
    wake_up_process(low);
    schedule();
    ASSERT_EQ(current, low);
    wake_up_process(mid);
    // The wake-up only marks the running task; the switch itself waits for schedule().
    EXPECT_TRUE(test_tsk_need_resched(low));
    schedule();
    EXPECT_EQ(current, mid);
    // Cleared so that the mark checked below must come from the two wake-ups that follow.
    clear_tsk_need_resched(mid);
    wake_up_process(high1);
    wake_up_process(high2);
    EXPECT_TRUE(test_tsk_need_resched(mid));
}

TEST_F(RtClassTest, RoundRobinTasksShareTheirLevelFifoTasksKeepIt)
{
    sysctl_sched_rt_runtime = -1;  // no throttling in the way
    task_struct* a = rt_task("rr-a", SCHED_RR, 20);
    task_struct* b = rt_task("rr-b", SCHED_RR, 20);
    start_task(a);
    start_task(b);
    schedule();
    ASSERT_EQ(current, a);
    // One tick short of a full slice, so a must still be running.
    pass((RR_TIMESLICE - 1) * 4 * MS);
    EXPECT_EQ(current, a);
    // This tick uses up the slice: a goes behind b on their level with a fresh slice, and pass()
    // reschedules.
    pass(4 * MS);
    EXPECT_EQ(current, b);
    EXPECT_EQ(a->rt.time_slice, RR_TIMESLICE);
    pass(RR_TIMESLICE * 4 * MS);
    EXPECT_EQ(current, a);

    // A FIFO task of the same level is not sliced; it leaves only when it yields.
    sleep_current(TASK_INTERRUPTIBLE);
    // The first sleep made b current, so this one takes b off and leaves the level empty for f.
    sleep_current(TASK_INTERRUPTIBLE);
    task_struct* f = rt_task("fifo", SCHED_FIFO, 20);
    start_task(f);
    wake_up_process(a);
    schedule();
    ASSERT_EQ(current, f);
    pass(4 * RR_TIMESLICE * 4 * MS);
    EXPECT_EQ(current, f);
    // The yield puts f behind a, which has been queued on the same level since its wake-up.
    do_sched_yield();
    EXPECT_EQ(current, a);
}

TEST_F(RtClassTest, ABusyTaskRunsTheRuntimeOfEachPeriod)
{
    task_struct* hog = rt_task("hog", SCHED_FIFO, 1);
    start_task(hog);
    schedule();
    ASSERT_EQ(current, hog);
    u64 start = hog->se.sum_exec_runtime;
    // 950 ms is 237.5 ticks, so throttling cannot fall exactly on the limit; the tolerance of 8 ms
    // is two ticks.
    pass(1000 * MS);
    EXPECT_TRUE(logged("sched: RT throttling activated"));
    // Throttled after its 950 ms: the last 50 ms of the period went to the idle task.
    EXPECT_NEAR(double(hog->se.sum_exec_runtime - start), double(950 * MS), double(8 * MS));
    // Two further periods show that the period timer refills the run time; without a refill the
    // difference would be 0.
    for (int period = 0; period < 2; period++) {
        u64 before = hog->se.sum_exec_runtime;
        pass(1000 * MS);
        EXPECT_NEAR(double(hog->se.sum_exec_runtime - before), double(950 * MS), double(8 * MS));
    }
    // The message is printed once per boot.
    size_t first = log.find("RT throttling activated");
    EXPECT_EQ(log.find("RT throttling activated", first + 1), std::string::npos);
}

TEST_F(RtClassTest, WithoutALimitNothingIsThrottled)
{
    sysctl_sched_rt_runtime = -1;
    task_struct* hog = rt_task("hog", SCHED_FIFO, 1);
    start_task(hog);
    schedule();
    pass(3000 * MS);
    EXPECT_EQ(current, hog);
    EXPECT_EQ(rq->rt.rt_throttled, 0);
    EXPECT_FALSE(logged("RT throttling"));
}

TEST_F(RtClassTest, ABoostedTaskKeepsRunningInAThrottledQueue)
{
    task_struct* hog = rt_task("hog", SCHED_FIFO, 1);
    task_struct* donor = rt_task("donor", SCHED_FIFO, 60);
    start_task(hog);
    schedule();
    // 240 ticks, 10 ms past the limit and still inside the first period.
    pass(960 * MS);
    ASSERT_EQ(rq->rt.rt_throttled, 1);
    ASSERT_NE(current, hog);
    // An inherited priority counts as boosted: the queue is picked again.
    pi_boost_setprio(hog, donor);
    EXPECT_EQ(rq->rt.rt_nr_boosted, 1u);
    schedule();
    EXPECT_EQ(current, hog);
    // That makes 968 ms in all, so a refill at the end of the period cannot be what lets hog run.
    pass(8 * MS);
    EXPECT_EQ(current, hog);
    pi_boost_setprio(hog, nullptr);
    EXPECT_EQ(rq->rt.rt_nr_boosted, 0u);
}

// Writes a scheduler sysctl by calling its table handler directly. The name must be in the table,
// since write() uses the entry as found.
struct sysctl_io {
    static const sysctl_table* entry(const char* name)
    {
        for (const sysctl_table* t = sched_kern_table; t->procname; t++)
            if (!strcmp(t->procname, name))
                return t;
        return nullptr;
    }
    static int write(const char* name, const char* text)
    {
        const sysctl_table* t = entry(name);
        // The text is copied without its terminator and must fit in 32 bytes; its length travels
        // in len.
        char buf[32];
        size_t len = strlen(text);
        memcpy(buf, text, len);
        s64 pos = 0;
        return t->proc_handler(t, 1, buf, &len, &pos);
    }
};

TEST_F(RtClassTest, TheRuntimeSysctlMayNotFallBelowAdmittedDeadlineBandwidth)
{
    // Half of the processor admitted to a deadline task.
    task_struct* d = rt_task("rt", SCHED_FIFO, 1);
    sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 5 * MS;
    attr.sched_deadline = attr.sched_period = 10 * MS;
    ASSERT_EQ(dl_admission_check(d, SCHED_DEADLINE, &attr), 0);
    // Ratios are fixed point with 1 << 20 as the whole processor, so 5 ms of 10 ms is 1 << 19.
    EXPECT_EQ(rq->dl.total_bw, 1ull << 19);

    // 0.4 of the processor is less than the 0.5 admitted, and the old setting must survive the
    // refusal.
    EXPECT_EQ(sysctl_io::write("sched_rt_runtime_us", "400000"), -EBUSY);
    EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
    EXPECT_EQ(rq->dl.bw, dl_to_ratio(1000 * MS, 950 * MS));
    EXPECT_EQ(sysctl_io::write("sched_rt_runtime_us", "960000"), 0);
    EXPECT_EQ(rq->dl.bw, dl_to_ratio(1000 * MS, 960 * MS));
    EXPECT_EQ(def_rt_bandwidth.rt_runtime, 960 * MS);
    // Groups keep their own values: the root group's 950 ms no longer fit under 600 ms.
    EXPECT_EQ(sysctl_io::write("sched_rt_runtime_us", "600000"), -EINVAL);
    // 0.6 would still cover the deadline task's 0.5, which is why the error is the group check's
    // -EINVAL and not -EBUSY.
    EXPECT_EQ(sysctl_sched_rt_runtime, 960000);
    EXPECT_EQ(sysctl_io::write("sched_rt_runtime_us", "-1"), 0);
    EXPECT_EQ(rq->dl.bw, RUNTIME_INF);
    EXPECT_EQ(rq->dl.bw_ratio, 256u);
}

TEST_F(RtClassTest, GroupBandwidthRules)
{
    struct {
        const char* what;
        u64 period, runtime;
        int want;
    } cases[] = {
        {"root runtime 0", 1000 * MS, 0, -EINVAL},
        {"period 0", 0, 100 * MS, -EINVAL},
        {"runtime beyond 2^44-1 ns", 1ull << 45, 1ull << 44, -EINVAL},
        {"runtime above the period", 100 * MS, 200 * MS, -EINVAL},
        {"above the global ratio", 1000 * MS, 960 * MS, -EINVAL},
        {"within", 1000 * MS, 900 * MS, 0},
    };
    // The accepted case comes last, so the reads after the loop see its 900 ms.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The 2^44 ns case has a period of 2^45 ns, a ratio of one half, so neither the period nor
        // the global ratio explains its refusal.
        EXPECT_EQ(rt_set_bandwidth(&root_task_group, c.period, c.runtime), c.want);
    }
    EXPECT_EQ(rt_group_runtime_us(&root_task_group), 900000);
    EXPECT_EQ(rt_group_period_us(&root_task_group), 1000000);
    EXPECT_EQ(rq->rt.rt_runtime, 900 * MS);

    // A child group: the children's ratios must fit in the parent's, and a group with
    // real-time tasks may not lose all its run time.
    task_group child = {};
    rt_queue child_rq = {};
    // One entry for the single run queue the case uses.
    rt_queue* child_rqs[1] = {&child_rq};
    child.rt_rq = child_rqs;
    child.rt_bandwidth.rt_period = 1000 * MS;
    child.rt_bandwidth.rt_runtime = 600 * MS;
    list_init(&child.children);
    // Linking the child by hand makes the root group's checks count its ratio of 0.6.
    list_push_back(&child.siblings, &root_task_group.children);
    // The child's 0.6 does not fit in 0.5.
    EXPECT_EQ(rt_set_bandwidth(&root_task_group, 1000 * MS, 500 * MS), -EINVAL);
    EXPECT_EQ(rt_set_bandwidth(&child, 1000 * MS, 920 * MS), -EINVAL);
    // Ratios are compared, not times: 50 ms of 100 ms is 0.5, within the parent's 0.9.
    EXPECT_EQ(rt_set_bandwidth(&child, 100 * MS, 50 * MS), 0);
    EXPECT_EQ(child.rt_bandwidth.rt_period, 100 * MS);
    EXPECT_EQ(child_rq.rt_runtime, 50 * MS);
    // The count is set by hand to stand for a queued real-time task.
    child_rq.rt_nr_running = 1;
    EXPECT_EQ(rt_set_bandwidth(&child, 100 * MS, 0), -EBUSY);
    child_rq.rt_nr_running = 0;
    EXPECT_EQ(rt_set_bandwidth(&child, 100 * MS, 0), 0);
    // The child lives on the stack and must leave the root group's list before it goes.
    list_unlink_init(&child.siblings);

    // A group without run time takes no real-time task.
    task_group empty = {};
    task_struct* p = rt_task("rt", SCHED_FIFO, 3);
    EXPECT_FALSE(rt_can_attach(&empty, p));
    empty.rt_bandwidth.rt_runtime = 10 * MS;
    EXPECT_TRUE(rt_can_attach(&empty, p));
}

}  // namespace
}  // namespace rttest

namespace rttest {
namespace {

TEST_F(RtClassTest, TheRealTimeLimitWatchdogCallsTheCpuTimersWhenItIsExceeded)
{
    sysctl_sched_rt_runtime = -1;
    signal_record sig = {};
    // A zeroed record would mean limits of 0, so they are all lifted before one is set.
    for (auto& r : sig.rlim)
        r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    sig.rlim[RLIMIT_RTTIME].rlim_cur = 10000;  // 10 ms: ceil to 3 ticks
    task_struct* p = rt_task("rt", SCHED_FIFO, 5);
    p->signal = &sig;
    // A value the task's run time does not reach, so a change shows that the watchdog fired.
    constexpr u64 untouched = ~0ull;
    sig.posix_cputimers.bases[2].nextevt = untouched;
    start_task(p);
    schedule();
    ASSERT_EQ(current, p);
    // Three ticks reach the limit without exceeding it; the fourth does.
    pass(3 * 4 * MS);
    EXPECT_EQ(sig.posix_cputimers.bases[2].nextevt, untouched);
    pass(4 * MS);
    EXPECT_EQ(sig.posix_cputimers.bases[2].nextevt, p->se.sum_exec_runtime);
    // Sleeping resets the count.
    sig.posix_cputimers.bases[2].nextevt = untouched;
    sleep_current(TASK_INTERRUPTIBLE);
    wake_up_process(p);
    schedule();
    // Had the count of four survived the sleep, the first of these ticks would already exceed the
    // limit.
    pass(3 * 4 * MS);
    EXPECT_EQ(sig.posix_cputimers.bases[2].nextevt, untouched);
    // sig ends with this function while the task lives on in the fixture, so the pointer is cut
    // first.
    p->signal = nullptr;
}

}  // namespace
}  // namespace rttest
