// Sleepable RCU for one processor: two reader counters per domain and a work item that runs
// one grace period at a time.
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/rcupdate_wait.h>
#include <varnu/sched.h>
#include <varnu/srcu.h>
#include <varnu/swait.h>
#include <varnu/workqueue.h>

#include "rcu.h"

namespace varnu {

bool srcu_workqueue_ready;

namespace {

// Domains whose work was asked for before the workqueue took items, newest first, linked
// through their work items' links.
list_head srcu_early_list = list_head_init(srcu_early_list);

// Queues the domain's grace-period work, or parks the domain until the workqueue is ready.
void srcu_queue_gp(srcu_struct* ssp)
{
    if (READ_ONCE(srcu_workqueue_ready)) {
        // The system workqueue (queue_work_on with the system workqueue on CPU 0).
        schedule_work(&ssp->work);
        return;
    }
    irq_save_guard irq;
    if (list_empty(&ssp->work.entry))
        list_push_front(&ssp->work.entry, &srcu_early_list);
}

}  // namespace

int init_srcu_struct(srcu_struct* ssp)
{
    ssp->reader_count[0] = ssp->reader_count[1] = 0;
    ssp->reader_index = 0;
    ssp->gp_running = 0;
    ssp->gp_waiting = 0;
    __init_swait_queue_head(&ssp->srcu_wq, "&ssp->srcu_wq", nullptr);
    ssp->cb_head = nullptr;
    ssp->cb_tail = &ssp->cb_head;
    INIT_WORK(&ssp->work, srcu_drive_gp);
    atomic_set(&ssp->work.data, SRCU_WORK_DATA_INIT);
    return 0;
}

void __srcu_read_unlock(srcu_struct* ssp, int idx)
{
    // An index that no read lock hands out means the caller's pairing is broken; nothing is
    // counted down for it.
    if (WARN_ON_ONCE(idx & ~1))
        return;
    s16 left = static_cast<s16>(READ_ONCE(ssp->reader_count[idx]) - 1);
    WRITE_ONCE(ssp->reader_count[idx], left);
    if (!left && READ_ONCE(ssp->gp_waiting))
        swake_up_one(&ssp->srcu_wq);
}

void call_srcu(srcu_struct* ssp, rcu_head* head, void (*func)(rcu_head* head))
{
    head->func = func;
    head->next = nullptr;
    {
        irq_save_guard irq;
        *ssp->cb_tail = head;
        ssp->cb_tail = &head->next;
    }
    if (!READ_ONCE(ssp->gp_running))
        srcu_queue_gp(ssp);
}

void srcu_drive_gp(work_item* work)
{
    srcu_struct* ssp = container_of(work, &srcu_struct::work);
    if (READ_ONCE(ssp->gp_running) || !READ_ONCE(ssp->cb_head))
        return;

    WRITE_ONCE(ssp->gp_running, 1);
    rcu_head* list;
    {
        irq_save_guard irq;
        list = ssp->cb_head;
        ssp->cb_head = nullptr;
        ssp->cb_tail = &ssp->cb_head;
    }

    int idx = ssp->reader_index & 1;
    WRITE_ONCE(ssp->reader_index, static_cast<u16>(1 - idx));
    WRITE_ONCE(ssp->gp_waiting, 1);
    if (READ_ONCE(ssp->reader_count[idx])) {
        swait_queue wait;
        init_swait_entry(&wait);
        for (;;) {
            // Uninterruptible: a signal cannot end this sleep.
            (void)prepare_to_swait_event(&ssp->srcu_wq, &wait, TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(ssp->reader_count[idx]))
                break;
            schedule();
        }
        finish_swait(&ssp->srcu_wq, &wait);
    }
    WRITE_ONCE(ssp->gp_waiting, 0);

    while (list) {
        rcu_head* next = list->next;
        rcu_invoke_callback(list);
        list = next;
    }

    WRITE_ONCE(ssp->gp_running, 0);
    if (READ_ONCE(ssp->cb_head))
        srcu_queue_gp(ssp);
}

void synchronize_srcu(srcu_struct* ssp)
{
    rcu_grace_waiter w;
    init_completion(&w.completion);
    call_srcu(ssp, &w.head, wakeme_after_rcu);
    // Before the workqueues have their first workers nothing would run the queued item:
    // the waiter drives the grace period itself (the queued run then finds nothing to do).
    // Before the workqueue takes items, the domain is taken off the boot list first.
    if (!READ_ONCE(srcu_workqueue_ready)) {
        {
            irq_save_guard irq;
            list_unlink_init(&ssp->work.entry);
        }
        srcu_drive_gp(&ssp->work);
    } else if (!workqueue_online()) {
        srcu_drive_gp(&ssp->work);
    }
    wait_for_completion(&w.completion);
}

void cleanup_srcu_struct(srcu_struct* ssp)
{
    WARN_ON(ssp->reader_count[0] || ssp->reader_count[1]);
    flush_work(&ssp->work);
    // A domain still parked on the boot list would be queued after it is gone.
    if (!READ_ONCE(srcu_workqueue_ready)) {
        irq_save_guard irq;
        list_unlink_init(&ssp->work.entry);
    }
    WARN_ON(ssp->gp_running || ssp->gp_waiting);
    WARN_ON(ssp->cb_head || ssp->cb_tail != &ssp->cb_head);
}

void srcu_start()
{
    irq_save_guard irq;
    WRITE_ONCE(srcu_workqueue_ready, true);
    while (!list_empty(&srcu_early_list)) {
        work_item* w = list_first_entry(&srcu_early_list, &work_item::entry);
        list_unlink_init(&w->entry);
        schedule_work(w);
    }
}

}  // namespace varnu
