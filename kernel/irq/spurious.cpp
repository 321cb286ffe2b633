// The spurious-interrupt detector and the misrouted-interrupt poll.
//
// Every handled event of a line reaches note_interrupt with what its handlers answered (one
// claimed in the middle of its window only counts, inline in internals.h). A line on which
// nearly every one of 100,000 events went unclaimed is reported and disabled, and a timer
// then polls it every 25 jiffies. With "irqfixup" (or "irqpoll") an unclaimed
// event also runs the handlers of the other shared lines, in case it arrived on the wrong
// number. Everything here runs with interrupts off, the descriptor lock of this build.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/jiffies.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/timer.h>

#include "internals.h"

namespace varnu {

int irqfixup;

namespace {

constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = 25;  // jiffies: 100 ms at 250 Hz
constexpr u32 UNCLAIMED_LIMIT = 99900;                     // more of them disable the line
// Set in threads_handled_last while the judgement of a threaded event waits for the next one.
constexpr u32 SPURIOUS_DEFERRED = 0x80000000u;
constexpr int BAD_RETURN_REPORTS = 100;

atomic_t irq_poll_active;
unsigned irq_poll_cpu;
int bad_returns_left = BAD_RETURN_REPORTS;
wheel_timer poll_spurious_irq_timer;
bool poll_timer_ready;

void report_handlers(irq_desc* desc, irqreturn_t ret, bool bogus)
{
    unsigned irq = irq_desc_get_irq(desc);
    if (bogus)
        pr_err("irq event %d: bogus return value %x\n", int(irq), unsigned(ret));
    else
        pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", int(irq));
    dump_stack();
    pr_err("handlers:\n");
    desc_lock_guard lock;
    for (irq_action* action = desc->action; action; action = action->next) {
        void* handler = reinterpret_cast<void*>(action->handler);
        pr_err("[<%p>] %ps", handler, handler);
        if (action->thread_handler) {
            void* thread_handler = reinterpret_cast<void*>(action->thread_handler);
            pr_cont(" threaded [<%p>] %ps", thread_handler, thread_handler);
        }
        pr_cont("\n");
    }
}

// One line, polled: whether a pass of its handlers claimed an event.
bool try_one_irq(irq_desc* desc, bool force)
{
    if (irq_settings(desc) & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
        return false;
    if (irqd_has(desc, IRQST_DISABLED) && !force)
        return false;
    irq_action* action = desc->action;
    if (!action || !(action->flags & IRQA_SHARED) || (action->flags & IRQA_TIMER))
        return false;
    // The hard handlers are running: they will run again for this event when they end.
    if (irqd_has(desc, IRQST_RUNNING)) {
        desc->istate |= IRQS_PENDING;
        return false;
    }
    bool claimed = false;
    desc->istate |= IRQS_POLLING;
    do {
        if (irq_event_run(desc) == IRQ_CLAIMED)
            claimed = true;
    } while ((desc->istate & IRQS_PENDING) && desc->action);
    desc->istate &= ~IRQS_POLLING;
    return claimed;
}

// The event of `irq` offered to every other line with a number of 1 or more; one poll at a
// time, a second caller gives up.
bool misrouted_irq(unsigned irq)
{
    bool claimed = false;
    if (atomic_inc_return(&irq_poll_active) == 1) {
        irq_poll_cpu = 0;
        for (unsigned i = 1; i < nr_irqs; i++) {
            irq_desc* desc = irq_to_desc(i);
            if (desc && i != irq && try_one_irq(desc, false))
                claimed = true;
        }
    }
    atomic_dec(&irq_poll_active);
    return claimed;
}

void poll_spurious_irqs(wheel_timer*)
{
    if (atomic_inc_return(&irq_poll_active) == 1) {
        irq_poll_cpu = 0;
        for (unsigned i = 1; i < nr_irqs; i++) {
            irq_desc* desc = irq_to_desc(i);
            if (!desc || !(desc->istate & IRQS_SPURIOUS_OFF))
                continue;
            irq_save_guard irq;
            (void)try_one_irq(desc, true);
        }
    }
    atomic_dec(&irq_poll_active);
    (void)mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

bool try_misrouted(unsigned irq, irq_desc* desc, irqreturn_t ret)
{
    if (!irqfixup)
        return false;
    if (ret == IRQ_UNCLAIMED)
        return true;
    // With polling, events of line 0 and of pollable lines are offered around too.
    if (irqfixup < 2)
        return false;
    if (!irq)
        return true;
    irq_action* action = desc->action;
    return action && (action->flags & IRQA_POLLABLE);
}

}  // namespace

void note_interrupt_slow(irq_desc* desc, irqreturn_t action_ret)
{
    if ((desc->istate & IRQS_POLLING) || (irq_settings(desc) & IRQ_POLLED))
        return;
    if (u32(action_ret) > (IRQ_CLAIMED | IRQ_WAKE_THREAD)) {
        if (bad_returns_left > 0) {
            bad_returns_left--;
            report_handlers(desc, action_ret, true);
        }
        return;
    }

    // A threaded event is judged by what the threads handled since the previous one.
    if (action_ret & IRQ_WAKE_THREAD) {
        if (action_ret == IRQ_WAKE_THREAD) {
            if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
                desc->threads_handled_last |= SPURIOUS_DEFERRED;
                return;
            }
            u32 handled = u32(atomic_read(&desc->threads_handled)) | SPURIOUS_DEFERRED;
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_CLAIMED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_UNCLAIMED;
            }
        } else {
            desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
        }
    }

    if (action_ret == IRQ_UNCLAIMED) {
        // Unclaimed events further apart than the poll interval do not add up.
        if (time_after(jiffies, desc->last_unhandled + POLL_SPURIOUS_IRQ_INTERVAL))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }

    unsigned irq = irq_desc_get_irq(desc);
    if (try_misrouted(irq, desc, action_ret)) {
        bool claimed = misrouted_irq(irq);
        if (action_ret == IRQ_UNCLAIMED && claimed)
            desc->irqs_unhandled--;
    }

    if (++desc->irq_count < SPURIOUS_WINDOW)
        return;
    desc->irq_count = 0;
    if (desc->irqs_unhandled > UNCLAIMED_LIMIT) {
        report_handlers(desc, action_ret, false);
        printk(KERN_EMERG "Disabling IRQ #%d\n", int(irq));
        desc->istate |= IRQS_SPURIOUS_OFF;
        desc->depth++;
        irq_disable(desc, false);
        if (!poll_timer_ready) {
            timer_setup(&poll_spurious_irq_timer, poll_spurious_irqs, 0);
            poll_timer_ready = true;
        }
        (void)mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
    }
    desc->irqs_unhandled = 0;
}

__init_text int noirqdebug_option(char* text)
{
    noirqdebug = true;
    pr_info("IRQ lockup detection disabled\n");
    return 1;
}

__init_text int irqfixup_option(char* text)
{
    irqfixup = 1;
    pr_warn("Misrouted IRQ fixup support enabled.\n");
    pr_warn("This may impact system performance.\n");
    return 1;
}

__init_text int irqpoll_option(char* text)
{
    irqfixup = 2;
    pr_warn("Misrouted IRQ fixup and polling support enabled\n");
    pr_warn("This may significantly impact system performance\n");
    return 1;
}

component_param(spurious, noirqdebug, noirqdebug, bool, 0644);
component_param(spurious, irqfixup, irqfixup, int, 0644);

}  // namespace varnu
