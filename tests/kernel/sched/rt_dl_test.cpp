// The real-time and deadline classes on the e500: a kernel thread made FIFO runs ahead of its
// fair creator at the creator's next preemption point, and a thread that admits itself to
// the deadline class is held to its budget of run time per period and gives its bandwidth
// back when it leaves the class.
// ktest.h first: it has a variable of its own named like the running-task macro.
#include "../ktest.h"

#include <uapi/varnu/sched.h>
#include <varnu/completion.h>
#include <varnu/exit.h>
#include <varnu/fork.h>
#include <varnu/kernel.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/sched_policy.h>
#include <varnu/timer.h>

#include "../../../kernel/sched/rt.h"

namespace varnu::ktest {

namespace {

constexpr u64 MS = 1000000;

struct fifo_record {
    completion done;
    volatile int step;
    int step_seen;
    long policy;
    bool in_rt_class;
    int prio;
};

int fifo_thread(void* arg)
{
    auto* r = static_cast<fifo_record*>(arg);
    r->step_seen = r->step;
    r->step = 2;
    r->policy = sys_sched_getscheduler(0);
    r->in_rt_class = current->sched_class == &rt_sched_class;
    r->prio = current->prio;
    complete_and_exit(&r->done, 0);
}

void fifo_thread_runs_ahead_of_its_fair_creator()
{
    fifo_record r = {};
    init_completion(&r.done);
    KTEST_EXPECT(current->sched_class == sched_class_fair);
    int pid = kernel_thread_start(fifo_thread, &r, CLONE_FS | CLONE_FILES);
    KTEST_EXPECT(pid > 1);
    if (pid <= 0)
        return;
    task_struct* t = pid_find_get_task_vnr(pid);
    KTEST_EXPECT(t != nullptr);
    if (!t) {
        wait_for_completion(&r.done);
        return;
    }
    // The new thread has not run yet while this one does not sleep; made FIFO it takes the
    // processor at the next preemption point.
    sched_param fifo = {50};
    int err = sched_setscheduler_nocheck(t, SCHED_FIFO, &fifo);
    KTEST_EXPECT(err == 0);
    r.step = 1;
    if (!err)
        cond_resched();
    KTEST_EXPECT(!err || r.step == 2);
    wait_for_completion(&r.done);
    put_task_struct(t);
    KTEST_EXPECT(r.step_seen == 1);
    KTEST_EXPECT(r.policy == SCHED_FIFO);
    KTEST_EXPECT(r.in_rt_class);
    KTEST_EXPECT(r.prio == MAX_RT_PRIO - 1 - 50);
}

struct dl_record {
    completion done;
    int admit;
    int prio;
    bool in_dl_class;
    u64 total_bw_admitted;
    u64 deadline_start;
    u64 deadline_end;
    u64 ran;
    u64 wall;
    int leave;
};

// Runs 2 ms in every 10 ms: busy until five periods have gone by (or two seconds of the
// clock, should it never be replenished), passing each preemption point.
int deadline_thread(void* arg)
{
    auto* r = static_cast<dl_record*>(arg);
    sched_attr attr = {};
    attr.size = sizeof(attr);
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 2 * MS;
    attr.sched_deadline = attr.sched_period = 10 * MS;
    r->admit = sched_setattr(current, &attr);
    r->prio = current->prio;
    r->in_dl_class = current->sched_class == &dl_sched_class;
    r->total_bw_admitted = this_rq()->dl.total_bw;
    if (r->admit == 0) {
        r->deadline_start = current->dl.deadline;
        u64 ran0 = current->se.sum_exec_runtime;
        u64 start = sched_clock();
        while (current->dl.deadline - r->deadline_start < 50 * MS && sched_clock() - start < 2000 * MS)
            cond_resched();
        r->wall = sched_clock() - start;
        r->ran = current->se.sum_exec_runtime - ran0;
        r->deadline_end = current->dl.deadline;
        sched_attr normal = {};
        normal.size = sizeof(normal);
        normal.sched_policy = SCHED_NORMAL;
        r->leave = sched_setattr(current, &normal);
    }
    complete_and_exit(&r->done, 0);
}

void deadline_thread_is_held_to_its_budget()
{
    dl_record r = {};
    init_completion(&r.done);
    u64 total_before = this_rq()->dl.total_bw;
    int pid = kernel_thread_start(deadline_thread, &r, CLONE_FS | CLONE_FILES);
    KTEST_EXPECT(pid > 1);
    if (pid <= 0)
        return;
    wait_for_completion(&r.done);
    KTEST_EXPECT(r.admit == 0);
    KTEST_EXPECT(r.prio == -1 && r.in_dl_class);
    KTEST_EXPECT(r.total_bw_admitted == total_before + dl_to_ratio(10 * MS, 2 * MS));
    // Five periods went by, and the busy thread ran only part of the time: about a fifth,
    // give or take the ticks by which its budget is charged; half is the bound that a late
    // tick on a starved emulator cannot reach.
    KTEST_EXPECT(r.deadline_end >= r.deadline_start + 50 * MS);
    KTEST_EXPECT(r.ran >= 2 * MS && r.ran <= r.wall / 2);
    KTEST_EXPECT(r.leave == 0);
    // The bandwidth leaves the admitted total by the 0-lag time, within one period.
    for (int i = 0; i < 10 && this_rq()->dl.total_bw != total_before; i++)
        schedule_timeout_uninterruptible(2);
    KTEST_EXPECT(this_rq()->dl.total_bw == total_before);
}

}  // namespace

extern const test_case rt_dl_cases[] = {
    {"fifo thread runs ahead of its fair creator", fifo_thread_runs_ahead_of_its_fair_creator},
    {"deadline thread is held to its budget", deadline_thread_is_held_to_its_budget},
};
extern const unsigned rt_dl_case_count = ARRAY_SIZE(rt_dl_cases);

}  // namespace varnu::ktest
