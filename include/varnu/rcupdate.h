// Read-copy update.
//
// PLACEHOLDER until the scheduler and tiny RCU exist. Readers cost nothing (the kernel is not
// preemptible and has one processor). A callback queued with call_rcu runs only when the
// queue is drained by rcu_barrier() or synchronize_rcu(), never inside a read section: the
// grace period is "until someone outside every reader asks for it". The interfaces are the
// ones tiny RCU keeps.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>

namespace varnu {

struct rcu_head {
    rcu_head* next;
    void (*func)(rcu_head* head);
};

inline void rcu_read_lock() { __asm__ __volatile__("" ::: "memory"); }
inline void rcu_read_unlock() { __asm__ __volatile__("" ::: "memory"); }

void call_rcu(rcu_head* head, void (*func)(rcu_head* head));
// Returns when every callback queued before the call has run.
void rcu_barrier();
// Returns when every read section begun before the call has ended: at once here; it also
// runs the queued callbacks, whose grace period has then passed too.
void synchronize_rcu();

// Publishing and reading pointers that readers follow without locks: the store of a new
// record's address comes after the stores that fill the record.
template <typename T, typename U>
inline void rcu_assign_pointer(T*& p, U* v) { __atomic_store_n(&p, static_cast<T*>(v), __ATOMIC_RELEASE); }
template <typename T>
inline T* rcu_dereference(T* const& p) { return __atomic_load_n(&p, __ATOMIC_CONSUME); }
template <typename T>
inline T* rcu_dereference_protected(T* const& p) { return p; }
#define RCU_INIT_POINTER(p, v) ((p) = (v))

}  // namespace varnu
