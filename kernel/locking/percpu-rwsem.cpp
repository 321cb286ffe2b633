// Per-CPU read-write semaphores (see include/varnu/percpu-rwsem.h).
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/irqflags.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

#include "locking.h"

namespace varnu {

int __percpu_init_rwsem(percpu_rwsem* sem, const char* name, void* key)
{
    // One processor: the per-processor counter is one zeroed word.
    sem->reader_count = static_cast<u32*>(kzalloc(sizeof(u32), GFP_KERNEL));
    if (!sem->reader_count)
        return -ENOMEM;
    rcu_sync_record_init(&sem->sync);
    __init_rwsem(&sem->inner, name, key);
    sem->writer_slot = nullptr;
    sem->readers_blocked = 0;
    return 0;
}

void percpu_free_rwsem(percpu_rwsem* sem)
{
    if (!sem->reader_count)
        return;
    rcu_sync_record_destroy(&sem->sync);
    kfree(sem->reader_count);
    sem->reader_count = nullptr;
}

int __percpu_down_read(percpu_rwsem* sem, int try_)
{
    if (likely(!smp_load_acquire(&sem->readers_blocked)))
        return 1;  // keep the fast path's count
    // A writer is in: give the count back, and let the writer see it.
    percpu_reader_add(sem, u32(-1));
    rcu_wait_wake_up(&sem->writer_slot);  // the writer waiting for readers to drain
    if (try_)
        return 0;
    down_read(&sem->inner);
    {
        irq_save_guard irq;
        percpu_reader_add(sem, 1);
    }
    up_read(&sem->inner);
    return 1;
}

void __percpu_up_read(percpu_rwsem* sem)
{
    percpu_reader_add(sem, u32(-1));
    rcu_wait_wake_up(&sem->writer_slot);  // the writer waiting for readers to drain
}

void percpu_down_write(percpu_rwsem* sem)
{
    rcu_sync_enter_writer(&sem->sync);
    down_write(&sem->inner);
    ordered_store(&sem->readers_blocked, 1u);
    smp_store_release(&sem->writer_slot, current);
    for (;;) {
        lock_set_current_state(TASK_UNINTERRUPTIBLE);
        if (smp_load_acquire(sem->reader_count) == 0)
            break;
        schedule();
    }
    smp_store_release(&sem->writer_slot, static_cast<task_struct*>(nullptr));
    lock_set_current_state(TASK_RUNNING);
}

void percpu_up_write(percpu_rwsem* sem)
{
    smp_store_release(&sem->readers_blocked, 0u);
    up_write(&sem->inner);
    rcu_sync_exit_writer(&sem->sync);
}

}  // namespace varnu
