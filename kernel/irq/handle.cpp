// Running the actions of one event, waking their threads, and the handler of lines nobody
// set up.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>

#include "internals.h"

namespace varnu {

bool noirqdebug;

irqreturn_t no_action(int irq, void* dev_id)
{
    return IRQ_UNCLAIMED;
}

void print_irq_desc_limited(irq_desc* desc, ratelimit_state* rs)
{
    if (!__ratelimit(rs))
        return;
    unsigned irq = desc->irq_data.irq;
    printk(KERN_EMERG "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", int(irq),
           static_cast<void*>(desc), int(desc->depth), int(desc->irq_count), int(desc->irqs_unhandled));
    printk(KERN_EMERG "->handle_irq():  %p, %pS\n", reinterpret_cast<void*>(desc->handle_irq),
           reinterpret_cast<void*>(desc->handle_irq));
    printk(KERN_EMERG "->irq_data.chip(): %p, %pS\n", static_cast<void*>(desc->irq_data.chip),
           static_cast<void*>(desc->irq_data.chip));
    printk(KERN_EMERG "->action(): %p\n", static_cast<void*>(desc->action));
    if (desc->action)
        printk(KERN_EMERG "->action->handler(): %p, %pS\n", reinterpret_cast<void*>(desc->action->handler),
               reinterpret_cast<void*>(desc->action->handler));
    // The descriptor keeps its flags in two words, so each entry says which one its bit belongs
    // to: istate true for the internal state, false for the line settings.
    static const struct {
        u32 bit;
        bool istate;
        const char* name;
    } flags[] = {
        {IRQ_LEVEL, false, "IRQ_LEVEL"},         {IRQ_PER_CPU, false, "IRQ_PER_CPU"},
        {IRQ_NOPROBE, false, "IRQ_NOPROBE"},     {IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
        {IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},   {IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
        {IRQS_AUTODETECT, true, "IRQS_AUTODETECT"}, {IRQS_REPLAY, true, "IRQS_REPLAY"},
        {IRQS_WAITING, true, "IRQS_WAITING"},    {IRQS_PENDING, true, "IRQS_PENDING"},
    };
    for (const auto& f : flags) {
        if ((f.istate ? desc->istate : desc->status_use_accessors) & f.bit)
            printk(KERN_EMERG "%14s set\n", f.name);
    }
}

void handle_bad_irq(irq_desc* desc)
{
    // Static, so all bad lines share one limit and a flood on one can use up the dumps of another.
    // The count and the message below are not limited.
    static ratelimit_state rs = ratelimit_state_of(1250, 5);
    print_irq_desc_limited(desc, &rs);
    kstat_incr_irqs_this_cpu(desc);
    printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", desc->irq_data.irq);
}

void __irq_wake_thread(irq_desc* desc, irq_action* action)
{
    // A thread on its way out has nothing to wake, and a run request already pending
    // covers this event too.
    if (!action->thread || test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        return;
    // Mask and count are updated before the wake-up, so the thread is already accounted for when
    // it starts. A second event before the thread takes its request stops at the bit test above
    // and does not count it twice.
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

// The rare turns of the action loop, out of line so that the loop keeps little in registers
// across the handlers' calls.
void irq_handler_enabled_interrupts(unsigned irq, irq_action* action)
{
    WARN_ONCE(true, "irq %u handler %pS enabled interrupts\n", irq, reinterpret_cast<void*>(action->handler));
    // The warning appears once, but interrupts go off again each time, so the loop's next handler
    // starts with them disabled.
    local_irq_disable();
}

u32 irq_handler_wants_thread(irq_desc* desc, irq_action* action, unsigned irq)
{
    if (!action->thread_handler) {
        // The bit stays set in the action, so a handler that keeps asking for a missing thread is
        // reported once and not at every event.
        if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
            pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.\n", int(irq),
                    action->name);
        return 0;
    }
    __irq_wake_thread(desc, action);
    // A thread request adds the action's flags to the event just as a claim does; without a thread
    // function the zero above adds nothing.
    return action->flags;
}

irqreturn_t __handle_irq_event_percpu(irq_desc* desc, u32* flags)
{
    return irq_run_actions(desc, desc->irq_data.irq, *flags);
}

irqreturn_t irq_event_run(irq_desc* desc)
{
    return irq_event_run_inline(desc);
}

}  // namespace varnu
