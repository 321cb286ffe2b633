// Softirqs, the per-CPU softirq thread's hooks and tasklets; and the hard-interrupt enter and
// exit steps, which run pending softirqs on the way out.
#include <asm/tail_call.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/hardirq.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/softirq_raise.h>
#include <varnu/tick.h>
#include <varnu/seq_file.h>
#include <varnu/smpboot.h>
#include <varnu/init.h>

#include "sched/sched.h"

namespace varnu {

const char* const softirq_to_name[NR_SOFTIRQS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

u32 kstat_softirqs[NR_SOFTIRQS];
task_struct* ksoftirqd;

// The pending mask. The architecture's per-CPU interrupt statistics record starts with a word
// for it; this one CPU's mask is kept here until that record is shared with the portable code.
u32 softirq_pending_mask;

namespace {

softirq_action softirq_vec[NR_SOFTIRQS];

constexpr unsigned MAX_SOFTIRQ_RESTART = 10;
constexpr u32 TASKLET_PENDING_MASK = (1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ);

struct tasklet_list {
    tasklet* head;
    tasklet** tail;
};

tasklet_list tasklet_vec;
tasklet_list tasklet_hi_vec;


// Whether the softirq thread is already working through the pending softirqs, so that they
// are better left to it. Tasklets are never left to it.
bool ksoftirqd_running(u32 pending)
{
    if (pending & TASKLET_PENDING_MASK)
        return false;
    task_struct* tsk = ksoftirqd;
    return tsk && tsk->state == 0 && !kthread_park_requested(tsk);
}

void tasklet_append(tasklet_list* head, tasklet* t)
{
    t->next = nullptr;
    *head->tail = t;
    head->tail = &t->next;
}

void tasklet_schedule_common(tasklet* t, tasklet_list* head, unsigned nr)
{
    unsigned long flags = local_irq_save();
    tasklet_append(head, t);
    softirq_raise_irqoff(nr);
    local_irq_restore(flags);
}

void tasklet_action_common(tasklet_list* head, unsigned nr)
{
    local_irq_disable();
    tasklet* list = head->head;
    head->head = nullptr;
    head->tail = &head->head;
    local_irq_enable();

    while (list) {
        tasklet* t = list;
        list = list->next;
        if (atomic_read(&t->count) == 0) {
            unsigned long was = word_fetch_and(&t->state, ~(1ul << TASKLET_STATE_SCHED));
            BUG_ON(!(was & (1ul << TASKLET_STATE_SCHED)));
            t->func(t->data);
            continue;
        }
        local_irq_disable();
        tasklet_append(head, t);
        softirq_set_pending_bit(nr);
        local_irq_enable();
    }
}

void tasklet_action(softirq_action*) { tasklet_action_common(&tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_action*) { tasklet_action_common(&tasklet_hi_vec, HI_SOFTIRQ); }

// Takes t off whichever list holds it; true when it was found. Interrupts must be off.
bool tasklet_unlink(tasklet_list* head, tasklet* t)
{
    for (tasklet** pp = &head->head; *pp; pp = &(*pp)->next) {
        if (*pp != t)
            continue;
        *pp = t->next;
        if (head->tail == &t->next)
            head->tail = pp;
        t->next = nullptr;
        return true;
    }
    return false;
}

// Out of line: the report is never on the way of a softirq that behaves.
__attribute__((noinline, cold)) void softirq_count_mismatch(unsigned nr, const softirq_action* h, int prev_count)
{
    pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
           softirq_to_name[nr], reinterpret_cast<void*>(h->action), unsigned(prev_count), unsigned(preempt_count()));
    preempt_count_set(prev_count);
}

}  // namespace

void set_softirq_pending(u32 mask) { WRITE_ONCE(softirq_pending_mask, mask); }

void softirq_wake_thread()
{
    task_struct* tsk = ksoftirqd;
    if (tsk && tsk->state != 0)
        wake_up_process(tsk);
}

softirq_fn softirq_register_action(unsigned nr, softirq_fn action)
{
    if (WARN_ON_ONCE(nr >= NR_SOFTIRQS))
        return nullptr;
    softirq_fn old = softirq_vec[nr].action;
    softirq_vec[nr].action = action;
    return old;
}

void softirq_set_pending_bit(unsigned nr)
{
    if (WARN_ON_ONCE(nr >= NR_SOFTIRQS))
        return;
    set_softirq_pending(local_softirq_pending() | (1u << nr));
}

void softirq_raise_irqoff(unsigned nr)
{
    softirq_set_pending_bit(nr);
    // From task context nobody is on the way out of an interrupt to run it: the thread does.
    if (!in_interrupt())
        softirq_wake_thread();
}

void softirq_raise(unsigned nr)
{
    unsigned long flags = local_irq_save();
    softirq_raise_irqoff(nr);
    local_irq_restore(flags);
}

void softirq_handle_pending(unsigned long)
{
    unsigned long end = jiffies + 1;
    u32 pending = local_softirq_pending();
    unsigned restarts_left = MAX_SOFTIRQ_RESTART;

    preempt_count_add(SOFTIRQ_OFFSET);
    for (;;) {
        set_softirq_pending(0);
        local_irq_enable();
        // Straight to each set bit, lowest number first.
        while (pending) {
            unsigned nr = unsigned(__builtin_ctz(pending));
            pending &= pending - 1;
            softirq_action* h = &softirq_vec[nr];
            // A number nobody opened has nothing to run; raising it is the raiser's mistake.
            if (!h->action)
                continue;
            int prev_count = preempt_count();
            kstat_softirqs[nr]++;
            h->action(h);
            if (prev_count != preempt_count())
                softirq_count_mismatch(nr, h, prev_count);
        }
        local_irq_disable();
        pending = local_softirq_pending();
        if (!pending)
            break;
        if (time_before(jiffies, end) && !need_resched() && --restarts_left)
            continue;
        softirq_wake_thread();
        break;
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ON_ONCE(in_interrupt());
}

namespace {

// Runs the pending softirqs here unless the thread is about to run them, which it is not
// left to for the ones in `never_deferred`.
__always_inline void run_pending_here(u32 never_deferred)
{
    unsigned long flags = local_irq_save();
    u32 pending = local_softirq_pending();
    if (pending && (!ksoftirqd_running(pending) || (pending & never_deferred)))
        softirq_run_on_irq_stack();
    local_irq_restore(flags);
}

}  // namespace

void softirq_run_pending()
{
    if (in_interrupt())
        return;
    run_pending_here(0);
}

void softirq_run_after_switch()
{
    // The RCU softirq a switch marked is not left to the thread even when it is runnable:
    // the task that comes in may be on its way to user mode.
    run_pending_here(1u << RCU_SOFTIRQ);
}

namespace {

// The enable's rest, with the count down to the preemption disable that the caller left.
void local_bh_enable_rest()
{
    WARN_ON_ONCE(in_irq());
    // The handlers run with interrupts on, which a section that still has them off must not
    // see: what is pending then waits for the next enable or interrupt exit. The warning does
    // not wait for something to be pending, so that such a section shows on every run.
    if (!in_interrupt() && !WARN_ON_ONCE(irqs_disabled()) && local_softirq_pending())
        softirq_run_pending();
    preempt_count_sub(1);
}

}  // namespace

void __local_bh_enable_cnt(u32 cnt)
{
    // Keep preemption off while the softirqs run. Down to that one disable first: a softirq
    // raised by an interrupt from here on runs at that interrupt's exit, one raised before is
    // seen below.
    preempt_count_sub(cnt - 1);
    // The outermost enable in task context with interrupts on and nothing pending only drops
    // the count (the enables around every socket lock): that path calls nothing and so builds
    // no frame, and the rest is a branch.
    if (!local_softirq_pending() && !in_irq() && !irqs_disabled()) {
        preempt_count_sub(1);
        return;
    }
    return tail_call<local_bh_enable_rest>();
}

void _local_bh_enable()
{
    WARN_ON_ONCE(in_irq());
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void hardirq_enter_from_idle()
{
    // The tick's catch-up must not run softirqs on the way back.
    local_bh_disable();
    tick_irq_entry_hook();
    _local_bh_enable();
}

void hardirq_exit()
{
    // The exit path runs with interrupts off; keep them off here whatever the caller had.
    unsigned long flags = local_irq_save();
    preempt_count_sub(HARDIRQ_OFFSET);
    u32 pending = local_softirq_pending();
    if (!in_interrupt() && pending && !ksoftirqd_running(pending)) {
        if (!force_irqthreads)
            softirq_handle_pending();
        else
            softirq_wake_thread();
    }
    local_irq_restore(flags);
}

int ksoftirqd_should_run(unsigned cpu) { return int(local_softirq_pending()); }

void run_ksoftirqd(unsigned cpu)
{
    local_irq_disable();
    if (local_softirq_pending()) {
        softirq_handle_pending();
        // A pass of the softirq thread is a quiescent state.
        rcu_qs_note();
        local_irq_enable();
        cond_resched();
        return;
    }
    local_irq_enable();
}

void tasklet_init(tasklet* t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}

void __tasklet_schedule(tasklet* t) { tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(tasklet* t) { tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ); }

void tasklet_kill(tasklet* t)
{
    if (in_interrupt())
        pr_notice("softirq: Attempt to kill tasklet from interrupt\n");

    constexpr unsigned long sched = 1ul << TASKLET_STATE_SCHED;
    while (word_fetch_or(&t->state, sched) & sched) {
        do {
            // With one CPU and no scheduler nobody else will run the tasklet while we wait:
            // run the pending softirqs here. When that cannot run it (in interrupt, bottom
            // halves off, or the tasklet disabled), waiting would never end, so take it off
            // its list instead.
            softirq_run_pending();
            if (!(READ_ONCE(t->state) & sched))
                break;
            unsigned long flags = local_irq_save();
            if (tasklet_unlink(&tasklet_vec, t) || tasklet_unlink(&tasklet_hi_vec, t))
                word_fetch_and(&t->state, ~sched);
            local_irq_restore(flags);
        } while (READ_ONCE(t->state) & sched);
    }
    word_fetch_and(&t->state, ~sched);
}

int softirqs_show(seq_file* m, void* v)
{
    seq_printf(m, "%20s", "");
    seq_printf(m, "CPU%-8d", 0);
    seq_putc(m, '\n');
    for (unsigned nr = 0; nr < NR_SOFTIRQS; nr++) {
        seq_printf(m, "%12s:", softirq_to_name[nr]);
        seq_printf(m, " %10u", kstat_softirqs[nr]);
        seq_putc(m, '\n');
    }
    return 0;
}

void softirq_boot_init()
{
    tasklet_vec.head = nullptr;
    tasklet_vec.tail = &tasklet_vec.head;
    tasklet_hi_vec.head = nullptr;
    tasklet_hi_vec.tail = &tasklet_hi_vec.head;
    softirq_register_action(TASKLET_SOFTIRQ, tasklet_action);
    softirq_register_action(HI_SOFTIRQ, tasklet_hi_action);
}

namespace {

percpu_thread_desc softirq_threads = {
    .slot = &ksoftirqd,
    .list = {},
    .should_run = ksoftirqd_should_run,
    .run = run_ksoftirqd,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .parks_itself = false,
    .name_format = "ksoftirqd/%u",
};

// The softirq thread: what an interrupt exit or a bottom-half enable leaves pending is taken
// over by it (softirq_wake_thread). The dead state has
// no callbacks: no CPU ever goes away whose tasklets would have to be taken over.
__init_text int spawn_ksoftirqd()
{
    (void)__cpuhp_setup_state(CPUHP_SOFTIRQ_DEAD, "softirq:dead", false, nullptr, nullptr, false);
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}
early_initcall(spawn_ksoftirqd);

}  // namespace

}  // namespace varnu
