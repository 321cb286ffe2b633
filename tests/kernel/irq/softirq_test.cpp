// Softirqs, tasklets and IRQ work on the running e500, with the processor's real interrupt
// enable: pending softirqs run in number order at the outermost bottom-half enable and at the
// outermost interrupt exit, tasklets run once and high before normal, and IRQ work is claimed
// once and run newest first.
#include <varnu/bottom_half.h>
#include <varnu/hardirq.h>
#include <varnu/interrupt.h>
#include <asm/time.h>
#include <varnu/irq_work.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

unsigned order[8];
unsigned order_len;

void push(unsigned v)
{
    if (order_len < ARRAY_SIZE(order))
        order[order_len++] = v;
}

void on_block(softirq_action*) { push(BLOCK_SOFTIRQ); }
void on_irq_poll(softirq_action*) { push(IRQ_POLL_SOFTIRQ); }

// Borrows two slots for the test and gives them back as they were: the block layer's
// completions run in the first.
struct borrowed_slots {
    softirq_fn saved_block;
    softirq_fn saved_irq_poll;
    borrowed_slots()
    {
        order_len = 0;
        saved_block = softirq_register_action(BLOCK_SOFTIRQ, on_block);
        saved_irq_poll = softirq_register_action(IRQ_POLL_SOFTIRQ, on_irq_poll);
    }
    ~borrowed_slots()
    {
        (void)softirq_register_action(BLOCK_SOFTIRQ, saved_block);
        (void)softirq_register_action(IRQ_POLL_SOFTIRQ, saved_irq_poll);
    }
};

void bottom_half_enable_runs_them_in_order()
{
    borrowed_slots slots;
    // Without the thread, so that a ksoftirqd left runnable by earlier work (a loaded host may
    // not have run it yet) cannot take the pending work over from the bottom-half enable.
    task_struct* thread = ksoftirqd;
    ksoftirqd = nullptr;
    int count = preempt_count();
    local_bh_disable();
    local_bh_disable();
    softirq_raise(IRQ_POLL_SOFTIRQ);
    softirq_raise(BLOCK_SOFTIRQ);
    local_bh_enable();
    KTEST_EXPECT(order_len == 0);
    local_bh_enable();
    KTEST_EXPECT(order_len == 2 && order[0] == BLOCK_SOFTIRQ && order[1] == IRQ_POLL_SOFTIRQ);
    KTEST_EXPECT(preempt_count() == count);
    KTEST_EXPECT(!irqs_disabled());
    ksoftirqd = thread;
}

void interrupt_exit_runs_them_outside_nesting()
{
    borrowed_slots slots;
    unsigned long flags = local_irq_save();
    // A ksoftirqd that is already runnable (a loaded host may not have run it yet) takes the
    // pending work over and interrupt exit leaves it: out of the picture while this is masked.
    task_struct* thread = ksoftirqd;
    ksoftirqd = nullptr;
    hardirq_enter();
    hardirq_enter();
    KTEST_EXPECT(in_irq() && in_interrupt());
    softirq_raise_irqoff(BLOCK_SOFTIRQ);
    hardirq_exit();
    KTEST_EXPECT(order_len == 0);
    hardirq_exit();
    KTEST_EXPECT(order_len == 1 && order[0] == BLOCK_SOFTIRQ);
    KTEST_EXPECT(irqs_disabled() && !in_interrupt());
    ksoftirqd = thread;
    local_irq_restore(flags);
}

unsigned tasklet_runs[4];
unsigned tasklet_seq;
void tasklet_note(unsigned long data) { tasklet_runs[data] = ++tasklet_seq; }

void tasklets_run_once_high_first()
{
    tasklet normal, high;
    tasklet_init(&normal, tasklet_note, 1);
    tasklet_init(&high, tasklet_note, 2);
    tasklet_seq = 0;
    tasklet_runs[1] = tasklet_runs[2] = 0;
    local_bh_disable();
    tasklet_schedule(&normal);
    tasklet_schedule(&normal);
    tasklet_hi_schedule(&high);
    local_bh_enable();
    KTEST_EXPECT(tasklet_seq == 2 && tasklet_runs[2] == 1 && tasklet_runs[1] == 2);
    tasklet_kill(&normal);
    tasklet_kill(&high);
    KTEST_EXPECT(normal.state == 0 && high.state == 0);
}

irq_work* work_order[4];
unsigned work_len;
void work_note(irq_work* w)
{
    if (work_len < ARRAY_SIZE(work_order))
        work_order[work_len++] = w;
}

void irq_work_claims_once_newest_first()
{
    irq_work a, b;
    init_irq_work(&a, work_note);
    init_irq_work(&b, work_note);
    work_len = 0;
    // Masked throughout: the raise would otherwise run the list as soon as it is queued.
    unsigned long flags = local_irq_save();
    KTEST_EXPECT(irq_work_queue(&a));
    KTEST_EXPECT(!irq_work_queue(&a));
    KTEST_EXPECT(irq_work_queue(&b));
    irq_work_run();
    local_irq_restore(flags);
    KTEST_EXPECT(work_len == 2 && work_order[0] == &b && work_order[1] == &a);
    KTEST_EXPECT(atomic_read(&a.flags) == 0 && atomic_read(&b.flags) == 0);
}

// The raise loads the decrementer with 1, so that its interrupt, taken once interrupts are
// back on, runs the work without waiting for the next tick.
void irq_work_raise_runs_it_at_unmask()
{
    irq_work a;
    init_irq_work(&a, work_note);
    work_len = 0;
    unsigned long flags = local_irq_save();
    KTEST_EXPECT(irq_work_queue(&a));
    // Marked for the decrementer's interrupt, which is due at once.
    KTEST_EXPECT(READ_ONCE(decr_irq_work_pending) == 1);
    KTEST_EXPECT(work_len == 0);
    local_irq_restore(flags);
    // The emulator delivers the decrementer's interrupt in its own time: wait for it, well
    // past the moment it is due (what is checked is that it comes, not when).
    u64 start = get_tb();
    while (READ_ONCE(work_len) == 0 && get_tb() - start < tb_ticks_per_sec)
        cpu_relax();
    KTEST_EXPECT(work_len == 1 && work_order[0] == &a);
    KTEST_EXPECT(atomic_read(&a.flags) == 0);
}

}  // namespace

extern const test_case softirq_cases[] = {
    {"softirq: bottom-half enable runs them in order", bottom_half_enable_runs_them_in_order},
    {"softirq: interrupt exit runs them outside nesting", interrupt_exit_runs_them_outside_nesting},
    {"softirq: tasklets run once, high first", tasklets_run_once_high_first},
    {"softirq: irq work is claimed once and run newest first", irq_work_claims_once_newest_first},
    {"softirq: raised irq work runs as soon as interrupts are on", irq_work_raise_runs_it_at_unmask},
};
extern const unsigned softirq_case_count = ARRAY_SIZE(softirq_cases);

}  // namespace varnu::ktest
