// Spin locks. On this single-processor, non-preemptible kernel a spin lock protects only
// against what can run in the middle of the section: interrupt handlers, kept out by the
// _irq/_irqsave forms that disable interrupts, and softirqs, kept out by the _bh forms that
// disable bottom halves; the plain forms only mark the lock (so that assertions can check it
// is held).
#pragma once

#include <varnu/bottom_half.h>
#include <varnu/compiler.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>

namespace varnu {

struct spinlock {
    unsigned locked;
};

#define __SPIN_LOCK_UNLOCKED(name) {0}
#define DEFINE_SPINLOCK(name) ::varnu::spinlock name = {0}

inline void spin_lock_init(spinlock* l) { l->locked = 0; }
inline void spin_lock(spinlock* l) { preempt_disable(); l->locked = 1; }
inline void spin_unlock(spinlock* l) { l->locked = 0; preempt_enable(); }
inline bool spin_trylock(spinlock* l)
{
    if (l->locked)
        return false;
    spin_lock(l);
    return true;
}
inline bool spin_is_locked(const spinlock* l) { return l->locked != 0; }
inline void spin_lock_irq(spinlock* l) { local_irq_disable(); spin_lock(l); }
inline void spin_unlock_irq(spinlock* l) { spin_unlock(l); local_irq_enable(); }
inline unsigned long spin_lock_irqsave(spinlock* l)
{
    unsigned long flags = local_irq_save();
    spin_lock(l);
    return flags;
}
inline void spin_unlock_irqrestore(spinlock* l, unsigned long flags)
{
    spin_unlock(l);
    local_irq_restore(flags);
}
// Bottom halves off, then the lock: one count of SOFTIRQ_LOCK_OFFSET, so that the section
// may also end with spin_unlock and local_bh_enable. The unlock runs what the section held
// off once no other disable is left.
inline void spin_lock_bh(spinlock* l)
{
    preempt_count_add(SOFTIRQ_LOCK_OFFSET);
    l->locked = 1;
}
inline void spin_unlock_bh(spinlock* l)
{
    l->locked = 0;
    local_bh_enable_cnt(SOFTIRQ_LOCK_OFFSET);
}

#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_unlock spin_unlock
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore

using spin_lock_guard = lock_guard<spin_lock, spin_unlock>;
using spin_lock_irqsave_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore>;
using spin_lock_bh_guard = lock_guard<spin_lock_bh, spin_unlock_bh>;

}  // namespace varnu

namespace varnu {

struct atomic_t;

// Decrements `counter`; when it drops to zero returns true with `lock` held, otherwise
// false without the lock. The lock is taken only on the last decrement, so the common case
// costs one atomic operation.
bool _atomic_dec_and_lock(atomic_t* counter, spinlock* lock);
// The same with interrupts disabled while the lock is held; `flags` receives their saved state.
bool _atomic_dec_and_lock_irqsave(atomic_t* counter, spinlock* lock, unsigned long* flags);
#define atomic_dec_and_lock(counter, lock) ::varnu::_atomic_dec_and_lock(counter, lock)
#define atomic_dec_and_lock_irqsave(counter, lock, flags) \
    ::varnu::_atomic_dec_and_lock_irqsave(counter, lock, &(flags))

}  // namespace varnu
