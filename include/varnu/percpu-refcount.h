// Per-CPU reference counts.
//
// While the reference is alive, gets and puts touch only this processor's counter; the true
// total is known only after the owner kills the reference (or forces atomic mode): then,
// after an RCU grace period, the per-CPU counters are summed into the atomic count, and from
// that point the put that reaches zero calls the release function. The count carries a bias
// of 2^31 while in per-CPU mode so that it cannot reach zero before the sum is folded in.
//
// This system has one processor, so "per-CPU counters" are a single word.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct percpu_ref;
using percpu_ref_func_t = void (*)(percpu_ref* ref);

// Flags of percpu_ref_init.
constexpr unsigned PERCPU_REF_INIT_ATOMIC = 1u << 0;
constexpr unsigned PERCPU_REF_INIT_DEAD = 1u << 1;
constexpr unsigned PERCPU_REF_ALLOW_REINIT = 1u << 2;

// Low bits of the per-CPU pointer.
constexpr unsigned long __PERCPU_REF_ATOMIC = 1ul << 0;
constexpr unsigned long __PERCPU_REF_DEAD = 1ul << 1;
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned long __PERCPU_REF_FLAG_BITS = 2;

constexpr u32 PERCPU_COUNT_BIAS = 1u << 31;

struct percpu_ref {
    atomic_t count;
    unsigned long percpu_count_ptr;  // counters' address | flags
    percpu_ref_func_t release;
    percpu_ref_func_t confirm_switch;
    bool force_atomic : 1;
    bool allow_reinit : 1;
    rcu_head rcu;
};

[[nodiscard]] int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref* ref);
void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm_switch);
void percpu_ref_switch_to_atomic_sync(percpu_ref* ref);
void percpu_ref_switch_to_percpu(percpu_ref* ref);
void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm_kill);
void percpu_ref_resurrect(percpu_ref* ref);
void percpu_ref_reinit(percpu_ref* ref);

inline void percpu_ref_kill(percpu_ref* ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

namespace percpu_ref_detail {
// The counters of a reference in per-CPU mode, else null. A reader that sees per-CPU mode
// runs inside an RCU read section, so the switch's summing step cannot run under it.
inline u32* percpu_counters(percpu_ref* ref)
{
    unsigned long p = READ_ONCE(ref->percpu_count_ptr);
    if (p & __PERCPU_REF_ATOMIC_DEAD)
        return nullptr;
    return reinterpret_cast<u32*>(p);
}
}  // namespace percpu_ref_detail

inline void percpu_ref_get_many(percpu_ref* ref, unsigned long nr)
{
    rcu_read_lock();
    if (u32* c = percpu_ref_detail::percpu_counters(ref)) {
        irq_save_guard irq;
        *c += u32(nr);
    } else {
        atomic_add(int(nr), &ref->count);
    }
    rcu_read_unlock();
}

inline void percpu_ref_get(percpu_ref* ref) { percpu_ref_get_many(ref, 1); }

inline void percpu_ref_put_many(percpu_ref* ref, unsigned long nr)
{
    rcu_read_lock();
    if (u32* c = percpu_ref_detail::percpu_counters(ref)) {
        irq_save_guard irq;
        *c -= u32(nr);
    } else if (atomic_sub_and_test(int(nr), &ref->count)) {
        ref->release(ref);
    }
    rcu_read_unlock();
}

inline void percpu_ref_put(percpu_ref* ref) { percpu_ref_put_many(ref, 1); }

// A reference unless the count has reached zero.
inline bool percpu_ref_tryget(percpu_ref* ref)
{
    bool ret;
    rcu_read_lock();
    if (u32* c = percpu_ref_detail::percpu_counters(ref)) {
        irq_save_guard irq;
        *c += 1;
        ret = true;
    } else {
        ret = atomic_inc_not_zero(&ref->count);
    }
    rcu_read_unlock();
    return ret;
}

// A reference unless the reference has been killed.
inline bool percpu_ref_tryget_live(percpu_ref* ref)
{
    bool ret = false;
    rcu_read_lock();
    if (u32* c = percpu_ref_detail::percpu_counters(ref)) {
        irq_save_guard irq;
        *c += 1;
        ret = true;
    } else if (!(READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
        ret = atomic_inc_not_zero(&ref->count);
    }
    rcu_read_unlock();
    return ret;
}

inline bool percpu_ref_is_dying(const percpu_ref* ref)
{
    return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD;
}

// Only meaningful in atomic mode, once the counters are folded in.
inline bool percpu_ref_is_zero(percpu_ref* ref)
{
    if (percpu_ref_detail::percpu_counters(ref))
        return false;
    return atomic_read(&ref->count) == 0;
}

}  // namespace varnu
