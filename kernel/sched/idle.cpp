// The idle class and the idle loop. The boot task becomes the idle task (sched_setup_boot)
// and, once start-up is done, runs the loop below for ever: it waits for need_resched in the
// architecture's idle routine (or by polling while forced to) and then schedules.
#include "sched.h"

#include <asm/processor.h>

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// While positive the loop polls instead of sleeping in the architecture routine.
int cpu_idle_force_poll;

void dequeue_task_idle(run_queue* rq, task_struct* p, int flags)
{
    // The idle task must never leave the run queue; say so and carry on.
    local_irq_enable();
    pr_err("bad: scheduling from the idle thread!\n");
    dump_stack();
    local_irq_disable();
}

void check_preempt_curr_idle(run_queue* rq, task_struct* p, int flags)
{
    resched_curr(rq);  // anything preempts idle
}

task_struct* pick_next_task_idle(run_queue* rq, task_struct* prev, rq_pin* pin)
{
    if (prev) {
        WARN_ON_ONCE(prev != rq->curr);
        if (prev->sched_class->put_prev)
            prev->sched_class->put_prev(rq, prev);
    }
    return rq->idle;
}

void put_prev_task_idle(run_queue* rq, task_struct* p) {}
void set_next_task_idle(run_queue* rq, task_struct* p) {}
void task_tick_idle(run_queue* rq, task_struct* p, int queued) {}
void update_curr_idle(run_queue* rq) {}
unsigned get_rr_interval_idle(run_queue* rq, task_struct* p) { return 0; }

// The idle task never changes class or priority.
void switched_to_idle(run_queue* rq, task_struct* p) { BUG(); }
void prio_changed_idle(run_queue* rq, task_struct* p, int oldprio) { BUG(); }

void set_polling(task_struct* p) { set_tsk_thread_flag(p, _TIF_POLLING_NRFLAG); }
void clear_polling(task_struct* p) { clear_tsk_thread_flag(p, _TIF_POLLING_NRFLAG); }

}  // namespace

const sched_class idle_sched_class = {
    .next = nullptr,
    .enqueue = nullptr,
    .dequeue = dequeue_task_idle,
    .yield_turn = nullptr,
    .yield_turn_to = nullptr,
    .check_preempt = check_preempt_curr_idle,
    .pick_next = pick_next_task_idle,
    .put_prev = put_prev_task_idle,
    .set_next = set_next_task_idle,
    .tick = task_tick_idle,
    .forked = nullptr,
    .dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .rr_interval = get_rr_interval_idle,
    .update_curr = update_curr_idle,
    .change_group = nullptr,
};

void idle_poll_control(int enable)
{
    if (enable) {
        cpu_idle_force_poll++;
    } else {
        cpu_idle_force_poll--;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

void idle_loop_once()
{
    task_struct* idle = current;
    set_polling(idle);
    if (!need_resched()) {
        while (!need_resched()) {
            smp_mb();
            local_irq_disable();
            if (cpu_idle_force_poll > 0) {
                local_irq_enable();
                while (!need_resched() && READ_ONCE(cpu_idle_force_poll) > 0)
                    cpu_relax();
            } else if (need_resched()) {
                local_irq_enable();
            } else {
                // Checked again with interrupts masked: a wake-up from here on interrupts
                // the idle routine itself, so none is lost.
                clear_polling(idle);
                if (!need_resched())
                    arch_idle_once();
                else
                    local_irq_enable();
                set_polling(idle);
                if (WARN_ON_ONCE(irqs_disabled()))
                    local_irq_enable();
            }
        }
    }
    clear_polling(idle);
    schedule_idle();
}

namespace {

// The idle-injection record of play_idle, on the caller's stack.
struct idle_injection {
    hrtimer timer;
    int done;
};

hrtimer_restart idle_injection_fn(hrtimer* timer)
{
    idle_injection* it = container_of(timer, &idle_injection::timer);
    WRITE_ONCE(it->done, 1);
    set_tsk_need_resched(current);
    return HRTIMER_STOP;
}

}  // namespace

void play_idle(u64 usecs)
{
    task_struct* p = current;
    // Meant for a pinned real-time kernel thread; anything else is a caller's bug, but the
    // idle time is still injected.
    WARN_ON_ONCE(p->policy != SCHED_FIFO);
    WARN_ON_ONCE(p->nr_cpus_allowed != 1);
    WARN_ON_ONCE(!(p->flags & PF_KTHREAD));
    WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
    WARN_ON_ONCE(!usecs);

    p->flags |= PF_IDLE;
    idle_injection it = {};
    hrtimer_init(&it.timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    it.timer.callback = idle_injection_fn;
    hrtimer_start(&it.timer, ktime_t(usecs * 1000), HRTIMER_RELATIVE | HRTIMER_PINNED);
    while (!READ_ONCE(it.done))
        idle_loop_once();
    p->flags &= ~PF_IDLE;
}

void idle_entry()
{
    for (;;)
        idle_loop_once();
}

// The start routine's last step: the boot processor's idle loop.
void idle_loop_enter(int cpuhp_state)
{
    idle_entry();
}

}  // namespace varnu
