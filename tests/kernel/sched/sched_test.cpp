// The scheduler on the e500 after start-up: the run queue was set up and the boot task is the
// idle task, a lone task reschedules without a switch, and the scheduler's own text is known.
// ktest.h first: it has a variable of its own named like the running-task macro.
#include "../ktest.h"

#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/rcupdate.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/completion.h>
#include <varnu/fork.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/sched_policy.h>
#include <varnu/timer.h>
#include <varnu/wait.h>
#include <varnu/wait_bit.h>

#include "../../../kernel/sched/sched.h"

namespace varnu::ktest {

namespace {

// The suites run in the first process; the boot task became the idle task behind it.
void boot_task_is_the_idle_task()
{
    run_queue* rq = this_rq();
    KTEST_EXPECT(current != &init_task && current->pid == 1);
    KTEST_EXPECT(rq->curr == current && rq->idle == &init_task);
    KTEST_EXPECT(init_task.sched_class == &idle_sched_class);
    KTEST_EXPECT((init_task.flags & PF_IDLE) != 0);
    KTEST_EXPECT(init_task.on_rq == TASK_ON_RQ_QUEUED && init_task.state == TASK_RUNNING);
    KTEST_EXPECT(init_task.se.load.weight == NICE_0_LOAD);
    // The first process runs in the fair class, which has moved on from its start.
    KTEST_EXPECT(current->sched_class == sched_class_fair && current->on_rq == TASK_ON_RQ_QUEUED);
    KTEST_EXPECT(rq->rt.highest_prio == MAX_RT_PRIO);
    // The fault handler reports an overrun when this word has changed.
    KTEST_EXPECT(*static_cast<const unsigned long*>(init_task.stack) == STACK_END_MAGIC);
}

void lone_task_reschedules_in_place()
{
    run_queue* rq = this_rq();
    u64 switches = rq->nr_switches;
    set_tsk_need_resched(current);
    schedule();
    KTEST_EXPECT(!need_resched());
    KTEST_EXPECT(rq->nr_switches == switches);
    KTEST_EXPECT(!irqs_disabled());

    // Waking oneself before sleeping cancels the sleep.
    current->state = TASK_INTERRUPTIBLE;
    KTEST_EXPECT(wake_up_process(current) == 1);
    KTEST_EXPECT(current->state == TASK_RUNNING);

    preempt_disable();
    set_tsk_need_resched(current);
    KTEST_EXPECT(_cond_resched() == 0);
    preempt_enable();
    KTEST_EXPECT(_cond_resched() == 1);
    KTEST_EXPECT(!need_resched() && rq->nr_switches == switches);
}

void scheduler_text_is_known()
{
    KTEST_EXPECT(addr_in_sched_text(reinterpret_cast<unsigned long>(&schedule_core)));
    KTEST_EXPECT(addr_in_sched_text(reinterpret_cast<unsigned long>(&schedule)));
    KTEST_EXPECT(!addr_in_sched_text(reinterpret_cast<unsigned long>(&wake_up_process)));
}

// Waits that need not sleep return at once on the boot task, with interrupts as they were.
void completed_waits_return_at_once()
{
    completion x;
    init_completion(&x);
    complete(&x);
    KTEST_EXPECT(completion_done(&x));
    wait_for_completion(&x);
    KTEST_EXPECT(x.done == 0 && !try_wait_for_completion(&x));
    complete(&x);
    KTEST_EXPECT(wait_for_completion_timeout(&x, 50) == 50);
    complete_all(&x);
    KTEST_EXPECT(wait_for_completion_killable(&x) == 0);
    KTEST_EXPECT(wait_for_completion_interruptible_timeout(&x, 0) == 1);
    KTEST_EXPECT(x.done == COMPLETION_ALL);
    KTEST_EXPECT(!waitqueue_active(&x.wait));
    KTEST_EXPECT(current->state == TASK_RUNNING && !irqs_disabled());
}

void wait_queues_and_bit_waits_on_the_boot_task()
{
    // The boot set-up emptied every head of the shared table.
    for (const wait_queue_head& q : bit_wait_table)
        KTEST_EXPECT(q.head.next == &q.head && q.head.prev == &q.head);

    wait_queue_head q;
    init_waitqueue_head(&q);
    wait_queue_entry e;
    init_wait_entry(&e, 0);
    prepare_to_wait(&q, &e, TASK_UNINTERRUPTIBLE);
    wake_up(&q);  // wakes the boot task itself and unlinks the entry
    KTEST_EXPECT(current->state == TASK_RUNNING && !waitqueue_active(&q));
    finish_wait(&q, &e);
    int ready = 1;
    wait_event(&q, [&] { return ready == 1; });

    unsigned long word = 0;
    KTEST_EXPECT(wait_on_bit(&word, 5, TASK_UNINTERRUPTIBLE) == 0);
    KTEST_EXPECT(wait_on_bit_lock(&word, 5, TASK_UNINTERRUPTIBLE) == 0 && word == 1ul << 5);
    clear_and_wake_up_bit(5, &word);
    KTEST_EXPECT(word == 0 && !irqs_disabled());
}

struct thread_arg {
    unsigned long value;
    int pid;
    completion done;
};

int record_argument(void* data)
{
    auto* a = static_cast<thread_arg*>(data);
    a->value = 0x5eed;
    a->pid = current->pid;
    complete(&a->done);
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        schedule();
    }
}

// A kernel thread gets its own pid, runs its function with the argument it was given, and
// shares the caller's (absent) address space.
void kernel_thread_runs_with_its_argument()
{
    thread_arg a = {};
    init_completion(&a.done);
    int pid = kernel_thread_start(record_argument, &a, CLONE_FS | CLONE_FILES);
    KTEST_EXPECT(pid > 1);
    if (pid <= 0)
        return;
    wait_for_completion(&a.done);
    KTEST_EXPECT(a.value == 0x5eed);
    KTEST_EXPECT(a.pid == pid);
}


// Policy and nice changes of the running task go through the one change routine and come
// back, through the real-time class as well.
void policy_changes_of_the_running_task()
{
    task_struct* me = current;
    u32 weight = me->se.load.weight;
    sched_param none = {0};
    KTEST_EXPECT(sched_setscheduler_nocheck(me, SCHED_BATCH, &none) == 0);
    KTEST_EXPECT(sys_sched_getscheduler(0) == SCHED_BATCH);
    set_user_nice(me, 5);
    KTEST_EXPECT(me->prio == 125 && me->se.load.weight == 335);
    sched_param fifo = {10};
    KTEST_EXPECT(sched_setscheduler_nocheck(me, SCHED_FIFO, &fifo) == 0);
    KTEST_EXPECT(me->policy == SCHED_FIFO && me->prio == 89 && me->sched_class == sched_class_rt);
    KTEST_EXPECT(this_rq()->rt.highest_prio == 89);
    KTEST_EXPECT(sys_sched_getscheduler(0) == SCHED_FIFO);
    KTEST_EXPECT(sched_setscheduler_nocheck(me, SCHED_BATCH, &none) == 0);
    KTEST_EXPECT(me->sched_class == sched_class_fair && this_rq()->rt.highest_prio == MAX_RT_PRIO);
    set_user_nice(me, 0);
    KTEST_EXPECT(sched_setscheduler_nocheck(me, SCHED_NORMAL, &none) == 0);
    KTEST_EXPECT(me->prio == DEFAULT_PRIO && me->se.load.weight == weight);
    KTEST_EXPECT(sys_sched_get_priority_max(SCHED_FIFO) == 99);
}

// The tick charges each of its 4 ms to some counter of the processor.
void ticks_are_charged()
{
    auto total = [] {
        u64 sum = 0;
        for (u64 v : kernel_cpustat.cpustat)
            sum += v;
        return sum;
    };
    u64 before = total();
    u64 own = current->utime + current->stime;
    // A starved emulator may deliver several jiffies in one tick interrupt, and only the
    // interrupts charge: sleep a jiffy at a time until two ticks were charged, for at most a
    // second of jiffies, so that the case asserts charging, not the host's timing.
    for (unsigned long i = 0; i < HZ && total() < before + 2 * TICK_NSEC_CHARGE; i++)
        schedule_timeout_uninterruptible(1);
    KTEST_EXPECT(total() >= before + 2 * TICK_NSEC_CHARGE);
    KTEST_EXPECT(current->utime + current->stime >= own);
}

// ---- RCU callbacks and the context switch ----

struct rcu_probe {
    rcu_head head;
    int ran;
    unsigned long ran_at;      // jiffies when the callback ran
    task_struct* to_wake;      // woken by the callback when set
};

void rcu_probe_ran(rcu_head* h)
{
    rcu_probe* p = container_of(h, &rcu_probe::head);
    p->ran_at = jiffies;
    WRITE_ONCE(p->ran, 1);
    if (p->to_wake)
        wake_up_process(p->to_wake);
}

struct switch_probe {
    rcu_probe* probe;
    int seen;  // 1: the callback had run when the thread started, 2: not yet
    completion looked;
};

int look_at_rcu_probe(void* data)
{
    auto* s = static_cast<switch_probe*>(data);
    s->seen = READ_ONCE(s->probe->ran) ? 1 : 2;
    complete(&s->looked);
    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        if (kthread_should_stop())
            break;
        schedule();
    }
    current->state = TASK_RUNNING;
    return 0;
}

// A callback queued before a switch has run before the task that comes in runs its own code
// (and so before any task returns to user mode), and, when the processor goes idle after
// the switch, without waiting for the tick.
void rcu_callbacks_run_at_the_switch_that_follows()
{
    {
        rcu_probe p = {};
        switch_probe s = {&p, 0, {}};
        init_completion(&s.looked);
        task_struct* t = kthread_create(look_at_rcu_probe, &s, "rcuswitch");
        KTEST_EXPECT(!IS_ERR(t));
        if (IS_ERR(t))
            return;
        call_rcu(&p.head, rcu_probe_ran);
        KTEST_EXPECT(!p.ran);
        wake_up_process(t);
        wait_for_completion(&s.looked);
        KTEST_EXPECT(s.seen == 1);
        KTEST_EXPECT(kthread_stop(t) == 0);
        rcu_barrier();
    }
    // Alone on the processor the sleep switches to the idle task, whose tail runs the
    // callback, which wakes this task again. Without that, only the next tick would run it:
    // a tick may still fall into the short window by chance, hence the few tries.
    bool no_tick_needed = false;
    for (int attempt = 0; attempt < 3 && !no_tick_needed; attempt++) {
        rcu_probe p = {};
        p.to_wake = current;
        unsigned long slept_at;
        {
            irq_save_guard irq;
            call_rcu(&p.head, rcu_probe_ran);
            current->state = TASK_UNINTERRUPTIBLE;
            slept_at = jiffies;
        }
        schedule();
        while (!READ_ONCE(p.ran))
            schedule_timeout_uninterruptible(1);
        no_tick_needed = p.ran_at == slept_at;
    }
    KTEST_EXPECT(no_tick_needed);
}

}  // namespace

extern const test_case sched_cases[] = {
    {"rcu callbacks run at the switch that follows", rcu_callbacks_run_at_the_switch_that_follows},
    {"policy changes of the running task", policy_changes_of_the_running_task},
    {"ticks are charged", ticks_are_charged},
    {"kernel thread runs with its argument", kernel_thread_runs_with_its_argument},
    {"completed waits return at once", completed_waits_return_at_once},
    {"wait queues and bit waits on the boot task", wait_queues_and_bit_waits_on_the_boot_task},
    {"boot task is the idle task", boot_task_is_the_idle_task},
    {"lone task reschedules in place", lone_task_reschedules_in_place},
    {"scheduler text is known", scheduler_text_is_known},
};
extern const unsigned sched_case_count = ARRAY_SIZE(sched_cases);

}  // namespace varnu::ktest
