// Reference counts embedded in objects.
//
// A refcount_t is one 32-bit atomic word: 0 means the object is dead, 0xFFFFFFFF means
// saturated. The everyday operations below are plain atomic operations expanded at the caller.
// The _checked operations (out of line) refuse to wrap: they saturate at 0xFFFFFFFF with a
// one-time warning and never change a saturated count again, so an object whose count
// overflowed is leaked rather than freed while still in use.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct mutex;

struct refcount_t {
    atomic_t refs;
};

#define REFCOUNT_INIT(n) {ATOMIC_INIT(n)}
constexpr unsigned int REFCOUNT_SATURATED = 0xffffffffu;

inline void refcount_set(refcount_t* r, unsigned int n) { atomic_set(&r->refs, int(n)); }
inline unsigned int refcount_read(const refcount_t* r) { return unsigned(atomic_read(&r->refs)); }

inline void refcount_add(unsigned int i, refcount_t* r) { atomic_add(int(i), &r->refs); }
inline void refcount_inc(refcount_t* r) { atomic_inc(&r->refs); }
inline void refcount_dec(refcount_t* r) { atomic_dec(&r->refs); }
[[nodiscard]] inline bool refcount_add_not_zero(unsigned int i, refcount_t* r)
{
    return atomic_fetch_add_unless(&r->refs, int(i), 0) != 0;
}
[[nodiscard]] inline bool refcount_inc_not_zero(refcount_t* r) { return atomic_inc_not_zero(&r->refs); }
[[nodiscard]] inline bool refcount_sub_and_test(unsigned int i, refcount_t* r)
{
    return atomic_sub_and_test(int(i), &r->refs);
}
[[nodiscard]] inline bool refcount_dec_and_test(refcount_t* r) { return atomic_dec_and_test(&r->refs); }

// ---- checked, saturating ----

// False when the count is 0; otherwise adds (saturating) and returns true.
[[nodiscard]] bool refcount_add_not_zero_checked(unsigned int i, refcount_t* r);
// Adds; on a dead (0) count warns and leaves it 0.
void refcount_add_checked(unsigned int i, refcount_t* r);
[[nodiscard]] bool refcount_inc_not_zero_checked(refcount_t* r);
void refcount_inc_checked(refcount_t* r);
// True when the count reached 0; an underflow warns and changes nothing.
[[nodiscard]] bool refcount_sub_and_test_checked(unsigned int i, refcount_t* r);
[[nodiscard]] bool refcount_dec_and_test_checked(refcount_t* r);
// Decrements; reaching 0 here warns (the caller does not free, so the object leaks).
void refcount_dec_checked(refcount_t* r);

// Changes 1 to 0 atomically; true when it did.
[[nodiscard]] bool refcount_dec_if_one(refcount_t* r);
// Decrements unless the count is 1; false (not decremented) when it was 1.
[[nodiscard]] bool refcount_dec_not_one(refcount_t* r);

// Drop a reference; when it was the last, return true with the lock held. The lock is taken
// only for the final drop, so that it serialises against lookups that revive the object
// under the same lock.
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t* r, mutex* lock);
[[nodiscard]] bool refcount_dec_and_lock(refcount_t* r, spinlock* lock);
// On true, interrupts stay disabled with the previous state in *flags.
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t* r, spinlock* lock,
                                                 unsigned long* flags);

}  // namespace varnu
