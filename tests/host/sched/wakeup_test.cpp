// Wake-ups: the state rules and results, preemption across and within classes, the wake
// queue, fork's scheduler step, and the I/O-wait accounting.
#include "sched_fixture.h"

#include <varnu/errno.h>

#include <host_alloc.h>
#include <host_task_records.h>

#include "../../../kernel/fork_internal.h"

namespace schedtest {
namespace {

// Each row: the sleeper's state, the wake-up's mask, whether it wakes.
struct wake_row {
    long state;
    long mask;
    int woken;
};
const wake_row wake_rows[] = {
    {TASK_INTERRUPTIBLE, TASK_NORMAL, 1},
    {TASK_UNINTERRUPTIBLE, TASK_NORMAL, 1},
    {TASK_UNINTERRUPTIBLE, TASK_INTERRUPTIBLE, 0},
    {TASK_KILLABLE, TASK_WAKEKILL, 1},
    {TASK_IDLE, TASK_INTERRUPTIBLE, 0},
    {__TASK_STOPPED, TASK_NORMAL, 0},
};

TEST_F(SchedTest, WakingASleeperFollowsTheStateMask)
{
    for (const wake_row& r : wake_rows) {
        task_struct a;
        make_task(&a, "a", &lower_class, 81);
        start_task(&a);
        schedule();
        ASSERT_EQ(current, &a);
        sleep_current(r.state);
        ASSERT_EQ(current, &init_task);
        int enqueues = lower_state.enqueues;

        EXPECT_EQ(wake_up_state(&a, r.mask), r.woken) << std::hex << r.state;
        EXPECT_EQ(a.state, r.woken ? TASK_RUNNING : r.state);
        EXPECT_EQ(a.on_rq, r.woken ? TASK_ON_RQ_QUEUED : 0u);
        EXPECT_EQ(lower_state.enqueues, enqueues + r.woken);
        EXPECT_EQ(this_rq()->nr_uninterruptible,
                  !r.woken && (r.state & TASK_UNINTERRUPTIBLE) && !(r.state & TASK_NOLOAD) ? 1u
                                                                                       : 0u);
        SetUp();
    }
}

// A task that set a sleep state but has not scheduled yet is still queued: the wake-up
// only resets its state, and waking the running task itself is the same.
TEST_F(SchedTest, WakingAQueuedOrRunningTaskCostsNoEnqueue)
{
    task_struct a;
    make_task(&a, "a", &lower_class, 91);
    start_task(&a);
    int enqueues = lower_state.enqueues;
    a.state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(wake_up_process(&a), 1);
    EXPECT_EQ(a.state, TASK_RUNNING);
    EXPECT_EQ(lower_state.enqueues, enqueues);

    // The running task waking itself: matching mask wakes, another does not.
    init_task.state = TASK_INTERRUPTIBLE;
    EXPECT_EQ(wake_up_state(&init_task, TASK_UNINTERRUPTIBLE), 0);
    EXPECT_EQ(init_task.state, TASK_INTERRUPTIBLE);
    EXPECT_EQ(wake_up_process(&init_task), 1);
    EXPECT_EQ(init_task.state, TASK_RUNNING);
    EXPECT_EQ(lower_state.enqueues, enqueues);

    // A waking running task is not a sleeper, so a second wake-up finds nothing to do.
    EXPECT_EQ(wake_up_process(&a), 0);
}

// A higher class always preempts, a lower one never does, and within a class the class
// decides.
TEST_F(SchedTest, WakeUpPreemptionFollowsTheClassOrder)
{
    struct row {
        const sched_class* running;
        const sched_class* woken;
        bool resched;
        int class_decides;
    };
    const row rows[] = {
        {&lower_class, &upper_class, true, 0},
        {&upper_class, &lower_class, false, 0},
        {&lower_class, &lower_class, false, 1},
    };
    for (const row& r : rows) {
        task_struct run, sleeper;
        make_task(&run, "run", r.running, 101);
        make_task(&sleeper, "sleeper", r.woken, 102);
        start_task(&run);
        schedule();
        ASSERT_EQ(current, &run);
        ASSERT_FALSE(need_resched());

        start_task(&sleeper);
        EXPECT_EQ(need_resched(), r.resched);
        EXPECT_EQ(state_of(r.woken)->check_preempts, r.class_decides);
        // A wake-up that asked for a reschedule spares the next schedule its clock update.
        EXPECT_EQ((this_rq()->clock_update_flags & RQCF_REQ_SKIP) != 0, r.resched);

        // Wind down to idle for the next row.
        while (current != &init_task)
            sleep_current(TASK_INTERRUPTIBLE);
        SetUp();
    }
}

TEST_F(SchedTest, WakeQueueTakesOneReferenceAndWakesEachTaskOnce)
{
    task_struct a, b;
    make_task(&a, "a", &lower_class, 111);
    make_task(&b, "b", &lower_class, 112);
    a.state = b.state = TASK_INTERRUPTIBLE;

    wake_q_head head, other;
    wake_q_init(&head);
    wake_q_init(&other);
    wake_q_add_task(&head, &a);
    wake_q_add_task(&head, &a);
    wake_q_add_task(&other, &a);  // on one queue at a time
    wake_q_add_task(&head, &b);
    EXPECT_EQ(refcount_read(&a.usage), 2u);
    EXPECT_EQ(refcount_read(&b.usage), 2u);
    EXPECT_EQ(other.first, wake_q_tail());

    // The safe form hands over a reference; when the task is already queued it is dropped.
    refcount_inc(&a.usage);
    wake_q_add_task_safe(&head, &a);
    EXPECT_EQ(refcount_read(&a.usage), 2u);

    wake_q_wake_all(&head);
    EXPECT_EQ(a.state, TASK_RUNNING);
    EXPECT_EQ(b.state, TASK_RUNNING);
    EXPECT_EQ(a.wake_q.next, nullptr);
    EXPECT_EQ(b.wake_q.next, nullptr);
    EXPECT_EQ(refcount_read(&a.usage), 1u);
    EXPECT_EQ(refcount_read(&b.usage), 1u);
    EXPECT_EQ(this_rq()->nr_running, 2u);

    // A task whose last reference was the queue's (one that exited meanwhile) is freed once
    // the queue is done with it.
    static bool caches = (fork_caches_init(), true);
    (void)caches;
    long live_before = host::alloc_live;
    task_struct* c = task_record_dup(&init_task);
    ASSERT_NE(c, nullptr);
    host::task_hold_records(c, &init_signals);
    c->state = TASK_RUNNING;
    c->exit_state = EXIT_DEAD;
    refcount_set(&c->usage, 0);
    wake_q_head third;
    wake_q_init(&third);
    wake_q_add_task(&third, c);
    EXPECT_EQ(refcount_read(&c->usage), 1u);
    wake_q_wake_all(&third);
    EXPECT_EQ(host::alloc_live, live_before) << "the record and its stack went back";
}

TEST_F(SchedTest, ForkResetsTheChildsSchedulingState)
{
    struct row {
        const char* what;
        u32 policy;
        int static_prio;
        bool reset_on_fork;
        int parent_normal_prio;
        int want;  // 0 or the error
        u32 want_policy;
        int want_static;
        int want_prio;
        u32 want_weight;
    };
    const row rows[] = {
        {"round-robin with reset", SCHED_RR, 120, true, 89, 0, SCHED_NORMAL, 120, 120, 1024},
        {"nice -5 with reset", SCHED_NORMAL, 115, true, 115, 0, SCHED_NORMAL, 120, 120, 1024},
        {"nice 5 with reset keeps nice", SCHED_NORMAL, 125, true, 125, 0, SCHED_NORMAL, 125, 125, 335},
        {"nice -5 without reset", SCHED_NORMAL, 115, false, 115, 0, SCHED_NORMAL, 115, 115, 0},
        {"deadline parent", SCHED_DEADLINE, 120, false, -1, -EAGAIN, SCHED_DEADLINE, 120, -1, 0},
    };
    for (const row& r : rows) {
        init_task.normal_prio = r.parent_normal_prio;
        task_struct child = {};
        child.policy = r.policy;
        child.static_prio = r.static_prio;
        child.normal_prio = r.parent_normal_prio;
        child.sched_reset_on_fork = r.reset_on_fork;
        child.on_rq = 1;
        child.se.vruntime = 12345;
        child.se.sum_exec_runtime = 99;

        EXPECT_EQ(sched_fork_setup(0, &child), r.want) << r.what;
        EXPECT_EQ(child.state, TASK_NEW) << r.what;
        EXPECT_EQ(child.on_rq, 0u) << r.what;
        EXPECT_EQ(child.se.vruntime, 0u) << r.what;
        EXPECT_EQ(child.se.sum_exec_runtime, 0u) << r.what;
        EXPECT_EQ(child.rt.time_slice, 25u) << r.what;
        EXPECT_EQ(child.policy, r.want_policy) << r.what;
        EXPECT_EQ(child.static_prio, r.want_static) << r.what;
        EXPECT_EQ(child.prio, r.want_prio) << r.what;
        EXPECT_EQ(child.sched_reset_on_fork, 0) << r.what;
        if (r.want_weight)
            EXPECT_EQ(child.se.load.weight, r.want_weight) << r.what;
        if (r.want == 0) {
            EXPECT_EQ(child.sched_class, &lower_class) << r.what;
            EXPECT_EQ(child.se.queue, &this_rq()->cfs) << r.what;
        }
    }
    init_task.normal_prio = DEFAULT_PRIO;
}

TEST_F(SchedTest, NewTaskIsQueuedAndPreemptsIdle)
{
    task_struct child;
    make_task(&child, "child", &lower_class, 121);
    EXPECT_EQ(child.state, TASK_NEW);
    EXPECT_EQ(wake_up_process(&child), 0);  // no wake-up touches a new task
    sched_wake_up_new(&child);
    EXPECT_EQ(child.state, TASK_RUNNING);
    EXPECT_EQ(child.on_rq, TASK_ON_RQ_QUEUED);
    EXPECT_TRUE(need_resched());
    EXPECT_EQ(sched_nr_running(), 1u);
    EXPECT_TRUE(single_task_running());
}

// A nested I/O wait leaves the task in I/O wait until the outer one ends; while such a task
// sleeps it counts in nr_iowait, and its wake-up takes it out.
TEST_F(SchedTest, IoWaitNestsAndIsCountedWhileAsleep)
{
    task_struct a;
    make_task(&a, "a", &lower_class, 131);
    start_task(&a);
    schedule();
    ASSERT_EQ(current, &a);

    int outer = io_schedule_prepare_wait();
    int inner = io_schedule_prepare_wait();
    EXPECT_EQ(outer, 0);
    EXPECT_EQ(inner, 1);
    io_schedule_finish_wait(inner);
    EXPECT_EQ(a.in_iowait, 1);

    sleep_current(TASK_UNINTERRUPTIBLE);
    ASSERT_EQ(current, &init_task);
    EXPECT_EQ(sched_nr_iowait(), 1u);
    EXPECT_EQ(wake_up_process(&a), 1);
    EXPECT_EQ(sched_nr_iowait(), 0u);
    schedule();
    ASSERT_EQ(current, &a);
    io_schedule_finish_wait(outer);
    EXPECT_EQ(a.in_iowait, 0);
}

}  // namespace
}  // namespace schedtest
