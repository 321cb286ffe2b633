// The sleep steps of a wait queue in line: init_wait_entry, prepare_to_wait and finish_wait
// (kernel/sched/wait.cpp) are made of them, and a sleep on a hot path (the pipe's) takes them
// straight. Apart from wait.h because they need the running task's record, and with it the
// `current` name, which files that only hold a queue are free to use for their own.
#pragma once

#include <asm/current.h>

#include <varnu/irqflags.h>
#include <varnu/list.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/wait.h>

namespace varnu {

// The fields a wake-up reads: init_wait_entry's steps but the link.
__always_inline void wait_entry_set(wait_queue_entry* wq_entry, int flags)
{
    wq_entry->flags = unsigned(flags);
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
}

__always_inline void init_wait_entry_inline(wait_queue_entry* wq_entry, int flags)
{
    wait_entry_set(wq_entry, flags);
    list_init(&wq_entry->entry);
}

// A non-exclusive waiter goes to the front, once: a queued entry stays where it is. Masked,
// as every list change of a queue is.
__always_inline void prepare_to_wait_inline(wait_queue_head* wq_head, wait_queue_entry* wq_entry,
                                            int state)
{
    irq_save_guard irq;
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wq_entry->entry))
        list_push_front(&wq_entry->entry, &wq_head->head);
    current->state = state;
}

// init_wait_entry (flags 0) and prepare_to_wait at once, for a sleep of one pass: the new
// entry is neither queued nor exclusive, so it goes to the front without the tests, and the
// queueing alone sets its link.
__always_inline void init_and_prepare_to_wait_inline(wait_queue_head* wq_head,
                                                     wait_queue_entry* wq_entry, int state)
{
    wait_entry_set(wq_entry, 0);
    irq_save_guard irq;
    list_push_front(&wq_entry->entry, &wq_head->head);
    current->state = state;
}

// Only a callback, running masked, unlinks a queued entry, and it leaves the link pointing to
// itself; so a link that reads empty here stays empty and needs no mask.
__always_inline void finish_wait_inline(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    current->state = TASK_RUNNING;
    if (!wait_entry_unqueued(wq_entry)) {
        irq_save_guard irq;
        list_unlink_init(&wq_entry->entry);
    }
}

}  // namespace varnu
