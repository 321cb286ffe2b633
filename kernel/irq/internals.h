// What the interrupt core's files share among themselves.
#pragma once

#include <varnu/compiler.h>
#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/random_irq.h>

namespace varnu {

// The descriptor lock has no storage on this one-processor build: holding it means external
// interrupts are off. Scoped, with the previous state put back.
using desc_lock_guard = irq_save_guard;

// The action of chained lines: requested for everyone else, never run.
extern irq_action chained_action;

inline u32 irq_settings(const irq_desc* d) { return d->status_use_accessors; }
inline bool irqd_has(const irq_desc* d, u32 bits) { return d->state_use_accessors & bits; }
inline void irqd_set(irq_desc* d, u32 bits) { d->state_use_accessors |= bits; }
inline void irqd_clear(irq_desc* d, u32 bits) { d->state_use_accessors &= ~bits; }

// Bus-locked configuration for chips behind slow buses.
inline void chip_bus_lock(irq_desc* desc)
{
    if (desc->irq_data.chip->irq_bus_lock)
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
inline void chip_bus_sync_unlock(irq_desc* desc)
{
    if (desc->irq_data.chip->irq_bus_sync_unlock)
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

// Counting one event: the line's per-CPU counter, the CPU's sum and the line's total.
inline void kstat_incr_irqs_this_cpu(irq_desc* desc)
{
    (*desc->kstat_irqs)++;
    kstat_irqs_sum++;
    desc->tot_count++;
}

// Start/stop helpers (chip.cpp).
int irq_startup(irq_desc* desc, bool resend, bool force);
void irq_shutdown(irq_desc* desc);
void irq_enable(irq_desc* desc);
void irq_disable(irq_desc* desc, bool mask);
void mask_irq(irq_desc* desc);
void unmask_irq(irq_desc* desc);
void irq_activate(irq_desc* desc);
// The per-CPU enable and disable of a per-CPU-cookie line, for one CPU.
void irq_percpu_enable(irq_desc* desc, unsigned cpu);
void irq_percpu_disable(irq_desc* desc, unsigned cpu);
void check_irq_resend(irq_desc* desc);
// The may-run test of an event on a line that is running or armed for wake-up.
bool irq_may_run(irq_desc* desc);

// Event handling (handle.cpp).
irqreturn_t __handle_irq_event_percpu(irq_desc* desc, u32* flags);
// One event of the line: its actions run, the entropy pool fed, the detector told.
irqreturn_t irq_event_run(irq_desc* desc);
void __irq_wake_thread(irq_desc* desc, irq_action* action);
extern bool noirqdebug;
// A handler returned with interrupts on: the warning, and interrupts off again.
__noinline void irq_handler_enabled_interrupts(unsigned irq, irq_action* action);
// A handler asked for its thread: the thread woken (or the warning when it has none); the
// flags the event gets from the action.
__noinline u32 irq_handler_wants_thread(irq_desc* desc, irq_action* action, unsigned irq);
struct ratelimit_state;
// The descriptor dump of a bad interrupt, when `rs` allows it.
void print_irq_desc_limited(irq_desc* desc, ratelimit_state* rs);

// Registration internals (manage.cpp).
int irq_program_trigger(irq_desc* desc, unsigned long flags);
void __enable_irq(irq_desc* desc);
void __disable_irq(irq_desc* desc);
irqreturn_t irq_default_primary_handler(int irq, void* dev_id);

// The spurious-interrupt detector (spurious.cpp): every handled event of a line, with the
// ORed handler result, unless "noirqdebug" is set. Events are judged in windows of
// SPURIOUS_WINDOW.
constexpr u32 SPURIOUS_WINDOW = 100000;
extern int irqfixup;
void note_interrupt_slow(irq_desc* desc, irqreturn_t action_ret);
inline void note_interrupt(irq_desc* desc, irqreturn_t action_ret)
{
    // Nearly every event: claimed outright on a line that is not polled, with no misrouting
    // fixup to offer it around, and not the last of its window. All it changes is the count.
    // (The word tests are ORed together: one branch for them, not one each.)
    u32 other = u32(action_ret ^ IRQ_CLAIMED) | u32(irqfixup) | (desc->istate & IRQS_POLLING) |
                (irq_settings(desc) & IRQ_POLLED);
    if (likely(!other && desc->irq_count < SPURIOUS_WINDOW - 1)) {
        desc->irq_count++;
        return;
    }
    note_interrupt_slow(desc, action_ret);
}

// The action loop: each action's handler in list order, the results ORed; `flags` gathers
// the flags of the actions that claimed the event.
__always_inline irqreturn_t irq_run_actions(irq_desc* desc, unsigned irq, u32& flags)
{
    irqreturn_t retval = IRQ_UNCLAIMED;
    for (irq_action* action = desc->action; action; action = action->next) {
        irqreturn_t res = action->handler(int(irq), action->dev_id);
        if (unlikely(!irqs_disabled()))
            irq_handler_enabled_interrupts(irq, action);
        if (res == IRQ_CLAIMED)
            flags |= action->flags;
        else if (unlikely(res == IRQ_WAKE_THREAD))
            flags |= irq_handler_wants_thread(desc, action, irq);
        retval |= res;
    }
    return retval;
}

// irq_event_run's body, for the flow handler of the boards' controller to take in line (the
// others call irq_event_run).
__always_inline irqreturn_t irq_event_run_inline(irq_desc* desc)
{
    unsigned irq = desc->irq_data.irq;
    desc->istate &= ~IRQS_PENDING;
    irqd_set(desc, IRQST_RUNNING);
    u32 flags = 0;
    irqreturn_t ret = irq_run_actions(desc, irq, flags);
    interrupt_randomness(int(irq), int(flags));
    if (!noirqdebug)
        note_interrupt(desc, ret);
    irqd_clear(desc, IRQST_RUNNING);
    return ret;
}

}  // namespace varnu
