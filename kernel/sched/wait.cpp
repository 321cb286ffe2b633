// Wait queues: queueing, the sleep steps and the wake-up scan.
//
// Every list change and every scan runs with external interrupts masked (saving and
// restoring the caller's state): that is the queue lock on this one-processor build. Wake
// callbacks therefore run masked and must not sleep.
#include "sched.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kthread.h>
#include <varnu/sched.h>
#include <varnu/wait.h>
#include <varnu/wait_steps.h>

namespace varnu {

namespace {

// A scan that drives its own batching stops after this many callbacks.
constexpr int WAITQUEUE_WALK_BREAK_CNT = 64;

void link_front(wait_queue_head* q, wait_queue_entry* e) { list_push_front(&e->entry, &q->head); }
void link_back(wait_queue_head* q, wait_queue_entry* e) { list_push_back(&e->entry, &q->head); }

// Runs the callbacks from the start (or from the bookmark's place) and returns the exclusive
// budget left. With a bookmark the scan stops after 65 callbacks and leaves the bookmark in
// the list just before the next entry.
int wake_queue_scan(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, int wake_flags,
                    void* key, wait_queue_entry* bookmark)
{
    list_head* pos;
    if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
        pos = bookmark->entry.next;
        // Re-initialised, not just unlinked: the bookmark must read as unqueued if the
        // caller drops it now.
        list_unlink_init(&bookmark->entry);
        bookmark->flags = 0;
    } else {
        pos = wq_head->head.next;
    }

    int cnt = 0;
    while (pos != &wq_head->head) {
        list_head* next = pos->next;  // the callback may unlink its own entry
        wait_queue_entry* curr = container_of(pos, &wait_queue_entry::entry);
        unsigned flags = curr->flags;
        if (flags & WQ_FLAG_BOOKMARK) {  // another scanner's place
            pos = next;
            continue;
        }
        int ret = curr->func(curr, mode, wake_flags, key);
        if (ret < 0)
            break;
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
        if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && next != &wq_head->head) {
            bookmark->flags = WQ_FLAG_BOOKMARK;
            list_push_back(&bookmark->entry, next);  // just before `next`
            break;
        }
        pos = next;
    }
    return nr_exclusive;
}

// Scans in batches, unmasking interrupts between them so that a long queue does not keep
// them masked for more than 65 callbacks.
__noinline void wake_queue_scan_batches(wait_queue_head* wq_head, unsigned mode,
                                        int nr_exclusive, int wake_flags, void* key)
{
    wait_queue_entry bookmark;
    bookmark.flags = 0;
    bookmark.private_ = nullptr;
    bookmark.func = nullptr;
    list_init(&bookmark.entry);
    do {
        irq_save_guard irq;
        nr_exclusive = wake_queue_scan(wq_head, mode, nr_exclusive, wake_flags, key, &bookmark);
    } while (bookmark.flags & WQ_FLAG_BOOKMARK);
}

// An empty queue has nothing to wake, and returns before the scan sets up its frame. With one
// processor, an entry that an interrupt queues just after this look is no different from one
// queued just after the scan. The compiler barrier keeps the waker's own stores (the
// condition a sleeper tests after queueing itself) ahead of the look.
//
// A queue of one entry, the common case of a pipe or a socket with one sleeper, has its
// callback run straight away, masked as the scan would run it: one callback needs neither
// the bookmark nor the exclusive count.
inline void wake_queue_scan_batched(wait_queue_head* wq_head, unsigned mode, int nr_exclusive,
                                    int wake_flags, void* key)
{
    barrier();
    if (list_empty(&wq_head->head))
        return;
    // Only the mask's state lives across the one callback: the batches' arguments are needed
    // on the other way only, so the common wake-up keeps no registers for them.
    unsigned long flags = local_irq_save();
    list_head* first = wq_head->head.next;
    if (likely(first != &wq_head->head && first->next == &wq_head->head)) {
        wait_queue_entry* curr = container_of(first, &wait_queue_entry::entry);
        // A sleeper's own entry (a pipe's, a socket's) has autoremove_wake_function's steps
        // here, without its frame or the indirect call.
        if (!(curr->flags & WQ_FLAG_BOOKMARK)) {
            if (curr->func != autoremove_wake_function)
                (void)curr->func(curr, mode, wake_flags, key);
            else if (try_to_wake_up_task(static_cast<task_struct*>(curr->private_), long(mode), wake_flags))
                list_unlink_init(&curr->entry);
        }
        local_irq_restore(flags);
        return;
    }
    local_irq_restore(flags);
    // Several entries, or none left once masked (the scan then finds nothing).
    wake_queue_scan_batches(wq_head, mode, nr_exclusive, wake_flags, key);
}

}  // namespace

// ---- callbacks ----

int default_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key)
{
    return try_to_wake_up_task(static_cast<task_struct*>(wq_entry->private_), long(mode), flags);
}

int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key)
{
    int ret = default_wake_function(wq_entry, mode, flags, key);
    if (ret)
        list_unlink_init(&wq_entry->entry);
    return ret;
}

int woken_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key)
{
    // Set before the wake-up so that wait_woken, once running, cannot miss it.
    wq_entry->flags |= WQ_FLAG_WOKEN;
    return default_wake_function(wq_entry, mode, flags, key);
}

// ---- queueing ----

void add_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    irq_save_guard irq;
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    link_front(wq_head, wq_entry);
}

void add_wait_queue_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    irq_save_guard irq;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    link_back(wq_head, wq_entry);
}

void remove_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    irq_save_guard irq;
    // Left reading as unqueued, so that a later finish_wait on it does nothing.
    list_unlink_init(&wq_entry->entry);
}

void init_wait_entry(wait_queue_entry* wq_entry, int flags)
{
    init_wait_entry_inline(wq_entry, flags);
}

void prepare_to_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state)
{
    prepare_to_wait_inline(wq_head, wq_entry, state);
}

bool prepare_to_wait_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state)
{
    bool was_empty = false;
    irq_save_guard irq;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    if (list_empty(&wq_entry->entry)) {
        was_empty = list_empty(&wq_head->head);
        link_back(wq_head, wq_entry);
    }
    current->state = state;
    return was_empty;
}

long prepare_to_wait_event(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state)
{
    irq_save_guard irq;
    if (signal_pending_state(state, current)) {
        // A wake-up may already have unlinked it; either way it leaves unqueued.
        list_unlink_init(&wq_entry->entry);
        return -ERESTARTSYS;
    }
    if (list_empty(&wq_entry->entry)) {
        if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
            link_back(wq_head, wq_entry);
        else
            link_front(wq_head, wq_entry);
    }
    current->state = state;
    return 0;
}

void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    finish_wait_inline(wq_head, wq_entry);
}

int do_wait_intr(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    if (list_empty(&wq_entry->entry))
        link_back(wq_head, wq_entry);
    current->state = TASK_INTERRUPTIBLE;
    if (signal_pending_state(TASK_INTERRUPTIBLE, current))
        return -ERESTARTSYS;
    schedule();
    return 0;
}

int do_wait_intr_irq(wait_queue_head* wq_head, wait_queue_entry* wq_entry)
{
    if (list_empty(&wq_entry->entry))
        link_back(wq_head, wq_entry);
    current->state = TASK_INTERRUPTIBLE;
    if (signal_pending_state(TASK_INTERRUPTIBLE, current))
        return -ERESTARTSYS;
    local_irq_enable();
    schedule();
    local_irq_disable();
    return 0;
}

long wait_woken(wait_queue_entry* wq_entry, unsigned mode, long timeout)
{
    current->state = long(mode);
    if (!(READ_ONCE(wq_entry->flags) & WQ_FLAG_WOKEN) && !current_kthread_stop_requested())
        timeout = schedule_timeout(timeout);
    current->state = TASK_RUNNING;
    // Masked: woken_wake_function may run from an interrupt and its flag must not be lost
    // to this read-modify-write.
    irq_save_guard irq;
    wq_entry->flags &= ~WQ_FLAG_WOKEN;
    return timeout;
}

// ---- wake-ups ----

void __wake_up(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key)
{
    wake_queue_scan_batched(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(wait_queue_head* wq_head, unsigned mode, int nr)
{
    wake_queue_scan(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(wait_queue_head* wq_head, unsigned mode, void* key)
{
    wake_queue_scan(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_key_bookmark(wait_queue_head* wq_head, unsigned mode, void* key,
                                   wait_queue_entry* bookmark)
{
    wake_queue_scan(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_sync_key(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key)
{
    if (unlikely(!wq_head))
        return;
    // The sync hint only makes sense when a single waiter takes over from the waker.
    wake_queue_scan_batched(wq_head, mode, nr_exclusive, nr_exclusive == 1 ? WF_SYNC : 0, key);
}

void __wake_up_sync(wait_queue_head* wq_head, unsigned mode, int nr_exclusive)
{
    __wake_up_sync_key(wq_head, mode, nr_exclusive, nullptr);
}

void wake_up_pollfree_queue(wait_queue_head* wq_head)
{
    __wake_up(wq_head, TASK_NORMAL, 0, poll_to_key(POLLHUP_KEY | POLLFREE_KEY));
    // Every poller must have unlinked itself on the queue-freed key: the queue goes next.
    WARN_ON_ONCE(waitqueue_active(wq_head));
}

}  // namespace varnu
