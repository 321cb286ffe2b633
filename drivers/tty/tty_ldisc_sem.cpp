// The ldisc semaphore: a reader-writer semaphore whose lock calls take a timeout, so that a
// discipline change can give up after five seconds instead of waiting behind a reader that
// never returns.
//
// The count word does the fast paths alone. Its low 16 bits count the active holders; every
// writer (holding or waiting) and every queued reader adds the wait bias, which makes the word
// negative. Only the slow paths take wait_lock (interrupts off: the flip-buffer work and the
// hang-up may race with a reader on this single processor), queue themselves and sleep
// uninterruptibly. A reader is granted by its waker, which clears waiter.task; a writer is
// only woken and retries itself, so that a writer cannot be starved by a stream of readers
// and readers are not woken while a writer waits.
#include <varnu/irqflags.h>
#include <varnu/list.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/tty_ldisc.h>

namespace varnu {

namespace {

inline void set_state(long state) { ordered_store(&current->state, state); }

// Grants every queued reader at once, unless a writer got the lock first. Under wait_lock.
void wake_readers(ldisc_sem* sem)
{
    // Each reader turns its wait bias back into an active bias.
    const int adjust = int(sem->wait_readers) * (LDISC_SEM_ACTIVE_BIAS - LDISC_SEM_WAIT_BIAS);
    int count = atomic_add_return(adjust, &sem->count);
    for (;;) {
        if (count > 0)
            break;
        if (atomic_try_cmpxchg(&sem->count, &count, count - adjust))
            return;
    }
    for (ldisc_sem_waiter* w : list_entries_safe(&sem->read_wait, &ldisc_sem_waiter::list)) {
        task_struct* tsk = w->task;
        // The waiter lives on the reader's stack: once task is clear it may return.
        smp_store_release(&w->task, static_cast<task_struct*>(nullptr));
        wake_up_process(tsk);
        put_task_struct(tsk);
    }
    list_init(&sem->read_wait);
    sem->wait_readers = 0;
}

// The first writer only; it retries the lock itself. Under wait_lock.
void wake_writer(ldisc_sem* sem)
{
    ldisc_sem_waiter* w = list_first_entry(&sem->write_wait, &ldisc_sem_waiter::list);
    wake_up_process(w->task);
}

void wake_locked(ldisc_sem* sem)
{
    if (!list_empty(&sem->write_wait))
        wake_writer(sem);
    else if (!list_empty(&sem->read_wait))
        wake_readers(sem);
}

void wake(ldisc_sem* sem)
{
    unsigned long flags = spin_lock_irqsave(&sem->wait_lock);
    wake_locked(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_read_failed(ldisc_sem* sem, int count, long timeout)
{
    const int adjust = -LDISC_SEM_ACTIVE_BIAS + LDISC_SEM_WAIT_BIAS;
    ldisc_sem_waiter waiter;

    spin_lock_irq(&sem->wait_lock);
    // Turn the attempt into a wait, unless the semaphore was released meanwhile.
    for (;;) {
        if (atomic_try_cmpxchg(&sem->count, &count, count + adjust)) {
            count += adjust;
            break;
        }
        if (count > 0) {
            spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    }
    list_push_back(&waiter.list, &sem->read_wait);
    sem->wait_readers++;
    waiter.task = current;
    get_task_struct(current);
    // Nobody is active any more: the waker may be us.
    if ((count & LDISC_SEM_ACTIVE_MASK) == 0)
        wake_locked(sem);
    spin_unlock_irq(&sem->wait_lock);

    for (;;) {
        set_state(TASK_UNINTERRUPTIBLE);
        if (!smp_load_acquire(&waiter.task))
            break;
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
    }
    set_state(TASK_RUNNING);

    if (!timeout) {
        spin_lock_irq(&sem->wait_lock);
        if (waiter.task) {
            atomic_add(-LDISC_SEM_WAIT_BIAS, &sem->count);
            sem->wait_readers--;
            list_unlink(&waiter.list);
            spin_unlock_irq(&sem->wait_lock);
            put_task_struct(waiter.task);
            return 0;
        }
        spin_unlock_irq(&sem->wait_lock);
    }
    return 1;
}

// One more active bias; kept only when it makes us the sole holder. Under wait_lock.
bool writer_trylock(ldisc_sem* sem)
{
    int count = atomic_add_return(LDISC_SEM_ACTIVE_BIAS, &sem->count);
    for (;;) {
        if ((count & LDISC_SEM_ACTIVE_MASK) == LDISC_SEM_ACTIVE_BIAS)
            return true;
        if (atomic_try_cmpxchg(&sem->count, &count, count - LDISC_SEM_ACTIVE_BIAS))
            return false;
    }
}

int down_write_failed(ldisc_sem* sem, int count, long timeout)
{
    const int adjust = -LDISC_SEM_ACTIVE_BIAS;
    ldisc_sem_waiter waiter;
    bool locked = false;

    spin_lock_irq(&sem->wait_lock);
    // Keep only the wait bias while queued, unless the holders left meanwhile.
    for (;;) {
        if (atomic_try_cmpxchg(&sem->count, &count, count + adjust))
            break;
        if ((count & LDISC_SEM_ACTIVE_MASK) == LDISC_SEM_ACTIVE_BIAS) {
            spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    }
    list_push_back(&waiter.list, &sem->write_wait);
    waiter.task = current;
    set_state(TASK_UNINTERRUPTIBLE);
    for (;;) {
        if (!timeout)
            break;
        spin_unlock_irq(&sem->wait_lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->wait_lock);
        set_state(TASK_UNINTERRUPTIBLE);
        locked = writer_trylock(sem);
        if (locked)
            break;
    }
    if (!locked)
        atomic_add(-LDISC_SEM_WAIT_BIAS, &sem->count);
    list_unlink(&waiter.list);
    // A reader queued behind us would otherwise wait for a writer that gave up.
    if (!locked && list_empty(&sem->write_wait))
        wake_readers(sem);
    spin_unlock_irq(&sem->wait_lock);
    set_state(TASK_RUNNING);
    return locked ? 1 : 0;
}

}  // namespace

void __ldisc_sem_init(ldisc_sem* sem, const char* name)
{
    atomic_set(&sem->count, LDISC_SEM_UNLOCKED);
    spin_lock_init(&sem->wait_lock);
    sem->wait_readers = 0;
    list_init(&sem->read_wait);
    list_init(&sem->write_wait);
    sem->name = name;
}

int ldisc_sem_down_read(ldisc_sem* sem, long timeout)
{
    int count = atomic_add_return(LDISC_SEM_READ_BIAS, &sem->count);
    if (count > 0)
        return 1;
    return down_read_failed(sem, count, timeout);
}

int ldisc_sem_down_read_trylock(ldisc_sem* sem)
{
    int count = atomic_read(&sem->count);
    while (count >= 0) {
        if (atomic_try_cmpxchg(&sem->count, &count, count + LDISC_SEM_READ_BIAS))
            return 1;
    }
    return 0;
}

int ldisc_sem_down_write(ldisc_sem* sem, long timeout)
{
    int count = atomic_add_return(LDISC_SEM_WRITE_BIAS, &sem->count);
    if ((count & LDISC_SEM_ACTIVE_MASK) == LDISC_SEM_ACTIVE_BIAS)
        return 1;
    return down_write_failed(sem, count, timeout);
}

int ldisc_sem_down_write_trylock(ldisc_sem* sem)
{
    int count = atomic_read(&sem->count);
    while ((count & LDISC_SEM_ACTIVE_MASK) == 0) {
        if (atomic_try_cmpxchg(&sem->count, &count, count + LDISC_SEM_WRITE_BIAS))
            return 1;
    }
    return 0;
}

void ldisc_sem_up_read(ldisc_sem* sem)
{
    int count = atomic_sub_return(LDISC_SEM_READ_BIAS, &sem->count);
    if (count < 0 && (count & LDISC_SEM_ACTIVE_MASK) == 0)
        wake(sem);
}

void ldisc_sem_up_write(ldisc_sem* sem)
{
    int count = atomic_sub_return(LDISC_SEM_WRITE_BIAS, &sem->count);
    if (count < 0)
        wake(sem);
}

}  // namespace varnu
