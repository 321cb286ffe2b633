// Handlers of interrupt lines: installing and removing actions, trigger programming, the
// enable/disable nesting and waiting for running handlers.
#include <varnu/bitops.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/init.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/module.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched_policy.h>
#include <varnu/slab.h>
#include <varnu/smp.h>
#include <varnu/string.h>
#include <varnu/task_work.h>

#include "internals.h"

namespace varnu {

// Manages the actions attached to interrupt lines, from request to release. The request functions
// check their arguments and pass through add_action to __setup_irq, which creates handler threads,
// links the action into desc->action and starts the line; __free_irq unlinks it, waits for running
// handlers and stops the threads. Enabling and disabling nest through desc->depth, and
// threads_active lets synchronize_irq wait for thread handlers. Where several locks are needed the
// order is request_mutex, then the chip's bus lock, then the descriptor lock. Per-CPU lines and
// NMIs share add_action but have their own release paths.
bool force_irqthreads;

// The presence of the option is enough; its text is not looked at. Actions set up earlier are not
// converted, because __setup_irq reads the flag once for each new action.
__init_text int threadirqs_option(char* text)
{
    force_irqthreads = true;
    return 0;
}

namespace {

// Nested lines run only their thread handler. __setup_irq puts this function in the hard handler
// slot, so a call in hard interrupt context shows up as a warning instead of running the driver's
// code in the wrong context.
irqreturn_t irq_nested_primary_handler(int irq, void* dev_id)
{
    WARN(true, "Primary handler called for nested irq %d\n", irq);
    return IRQ_UNCLAIMED;
}

// Besides catching a wrong call, the address of this function marks an action as a forced
// secondary; irq_finalize_oneshot compares against it.
irqreturn_t irq_forced_secondary_handler(int irq, void* dev_id)
{
    WARN(true, "Secondary action handler called for irq %d\n", irq);
    return IRQ_UNCLAIMED;
}

// Ends the oneshot state of a threaded action: the line stays masked until every oneshot
// action that was woken for the event has finished its thread run.
void irq_finalize_oneshot(irq_desc* desc, irq_action* action)
{
    // A secondary action never gets a thread_mask bit of its own, so it has nothing to clear. Its
    // primary has already ended the oneshot state before waking it.
    if (!(desc->istate & IRQS_THREAD_MASKED) || action->handler == irq_forced_secondary_handler)
        return;
    for (;;) {
        chip_bus_lock(desc);
        bool retry = false;
        {
            // The running state, the thread's run bit and threads_oneshot have to be judged
            // together, or a new event could slip in between the test and the unmask.
            desc_lock_guard g;
            // The hard handlers of a new event may be between waking us and setting their
            // bit; unmasking now would let that event in on a line it has just masked.
            if (irqd_has(desc, IRQST_RUNNING)) {
                // The locks are dropped before trying again, since the hard handlers need the
                // descriptor lock to finish.
                retry = true;
            } else if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
                // If the run bit is set again, a new event has already queued this thread, so its
                // mask bit stays and the next run finishes the job. Otherwise, with
                // threads_oneshot at 0b11, the thread owning 0b01 leaves 0b10 and the line stays
                // masked; the thread owning 0b10 then brings it to 0 and unmasks.
                desc->threads_oneshot &= ~action->thread_mask;
                if (!desc->threads_oneshot && !irqd_has(desc, IRQST_DISABLED) && irqd_has(desc, IRQST_MASKED)) {
                    // Such chips expect the end-of-interrupt only once the thread is done, so it
                    // is sent here, just before the line is opened again.
                    if (desc->irq_data.chip->flags & CHIPF_EOI_IN_THREAD)
                        desc->irq_data.chip->irq_eoi(&desc->irq_data);
                    unmask_irq(desc);
                }
            }
        }
        chip_bus_sync_unlock(desc);
        if (!retry)
            return;
        cpu_relax();
    }
}

// Gives back one count in threads_active. The count that reaches zero wakes the sleepers in
// synchronize_irq, so each run taken from the run bit must be paired with exactly one call.
void wake_threads_waitq(irq_desc* desc)
{
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up_all(&desc->wait_for_threads);
}

irqreturn_t irq_thread_run(irq_desc* desc, irq_action* action, bool forced)
{
    irqreturn_t ret;
    // A forced handler was written for hard interrupt context and may rely on not being
    // interrupted on its CPU, so that is recreated around the call. Interrupts come back on before
    // bottom halves, because local_bh_enable may run pending softirqs.
    if (forced) {
        local_bh_disable();
        local_irq_disable();
        ret = action->thread_handler(int(action->irq), action->dev_id);
        local_irq_enable();
        local_bh_enable();
    } else {
        ret = action->thread_handler(int(action->irq), action->dev_id);
    }
    if (ret == IRQ_CLAIMED)
        atomic_inc(&desc->threads_handled);
    // The line is released before the secondary is woken: the former hard handler has run by now,
    // and the secondary's work goes on with the line open.
    irq_finalize_oneshot(desc, action);
    if (ret == IRQ_WAKE_THREAD) {
        // Only forced threading creates a secondary. A thread handler that returns IRQ_WAKE_THREAD
        // without one has nobody to wake, which is warned about once.
        irq_action* sec = action->secondary;
        if (!WARN_ON_ONCE(!sec))
            __irq_wake_thread(desc, sec);
    }
    return ret;
}

// The exit hook lives on the thread's own stack: it is only ever run by that thread.
struct irq_thread_exit_hook {
    task_work_item work;
    irq_action* action;
};

// Runs from task work when the thread dies inside a handler, for instance after an oops. In the
// normal exit path irq_thread has already removed the hook.
void irq_thread_dtor(task_work_item* w)
{
    irq_action* action = container_of(w, &irq_thread_exit_hook::work)->action;
    task_struct* tsk = current;
    if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
        return;
    pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm, tsk->pid,
           int(action->irq));
    irq_desc* desc = irq_to_desc(action->irq);
    // A request still pending here was counted in threads_active but will never be taken. Without
    // giving it back, synchronize_irq would wait forever.
    if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        wake_threads_waitq(desc);
    // Clears the dead thread's oneshot bit, which could otherwise keep the line masked for the
    // other actions sharing it.
    irq_finalize_oneshot(desc, action);
}

// Takes the next run request; false when the thread was asked to stop and has none left.
bool irq_wait_for_interrupt(irq_action* action)
{
    for (;;) {
        // The state is set before the bits are tested. A wake-up arriving between the test and
        // schedule() then puts the task back to running, and schedule() returns instead of
        // sleeping through the request.
        current->state = TASK_INTERRUPTIBLE;
        if (kthread_should_stop()) {
            // A request that raced with the stop still gets its run.
            if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
                current->state = TASK_RUNNING;
                return true;
            }
            current->state = TASK_RUNNING;
            return false;
        }
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            current->state = TASK_RUNNING;
            return true;
        }
        schedule();
    }
}

// Body of a handler thread. Each turn takes one run request, runs the handler and only then drops
// the active count, so that a waiter in synchronize_irq sees the whole run, including the oneshot
// unmask, as finished.
int irq_thread(void* data)
{
    auto* action = static_cast<irq_action*>(data);
    irq_desc* desc = irq_to_desc(action->irq);
    // Both parts are needed: the global switch alone does not make an ordinary threaded action run
    // with interrupts off.
    bool forced = force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags);
    irq_thread_exit_hook hook{};
    hook.action = action;
    init_task_work(&hook.work, irq_thread_dtor);
    // A thread that cannot register its hook still works; it only loses the clean-up on death.
    WARN_ON(task_work_push(current, &hook.work, false));
    while (irq_wait_for_interrupt(action)) {
        irq_thread_run(desc, action, forced);
        wake_threads_waitq(desc);
    }
    // A stopping thread has nothing left that the hook would clean up.
    task_work_remove_func(current, irq_thread_dtor);
    return 0;
}

// The handler thread of an action: real-time FIFO, above every ordinary task, the thread of
// a forced secondary action one step below its primary's.
int irq_thread_create(irq_action* action, unsigned irq, bool secondary)
{
    // kthread_create leaves the thread asleep. __setup_irq wakes it once the action is linked, so
    // the thread function cannot run for an action that might still be refused.
    task_struct* t = secondary ? kthread_create(irq_thread, action, "irq/%d-s-%s", int(irq), action->name)
                               : kthread_create(irq_thread, action, "irq/%d-%s", int(irq), action->name);
    if (IS_ERR(t))
        return int(PTR_ERR(t));
    sched_param param{};
    param.sched_priority = secondary ? 49 : 50;
    WARN_ON(sched_setscheduler_nocheck(t, SCHED_FIFO, &param));
    // The reference keeps the task record while free_irq stops a thread that may already
    // have died.
    get_task_struct(t);
    action->thread = t;
    set_bit(IRQTF_AFFINITY, &action->thread_flags);
    return 0;
}

// Does nothing for actions without a thread, so error paths may call it at any stage. kthread_stop
// returns only after the thread has exited, and a thread that has started still serves a pending
// request first.
void irq_thread_stop(irq_action* action)
{
    task_struct* t = action->thread;
    if (!t)
        return;
    // The reference taken at creation is dropped only after the stop, since the task record must
    // stay valid even if the thread died earlier.
    kthread_stop(t);
    put_task_struct(t);
    action->thread = nullptr;
}

// Moves the hard handler of an action into a thread. With both handler h and thread handler t
// given, the default primary takes the hard slot, the thread runs h, and t moves to a secondary
// action that is woken when h returns IRQ_WAKE_THREAD. The return value is false both for an
// exempt action and for a failed allocation, so the caller has to test *err.
bool irq_setup_forced_threading(irq_action* action, int* err)
{
    *err = 0;
    if (!force_irqthreads || (action->flags & (IRQA_NOTHREAD | IRQA_PERCPU | IRQA_ONESHOT)) ||
        action->handler == irq_default_primary_handler)
        return false;
    // The device is not quieted until the old hard handler runs in the thread, so the line has to
    // stay masked until then.
    action->flags |= IRQA_ONESHOT;
    if (action->handler && action->thread_handler) {
        auto* sec = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
        if (!sec) {
            *err = -ENOMEM;
            return false;
        }
        // The thread handler is copied to the secondary first, because the primary's field is
        // overwritten with the hard handler below.
        sec->handler = irq_forced_secondary_handler;
        sec->thread_handler = action->thread_handler;
        sec->dev_id = action->dev_id;
        sec->irq = action->irq;
        sec->name = action->name;
        action->secondary = sec;
    }
    action->thread_flags |= 1UL << IRQTF_FORCED_THREAD;
    action->thread_handler = action->handler;
    action->handler = irq_default_primary_handler;
    return true;
}

// Waits until no hard handler runs on the line. The outer spin is lock-free so that the handlers
// can take the descriptor lock, and the result is then confirmed under it. With sync_chip the
// controller is also asked whether an interrupt is still active there, which catches one that a
// CPU has accepted but not begun to handle. Calling this from the line's own handler would spin
// forever.
void wait_hard_handlers(irq_desc* desc, bool sync_chip)
{
    for (;;) {
        while (irqd_has(desc, IRQST_RUNNING))
            cpu_relax();
        desc_lock_guard g;
        bool inprogress = irqd_has(desc, IRQST_RUNNING);
        irq_chip* chip = desc->irq_data.chip;
        if (!inprogress && sync_chip && chip->irq_get_irqchip_state) {
            bool active = false;
            // A chip that fails to report its state is treated as idle, so an error cannot keep
            // the loop going.
            if (chip->irq_get_irqchip_state(&desc->irq_data, IRQCHIP_STATE_ACTIVE, &active) == 0)
                inprogress = active;
        }
        if (!inprogress)
            return;
    }
}

// Attaches an action to a line and returns 0 or a negative error. Module reference, threads, chip
// resources and locks are acquired in that order, and the labels at the end undo them in reverse.
// On failure the action is not linked and its memory, including any secondary, still belongs to
// the caller.
int __setup_irq(unsigned irq, irq_desc* desc, irq_action* nw)
{
    if (!desc)
        return -EINVAL;
    if (desc->irq_data.chip == &none_chip)
        return -ENOSYS;
    // This reference keeps the controller's module loaded while the action exists; __free_irq or
    // out_mput gives it back.
    if (!try_module_get(desc->owner))
        return -ENODEV;

    // Has to be set before any thread or secondary is made: the secondary copies it, and
    // irq_thread finds its descriptor through it.
    nw->irq = irq;
    // A request without a trigger takes the type the line already has, so the comparison with
    // existing actions below does not refuse it for naming none.
    if (!(nw->flags & IRQA_TRIGGER_MASK))
        nw->flags |= irqd_get_trigger_type(&desc->irq_data);

    int ret = 0;
    irq_chip* chip = desc->irq_data.chip;
    if (irq_settings(desc) & IRQ_NESTED) {
        if (!nw->thread_handler) {
            ret = -EINVAL;
            goto out_mput;
        }
        // Nested actions get no thread of their own and skip forced threading altogether.
        nw->handler = irq_nested_primary_handler;
    } else {
        if (!(irq_settings(desc) & IRQ_NOTHREAD)) {
            irq_setup_forced_threading(nw, &ret);
            if (ret)
                goto out_mput;
        }
        if (nw->thread_handler) {
            // Threads are created before any lock is taken, because kthread_create allocates and
            // sleeps.
            ret = irq_thread_create(nw, irq, false);
            if (ret)
                goto out_mput;
        }
        if (nw->secondary) {
            ret = irq_thread_create(nw->secondary, irq, true);
            if (ret)
                goto out_thread;
        }
    }
    // A chip marked as safe needs no masking between hard handler and thread, so the flag is
    // dropped and the check for a missing hard handler below is skipped for it too.
    if (chip->flags & CHIPF_ONESHOT_SAFE)
        nw->flags &= ~IRQA_ONESHOT;

    // Held across the whole change, it keeps a concurrent request or free from altering the action
    // list, even while the descriptor lock is dropped.
    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    // Chip resources belong to the line, not the action: the first action requests them and the
    // last one to go releases them.
    if (!desc->action && chip->irq_request_resources) {
        ret = chip->irq_request_resources(&desc->irq_data);
        if (ret) {
            pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", nw->name, int(irq),
                   chip->name);
            goto out_bus_unlock;
        }
    }
    {
        desc_lock_guard g;
        irq_action** old_ptr = &desc->action;
        irq_action* old = *old_ptr;
        bool shared = false;
        unsigned long thread_mask = 0;
        if (old) {
            if (desc->istate & IRQS_NMI_LINE) {
                pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", nw->name,
                       int(irq), chip->name);
                ret = -EINVAL;
                goto out_release;
            }
            u32 oldtype;
            // A line whose type was never fixed takes the newcomer's trigger as its own, so in
            // that case the type comparison below always passes.
            if (irqd_has(desc, IRQST_TRIGGER_FIXED)) {
                oldtype = irqd_get_trigger_type(&desc->irq_data);
            } else {
                oldtype = nw->flags & IRQA_TRIGGER_MASK;
                irqd_set_trigger_type(&desc->irq_data, oldtype);
            }
            // Sharing needs IRQA_SHARED on both sides, the same trigger, and agreement on oneshot
            // and per-CPU. For example, old SHARED|ONESHOT against new SHARED leaves ONESHOT in
            // the XOR and gives -EBUSY. Testing only the first action is enough, since later ones
            // passed the same test.
            if (!((old->flags & nw->flags) & IRQA_SHARED) || (oldtype != (nw->flags & IRQA_TRIGGER_MASK)) ||
                ((old->flags ^ nw->flags) & IRQA_ONESHOT) || ((old->flags ^ nw->flags) & IRQA_PERCPU)) {
                if (!(nw->flags & IRQA_SHARE_PROBE))
                    pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", int(irq), nw->flags,
                           nw->name, old->flags, old->name);
                ret = -EBUSY;
                goto out_release;
            }
            // Collects the oneshot bits in use and leaves old_ptr at the last next field, where
            // the new action is linked at the end.
            do {
                thread_mask |= old->thread_mask;
                old_ptr = &old->next;
                old = *old_ptr;
            } while (old);
            shared = true;
        }

        if (nw->flags & IRQA_ONESHOT) {
            // 32 oneshot actions per line: the mask is a 32-bit word on the target.
            if ((thread_mask & 0xffffffffUL) == 0xffffffffUL) {
                ret = -EBUSY;
                goto out_release;
            }
            // Takes the lowest free bit: with masks 0b1011 in use, ffz gives 2 and the new action
            // gets 0b100.
            nw->thread_mask = 1UL << ffz(thread_mask);
        } else if (nw->handler == irq_default_primary_handler && !(chip->flags & CHIPF_ONESHOT_SAFE)) {
            pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", int(irq));
            ret = -EINVAL;
            goto out_release;
        }

        if (!shared) {
            init_waitqueue_head(&desc->wait_for_threads);
            if (nw->flags & IRQA_TRIGGER_MASK) {
                // The trigger is programmed before the line is started, so that no event arrives
                // under the wrong type.
                ret = irq_program_trigger(desc, nw->flags & IRQA_TRIGGER_MASK);
                if (ret)
                    goto out_release;
            }
            irq_activate(desc);
            // State left from an earlier user or from probing is cleared, so the new action starts
            // without old masking or spurious marks.
            desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_THREAD_MASKED | IRQS_WAITING);
            irqd_clear(desc, IRQST_RUNNING);
            if (nw->flags & IRQA_PERCPU) {
                irqd_set(desc, IRQST_PERCPU);
                desc->status_use_accessors |= IRQ_PER_CPU;
            }
            if (nw->flags & IRQA_ONESHOT)
                desc->istate |= IRQS_THREAD_MASKED;
            if (nw->flags & IRQA_NOBALANCE) {
                desc->status_use_accessors |= IRQ_NOBALANCE;
                irqd_set(desc, IRQST_NOBALANCE);
            }
            if (irq_settings(desc) & IRQ_NOAUTOEN) {
                // The line stays off with one disable level outstanding, so the first enable_irq
                // starts it. Sharing is warned about here, because another user would expect
                // interrupts that do not come until someone enables the line.
                desc->depth = 1;
                WARN_ON_ONCE(nw->flags & IRQA_SHARED);
            } else {
                irq_startup(desc, false, false);
            }
        } else if ((nw->flags & IRQA_TRIGGER_MASK) &&
                   (nw->flags & IRQA_TRIGGER_MASK) != irqd_get_trigger_type(&desc->irq_data)) {
            pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", int(irq),
                    irqd_get_trigger_type(&desc->irq_data), nw->flags & IRQA_TRIGGER_MASK);
        }
        *old_ptr = nw;
        // Counts of unhandled events belong to the old set of handlers; the new one may be the
        // handler that claims them.
        desc->irq_count = 0;
        desc->irqs_unhandled = 0;
        // A line that was shut off as spurious gets another chance with the new action. The mark
        // is cleared first, and __enable_irq takes back one disable level.
        if (shared && (desc->istate & IRQS_SPURIOUS_OFF)) {
            desc->istate &= ~IRQS_SPURIOUS_OFF;
            __enable_irq(desc);
        }
    }
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
    // New threads start asleep: let them reach their wait before the first event.
    if (nw->thread)
        wake_up_process(nw->thread);
    if (nw->secondary && nw->secondary->thread)
        wake_up_process(nw->secondary->thread);
    register_irq_proc(irq, desc);
    register_handler_proc(irq, nw);
    return 0;

out_release:
    // No linked action means this call was the first user, so any resources were taken for it
    // alone. If the line is already shared, they belong to the others and stay.
    if (!desc->action && chip->irq_release_resources)
        chip->irq_release_resources(&desc->irq_data);
out_bus_unlock:
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
out_thread:
    irq_thread_stop(nw);
    if (nw->secondary)
        irq_thread_stop(nw->secondary);
out_mput:
    module_put(desc->owner);
    return ret;
}

// Detaches the action with this dev_id and returns it, or null after a warning if there is none.
// It frees the secondary but not the action itself, because remove_irq works on memory owned by
// its caller. It can sleep while stopping threads, hence the warning in interrupt context.
irq_action* __free_irq(irq_desc* desc, void* dev_id)
{
    unsigned irq = desc->irq_data.irq;
    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", int(irq));
    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    irq_action* action;
    {
        desc_lock_guard g;
        // Walking with a pointer to the link lets the head and the middle of the list be unlinked
        // by the same assignment.
        irq_action** pp = &desc->action;
        for (;;) {
            action = *pp;
            if (!action) {
                WARN(true, "Trying to free already-free IRQ %d\n", int(irq));
                break;
            }
            if (action->dev_id == dev_id)
                break;
            pp = &action->next;
        }
        if (action) {
            *pp = action->next;
            // Only the last action takes the line down; others sharing it keep receiving events.
            if (!desc->action) {
                desc->status_use_accessors &= ~IRQ_EAGER_MASK;
                irq_shutdown(desc);
            }
        }
    }
    chip_bus_sync_unlock(desc);
    if (!action) {
        mutex_unlock(&desc->request_mutex);
        return nullptr;
    }
    unregister_handler_proc(irq, action);
    // The action is already unlinked, so new events cannot reach it, but a handler that started
    // earlier may still be using it. It may also wake the thread, so the threads are stopped only
    // after this wait.
    wait_hard_handlers(desc, true);
    irq_thread_stop(action);
    if (action->secondary)
        irq_thread_stop(action->secondary);
    // request_mutex is still held, so no new action can have appeared since the unlink, and the
    // resources are really unused.
    if (!desc->action) {
        chip_bus_lock(desc);
        {
            desc_lock_guard g;
            irqd_clear(desc, IRQST_ACTIVE);
        }
        if (desc->irq_data.chip->irq_release_resources)
            desc->irq_data.chip->irq_release_resources(&desc->irq_data);
        chip_bus_sync_unlock(desc);
    }
    mutex_unlock(&desc->request_mutex);
    module_put(desc->owner);
    kfree(action->secondary);
    action->secondary = nullptr;
    return action;
}

}  // namespace

// Stands in when no hard handler is given and only asks for the thread. Its address also serves as
// a marker: forced threading skips actions that already use it, and __setup_irq demands oneshot
// for them.
irqreturn_t irq_default_primary_handler(int irq, void* dev_id)
{
    return IRQ_WAKE_THREAD;
}

// Sets the trigger type in the chip and mirrors it in the descriptor. A chip without irq_set_type
// counts as success, so a fixed-type controller does not make requests fail. The descriptor lock
// must be held by the caller.
int irq_program_trigger(irq_desc* desc, unsigned long flags)
{
    irq_chip* chip = desc->irq_data.chip;
    if (!chip || !chip->irq_set_type)
        return 0;
    bool unmask = false;
    // Some chips can raise a false event while their type changes, so the line is masked
    // meanwhile. It is opened again only if it is not disabled, and that also happens when the
    // change fails.
    if (chip->flags & CHIPF_MASK_FOR_TYPE) {
        if (!irqd_has(desc, IRQST_MASKED))
            mask_irq(desc);
        if (!irqd_has(desc, IRQST_DISABLED))
            unmask = true;
    }
    flags &= IRQ_TYPE_SENSE_MASK;
    int ret = chip->irq_set_type(&desc->irq_data, u32(flags));
    switch (ret) {
    case IRQ_SET_MASK_OK:
    case IRQ_SET_MASK_OK_DONE:
        // For these two results the core records the new type itself. With IRQ_SET_MASK_OK_NOCOPY
        // the chip has already done so, and the code below just reads back what is stored.
        irqd_clear(desc, IRQST_TRIGGER_MASK);
        irqd_set(desc, u32(flags));
        [[fallthrough]];
    case IRQ_SET_MASK_OK_NOCOPY: {
        u32 trigger = irqd_get_trigger_type(&desc->irq_data);
        desc->status_use_accessors = (desc->status_use_accessors & ~IRQ_TYPE_SENSE_MASK) | trigger;
        // The level marks are derived from the type, so they are cleared first and set again only
        // for level triggers; a change from level to edge thus leaves none behind.
        desc->status_use_accessors &= ~IRQ_LEVEL;
        irqd_clear(desc, IRQST_LEVEL);
        if (trigger & IRQ_TYPE_LEVEL_MASK) {
            desc->status_use_accessors |= IRQ_LEVEL;
            irqd_set(desc, IRQST_LEVEL);
        }
        ret = 0;
        break;
    }
    default:
        pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags, desc->irq_data.irq,
               reinterpret_cast<void*>(chip->irq_set_type));
    }
    if (unmask)
        unmask_irq(desc);
    return ret;
}

namespace {

// A new action for a line, freed again when the line refuses it.
int add_action(unsigned irq, irq_desc* desc, irq_handler_t handler, irq_handler_t thread_handler, u32 flags,
               const char* name, void* dev_id, void* percpu_dev_id)
{
    auto* action = static_cast<irq_action*>(kzalloc(sizeof(irq_action), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_handler = thread_handler;
    action->flags = flags;
    action->name = name;
    action->dev_id = dev_id;
    action->percpu_dev_id = percpu_dev_id;
    int ret = __setup_irq(irq, desc, action);
    // __setup_irq may have attached a secondary before it failed. Its thread has been stopped by
    // then, so both records can be freed.
    if (ret) {
        kfree(action->secondary);
        kfree(action);
    }
    return ret;
}

}  // namespace

int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_handler, unsigned long irqflags,
                         const char* devname, void* dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    // A shared action needs a dev_id because __free_irq finds it by that value alone. Conditional
    // suspend makes sense only on a shared line and contradicts IRQA_NO_SUSPEND.
    if (((irqflags & IRQA_SHARED) && !dev_id) ||
        (!(irqflags & IRQA_SHARED) && (irqflags & IRQA_COND_SUSPEND)) ||
        ((irqflags & IRQA_NO_SUSPEND) && (irqflags & IRQA_COND_SUSPEND)))
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || (irq_settings(desc) & IRQ_NOREQUEST))
        return -EINVAL;
    // Lines with a per-CPU cookie are requested through __request_percpu_irq, which stores the
    // cookie in a different field.
    if (WARN_ON(irq_settings(desc) & IRQ_PERCPU_COOKIE))
        return -EINVAL;
    if (!handler) {
        if (!thread_handler)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }
    return add_action(irq, desc, handler, thread_handler, u32(irqflags), devname, dev_id, nullptr);
}

// Returns 0 when the handler went in as a hard handler, 1 when the line is nested and it runs in a
// thread, and a negative error otherwise. Callers must therefore test for a value below zero, not
// for nonzero.
int request_any_context_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name,
                            void* dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (irq_settings(desc) & IRQ_NESTED) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return ret ? ret : 1;
    }
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

// The action comes from the caller and is linked as it is, not copied, so it must stay valid until
// remove_irq has returned.
int setup_irq(unsigned irq, irq_action* act)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings(desc) & IRQ_PERCPU_COOKIE))
        return -EINVAL;
    return __setup_irq(irq, desc, act);
}

void remove_irq(unsigned irq, irq_action* act)
{
    irq_desc* desc = irq_to_desc(irq);
    if (desc && !WARN_ON(irq_settings(desc) & IRQ_PERCPU_COOKIE))
        __free_irq(desc, act->dev_id);
}

const void* free_irq(unsigned irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings(desc) & IRQ_PERCPU_COOKIE))
        return nullptr;
    irq_action* action = __free_irq(desc, dev_id);
    if (!action)
        return nullptr;
    // The name is read before the action is freed. The string itself belongs to the requester, who
    // may release it after getting it back.
    const char* name = action->name;
    kfree(action);
    return name;
}

// ---- enable and disable ----

void __disable_irq(irq_desc* desc)
{
    // Only the step from 0 to 1 touches the hardware; a second disable just raises the depth to 2
    // and needs its own enable. The caller holds the descriptor lock.
    if (!desc->depth++)
        irq_disable(desc, irq_settings(desc) & IRQ_EAGER_MASK);
}

void __enable_irq(irq_desc* desc)
{
    // Depth 3 drops to 2 and the line stays off; only at depth 1 is it started again. An enable at
    // depth 0, or one that would start a line held off by suspend, is warned about and changes
    // nothing.
    switch (desc->depth) {
    case 0:
    err_out:
        WARN(true, "Unbalanced enable for IRQ %d\n", int(desc->irq_data.irq));
        break;
    case 1:
        if (desc->istate & IRQS_PM_SUSPENDED)
            goto err_out;
        desc->status_use_accessors |= IRQ_NOPROBE;
        irq_startup(desc, true, false);
        break;
    default:
        desc->depth--;
    }
}

// Returns without waiting, so a handler may use it on its own line. A handler already running on
// another CPU can still be active afterwards.
int disable_irq_nosync(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || (irq_settings(desc) & IRQ_PERCPU_COOKIE))
        return -EINVAL;
    chip_bus_lock(desc);
    {
        desc_lock_guard g;
        __disable_irq(desc);
    }
    chip_bus_sync_unlock(desc);
    return 0;
}

// Also waits for running hard and thread handlers, so it may sleep. It must not be called from a
// handler of the same line, nor with a lock held that such a handler needs, or it would wait for
// itself.
void disable_irq(unsigned irq)
{
    if (!disable_irq_nosync(irq))
        synchronize_irq(irq);
}

// Waits for the hard handlers only. True means no thread handler was active either; false means
// one is still active or the line could not be disabled.
bool disable_hardirq(unsigned irq)
{
    if (!disable_irq_nosync(irq))
        return synchronize_hardirq(irq);
    return false;
}

void enable_irq(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || (irq_settings(desc) & IRQ_PERCPU_COOKIE))
        return;
    // Without a real chip there is nothing to switch on, which points to an enable that came
    // before the line was set up.
    if (desc->irq_data.chip == &none_chip || !desc->irq_data.chip) {
        pr_err("enable_irq before setup/request_irq: irq %u\n", irq);
        return;
    }
    chip_bus_lock(desc);
    {
        desc_lock_guard g;
        __enable_irq(desc);
    }
    chip_bus_sync_unlock(desc);
}

bool synchronize_hardirq(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return true;
    wait_hard_handlers(desc, false);
    return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return;
    // Hard handlers go first because they are what wakes the threads; checking threads_active
    // earlier could miss a thread about to be woken.
    wait_hard_handlers(desc, true);
    // Then the thread handlers: woken threads count in threads_active until their run ends.
    wait_event(&desc->wait_for_threads, [desc] { return !atomic_read(&desc->threads_active); });
}

// Wake-up requests nest like disables, but in wake_depth. On, on, off takes the depth through 1, 2
// and 1 and calls the chip only for the first; a second off reaches 0 and calls it again.
int irq_set_irq_wake(unsigned irq, unsigned on)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || (desc->istate & IRQS_NMI_LINE))
        return -EINVAL;
    chip_bus_lock(desc);
    int ret = 0;
    {
        desc_lock_guard g;
        irq_chip* chip = desc->irq_data.chip;
        auto set_wake = [&](unsigned v) -> int {
            // A chip with this flag needs no programming for wake-up, so the request succeeds; a
            // chip with neither the flag nor a hook reports -ENXIO.
            if (chip->flags & CHIPF_NO_SET_WAKE)
                return 0;
            return chip->irq_set_wake ? chip->irq_set_wake(&desc->irq_data, v) : -ENXIO;
        };
        if (on) {
            if (desc->wake_depth++ == 0) {
                ret = set_wake(1);
                // If the chip refuses, the depth goes back to its value before the call, so the
                // count keeps matching the hardware and the caller can try again.
                if (ret)
                    desc->wake_depth = 0;
                else
                    irqd_set(desc, IRQST_WAKE_SOURCE);
            }
        } else if (desc->wake_depth == 0) {
            WARN(true, "Unbalanced IRQ %d wake disable\n", int(irq));
        } else if (--desc->wake_depth == 0) {
            ret = set_wake(0);
            if (ret)
                desc->wake_depth = 1;
            else
                irqd_clear(desc, IRQST_WAKE_SOURCE);
        }
    }
    chip_bus_sync_unlock(desc);
    return ret;
}

// Lets a driver start the thread of its own action without a hardware event. The lock keeps the
// action in the list meanwhile; an action without a thread is left alone.
void irq_wake_thread(unsigned irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings(desc) & IRQ_PERCPU_COOKIE))
        return;
    desc_lock_guard g;
    for (irq_action* a = desc->action; a; a = a->next) {
        if (a->dev_id == dev_id) {
            if (a->thread)
                __irq_wake_thread(desc, a);
            break;
        }
    }
}

int irq_get_irqchip_state(unsigned irq, int which, bool* state)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->irq_data.chip->irq_get_irqchip_state)
        return -EINVAL;
    // The bus lock is taken outside the descriptor lock because a controller behind a slow bus may
    // sleep in it. The matching unlock comes after the descriptor lock is dropped, for the same
    // reason.
    chip_bus_lock(desc);
    int ret;
    {
        desc_lock_guard g;
        ret = desc->irq_data.chip->irq_get_irqchip_state(&desc->irq_data, which, state);
    }
    chip_bus_sync_unlock(desc);
    return ret;
}

int irq_set_irqchip_state(unsigned irq, int which, bool val)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->irq_data.chip->irq_set_irqchip_state)
        return -EINVAL;
    chip_bus_lock(desc);
    int ret;
    {
        desc_lock_guard g;
        ret = desc->irq_data.chip->irq_set_irqchip_state(&desc->irq_data, which, val);
    }
    chip_bus_sync_unlock(desc);
    return ret;
}

int irq_set_vcpu_affinity(unsigned irq, void* vcpu_info)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc_lock_guard g;
    irq_chip* chip = desc->irq_data.chip;
    if (!chip || !chip->irq_set_vcpu_affinity)
        return -ENOSYS;
    return chip->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info);
}

// ---- per-CPU-cookie lines ----
//
// Such a line has one action whose cookie is a per-CPU pointer; it is never shared, never
// threaded and never started by the request: each CPU enables it for itself.

namespace {

bool is_percpu_line(const irq_desc* desc) { return irq_settings(desc) & IRQ_PERCPU_COOKIE; }

// NMI delivery needs a chip that can do it and no slow-bus locking, which could sleep.
bool irq_supports_nmi(const irq_desc* desc)
{
    const irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_bus_lock || chip->irq_bus_sync_unlock)
        return false;
    return chip->flags & CHIPF_NMI_CAPABLE;
}

int irq_nmi_setup(irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;
    // A chip without the hook yields -EINVAL, so a request fails instead of leaving a line marked
    // as NMI but never set up for it.
    return chip->irq_nmi_setup ? chip->irq_nmi_setup(&desc->irq_data) : -EINVAL;
}

void irq_nmi_teardown(irq_desc* desc)
{
    irq_chip* chip = desc->irq_data.chip;
    if (chip->irq_nmi_teardown)
        chip->irq_nmi_teardown(&desc->irq_data);
}

irq_action* __free_percpu_irq(unsigned irq, irq_desc* desc, void* dev_id)
{
    irq_action* action;
    {
        desc_lock_guard g;
        action = desc->action;
        // These actions have a null dev_id, so the cookie is compared through percpu_dev_id. The
        // line is not shared, so the head of the list is the only candidate.
        if (!action || action->percpu_dev_id != dev_id) {
            WARN(true, "Trying to free already-free IRQ %d\n", int(irq));
            return nullptr;
        }
        // The line is not shut down here: each CPU is expected to have called disable_percpu_irq
        // first. A CPU left enabled is only warned about, and the action goes anyway.
        if (!cpumask_empty(desc->percpu_enabled))
            WARN(true, "percpu IRQ %d still enabled on CPU%d!\n", int(irq), 0);
        desc->action = nullptr;
        desc->istate &= ~IRQS_NMI_LINE;
    }
    unregister_handler_proc(irq, action);
    module_put(desc->owner);
    return action;
}

// Undoes a request of an NMI: the action goes, the line is shut down and its resources given
// back; the action's name is returned.
const char* cleanup_nmi(unsigned irq, irq_desc* desc)
{
    irq_action* action;
    {
        desc_lock_guard g;
        desc->istate &= ~IRQS_NMI_LINE;
        action = desc->action;
        desc->action = nullptr;
        desc->status_use_accessors &= ~IRQ_EAGER_MASK;
        // Reached both after a failed set-up and from free_nmi, so the shutdown cannot assume the
        // line is in use or already disabled.
        irq_shutdown(desc);
        irqd_clear(desc, IRQST_ACTIVE);
    }
    const char* name = nullptr;
    if (!WARN_ON(!action)) {
        name = action->name;
        unregister_handler_proc(irq, action);
        kfree(action);
    }
    if (desc->irq_data.chip->irq_release_resources)
        desc->irq_data.chip->irq_release_resources(&desc->irq_data);
    module_put(desc->owner);
    return name;
}

}  // namespace

int __request_percpu_irq(unsigned irq, unsigned long flags, irq_handler_t handler, const char* devname,
                         void* percpu_dev_id)
{
    if (!percpu_dev_id || !handler)
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !is_percpu_line(desc) || (irq_settings(desc) & IRQ_NOREQUEST))
        return -EINVAL;
    // Only no flags or exactly IRQA_TIMER_SET are accepted. IRQA_PERCPU is added below, which also
    // keeps the handler out of forced threading.
    if (flags && flags != IRQA_TIMER_SET)
        return -EINVAL;
    return add_action(irq, desc, handler, nullptr, u32(flags) | IRQA_PERCPU | IRQA_NO_SUSPEND, devname, nullptr,
                      percpu_dev_id);
}

void free_percpu_irq(unsigned irq, void* percpu_dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(!is_percpu_line(desc)))
        return;
    chip_bus_lock(desc);
    // The action comes back null when the cookie does not match, and kfree accepts that.
    kfree(__free_percpu_irq(irq, desc, percpu_dev_id));
    chip_bus_sync_unlock(desc);
}

// Enables the line for the calling CPU only, so each CPU that wants it must make the call itself,
// without moving to another CPU in between.
void enable_percpu_irq(unsigned irq, unsigned type)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(!desc->percpu_enabled))
        return;
    chip_bus_lock(desc);
    {
        desc_lock_guard g;
        // No type given: keep the one the line has.
        type &= IRQ_TYPE_SENSE_MASK;
        if (type == IRQ_TYPE_NONE)
            type = irqd_get_trigger_type(&desc->irq_data);
        bool ok = true;
        if (type != IRQ_TYPE_NONE && irq_program_trigger(desc, type)) {
            WARN(true, "failed to set type for IRQ%d\n", int(irq));
            // If the type cannot be set, the line stays off on this CPU rather than running with
            // the wrong trigger.
            ok = false;
        }
        if (ok)
            irq_percpu_enable(desc, unsigned(smp_processor_id()));
    }
    chip_bus_sync_unlock(desc);
}

void disable_percpu_irq(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(!desc->percpu_enabled))
        return;
    chip_bus_lock(desc);
    {
        desc_lock_guard g;
        irq_percpu_disable(desc, unsigned(smp_processor_id()));
    }
    chip_bus_sync_unlock(desc);
}

// The answer concerns the calling CPU and holds only while the caller stays on it.
bool irq_percpu_is_enabled(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return false;
    desc_lock_guard g;
    return cpumask_test_cpu(unsigned(smp_processor_id()), desc->percpu_enabled);
}

int irq_get_percpu_devid_partition(unsigned irq, cpumask* affinity)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !desc->percpu_enabled)
        return -EINVAL;
    // A null affinity is allowed and turns the call into a test for whether this is a per-CPU
    // line.
    if (affinity)
        *affinity = *desc->percpu_affinity;
    return 0;
}

// ---- NMIs ----

int request_nmi(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    // An NMI stays on the CPU it was set up for and cannot be shared or polled.
    if ((flags & (IRQA_SHARED | IRQA_COND_SUSPEND | IRQA_POLLABLE)) || !(flags & IRQA_PERCPU) || !handler)
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    // IRQ_NOAUTOEN is required so that __setup_irq leaves the line off; otherwise it could fire as
    // an ordinary interrupt before NMI delivery is set up below. The caller enables it afterwards.
    if (!desc || (irq_settings(desc) & IRQ_NOREQUEST) || !(irq_settings(desc) & IRQ_NOAUTOEN) ||
        is_percpu_line(desc) || !irq_supports_nmi(desc))
        return -EINVAL;
    int ret = add_action(irq, desc, handler, nullptr, u32(flags) | IRQA_NOTHREAD | IRQA_NOBALANCE, name, dev_id,
                         nullptr);
    if (ret)
        return ret;
    {
        desc_lock_guard g;
        // The mark is set before the chip is asked, and under the same lock, so that a later
        // request finds the line closed to sharing. cleanup_nmi clears it again on failure.
        desc->istate |= IRQS_NMI_LINE;
        ret = irq_nmi_setup(desc);
    }
    if (ret) {
        (void)cleanup_nmi(irq, desc);
        return -EINVAL;
    }
    return 0;
}

const void* free_nmi(unsigned irq, void* dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || WARN_ON(!(desc->istate & IRQS_NMI_LINE)) || WARN_ON(is_percpu_line(desc)))
        return nullptr;
    if (WARN_ON(!desc->action || desc->action->dev_id != dev_id))
        return nullptr;
    // An NMI line left enabled would fire into a handler that is about to go.
    if (!irqd_irq_disabled(&desc->irq_data))
        (void)disable_irq_nosync(irq);
    {
        desc_lock_guard g;
        // Delivery goes back to normal while the action still exists; cleanup_nmi then unlinks and
        // frees it.
        irq_nmi_teardown(desc);
    }
    return cleanup_nmi(irq, desc);
}

// Only registers the handler and marks the line. Delivery is set up separately through
// prepare_percpu_nmi, which refuses lines without the mark, so this call has to come first.
int request_percpu_nmi(unsigned irq, irq_handler_t handler, const char* name, void* percpu_dev_id)
{
    if (!handler)
        return -EINVAL;
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !is_percpu_line(desc) || (irq_settings(desc) & IRQ_NOREQUEST) || !irq_supports_nmi(desc))
        return -EINVAL;
    int ret = add_action(irq, desc, handler, nullptr, IRQA_PERCPU | IRQA_NO_SUSPEND | IRQA_NOBALANCE | IRQA_NOTHREAD,
                         name, nullptr, percpu_dev_id);
    if (ret)
        return ret;
    desc_lock_guard g;
    desc->istate |= IRQS_NMI_LINE;
    return 0;
}

int prepare_percpu_nmi(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !is_percpu_line(desc))
        return -EINVAL;
    desc_lock_guard g;
    if (!(desc->istate & IRQS_NMI_LINE)) {
        pr_err("prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq);
        return -EINVAL;
    }
    int ret = irq_nmi_setup(desc);
    if (ret)
        pr_err("genirq: Failed to setup NMI delivery: irq %u\n", irq);
    return ret;
}

// Counterpart of prepare_percpu_nmi. It needs the NMI mark, so it has to run before
// free_percpu_nmi, which clears it.
void teardown_percpu_nmi(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !is_percpu_line(desc))
        return;
    desc_lock_guard g;
    if (WARN_ON(!(desc->istate & IRQS_NMI_LINE)))
        return;
    irq_nmi_teardown(desc);
}

void free_percpu_nmi(unsigned irq, void* percpu_dev_id)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc || !is_percpu_line(desc) || WARN_ON(!(desc->istate & IRQS_NMI_LINE)))
        return;
    // No bus lock is taken, unlike in free_percpu_irq: irq_supports_nmi has already turned away
    // chips that have one.
    kfree(__free_percpu_irq(irq, desc, percpu_dev_id));
}

}  // namespace varnu
