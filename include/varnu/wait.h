// Wait queues: a list of sleepers and the callbacks that wake them.
//
// One processor and no kernel preemption: masking external interrupts is the whole of a
// queue's lock, so a head is nothing but its list. Entries usually live on the sleeper's
// stack. A wake-up calls each entry's callback in list order; non-exclusive entries sit at
// the front and exclusive ones at the back, so a wake-up that may wake n exclusive waiters
// meets every non-exclusive one first.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/sched_states.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01;
constexpr unsigned WQ_FLAG_WOKEN = 0x02;
// A place-holder left by a wake-up scan that stopped between batches; never a waiter.
constexpr unsigned WQ_FLAG_BOOKMARK = 0x04;

// Wake flag: the waker is about to sleep itself.
constexpr int WF_SYNC = 0x01;

// Poll bits used as wake-up keys by the wait-queue code itself.
constexpr unsigned long POLLHUP_KEY = 0x10;
constexpr unsigned long POLLFREE_KEY = 0x4000;  // the queue is about to be freed

struct wait_queue_entry;
// Negative: stop the scan. 0: not woken (does not count as an exclusive wake-up).
// Positive: woken.
using wait_queue_func_t = int (*)(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);

struct wait_queue_entry {
    unsigned flags;
    void* private_;  // the task to wake
    wait_queue_func_t func;
    list_head entry;  // points to itself while not queued
};

struct wait_queue_head {
    list_head head;
};

// For heads with static storage: `constinit wait_queue_head q = wait_queue_head_init(q);`
constexpr wait_queue_head wait_queue_head_init(wait_queue_head& wq_head)
{
    return {{&wq_head.head, &wq_head.head}};
}

// The name and key are lock-class data, which this build does not keep.
inline void __init_waitqueue_head(wait_queue_head* wq_head, const char* name, void* key)
{
    list_init(&wq_head->head);
}
inline void init_waitqueue_head(wait_queue_head* wq_head) { list_init(&wq_head->head); }

inline bool waitqueue_active(const wait_queue_head* wq_head) { return !list_empty(&wq_head->head); }

// Both links must point back at the entry: a half-finished unlink does not count as empty.
inline bool wait_entry_unqueued(const wait_queue_entry* wq_entry)
{
    const list_head* l = &wq_entry->entry;
    return READ_ONCE(l->next) == l && READ_ONCE(l->prev) == l;
}

// ---- callbacks ----

// Wakes the entry's task if its state is in `mode`; 1 when it did.
int default_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
// default_wake_function, and unlinks the entry when that woke the task.
int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);
// Marks the entry woken (for wait_woken) and wakes the task; the entry stays queued.
int woken_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key);

// ---- queueing ----

void add_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry);
void add_wait_queue_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry);
void remove_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry);

// flags, the current task, autoremove_wake_function, not queued.
void init_wait_entry(wait_queue_entry* wq_entry, int flags);

void prepare_to_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state);
// True when the queue was empty before this entry joined it.
bool prepare_to_wait_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry, int state);
// 0, or -ERESTARTSYS (entry unqueued, state unchanged) when a signal ends a sleep in `state`.
[[nodiscard]] long prepare_to_wait_event(wait_queue_head* wq_head, wait_queue_entry* wq_entry,
                                         int state);
void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry);

// For callers that already mask interrupts: queue at the tail, sleep interruptibly once.
// -ERESTARTSYS when a signal is pending, else 0 after the sleep.
[[nodiscard]] int do_wait_intr(wait_queue_head* wq_head, wait_queue_entry* wq_entry);
// The same, with interrupts enabled around the sleep.
[[nodiscard]] int do_wait_intr_irq(wait_queue_head* wq_head, wait_queue_entry* wq_entry);

// Sleeps unless woken_wake_function already ran for the entry; returns the timeout left.
long wait_woken(wait_queue_entry* wq_entry, unsigned mode, long timeout);

// ---- wake-ups ----

// nr_exclusive 0 wakes every exclusive waiter too.
void __wake_up(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key);
void __wake_up_locked(wait_queue_head* wq_head, unsigned mode, int nr);
void __wake_up_locked_key(wait_queue_head* wq_head, unsigned mode, void* key);
// One batch of at most 65 callbacks; when it stops early the bookmark marks where the next
// call resumes (its flags then hold WQ_FLAG_BOOKMARK).
void __wake_up_locked_key_bookmark(wait_queue_head* wq_head, unsigned mode, void* key,
                                   wait_queue_entry* bookmark);
void __wake_up_sync_key(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key);
void __wake_up_sync(wait_queue_head* wq_head, unsigned mode, int nr_exclusive);
// Wakes everybody with the queue-freed poll key before the queue's owner frees it.
void wake_up_pollfree_queue(wait_queue_head* wq_head);

inline void* poll_to_key(unsigned long mask) { return reinterpret_cast<void*>(mask); }

inline void wake_up(wait_queue_head* q) { __wake_up(q, TASK_NORMAL, 1, nullptr); }
inline void wake_up_nr(wait_queue_head* q, int nr) { __wake_up(q, TASK_NORMAL, nr, nullptr); }
inline void wake_up_all(wait_queue_head* q) { __wake_up(q, TASK_NORMAL, 0, nullptr); }
inline void wake_up_locked(wait_queue_head* q) { __wake_up_locked(q, TASK_NORMAL, 1); }
inline void wake_up_all_locked(wait_queue_head* q) { __wake_up_locked(q, TASK_NORMAL, 0); }
inline void wake_up_interruptible(wait_queue_head* q)
{
    __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr);
}
inline void wake_up_interruptible_nr(wait_queue_head* q, int nr)
{
    __wake_up(q, TASK_INTERRUPTIBLE, nr, nullptr);
}
inline void wake_up_interruptible_all(wait_queue_head* q)
{
    __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr);
}
inline void wake_up_interruptible_sync(wait_queue_head* q)
{
    __wake_up_sync(q, TASK_INTERRUPTIBLE, 1);
}
inline void wake_up_poll(wait_queue_head* q, unsigned long mask)
{
    __wake_up(q, TASK_NORMAL, 1, poll_to_key(mask));
}
inline void wake_up_interruptible_poll(wait_queue_head* q, unsigned long mask)
{
    __wake_up(q, TASK_INTERRUPTIBLE, 1, poll_to_key(mask));
}
inline void wake_up_interruptible_sync_poll(wait_queue_head* q, unsigned long mask)
{
    __wake_up_sync_key(q, TASK_INTERRUPTIBLE, 1, poll_to_key(mask));
}

// ---- the scheduler and the timer wheel ----

void schedule();
void io_schedule();
long io_schedule_timeout(long timeout);

// ---- waiting for a condition ----

namespace wait_detail {

// The loop every wait_event form shares: queue, set the state, test, sleep, until the
// condition holds, a signal ends the sleep (-ERESTARTSYS) or the time runs out. `sleep` takes
// and returns the timeout left. A condition that holds once the time is up still counts: a
// timed wait then returns 1.
template <typename Cond, typename Sleep>
long wait_event_loop(wait_queue_head* wq, int state, bool exclusive, long timeout, Cond& cond,
                     Sleep sleep)
{
    wait_queue_entry wait;
    init_wait_entry(&wait, exclusive ? int(WQ_FLAG_EXCLUSIVE) : 0);
    long ret = timeout;
    for (;;) {
        long err = prepare_to_wait_event(wq, &wait, state);
        if (cond()) {
            if (!ret)
                ret = 1;
            break;
        }
        if (err) {
            ret = err;
            break;
        }
        ret = sleep(ret);
        if (!ret) {
            ret = cond() ? 1 : 0;
            break;
        }
    }
    finish_wait(wq, &wait);
    return ret;
}

inline long sleep_untimed(long t)
{
    schedule();
    return t;
}
inline long sleep_io_untimed(long t)
{
    io_schedule();
    return t;
}
inline long sleep_timed(long t) { return schedule_timeout(t); }

}  // namespace wait_detail

// Each form takes the condition as a callable, tested after every wake-up with the task's
// sleep state already set, so a wake-up between the test and the sleep is not lost.
template <typename Cond>
void wait_event(wait_queue_head* wq, Cond cond)
{
    if (cond())
        return;
    wait_detail::wait_event_loop(wq, int(TASK_UNINTERRUPTIBLE), false, 1, cond,
                                 wait_detail::sleep_untimed);
}

template <typename Cond>
void wait_event_io(wait_queue_head* wq, Cond cond)
{
    if (cond())
        return;
    wait_detail::wait_event_loop(wq, int(TASK_UNINTERRUPTIBLE), false, 1, cond,
                                 wait_detail::sleep_io_untimed);
}

// 0, or -ERESTARTSYS when a signal arrived first.
template <typename Cond>
[[nodiscard]] int wait_event_interruptible(wait_queue_head* wq, Cond cond)
{
    if (cond())
        return 0;
    long r = wait_detail::wait_event_loop(wq, int(TASK_INTERRUPTIBLE), false, 1, cond,
                                          wait_detail::sleep_untimed);
    return r < 0 ? int(r) : 0;
}

template <typename Cond>
[[nodiscard]] int wait_event_interruptible_exclusive(wait_queue_head* wq, Cond cond)
{
    if (cond())
        return 0;
    long r = wait_detail::wait_event_loop(wq, int(TASK_INTERRUPTIBLE), true, 1, cond,
                                          wait_detail::sleep_untimed);
    return r < 0 ? int(r) : 0;
}

// 0, or -ERESTARTSYS on a fatal signal.
template <typename Cond>
[[nodiscard]] int wait_event_killable(wait_queue_head* wq, Cond cond)
{
    if (cond())
        return 0;
    long r = wait_detail::wait_event_loop(wq, int(TASK_KILLABLE), false, 1, cond,
                                          wait_detail::sleep_untimed);
    return r < 0 ? int(r) : 0;
}

// 0 when the time ran out with the condition false, else the jiffies left (at least 1).
template <typename Cond>
long wait_event_timeout(wait_queue_head* wq, Cond cond, long timeout)
{
    if (cond())
        return timeout ? timeout : 1;
    return wait_detail::wait_event_loop(wq, int(TASK_UNINTERRUPTIBLE), false, timeout, cond,
                                        wait_detail::sleep_timed);
}

// As wait_event_timeout, or -ERESTARTSYS when a signal arrived first.
template <typename Cond>
long wait_event_interruptible_timeout(wait_queue_head* wq, Cond cond, long timeout)
{
    if (cond())
        return timeout ? timeout : 1;
    return wait_detail::wait_event_loop(wq, int(TASK_INTERRUPTIBLE), false, timeout, cond,
                                        wait_detail::sleep_timed);
}

}  // namespace varnu
