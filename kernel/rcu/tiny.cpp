// RCU for one processor: one callback list with a done mark, moved by quiescent states and
// emptied by the RCU softirq.
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/rcupdate_wait.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

#include "../sched/sched.h"
#include "rcu.h"

namespace varnu {

int rcu_scheduler_active;

rcu_control_block rcu_ctrlblk = {nullptr, &rcu_ctrlblk.cb_list, &rcu_ctrlblk.cb_list};

void rcu_invoke_callback(rcu_head* head)
{
    auto func = head->func;
    local_bh_disable();
    unsigned long offset = reinterpret_cast<unsigned long>(func);
    if (offset < RCU_FREE_OFFSET_LIMIT) {
        kfree(reinterpret_cast<char*>(head) - offset);
    } else {
        head->func = nullptr;
        func(head);
    }
    local_bh_enable();
}

void call_rcu(rcu_head* head, void (*func)(rcu_head* head))
{
    head->func = func;
    head->next = nullptr;
    {
        irq_save_guard irq;
        *rcu_ctrlblk.cur_tail = head;
        rcu_ctrlblk.cur_tail = &head->next;
    }
    // The idle loop only passes through schedule when asked to.
    if (current->flags & PF_IDLE)
        resched_cpu(0);
}

void __kfree_rcu(rcu_head* head, unsigned long offset)
{
    // A head this far into its record cannot be encoded; keeping the record is the only safe
    // thing left.
    if (WARN_ON_ONCE(offset >= RCU_FREE_OFFSET_LIMIT))
        return;
    call_rcu(head, reinterpret_cast<void (*)(rcu_head*)>(offset));
}

void rcu_qs_note()
{
    irq_save_guard irq;
    if (rcu_callbacks_waiting()) {
        rcu_ctrlblk.done_tail = rcu_ctrlblk.cur_tail;
        softirq_raise_irqoff(RCU_SOFTIRQ);
    }
}

void rcu_qs_note_switch()
{
    // Marked, not raised: the switch's tail runs the pending softirqs in the task that comes
    // in (sched_finish_switch), so no thread needs waking for them.
    if (rcu_callbacks_waiting()) {
        rcu_ctrlblk.done_tail = rcu_ctrlblk.cur_tail;
        softirq_set_pending_bit(RCU_SOFTIRQ);
    }
}

void rcu_tick_check(int user)
{
    if (user) {
        rcu_qs_note();
        return;
    }
    bool waiting;
    {
        irq_save_guard irq;
        waiting = rcu_callbacks_waiting();
    }
    if (waiting)
        set_tsk_need_resched(current);
}

void rcu_softirq(softirq_action*)
{
    rcu_head* list;
    {
        irq_save_guard irq;
        if (rcu_ctrlblk.done_tail == &rcu_ctrlblk.cb_list)
            return;
        list = rcu_ctrlblk.cb_list;
        rcu_ctrlblk.cb_list = *rcu_ctrlblk.done_tail;
        *rcu_ctrlblk.done_tail = nullptr;
        if (rcu_ctrlblk.cur_tail == rcu_ctrlblk.done_tail)
            rcu_ctrlblk.cur_tail = &rcu_ctrlblk.cb_list;
        rcu_ctrlblk.done_tail = &rcu_ctrlblk.cb_list;
    }
    while (list) {
        rcu_head* next = list->next;
        rcu_invoke_callback(list);
        list = next;
    }
}

void synchronize_rcu() {}

void rcu_qs_run_callbacks()
{
    // Inside a bottom-half-disabled or interrupt section the softirq cannot run here; the
    // callbacks wait for the next quiescent state there.
    if (preempt_count() != 0 || irqs_disabled())
        return;
    rcu_qs_note();
    local_bh_disable();
    rcu_softirq(nullptr);
    _local_bh_enable();
}

void rcu_barrier()
{
    rcu_grace_waiter w;
    init_completion(&w.completion);
    call_rcu(&w.head, wakeme_after_rcu);
    // Where the callbacks cannot run at once, the wait lasts until the next quiescent state
    // runs them.
    rcu_qs_run_callbacks();
    wait_for_completion(&w.completion);
}

void rcu_boot_init()
{
    softirq_register_action(RCU_SOFTIRQ, rcu_softirq);
    srcu_start();
}

void rcu_scheduler_started() { rcu_scheduler_active = 2; }

}  // namespace varnu
