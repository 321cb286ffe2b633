// Controller side of a line: the built-in chips, the setters controller drivers use, the
// start/stop helpers and the flow handlers, which decide per trigger style when a line is
// masked, acknowledged, ended and replayed.
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/percpu.h>
#include <varnu/ratelimit.h>
#include <varnu/slab.h>
#include <varnu/smp.h>

#include "internals.h"

namespace varnu {

namespace {

// Drives an interrupt line through its chip callbacks and keeps the descriptor's software state in
// step with the hardware. Setters attach a chip, a trigger type and a flow handler; the start/stop
// helpers then open or close the line and update the DISABLED, MASKED and STARTED flags. On an
// interrupt, the flow handler checks those flags, runs the actions or records the interrupt as
// pending, and check_irq_resend can replay a pending one later. A chip must be set before a real
// flow handler, since installing one on the none chip is refused.
u32 noop_ret(irq_data*) { return 0; }
void noop(irq_data*) {}

void ack_bad(irq_data* data)
{
    // Its own rate limit, so that a storm on a chip-less line does not silence the others.
    static ratelimit_state rs = ratelimit_state_of(1250, 5);
    if (irq_desc* desc = irq_to_desc(data->irq))
        print_irq_desc_limited(desc, &rs);
    printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", data->irq);
}

irq_desc* desc_of(unsigned irq) { return irq_to_desc(irq); }

constexpr irq_chip make_none_chip()
{
    // Slots not named here stay null. With no irq_mask, mask_irq leaves the MASKED flag alone on
    // this chip, whereas the dummy chip's empty callbacks let the flag change.
    irq_chip c{};
    c.name = "none";
    c.irq_startup = noop_ret;
    c.irq_shutdown = noop;
    c.irq_enable = noop;
    c.irq_disable = noop;
    c.irq_ack = ack_bad;
    c.flags = CHIPF_NO_SET_WAKE;
    return c;
}

// The none chip, except that acknowledging is not an error and masking is accepted.
constexpr irq_chip make_dummy_chip()
{
    irq_chip c = make_none_chip();
    c.name = "dummy";
    c.irq_ack = noop;
    c.irq_mask = noop;
    c.irq_unmask = noop;
    return c;
}

}  // namespace

// Also serves as a marker: code compares a descriptor's chip with this address to tell whether a
// real chip was set.
irq_chip none_chip = make_none_chip();
irq_chip dummy_irq_chip = make_dummy_chip();

// ---- setters ----

int irq_set_chip(unsigned irq, irq_chip* chip)
{
    irq_desc* desc = desc_of(irq);
    if (!desc)
        return -EINVAL;
    desc_lock_guard g;
    // A null chip is stored as none_chip, so the helpers below can follow the chip pointer without
    // testing it.
    desc->irq_data.chip = chip ? chip : &none_chip;
    return 0;
}

int irq_set_handler_data(unsigned irq, void* data)
{
    irq_desc* desc = desc_of(irq);
    if (!desc)
        return -EINVAL;
    desc_lock_guard g;
    desc->handler_data = data;
    return 0;
}

int irq_set_chip_data(unsigned irq, void* data)
{
    irq_desc* desc = desc_of(irq);
    if (!desc)
        return -EINVAL;
    desc_lock_guard g;
    desc->irq_data.chip_data = data;
    return 0;
}

int irq_set_irq_type(unsigned irq, u32 type)
{
    irq_desc* desc = desc_of(irq);
    if (!desc || (irq_settings(desc) & IRQ_PERCPU_COOKIE))
        return -EINVAL;
    // The bus lock encloses the descriptor lock, so chip_bus_sync_unlock runs only after the
    // descriptor lock has been released.
    chip_bus_lock(desc);
    int ret;
    {
        desc_lock_guard g;
        ret = irq_program_trigger(desc, type);
    }
    chip_bus_sync_unlock(desc);
    return ret;
}

irq_data* irq_get_irq_data(unsigned irq)
{
    irq_desc* desc = desc_of(irq);
    return desc ? &desc->irq_data : nullptr;
}

irq_chip* irq_get_chip(unsigned irq)
{
    irq_desc* desc = desc_of(irq);
    return desc ? desc->irq_data.chip : nullptr;
}

void* irq_get_chip_data(unsigned irq)
{
    irq_desc* desc = desc_of(irq);
    return desc ? desc->irq_data.chip_data : nullptr;
}

// Null can mean either that the line has no descriptor or that no data was set.
void* irq_get_handler_data(unsigned irq)
{
    irq_desc* desc = desc_of(irq);
    return desc ? desc->handler_data : nullptr;
}

void irq_modify_status(unsigned irq, u32 clr, u32 set)
{
    irq_desc* desc = desc_of(irq);
    if (!desc)
        return;
    desc_lock_guard g;
    // Depth 0 means the line is already enabled, too late to ask that it not be enabled
    // automatically.
    WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
    // Clearing comes before setting, so a bit in both clr and set ends up set. Bits outside
    // IRQ_MODIFIABLE_MASK are ignored in both.
    desc->status_use_accessors = (desc->status_use_accessors & ~(clr & IRQ_MODIFIABLE_MASK)) | (set & IRQ_MODIFIABLE_MASK);
    u32 status = desc->status_use_accessors;
    u32 trigger = irqd_get_trigger_type(&desc->irq_data);
    // The state flags are rebuilt from the settings. The trigger bits are wiped here too, which is
    // why the old type was saved above; it is put back when the settings name no type.
    irqd_clear(desc, IRQST_TRIGGER_MASK | IRQST_NOBALANCE | IRQST_PERCPU | IRQST_LEVEL | IRQST_MOVE_IN_PROCESS);
    if (status & IRQ_NOBALANCE)
        irqd_set(desc, IRQST_NOBALANCE);
    if (status & IRQ_PER_CPU)
        irqd_set(desc, IRQST_PERCPU);
    if (status & IRQ_MOVE_IN_PROCESS)
        irqd_set(desc, IRQST_MOVE_IN_PROCESS);
    if (status & IRQ_LEVEL)
        irqd_set(desc, IRQST_LEVEL);
    u32 tmp = status & IRQ_TYPE_SENSE_MASK;
    irqd_set(desc, tmp ? tmp : trigger);
}

int irq_set_percpu_devid_partition(unsigned irq, const cpumask* affinity)
{
    // Only CPU 0 exists: a partition without a mask is every CPU, which is that one.
    static const cpumask all_cpus = {1};
    irq_desc* desc = desc_of(irq);
    // A non-null percpu_enabled marks a line that is already partitioned, so a second call fails
    // instead of replacing the mask.
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    // Zeroed memory means that the line starts out disabled on every CPU.
    auto* enabled = static_cast<cpumask*>(kzalloc(sizeof(cpumask), GFP_KERNEL));
    if (!enabled)
        return -ENOMEM;
    desc->percpu_enabled = enabled;
    desc->percpu_affinity = affinity ? affinity : &all_cpus;
    irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_COOKIE);
    return 0;
}

// ---- start/stop helpers ----

// A per-CPU-cookie line is enabled and disabled per CPU, without the depth count; the chip
// sees enable/disable where it has them, else unmask/mask.
void irq_percpu_enable(irq_desc* desc, unsigned cpu)
{
    irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    // This bit is the per-CPU record of the enable; handle_percpu_devid_irq reads it to decide
    // whether a line without a handler must be shut.
    cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(irq_desc* desc, unsigned cpu)
{
    irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else if (chip->irq_mask)
        chip->irq_mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

// The MASKED flag is set only if the chip really has a mask callback, so it does not claim a mask
// that never happened. Repeated calls do not reach the chip.
void mask_irq(irq_desc* desc)
{
    if (irqd_has(desc, IRQST_MASKED))
        return;
    if (desc->irq_data.chip->irq_mask) {
        desc->irq_data.chip->irq_mask(&desc->irq_data);
        irqd_set(desc, IRQST_MASKED);
    }
}

void unmask_irq(irq_desc* desc)
{
    if (!irqd_has(desc, IRQST_MASKED))
        return;
    if (desc->irq_data.chip->irq_unmask) {
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
        irqd_clear(desc, IRQST_MASKED);
    }
}

namespace {

// Uses the chip's combined operation if there is one. Otherwise it masks first, so that the line
// cannot raise again between the two steps, and it acknowledges even when the line was masked
// already.
void mask_ack_irq(irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
        irqd_set(desc, IRQST_MASKED);
    } else {
        mask_irq(desc);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
}

// Run when an interrupt arrives. A REPLAY bit left set would make check_irq_resend return early
// and hold back later replays.
void replay_clear(irq_desc* desc) { desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING); }

bool irq_no_action_or_disabled(irq_desc* desc)
{
    return !desc->action || irqd_has(desc, IRQST_DISABLED);
}

}  // namespace

// Sets the ACTIVE flag that irq_startup expects on a first start; managed lines are left as they
// are.
void irq_activate(irq_desc* desc)
{
    if (!irqd_has(desc, IRQST_MANAGED))
        irqd_set(desc, IRQST_ACTIVE);
}

void irq_enable(irq_desc* desc)
{
    // A line that is not disabled may still be masked, so only the mask is lifted.
    if (!irqd_has(desc, IRQST_DISABLED)) {
        unmask_irq(desc);
        return;
    }
    irqd_clear(desc, IRQST_DISABLED);
    if (desc->irq_data.chip->irq_enable) {
        desc->irq_data.chip->irq_enable(&desc->irq_data);
        // The chip's enable callback is taken to open the line fully, so the flag is cleared by
        // hand rather than through unmask_irq.
        irqd_clear(desc, IRQST_MASKED);
    } else {
        unmask_irq(desc);
    }
}

// With mask false and no irq_disable callback, only the DISABLED flag is set and the hardware
// stays open. An interrupt that still arrives is then recorded as pending by the flow handler, and
// the level, edge and fasteoi handlers also mask the line.
void irq_disable(irq_desc* desc, bool mask)
{
    if (irqd_has(desc, IRQST_DISABLED)) {
        // A line disabled earlier without masking can still be masked by a second call.
        if (mask)
            mask_irq(desc);
        return;
    }
    irqd_set(desc, IRQST_DISABLED);
    if (desc->irq_data.chip->irq_disable) {
        desc->irq_data.chip->irq_disable(&desc->irq_data);
        irqd_set(desc, IRQST_MASKED);
    } else if (mask) {
        mask_irq(desc);
    }
}

void check_irq_resend(irq_desc* desc)
{
    // A level line asserts again by itself while the condition lasts.
    if (irq_settings(desc) & IRQ_LEVEL) {
        desc->istate &= ~IRQS_PENDING;
        return;
    }
    // A replay is already under way; asking again could deliver the same interrupt twice.
    if (desc->istate & IRQS_REPLAY)
        return;
    if (desc->istate & IRQS_PENDING) {
        // PENDING turns into REPLAY before the chip is asked to raise the line again; replay_clear
        // removes REPLAY when that interrupt arrives.
        desc->istate &= ~IRQS_PENDING;
        desc->istate |= IRQS_REPLAY;
        if (desc->irq_data.chip->irq_retrigger)
            desc->irq_data.chip->irq_retrigger(&desc->irq_data);
    }
}

int irq_startup(irq_desc* desc, bool resend, bool force)
{
    desc->depth = 0;
    // STARTED separates a first start, which prefers the chip's startup callback, from reopening a
    // line that is already set up.
    if (irqd_has(desc, IRQST_STARTED)) {
        irq_enable(desc);
    } else {
        WARN_ON_ONCE(!irqd_has(desc, IRQST_ACTIVE));
        irq_chip* chip = desc->irq_data.chip;
        if (chip->irq_startup) {
            chip->irq_startup(&desc->irq_data);
            irqd_clear(desc, IRQST_DISABLED | IRQST_MASKED);
        } else {
            irq_enable(desc);
        }
        irqd_set(desc, IRQST_STARTED);
    }
    // Comes last, since a replayed interrupt should find the line enabled.
    if (resend)
        check_irq_resend(desc);
    return 0;
}

void irq_shutdown(irq_desc* desc)
{
    if (irqd_has(desc, IRQST_STARTED)) {
        desc->depth = 1;
        if (desc->irq_data.chip->irq_shutdown) {
            desc->irq_data.chip->irq_shutdown(&desc->irq_data);
            irqd_set(desc, IRQST_DISABLED | IRQST_MASKED);
        } else {
            // Shutdown asks for a real mask, not just the DISABLED flag.
            irq_disable(desc, true);
        }
    }
    irqd_clear(desc, IRQST_STARTED);
}

bool irq_may_run(irq_desc* desc)
{
    if (!irqd_has(desc, IRQST_RUNNING | IRQST_WAKE_ARMED))
        return true;
    // Waiting for the poller needs a second CPU; on this one the poller, if running, is us.
    if (desc->istate & IRQS_POLLING)
        WARN_ONCE_PRINTK("irq poll in progress on cpu %d for irq %d\n", 0, int(desc->irq_data.irq));
    return false;
}

// ---- flow handlers ----

void handle_level_irq(irq_desc* desc)
{
    // The source may hold a level line asserted until a handler has served it, so it is masked
    // before anything else; left open, it would interrupt again at once.
    mask_ack_irq(desc);
    if (!irq_may_run(desc))
        return;
    replay_clear(desc);
    if (irq_no_action_or_disabled(desc)) {
        // The line stays masked here, as nothing would quiet the device.
        desc->istate |= IRQS_PENDING;
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    irq_event_run(desc);
    // A handler may have disabled the line meanwhile, and unfinished oneshot threads still need it
    // masked; in both cases it stays closed.
    if (!irqd_has(desc, IRQST_DISABLED) && irqd_has(desc, IRQST_MASKED) && !desc->threads_oneshot)
        unmask_irq(desc);
}

void handle_edge_irq(irq_desc* desc)
{
    replay_clear(desc);
    // An edge is not repeated, so one that cannot be handled now must be remembered. If it arrives
    // while the handlers run, it sets PENDING, and the loop of the outer call below runs them
    // again.
    if (!irq_may_run(desc) || irq_no_action_or_disabled(desc)) {
        desc->istate |= IRQS_PENDING;
        mask_ack_irq(desc);
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    // A chip set up for edges without an acknowledge would take the kernel down here.
    if (desc->irq_data.chip->irq_ack)
        desc->irq_data.chip->irq_ack(&desc->irq_data);
    do {
        // Checked on each pass, because the action may have gone away since the previous one.
        if (!desc->action) {
            mask_irq(desc);
            return;
        }
        // An edge that came in while the handlers ran was masked by the nested entry: open
        // the line again before running for it.
        if ((desc->istate & IRQS_PENDING) && irqd_has(desc, IRQST_MASKED) && !irqd_has(desc, IRQST_DISABLED))
            unmask_irq(desc);
        irq_event_run(desc);
    } while ((desc->istate & IRQS_PENDING) && !irqd_has(desc, IRQST_DISABLED));
}

namespace {

// A chip without the slot (the built-in ones) simply has nothing to end.
void chip_eoi(irq_desc* desc)
{
    if (desc->irq_data.chip->irq_eoi)
        desc->irq_data.chip->irq_eoi(&desc->irq_data);
}

}  // namespace

void handle_fasteoi_irq(irq_desc* desc)
{
    if (!irq_may_run(desc))
        goto out;
    replay_clear(desc);
    if (irq_no_action_or_disabled(desc)) {
        desc->istate |= IRQS_PENDING;
        mask_irq(desc);
        goto out;
    }
    kstat_incr_irqs_this_cpu(desc);
    // The handler's thread finishes after this function returns, so the line is masked before the
    // handlers start.
    if (desc->istate & IRQS_THREAD_MASKED)
        mask_irq(desc);
    irq_event_run_inline(desc);
    // Without thread masking the interrupt is simply ended. With it, the line is ended and
    // reopened if no oneshot thread is outstanding; otherwise it stays masked, and the end is left
    // out here if the chip wants it from the thread.
    if (!(desc->istate & IRQS_THREAD_MASKED)) {
        chip_eoi(desc);
    } else if (!irqd_has(desc, IRQST_DISABLED) && irqd_has(desc, IRQST_MASKED) && !desc->threads_oneshot) {
        chip_eoi(desc);
        unmask_irq(desc);
    } else if (!(desc->irq_data.chip->flags & CHIPF_EOI_IN_THREAD)) {  // read here, not kept across the handlers
        chip_eoi(desc);
    }
    return;
out:
    // Interrupts that were not handled are ended too, unless the chip asks for an end only after
    // handling.
    if (!(desc->irq_data.chip->flags & CHIPF_EOI_IF_HANDLED))
        chip_eoi(desc);
}

void handle_simple_irq(irq_desc* desc)
{
    // No chip callback is used in this flow: masking, acknowledging and ending are left to whoever
    // raises the line.
    if (!irq_may_run(desc))
        return;
    replay_clear(desc);
    if (irq_no_action_or_disabled(desc)) {
        desc->istate |= IRQS_PENDING;
        return;
    }
    kstat_incr_irqs_this_cpu(desc);
    irq_event_run(desc);
}

void handle_untracked_irq(irq_desc* desc)
{
    if (!irq_may_run(desc))
        return;
    replay_clear(desc);
    if (irq_no_action_or_disabled(desc)) {
        desc->istate |= IRQS_PENDING;
        return;
    }
    desc->istate &= ~IRQS_PENDING;
    // The RUNNING flag is managed here because the handlers are called directly, not through
    // irq_event_run; the interrupt is not added to the statistics by this function either.
    irqd_set(desc, IRQST_RUNNING);
    u32 flags = 0;
    __handle_irq_event_percpu(desc, &flags);
    irqd_clear(desc, IRQST_RUNNING);
}

void handle_percpu_devid_irq(irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;
    // Counted per CPU only: the line's total belongs to lines one CPU owns.
    (*desc->kstat_irqs)++;
    kstat_irqs_sum++;
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    unsigned irq = desc->irq_data.irq;
    if (irq_action* a = desc->action) {
        // Each CPU's handler gets its own instance of the per-CPU device data.
        a->handler(int(irq), this_cpu_ptr(a->percpu_dev_id));
    } else {
        unsigned cpu = unsigned(smp_processor_id());
        bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
        // A line that fires without a handler would fire again at once: shut it here.
        if (enabled)
            irq_percpu_disable(desc, cpu);
        // One flag shared by all lines: after the first report, later spurious interrupts are shut
        // off silently.
        static bool reported;
        if (!reported) {
            reported = true;
            pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
        }
    }
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void handle_nested_irq(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return;
    {
        desc_lock_guard g;
        replay_clear(desc);
        if (irq_no_action_or_disabled(desc)) {
            desc->istate |= IRQS_PENDING;
            return;
        }
        kstat_incr_irqs_this_cpu(desc);
        // RUNNING stands in for the descriptor lock, which is released while the thread handlers
        // run and taken again to clear the flag.
        irqd_set(desc, IRQST_RUNNING);
    }
    irqreturn_t ret = IRQ_UNCLAIMED;
    // Only the thread handlers are called, directly in the caller's context. Their results are
    // ORed together, so note_interrupt sees one answer for all actions on the line.
    for (irq_action* a = desc->action; a; a = a->next)
        ret |= a->thread_handler(int(irq), a->dev_id);
    if (!noirqdebug)
        note_interrupt(desc, ret);
    desc_lock_guard g;
    irqd_clear(desc, IRQST_RUNNING);
}

void handle_fasteoi_nmi(irq_desc* desc)
{
    (*desc->kstat_irqs)++;
    kstat_irqs_sum++;
    // Only the first action is called; the list is not walked. No descriptor lock is taken and no
    // state flags are touched on this path.
    if (irq_action* a = desc->action)
        a->handler(int(desc->irq_data.irq), a->dev_id);
    if (desc->irq_data.chip->irq_eoi)
        desc->irq_data.chip->irq_eoi(&desc->irq_data);
}

// ---- installing a flow handler ----

namespace {

// A chained line's flow handler does the work itself, so reaching this action means that the line
// was run like an ordinary one.
irqreturn_t bad_chained_irq(int irq, void* dev_id)
{
    WARN_ONCE(true, "Chained irq %d should not call an action\n", irq);
    return IRQ_UNCLAIMED;
}

// Chained lines carry this action so that they look requested to everyone else.
constexpr irq_action make_chained_action()
{
    irq_action a{};
    a.handler = bad_chained_irq;
    return a;
}

}  // namespace

irq_action chained_action = make_chained_action();

namespace {

void __irq_do_set_handler(irq_desc* desc, irq_flow_handler_t handle, bool is_chained, const char* name)
{
    // A null handler uninstalls: handle_bad_irq takes its place and the line is left disabled at
    // depth 1. A real handler is refused while the line still has the none chip.
    if (!handle) {
        handle = handle_bad_irq;
    } else if (WARN_ON(desc->irq_data.chip == &none_chip)) {
        return;
    }
    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &none_chip)
            mask_ack_irq(desc);
        irqd_set(desc, IRQST_DISABLED);
        if (is_chained)
            desc->action = nullptr;
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;
    if (handle != handle_bad_irq && is_chained) {
        u32 type = irqd_get_trigger_type(&desc->irq_data);
        if (type != IRQ_TYPE_NONE) {
            // Programming the type may have changed the handler through the chip.
            irq_program_trigger(desc, type);
            desc->handle_irq = handle;
        }
        desc->status_use_accessors |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
        desc->action = &chained_action;
        // Activation must precede irq_startup, which warns about inactive lines. Both follow the
        // handler assignment, because an interrupt may arrive as soon as the line opens.
        irq_activate(desc);
        irq_startup(desc, true, false);
    }
}

}  // namespace

void __irq_set_handler(unsigned irq, irq_flow_handler_t handle, bool is_chained, const char* name)
{
    irq_desc* desc = desc_of(irq);
    if (!desc)
        return;
    chip_bus_lock(desc);
    {
        desc_lock_guard g;
        __irq_do_set_handler(desc, handle, is_chained, name);
    }
    chip_bus_sync_unlock(desc);
}

void irq_set_chip_and_handler_name(unsigned irq, irq_chip* chip, irq_flow_handler_t handle, const char* name)
{
    // The chip goes first: in the opposite order, a line still on none_chip would have its handler
    // refused.
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, false, name);
}

void irq_set_chained_handler_and_data(unsigned irq, irq_flow_handler_t handle, void* data)
{
    irq_desc* desc = desc_of(irq);
    if (!desc)
        return;
    chip_bus_lock(desc);
    {
        desc_lock_guard g;
        // Stored before the handler is installed, as that step starts the line and the handler may
        // need its data immediately.
        desc->handler_data = data;
        __irq_do_set_handler(desc, handle, true, nullptr);
    }
    chip_bus_sync_unlock(desc);
}

}  // namespace varnu
