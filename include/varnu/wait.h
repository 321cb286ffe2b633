// Wait queues.
//
// PLACEHOLDER until the scheduler exists: nothing sleeps yet, so a queued entry only waits to
// have its wake function called. The records and calls are those the scheduler's wait
// queues keep: a head is a lock followed by the list of entries, "has waiters" is the list
// not pointing to itself, and a wake-up calls each entry's function, counting exclusive
// entries against the number the caller asked for.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/sched_states.h>
#include <varnu/spinlock.h>

namespace varnu {

constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01;
constexpr unsigned WQ_FLAG_BOOKMARK = 0x04;

struct wait_queue_entry;
using wait_queue_func_t = int (*)(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);

struct wait_queue_entry {
    unsigned flags;
    void* private_;  // the waiting task
    wait_queue_func_t func;
    list_head entry;
};

struct wait_queue_head {
    spinlock_t lock;
    list_head head;
};

inline void init_waitqueue_head(wait_queue_head* wq_head)
{
    spin_lock_init(&wq_head->lock);
    list_init(&wq_head->head);
}
#define __init_waitqueue_head(wq, name, key) ::varnu::init_waitqueue_head(wq)

inline bool waitqueue_active(const wait_queue_head* wq_head) { return !list_empty(&wq_head->head); }

// With no tasks yet, "waking" the entry's task has nothing to do; the entry counts as woken.
inline int default_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key)
{
    return 1;
}

inline int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key)
{
    int ret = default_wake_function(wq_entry, mode, flags, key);
    if (ret)
        list_unlink_init(&wq_entry->entry);
    return ret;
}

inline void init_wait_entry(wait_queue_entry* wq_entry, int flags)
{
    wq_entry->flags = unsigned(flags);
    wq_entry->private_ = nullptr;
    wq_entry->func = autoremove_wake_function;
    list_init(&wq_entry->entry);
}

inline void add_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    spin_lock_irqsave_guard g(&wq_head->lock);
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    list_push_front(&wq_entry->entry, &wq_head->head);
}

inline void add_wait_queue_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    spin_lock_irqsave_guard g(&wq_head->lock);
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    list_push_back(&wq_entry->entry, &wq_head->head);
}

inline void remove_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    spin_lock_irqsave_guard g(&wq_head->lock);
    list_unlink_init(&wq_entry->entry);
}

// The task state is the scheduler's to set; here only the queueing happens.
inline void prepare_to_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state)
{
    spin_lock_irqsave_guard g(&wq_head->lock);
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wq_entry->entry))
        list_push_front(&wq_entry->entry, &wq_head->head);
}

inline void prepare_to_wait_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state)
{
    spin_lock_irqsave_guard g(&wq_head->lock);
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wq_entry->entry))
        list_push_back(&wq_entry->entry, &wq_head->head);
}

inline void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    if (!list_empty(&wq_entry->entry)) {
        spin_lock_irqsave_guard g(&wq_head->lock);
        list_unlink_init(&wq_entry->entry);
    }
}

// Calls the wake function of every non-exclusive entry and of at most nr_exclusive exclusive
// ones (0: all); a negative result from a function stops the walk.
inline void __wake_up(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key)
{
    spin_lock_irqsave_guard g(&wq_head->lock);
    list_head* pos = wq_head->head.next;
    while (pos != &wq_head->head) {
        list_head* next = pos->next;  // the function may unlink its entry
        wait_queue_entry* curr = container_of(pos, &wait_queue_entry::entry);
        unsigned flags = curr->flags;
        int ret = curr->func(curr, mode, 0, key);
        if (ret < 0)
            break;
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
        pos = next;
    }
}

inline void wake_up(wait_queue_head* wq_head) { __wake_up(wq_head, TASK_NORMAL, 1, nullptr); }
inline void wake_up_nr(wait_queue_head* wq_head, int nr) { __wake_up(wq_head, TASK_NORMAL, nr, nullptr); }
inline void wake_up_all(wait_queue_head* wq_head) { __wake_up(wq_head, TASK_NORMAL, 0, nullptr); }

}  // namespace varnu
