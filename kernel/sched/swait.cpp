// Simple wait queues. As for the full wait queues, masking interrupts is the queue lock.
#include "sched.h"

#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>
#include <varnu/swait.h>

namespace varnu {

namespace {

void queue_tail(swait_queue_head* q, swait_queue* wait, int state)
{
    wait->task = current;
    if (list_empty(&wait->link))
        list_push_back(&wait->link, &q->head);
    current->state = state;
}

}  // namespace

void prepare_to_swait_exclusive(swait_queue_head* q, swait_queue* wait, int state)
{
    irq_save_guard irq;
    queue_tail(q, wait, state);
}

long prepare_to_swait_event(swait_queue_head* q, swait_queue* wait, int state)
{
    irq_save_guard irq;
    if (signal_pending_state(state, current)) {
        // A wake-up may already have unlinked it; either way it leaves unqueued.
        list_unlink_init(&wait->link);
        return -ERESTARTSYS;
    }
    queue_tail(q, wait, state);
    return 0;
}

void finish_swait(swait_queue_head* q, swait_queue* wait)
{
    current->state = TASK_RUNNING;
    const list_head* l = &wait->link;
    if (READ_ONCE(l->next) != l || READ_ONCE(l->prev) != l) {
        irq_save_guard irq;
        list_unlink_init(&wait->link);
    }
}

void swake_up_locked(swait_queue_head* q)
{
    if (list_empty(&q->head))
        return;
    swait_queue* curr = list_first_entry(&q->head, &swait_queue::link);
    wake_up_process(curr->task);
    list_unlink_init(&curr->link);
}

void swake_up_one(swait_queue_head* q)
{
    irq_save_guard irq;
    swake_up_locked(q);
}

void swake_up_all(swait_queue_head* q)
{
    list_head tmp;
    list_init(&tmp);
    // Interrupts go back to the caller's state between wake-ups and at the end, so a
    // caller that has them masked keeps them masked.
    unsigned long flags = local_irq_save();
    list_join_front_init(&q->head, &tmp);
    while (!list_empty(&tmp)) {
        swait_queue* curr = list_first_entry(&tmp, &swait_queue::link);
        wake_up_state(curr->task, TASK_NORMAL);
        list_unlink_init(&curr->link);
        if (list_empty(&tmp))
            break;
        local_irq_restore(flags);
        flags = local_irq_save();
    }
    local_irq_restore(flags);
}

}  // namespace varnu
