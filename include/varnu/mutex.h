// Sleeping locks.
//
// PLACEHOLDER until the scheduler exists: with one thread of control nobody else can hold a
// mutex while its owner sleeps, so taking a free mutex marks it held and taking a held one is
// a deadlock, reported by a warning. The record keeps the fields the real lock will use.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>

namespace varnu {

struct mutex {
    atomic_long_t owner;   // 0 when free
    spinlock_t wait_lock;
    list_head wait_list;
};

void mutex_init(mutex* m);
#define __mutex_init(m, name, key) ::varnu::mutex_init(m)
void mutex_lock(mutex* m);
int mutex_lock_interruptible(mutex* m);
int mutex_lock_killable(mutex* m);
int mutex_trylock(mutex* m);
void mutex_unlock(mutex* m);
inline bool mutex_is_locked(const mutex* m) { return atomic_read(&m->owner) != 0; }

// A statically initialised mutex: its wait list points to itself.
#define DEFINE_MUTEX(name) \
    ::varnu::mutex name = {{0}, {0}, {&name.wait_list, &name.wait_list}}

struct mutex_guard {
    mutex* m;
    explicit mutex_guard(mutex* l) : m(l) { mutex_lock(l); }
    ~mutex_guard() { mutex_unlock(m); }
    NONCOPYABLE(mutex_guard);
};

}  // namespace varnu
