// RCU-sync (see include/varnu/rcu_sync.h).
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/rcu_sync.h>
#include <varnu/sched.h>

namespace varnu {

// Tracks whether writers are present, so that a grace period separates each move out of idle or
// back to it. The first writer waits for its grace period and runs rcu_sync_callback itself; the
// last one to leave queues that callback through call_rcu. Phase and writer count change together
// with interrupts masked.
void rcu_sync_record_init(rcu_sync_record* rsp)
{
    *rsp = {};
    __init_waitqueue_head(&rsp->gp_wait, "&rsp->gp_wait", nullptr);
}

// Enters a writer without any grace period, so later writers find the phase passed and do not
// wait.
void rcu_sync_mark_passed(rcu_sync_record* rsp)
{
    rsp->phase = RCU_SYNC_PASSED;
    rsp->writers++;
}

// Runs a grace period after the phase change it was queued for, with interrupts masked.
void rcu_sync_callback(rcu_head* rhp)
{
    rcu_sync_record* rsp = container_of(rhp, &rcu_sync_record::callback);
    irq_save_guard irq;
    WARN_ON_ONCE(rsp->phase == RCU_SYNC_IDLE || rsp->phase == RCU_SYNC_PASSED);
    // Also taken when a writer arrived during an exit: the phase goes back to passed, not idle.
    if (rsp->writers) {
        smp_store_release(&rsp->phase, RCU_SYNC_PASSED);
        wake_up_all(&rsp->gp_wait);
    } else if (rsp->phase == RCU_SYNC_REPLAY) {
        // A writer came and went while the exit's grace period ran: one more period.
        rsp->phase = RCU_SYNC_EXITING;
        call_rcu(&rsp->callback, rcu_sync_callback);
    } else {
        smp_store_release(&rsp->phase, RCU_SYNC_IDLE);
    }
}

void rcu_sync_enter_writer(rcu_sync_record* rsp)
{
    u32 phase;
    {
        irq_save_guard irq;
        phase = rsp->phase;
        if (phase == RCU_SYNC_IDLE) {
            rsp->phase = RCU_SYNC_ENTERING;
            WARN_ON_ONCE(rsp->writers);
        }
        // Counted before the grace period starts, so the callback finds a writer and moves to
        // passed.
        rsp->writers++;
    }
    if (phase == RCU_SYNC_IDLE) {
        synchronize_rcu();
        rcu_sync_callback(&rsp->callback);
        return;
    }
    // Another writer is waiting for its grace period: wait for its end with it.
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    wait.private_ = current;
    for (;;) {
        // Queued before the phase is tested, so a wake-up between test and schedule is not lost.
        prepare_to_wait(&rsp->gp_wait, &wait, int(TASK_UNINTERRUPTIBLE));
        ordered_store(&current->state, TASK_UNINTERRUPTIBLE);
        if (smp_load_acquire(&rsp->phase) >= RCU_SYNC_PASSED)
            break;
        schedule();
    }
    ordered_store(&current->state, TASK_RUNNING);
    finish_wait(&rsp->gp_wait, &wait);
}

void rcu_sync_exit_writer(rcu_sync_record* rsp)
{
    WARN_ON_ONCE(rsp->phase == RCU_SYNC_IDLE);
    WARN_ON_ONCE(rsp->writers == 0);
    irq_save_guard irq;
    // Only the last writer goes on: 2 drops to 1 and returns, while a count of 0 is left alone
    // instead of wrapping.
    if (rsp->writers == 0 || --rsp->writers)
        return;
    if (rsp->phase == RCU_SYNC_PASSED) {
        rsp->phase = RCU_SYNC_EXITING;
        call_rcu(&rsp->callback, rcu_sync_callback);
    } else if (rsp->phase == RCU_SYNC_EXITING) {
        // The callback is still queued and must not be queued twice, so the phase asks it to
        // requeue itself.
        rsp->phase = RCU_SYNC_REPLAY;
    }
}

void rcu_sync_record_destroy(rcu_sync_record* rsp)
{
    WARN_ON_ONCE(rsp->writers);
    WARN_ON_ONCE(rsp->phase == RCU_SYNC_PASSED);
    {
        irq_save_guard irq;
        // Cancels the extra round, so the callback already queued ends in idle and one rcu_barrier
        // is enough.
        if (rsp->phase == RCU_SYNC_REPLAY)
            rsp->phase = RCU_SYNC_EXITING;
    }
    if (rsp->phase != RCU_SYNC_IDLE) {
        rcu_barrier();
        WARN_ON_ONCE(rsp->phase != RCU_SYNC_IDLE);
    }
}

}  // namespace varnu
