// The tick's charge: which counter each tick lands in, by the mode and interrupt nesting it
// interrupted; the process totals; and the run queue's part of the load average.
#include <cstring>

#include "sched_fixture.h"

#include <varnu/jiffies.h>
#include <varnu/sched_clock.h>
#include <varnu/signal.h>

namespace schedtest {
namespace {

// Feeds hand-set inputs to the tick accounting, the process totals and the load sample, then
// compares the counters they leave. The worker task gets its own signal_record and a thread ring
// holding just itself, because process-wide charges and sums go through these. kernel_cpustat and
// calc_load_tasks are globals that outlive a test, so set-up clears the first and remembers the
// second, and tear-down undoes both.
struct CputimeTest : SchedTest {
    task_struct worker{};
    signal_record sig{};
    long saved_load_tasks = 0;

    void SetUp() override
    {
        SchedTest::SetUp();
        kernel_cpustat = {};
        saved_load_tasks = calc_load_tasks;
        make_task(&worker, "worker", &lower_class, 20);
        worker.signal = &sig;
        list_init(&worker.thread_group);
    }

    void TearDown() override
    {
        calc_load_tasks = saved_load_tasks;
        kernel_cpustat = {};
        SchedTest::TearDown();
    }
};

TEST_F(CputimeTest, EachTickLandsInOneCounter)
{
    constexpr u64 T = 4000000;
    struct {
        const char* what;
        bool on_idle;
        int user_tick;
        // The tick is itself an interrupt and accounts for one HARDIRQ_OFFSET. One offset
        // therefore means ordinary code was interrupted, while two mean the tick landed inside
        // another handler.
        u32 nesting;  // the preemption count the tick runs with
        int nice;
        unsigned pf;
        int iowait;
        cpu_usage_index index;
        // Expected growth of the task's own totals. Softirq and nested-interrupt time is still
        // stime of the interrupted task, even the idle one, while plain idle and I/O wait ticks
        // leave all three unchanged.
        u64 utime, stime, gtime;
    } cases[] = {
        {"user mode", false, 1, HARDIRQ_OFFSET, 0, 0, 0, CPUTIME_USER, T, 0, 0},
        {"user mode, niced", false, 1, HARDIRQ_OFFSET, 5, 0, 0, CPUTIME_NICE, T, 0, 0},
        {"kernel mode", false, 0, HARDIRQ_OFFSET, 0, 0, 0, CPUTIME_SYSTEM, 0, T, 0},
        {"in a softirq", false, 0, HARDIRQ_OFFSET | SOFTIRQ_OFFSET, 0, 0, 0, CPUTIME_SOFTIRQ, 0, T, 0},
        {"in a nested interrupt", false, 0, 2 * HARDIRQ_OFFSET, 0, 0, 0, CPUTIME_IRQ, 0, T, 0},
        {"a guest", false, 0, HARDIRQ_OFFSET, 0, PF_VCPU, 0, CPUTIME_USER, T, 0, T},
        {"a niced guest", false, 0, HARDIRQ_OFFSET, 3, PF_VCPU, 0, CPUTIME_NICE, T, 0, T},
        {"a guest in a nested interrupt", false, 0, 2 * HARDIRQ_OFFSET, 0, PF_VCPU, 0, CPUTIME_IRQ, 0, T, 0},
        {"idle", true, 0, HARDIRQ_OFFSET, 0, 0, 0, CPUTIME_IDLE, 0, 0, 0},
        {"idle with a task in I/O wait", true, 0, HARDIRQ_OFFSET, 0, 0, 1, CPUTIME_IOWAIT, 0, 0, 0},
        {"idle in a nested interrupt", true, 0, 2 * HARDIRQ_OFFSET, 0, 0, 0, CPUTIME_IRQ, 0, T, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_cpustat = {};
        task_struct* p = c.on_idle ? &init_task : &worker;
        // The rows share worker and init_task, whose totals keep growing from row to row, so
        // differences are compared.
        u64 ut = p->utime, st = p->stime, gt = p->gtime;
        int saved_prio = p->static_prio;
        unsigned saved_flags = p->flags;
        p->static_prio = 120 + c.nice;
        p->flags |= c.pf;
        atomic_set(&this_rq()->nr_iowait, c.iowait);
        preempt_count_set(int(c.nesting));
        cputime_account_tick(p, c.user_tick);
        preempt_count_set(0);
        p->static_prio = saved_prio;
        p->flags = saved_flags;
        atomic_set(&this_rq()->nr_iowait, 0);

        for (unsigned i = 0; i < NR_CPUTIME_INDICES; i++) {
            u64 want = i == c.index ? T : 0;
            // A guest tick is counted twice: with nice 3 it adds T to both CPUTIME_NICE and
            // CPUTIME_GUEST_NICE. In a nested interrupt gtime is 0, so CPUTIME_IRQ stands alone.
            if (c.gtime && i == (c.nice > 0 ? CPUTIME_GUEST_NICE : CPUTIME_GUEST))
                want = T;
            EXPECT_EQ(kernel_cpustat.cpustat[i], want) << "index " << i;
        }
        EXPECT_EQ(p->utime - ut, c.utime);
        EXPECT_EQ(p->stime - st, c.stime);
        EXPECT_EQ(p->gtime - gt, c.gtime);
    }
}

TEST_F(CputimeTest, RunningProcessCpuTimersAreChargedToo)
{
    account_user_time(&worker, 1000);
    EXPECT_EQ(atomic64_read(&sig.cputimer_totals.utime), 0);  // no timer runs
    // From here on charges also reach the process totals. The earlier 1000 is not made up for, so
    // utime ends at 1000 and not 2000.
    sig.posix_cputimers.timers_active = 1;
    account_user_time(&worker, 1000);
    account_system_index_time(&worker, 300, CPUTIME_SYSTEM);
    EXPECT_EQ(atomic64_read(&sig.cputimer_totals.utime), 1000);
    EXPECT_EQ(atomic64_read(&sig.cputimer_totals.stime), 300);
}

TEST_F(CputimeTest, ProcessTotalsAddExitedAndLiveThreads)
{
    task_struct second{};
    make_task(&second, "second", &lower_class, 21);
    second.signal = &sig;
    list_push_back(&second.thread_group, &worker.thread_group);
    // The signal_record holds the exited threads' share. Each source fills its own decimal digit,
    // 100 + 10 + 1 = 111, so a source left out or added twice shows in the sum.
    sig.utime = 100;
    sig.stime = 200;
    sig.sum_sched_runtime = 300;
    worker.utime = 10;
    worker.stime = 20;
    worker.se.sum_exec_runtime = 30;
    second.utime = 1;
    second.stime = 2;
    second.se.sum_exec_runtime = 3;
    task_cputime t = thread_group_cputime_sum(&worker);
    EXPECT_EQ(t.utime, 111u);
    EXPECT_EQ(t.stime, 222u);
    EXPECT_EQ(t.sum_exec_runtime, 333u);

    // The adjusted split: ticks say 111:222, the run time is 333.
    u64 ut, st;
    group_cputime_adjusted(&worker, &ut, &st);
    EXPECT_EQ(ut, 111u);
    EXPECT_EQ(st, 222u);
    // second is a local variable, so it must leave the ring before it goes out of scope and
    // worker's links dangle.
    list_unlink_init(&second.thread_group);

    // A thread that never got a system tick reports all its run time as user time.
    worker.stime = 0;
    task_cputime_adjusted(&worker, &ut, &st);
    EXPECT_EQ(ut, 30u);
    EXPECT_EQ(st, 0u);
}

TEST_F(CputimeTest, TheRunQueueSampleFeedsTheGlobalCount)
{
    run_queue* rq = this_rq();
    calc_load_tasks = 0;
    rq->calc_load_update = jiffies + 5;
    rq->calc_load_active = 0;
    // Running and uninterruptible tasks both count as load: 2 + 1 = 3.
    rq->nr_running = 2;
    rq->nr_uninterruptible = 1;
    loadavg_sample(rq);  // before the sample time: nothing
    EXPECT_EQ(calc_load_tasks, 0);

    unsigned long saved = jiffies;
    jiffies += 5;
    loadavg_sample(rq);
    EXPECT_EQ(calc_load_tasks, 3);
    EXPECT_EQ(rq->calc_load_active, 3u);
    EXPECT_EQ(rq->calc_load_update, saved + 5 + LOAD_FREQ);
    loadavg_sample(rq);  // the next one is a whole interval later
    EXPECT_EQ(calc_load_tasks, 3);

    // Only the difference is carried over.
    rq->nr_running = 0;
    // Now exactly at the due time, which is enough for a sample. The active count falls from 3 to
    // 1, so -2 is added to the global 3.
    jiffies += LOAD_FREQ;
    loadavg_sample(rq);
    EXPECT_EQ(calc_load_tasks, 1);
    jiffies = saved;
}

}  // namespace
}  // namespace schedtest
