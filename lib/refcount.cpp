// The checked reference-count operations: compare-and-exchange loops that refuse to wrap.
#include <limits.h>

#include <varnu/bug.h>
#include <varnu/mutex.h>
#include <varnu/refcount.h>

namespace varnu {

namespace {
// The count as the unsigned word it is.
u32* word(refcount_t* r)
{
    return reinterpret_cast<u32*>(&r->refs.counter);
}

u32 load(refcount_t* r)
{
    // The value is only a first guess, so relaxed order is enough: the exchange checks it again
    // and reloads it on a mismatch.
    return __atomic_load_n(word(r), __ATOMIC_RELAXED);
}

// Stores n when the word still holds *old; otherwise *old becomes the value found.
bool exchange(refcount_t* r, u32* old, u32 n)
{
    return try_cmpxchg(word(r), old, n);
}
}  // namespace

// False means the count was zero and stays zero; a saturated count is left alone and reported as
// success.
bool refcount_add_not_zero_checked(unsigned int i, refcount_t* r)
{
    u32 val = load(r), n;
    do {
        if (!val)
            return false;
        if (unlikely(val == REFCOUNT_SATURATED))
            return true;
        n = val + i;
        // The unsigned sum wrapped: 0xfffffffe + 3 gives 1, which is below the old value, so the
        // count is pinned instead.
        if (n < val)
            n = REFCOUNT_SATURATED;
    } while (!exchange(r, &val, n));
    WARN_ONCE(n == REFCOUNT_SATURATED, "refcount_t: saturated; leaking memory.\n");
    return true;
}

void refcount_add_checked(unsigned int i, refcount_t* r)
{
    // On a zero count nothing is added; the caller gets just the warning.
    WARN_ONCE(!refcount_add_not_zero_checked(i, r), "refcount_t: addition on 0; use-after-free.\n");
}

bool refcount_inc_not_zero_checked(refcount_t* r)
{
    u32 val = load(r), n;
    do {
        if (!val)
            return false;
        if (unlikely(val == REFCOUNT_SATURATED))
            return true;
        n = val + 1;
    } while (!exchange(r, &val, n));
    WARN_ONCE(n == REFCOUNT_SATURATED, "refcount_t: saturated; leaking memory.\n");
    return true;
}

void refcount_inc_checked(refcount_t* r)
{
    WARN_ONCE(!refcount_inc_not_zero_checked(r), "refcount_t: increment on 0; use-after-free.\n");
}

bool refcount_sub_and_test_checked(unsigned int i, refcount_t* r)
{
    u32 val = load(r), n;
    do {
        // A saturated count no longer tracks its holders, so it never drops and never reports
        // zero: the object leaks rather than being freed early.
        if (unlikely(val == REFCOUNT_SATURATED))
            return false;
        n = val - i;
        // Taking 3 from 2 wraps to 0xffffffff, above the old value; the word keeps its 2.
        if (n > val) {
            WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
            return false;
        }
    } while (!exchange(r, &val, n));
    return n == 0;
}

bool refcount_dec_and_test_checked(refcount_t* r)
{
    return refcount_sub_and_test_checked(1, r);
}

void refcount_dec_checked(refcount_t* r)
{
    // Underflow returns false from the call, so this second warning fires only on an exact drop to
    // zero.
    WARN_ONCE(refcount_dec_and_test_checked(r), "refcount_t: decrement hit 0; leaking memory.\n");
}

bool refcount_dec_if_one(refcount_t* r)
{
    u32 val = 1;
    // One attempt, no retry: any count other than 1 is left unchanged.
    return exchange(r, &val, 0);
}

bool refcount_dec_not_one(refcount_t* r)
{
    u32 val = load(r), n;
    do {
        if (unlikely(val == REFCOUNT_SATURATED))
            return true;
        // The last reference is left for the caller to drop, which lets the lock variants below
        // take their lock first.
        if (val == 1)
            return false;
        n = val - 1;
        if (n > val) {
            WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
            return true;
        }
    } while (!exchange(r, &val, n));
    return true;
}

// Returns true with the mutex held only when the count reached zero; on false it is not held.
bool refcount_dec_and_mutex_lock(refcount_t* r, mutex* lock)
{
    if (refcount_dec_not_one(r))
        return false;
    mutex_lock(lock);
    if (!refcount_dec_and_test(r)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock(refcount_t* r, spinlock* lock)
{
    if (refcount_dec_not_one(r))
        return false;
    spin_lock(lock);
    // Another holder may have raised the count since the check above, so the drop is tested again
    // under the lock.
    if (!refcount_dec_and_test(r)) {
        spin_unlock(lock);
        return false;
    }
    return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t* r, spinlock* lock, unsigned long* flags)
{
    if (refcount_dec_not_one(r))
        return false;
    *flags = spin_lock_irqsave(lock);
    // The flags are written only on this slow path, and the caller needs them for unlocking only
    // after a true return.
    if (!refcount_dec_and_test(r)) {
        spin_unlock_irqrestore(lock, *flags);
        return false;
    }
    return true;
}

}  // namespace varnu
