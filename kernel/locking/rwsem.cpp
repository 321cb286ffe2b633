// Read-write semaphores (see include/varnu/rwsem.h).
//
// The count word: bit 0 a writer holds the lock, bit 1 the wait list is not empty, bit 2 a
// waiter has demanded a hand-off, bits 8 and up the readers times 256. Fast paths touch only
// the count; the wait list is worked on with interrupts masked, and wake-ups are collected on
// a deferred list and issued once the list work is done and interrupts are back on.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>

#include <asm/tail_call.h>

#include "locking.h"

namespace varnu {

namespace {

enum rwsem_wake_type { RWSEM_WAKE_ANY = 0, RWSEM_WAKE_READERS = 1, RWSEM_WAKE_READ_OWNED = 2 };
enum writer_wait_state { WRITER_NOT_FIRST, WRITER_FIRST, WRITER_HANDOFF };

// One wake-up admits at most this many readers.
constexpr int MAX_READERS_WAKEUP = 0x100;

inline void set_owner(rw_semaphore* sem, task_struct* t)
{
    atomic_set(&sem->owner, long(reinterpret_cast<unsigned long>(t)));
}

inline void set_reader_owned(rw_semaphore* sem, task_struct* t)
{
    atomic_set(&sem->owner, long(reinterpret_cast<unsigned long>(t) | RWSEM_READER_OWNED));
}

inline rwsem_waiter* waiter_of(list_head* l) { return container_of(l, &rwsem_waiter::list); }
inline rwsem_waiter* first_waiter(rw_semaphore* sem) { return waiter_of(sem->wait_list.next); }

// Hands the lock to the waiters at the front of the queue, as far as `type` allows: a
// writer in front is only woken (it competes when it runs); readers in front are granted
// here, every queued reader with them up to the limit. Interrupts masked, list not empty.
void rwsem_mark_wake(rw_semaphore* sem, rwsem_wake_type type, wake_q_head* wq)
{
    rwsem_waiter* waiter = first_waiter(sem);
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
        if (type == RWSEM_WAKE_ANY)
            wake_q_add_task(wq, waiter->task);
        return;
    }

    if (atomic_read(&sem->count) < 0)
        return;  // reader overflow: admit nobody more

    int adjustment = 0;
    if (type != RWSEM_WAKE_READ_OWNED) {
        adjustment = RWSEM_READER_BIAS;
        int old = atomic_fetch_add(adjustment, &sem->count);
        if (unlikely(old & RWSEM_WRITER_LOCKED)) {
            // A writer got in first. A reader that has waited long enough posts its
            // hand-off demand with the same undo.
            if (!(old & RWSEM_FLAG_HANDOFF) && time_after(jiffies, waiter->timeout))
                atomic_sub(adjustment - RWSEM_FLAG_HANDOFF, &sem->count);
            else
                atomic_sub(adjustment, &sem->count);
            return;
        }
        set_reader_owned(sem, waiter->task);
    }

    list_head wlist;
    list_init(&wlist);
    int woken = 0;
    for (list_head* l = sem->wait_list.next; l != &sem->wait_list;) {
        list_head* next = l->next;
        if (waiter_of(l)->type == RWSEM_WAITING_FOR_READ) {
            list_unlink(l);
            list_push_back(l, &wlist);
            if (++woken >= MAX_READERS_WAKEUP)
                break;
        }
        l = next;
    }

    adjustment = woken * RWSEM_READER_BIAS - adjustment;
    if (list_empty(&sem->wait_list))
        adjustment -= RWSEM_FLAG_WAITERS;
    if (woken && (atomic_read(&sem->count) & RWSEM_FLAG_HANDOFF))
        adjustment -= RWSEM_FLAG_HANDOFF;
    if (adjustment)
        atomic_add(adjustment, &sem->count);

    // The grant is the store of null into waiter->task; the waiter's record is on the
    // woken task's stack and is not touched after it. The task reference taken first keeps
    // the task record alive until the deferred wake-up.
    for (list_head* l = wlist.next; l != &wlist;) {
        list_head* next = l->next;
        rwsem_waiter* w = waiter_of(l);
        task_struct* tsk = w->task;
        get_task_struct(tsk);
        smp_store_release(&w->task, static_cast<task_struct*>(nullptr));
        wake_q_add_task_safe(wq, tsk);
        l = next;
    }
}

void rwsem_wake(rw_semaphore* sem)
{
    wake_q_head wq;
    wake_q_init(&wq);
    {
        irq_save_guard irq;
        if (!list_empty(&sem->wait_list))
            rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wq);
    }
    wake_q_wake_all(&wq);
}

// Entered with the reader bias already added by the fast path.
// Out of line, as is the writers' one: kept apart, the uncontended lock is a leaf that saves no
// registers.
__noinline int rwsem_down_read_slowpath(rw_semaphore* sem, long state)
{
    rwsem_waiter waiter = {{nullptr, nullptr}, current, RWSEM_WAITING_FOR_READ, jiffies + 1};
    wake_q_head wq;
    wake_q_init(&wq);
    int adjustment = -RWSEM_READER_BIAS;

    local_irq_disable();
    if (list_empty(&sem->wait_list)) {
        // Only a writer or a posted hand-off makes a reader wait when nobody queues.
        if (!(atomic_read(&sem->count) & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
            local_irq_enable();
            set_reader_owned(sem, current);
            return 0;
        }
        adjustment += RWSEM_FLAG_WAITERS;
    }
    list_push_back(&waiter.list, &sem->wait_list);
    int count = atomic_add_return(adjustment, &sem->count);
    if (!(count & RWSEM_LOCK_MASK) ||
        (!(count & RWSEM_WRITER_LOCKED) && adjustment != -RWSEM_READER_BIAS))
        rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wq);
    local_irq_enable();
    wake_q_wake_all(&wq);

    for (;;) {
        lock_set_current_state(state);
        if (!smp_load_acquire(&waiter.task))
            break;
        if (signal_pending_state(state, current)) {
            local_irq_disable();
            if (waiter.task) {
                list_unlink(&waiter.list);
                if (list_empty(&sem->wait_list))
                    atomic_fetch_and(~(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), &sem->count);
                local_irq_enable();
                lock_set_current_state(TASK_RUNNING);
                return -EINTR;
            }
            local_irq_enable();
            break;  // granted meanwhile
        }
        schedule();
    }
    lock_set_current_state(TASK_RUNNING);
    return 0;
}

// One attempt of a queued writer; interrupts masked. Posting a hand-off demand is a failure.
bool rwsem_try_write_lock(rw_semaphore* sem, writer_wait_state wstate)
{
    int count = atomic_read(&sem->count);
    int nv;
    do {
        bool has_handoff = count & RWSEM_FLAG_HANDOFF;
        if (has_handoff && wstate == WRITER_NOT_FIRST)
            return false;
        nv = count;
        if (count & RWSEM_LOCK_MASK) {
            if (has_handoff || wstate != WRITER_HANDOFF)
                return false;
            nv |= RWSEM_FLAG_HANDOFF;
        } else {
            nv |= RWSEM_WRITER_LOCKED;
            nv &= ~RWSEM_FLAG_HANDOFF;
            if (list_is_singular(&sem->wait_list))
                nv &= ~RWSEM_FLAG_WAITERS;
        }
    } while (!atomic_try_cmpxchg(&sem->count, &count, nv));
    if (nv & RWSEM_FLAG_HANDOFF)
        return false;
    set_owner(sem, current);
    return true;
}

__noinline int rwsem_down_write_slowpath(rw_semaphore* sem, long state)
{
    rwsem_waiter waiter = {{nullptr, nullptr}, current, RWSEM_WAITING_FOR_WRITE, jiffies + 1};
    wake_q_head wq;
    wake_q_init(&wq);

    local_irq_disable();
    writer_wait_state wstate = list_empty(&sem->wait_list) ? WRITER_FIRST : WRITER_NOT_FIRST;
    list_push_back(&waiter.list, &sem->wait_list);
    if (wstate == WRITER_NOT_FIRST) {
        int count = atomic_read(&sem->count);
        // Readers or a woken writer in front may be able to go now.
        if (!(count & RWSEM_WRITER_LOCKED)) {
            rwsem_mark_wake(sem, u32(count) >= u32(RWSEM_READER_BIAS) ? RWSEM_WAKE_READERS
                                                                      : RWSEM_WAKE_ANY,
                            &wq);
            if (wq.first != wake_q_tail()) {
                local_irq_enable();
                wake_q_wake_all(&wq);
                wake_q_init(&wq);
                local_irq_disable();
            }
        }
    } else {
        atomic_fetch_or(RWSEM_FLAG_WAITERS, &sem->count);
    }

    lock_set_current_state(state);
    for (;;) {
        if (rwsem_try_write_lock(sem, wstate))
            break;
        local_irq_enable();
        for (;;) {
            if (signal_pending_state(state, current))
                goto out_nolock;
            schedule();
            lock_set_current_state(state);
            if (wstate == WRITER_HANDOFF)
                break;
            if (wstate == WRITER_NOT_FIRST && first_waiter(sem) == &waiter)
                wstate = WRITER_FIRST;
            if (!(atomic_read(&sem->count) & RWSEM_LOCK_MASK))
                break;
            if (wstate == WRITER_FIRST &&
                (current->prio < MAX_RT_PRIO || time_after(jiffies, waiter.timeout))) {
                wstate = WRITER_HANDOFF;
                break;
            }
        }
        local_irq_disable();
    }
    lock_set_current_state(TASK_RUNNING);
    list_unlink(&waiter.list);
    local_irq_enable();
    return 0;

out_nolock:
    lock_set_current_state(TASK_RUNNING);
    local_irq_disable();
    list_unlink(&waiter.list);
    if (wstate == WRITER_HANDOFF)
        atomic_fetch_and(~RWSEM_FLAG_HANDOFF, &sem->count);
    if (list_empty(&sem->wait_list))
        atomic_fetch_and(~RWSEM_FLAG_WAITERS, &sem->count);
    else
        rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wq);
    local_irq_enable();
    wake_q_wake_all(&wq);
    return -EINTR;
}

// An overflowed count has its top bit set, which is one of the failed-read bits: the warning
// is looked at only on the way to the slow path.
__noinline int rwsem_down_read_failed(rw_semaphore* sem, int count, long state)
{
    WARN_ONCE(count < 0, "down_read: reader count of %p overflowed\n", sem);
    return rwsem_down_read_slowpath(sem, state);
}

int down_read_common(rw_semaphore* sem, long state)
{
    int count = atomic_add_return(RWSEM_READER_BIAS, &sem->count);
    static_assert(RWSEM_READ_FAILED_MASK < 0, "a negative count takes the failed-read path");
    if (unlikely(count & RWSEM_READ_FAILED_MASK))
        return rwsem_down_read_failed(sem, count, state);
    set_reader_owned(sem, current);
    return 0;
}

}  // namespace

void __init_rwsem(rw_semaphore* sem, const char* name, void* key)
{
    atomic_set(&sem->count, 0);
    atomic_set(&sem->owner, 0L);
    list_init(&sem->wait_list);
}

void down_read(rw_semaphore* sem) { (void)down_read_common(sem, TASK_UNINTERRUPTIBLE); }

int down_read_interruptible(rw_semaphore* sem)
{
    return down_read_common(sem, TASK_INTERRUPTIBLE);
}

int down_read_killable(rw_semaphore* sem) { return down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(rw_semaphore* sem) { return __down_read_trylock(sem, current); }

void rwsem_up_read_wake(rw_semaphore* sem) { rwsem_wake(sem); }

void up_read(rw_semaphore* sem) { __up_read(sem); }

// The write side's fast paths call nothing and build no frame: a contended lock and a
// release with waiters branch to the slow path, which returns to the caller.
void down_write(rw_semaphore* sem)
{
    int zero = 0;
    if (atomic_try_cmpxchg(&sem->count, &zero, RWSEM_WRITER_LOCKED)) {
        set_owner(sem, current);
        return;
    }
    tail_call<rwsem_down_write_slowpath>(sem, long(TASK_UNINTERRUPTIBLE));
}

int down_write_killable(rw_semaphore* sem)
{
    int zero = 0;
    if (atomic_try_cmpxchg(&sem->count, &zero, RWSEM_WRITER_LOCKED)) {
        set_owner(sem, current);
        return 0;
    }
    return tail_call<rwsem_down_write_slowpath>(sem, long(TASK_KILLABLE));
}

int down_write_trylock(rw_semaphore* sem)
{
    int zero = 0;
    if (!atomic_try_cmpxchg(&sem->count, &zero, RWSEM_WRITER_LOCKED))
        return 0;
    set_owner(sem, current);
    return 1;
}

void up_write(rw_semaphore* sem)
{
    set_owner(sem, nullptr);
    int old = atomic_fetch_sub(RWSEM_WRITER_LOCKED, &sem->count);
    if (unlikely(old & RWSEM_FLAG_WAITERS))
        tail_call<rwsem_wake>(sem);
}

void downgrade_write(rw_semaphore* sem)
{
    int old = atomic_fetch_add(RWSEM_READER_BIAS - RWSEM_WRITER_LOCKED, &sem->count);
    set_reader_owned(sem, current);
    if (old & RWSEM_FLAG_WAITERS) {
        wake_q_head wq;
        wake_q_init(&wq);
        {
            irq_save_guard irq;
            if (!list_empty(&sem->wait_list))
                rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wq);
        }
        wake_q_wake_all(&wq);
    }
}

}  // namespace varnu
