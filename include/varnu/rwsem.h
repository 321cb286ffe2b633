// Read-write semaphores.
//
// PLACEHOLDER until the scheduler exists: with one thread of control nobody else can hold the
// semaphore while its holder sleeps. Readers nest (a reader inside another reader's section is
// the same thread); a writer that finds the semaphore held, or a reader that finds a writer,
// is a deadlock, reported by a warning. The record keeps the fields the real lock will use.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>

namespace varnu {

struct rw_semaphore {
    atomic_long_t count;  // readers, or -1 while held for writing
    spinlock_t wait_lock;
    list_head wait_list;
};

void init_rwsem(rw_semaphore* sem);
#define __init_rwsem(sem, name, key) ::varnu::init_rwsem(sem)
void down_read(rw_semaphore* sem);
void up_read(rw_semaphore* sem);
void down_write(rw_semaphore* sem);
// 1 when taken for writing, 0 when anyone holds it.
int down_write_trylock(rw_semaphore* sem);
void up_write(rw_semaphore* sem);

#define DECLARE_RWSEM(name) \
    ::varnu::rw_semaphore name = {{0}, {0}, {&name.wait_list, &name.wait_list}}

struct rwsem_read_guard {
    rw_semaphore* sem;
    explicit rwsem_read_guard(rw_semaphore* s) : sem(s) { down_read(s); }
    ~rwsem_read_guard() { up_read(sem); }
    NONCOPYABLE(rwsem_read_guard);
};

struct rwsem_write_guard {
    rw_semaphore* sem;
    explicit rwsem_write_guard(rw_semaphore* s) : sem(s) { down_write(s); }
    ~rwsem_write_guard() { up_write(sem); }
    NONCOPYABLE(rwsem_write_guard);
};

}  // namespace varnu
