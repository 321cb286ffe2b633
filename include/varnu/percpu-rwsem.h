// Per-CPU read-write semaphores: the read side is a counter increment while no writer is
// around; a writer first sends readers to a slow path (one RCU grace period), then waits
// for the counted readers to drain. On this one-processor build the per-CPU counter is a
// single counter.
#pragma once

#include <varnu/rcu_sync.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

struct percpu_rwsem {
    rcu_sync_record sync;
    u32* reader_count;
    rw_semaphore inner;        // serialises writers and holds off slow-path readers
    task_struct* writer_slot;  // the writer waiting for readers to drain, or null
    u32 readers_blocked;       // 1 while a writer holds or is taking the lock
};

// 0, or -ENOMEM when the reader counter cannot be allocated.
[[nodiscard]] int __percpu_init_rwsem(percpu_rwsem* sem, const char* name, void* key);
#define percpu_init_rwsem(sem) ::varnu::__percpu_init_rwsem(sem, #sem, nullptr)
void percpu_free_rwsem(percpu_rwsem* sem);

// The read side's slow paths: try = 1 fails instead of sleeping (result 0).
int __percpu_down_read(percpu_rwsem* sem, int try_);
void __percpu_up_read(percpu_rwsem* sem);

void percpu_down_write(percpu_rwsem* sem);
void percpu_up_write(percpu_rwsem* sem);

inline void percpu_reader_add(percpu_rwsem* sem, u32 v)
{
    word_fetch_add(sem->reader_count, v);
}

inline void percpu_down_read(percpu_rwsem* sem)
{
    percpu_reader_add(sem, 1);
    if (unlikely(!rcu_sync_is_idle(&sem->sync)))
        __percpu_down_read(sem, 0);
}

// 1 when taken for reading, 0 when a writer holds or is taking it.
inline int percpu_down_read_trylock(percpu_rwsem* sem)
{
    percpu_reader_add(sem, 1);
    if (unlikely(!rcu_sync_is_idle(&sem->sync)))
        return __percpu_down_read(sem, 1);
    return 1;
}

inline void percpu_up_read(percpu_rwsem* sem)
{
    if (likely(rcu_sync_is_idle(&sem->sync)))
        percpu_reader_add(sem, u32(-1));
    else
        __percpu_up_read(sem);
}

}  // namespace varnu
