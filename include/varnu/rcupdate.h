// Read-copy update, for one processor without kernel preemption.
//
// A reader cannot sleep and cannot be switched away from, so readers need no marking: any
// context switch, any tick that interrupted user mode and any pass of the softirq thread is
// a quiescent state. A callback queued with call_rcu becomes ready at the next quiescent state
// and runs in the next RCU softirq; callbacks run in the order they were queued.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct softirq_action;

struct rcu_head {
    rcu_head* next;
    // The callback, called with the head's address. A value below RCU_FREE_OFFSET_LIMIT is
    // not a function but the offset of the head inside its record: free the record.
    void (*func)(rcu_head* head);
};

constexpr unsigned long RCU_FREE_OFFSET_LIMIT = 4096;

// The one control block: the callback list, oldest first. Those from cb_list up to
// *done_tail are ready; those after it wait for a quiescent state.
struct rcu_control_block {
    rcu_head* cb_list;
    rcu_head** done_tail;
    rcu_head** cur_tail;
};

// 0 until the scheduler runs, then 2.
extern int rcu_scheduler_active;

inline void rcu_read_lock() { __asm__ __volatile__("" ::: "memory"); }
inline void rcu_read_unlock() { __asm__ __volatile__("" ::: "memory"); }

// Any context, hard interrupts included; never allocates.
void call_rcu(rcu_head* head, void (*func)(rcu_head* head));
// Returns when every read section begun before the call has ended: at once, since a caller
// that may sleep is outside every reader.
void synchronize_rcu();
// Returns when every callback queued before the call has run. Sleeps.
void rcu_barrier();
// From a caller that may sleep, and so is outside every reader: its call is a quiescent state,
// and every callback queued so far runs here, before it returns. A path that queues frees in a
// loop (a system call that keeps failing) calls it so that its own frees cannot pile up behind
// a softirq thread that the load keeps from running. Does nothing where the caller cannot
// sleep (preemption or interrupts off).
void rcu_qs_run_callbacks();

// A quiescent state (the softirq thread, the user-mode tick): the callbacks queued so far may
// run, and the RCU softirq is raised for them.
void rcu_qs_note();
// The context switch's quiescent state, interrupts masked: the RCU softirq is only marked
// pending; the switch's tail runs it (sched_finish_switch) before the task that comes in
// goes on, so a deferred free is done before any task returns to user mode or the processor
// idles.
void rcu_qs_note_switch();
// From the tick: user is non-zero when the tick interrupted user mode.
void rcu_tick_check(int user);
void rcu_softirq(softirq_action* unused);

// Start-up: the softirq and the sleepable domains parked during boot; then the scheduler's start.
void rcu_boot_init();
void rcu_scheduler_started();

// Frees the record `ptr` (from kmalloc) after a grace period; `field` is its rcu_head.
void __kfree_rcu(rcu_head* head, unsigned long offset);
template <typename T>
inline void kfree_rcu_record(T* ptr, rcu_head T::*field)
{
    if (!ptr)
        return;
    rcu_head* head = &(ptr->*field);
    __kfree_rcu(head, static_cast<unsigned long>(reinterpret_cast<char*>(head) - reinterpret_cast<char*>(ptr)));
}
template <typename P>
struct rcu_pointee;
template <typename T>
struct rcu_pointee<T*> {
    using type = T;
};
#define kfree_rcu(ptr, field) \
    ::varnu::kfree_rcu_record((ptr), &::varnu::rcu_pointee<__typeof__(ptr)>::type::field)

// Publishing and reading pointers that readers follow without locks: the store of a new
// record's address comes after the stores that fill the record. With one processor that is
// the compiler's order alone (atomic.h says why).
template <typename T, typename U>
inline void rcu_assign_pointer(T*& p, U* v) { smp_store_release(&p, static_cast<T*>(v)); }
template <typename T>
inline T* rcu_dereference(T* const& p) { return smp_load_acquire(&p); }
template <typename T>
inline T* rcu_dereference_protected(T* const& p) { return p; }
#define RCU_INIT_POINTER(p, v) ((p) = (v))

}  // namespace varnu
