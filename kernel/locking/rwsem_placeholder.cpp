// Read-write semaphores while there is only one thread of control (see include/varnu/rwsem.h).
#include <varnu/bug.h>
#include <varnu/rwsem.h>

namespace varnu {

// Keeps the whole lock state in count: 0 is free, a positive number counts readers and -1 is a
// writer. No function here sleeps; a conflict is reported or returned.
void init_rwsem(rw_semaphore* sem)
{
    atomic_set(&sem->count, 0L);
    spin_lock_init(&sem->wait_lock);
    list_init(&sem->wait_list);
}

void down_read(rw_semaphore* sem)
{
    if (atomic_read(&sem->count) < 0) {
        __warn_printk("down_read: %p is held for writing and no other thread can release it\n", sem);
        return;
    }
    atomic_inc(&sem->count);
}

void up_read(rw_semaphore* sem)
{
    if (atomic_read(&sem->count) > 0)
        atomic_dec(&sem->count);
}

int down_write_trylock(rw_semaphore* sem)
{
    // The exchange takes the lock only from 0, so readers or a writer make it return 0; success
    // returns 1.
    return atomic_cmpxchg(&sem->count, 0L, -1L) == 0;
}

void down_write(rw_semaphore* sem)
{
    if (!down_write_trylock(sem))
        __warn_printk("down_write: %p is held and no other thread can release it\n", sem);
}

void up_write(rw_semaphore* sem)
{
    if (atomic_read(&sem->count) < 0)
        atomic_set(&sem->count, 0L);
}

}  // namespace varnu
