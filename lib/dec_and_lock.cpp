// Reference drops that take a lock only for the last reference.
#include <varnu/atomic.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

// Decrements unless the counter is 1; true when it did.
bool dec_unless_one(atomic_t* counter)
{
    int c = atomic_read(counter);
    while (c != 1) {
        if (atomic_try_cmpxchg(counter, &c, c - 1))
            return true;
    }
    return false;
}

}  // namespace

bool _atomic_dec_and_lock(atomic_t* counter, spinlock* lock)
{
    if (dec_unless_one(counter))
        return false;
    // It may have been 1: whoever takes it to zero must hold the lock.
    spin_lock(lock);
    if (atomic_dec_and_test(counter))
        return true;
    spin_unlock(lock);
    return false;
}

bool _atomic_dec_and_lock_irqsave(atomic_t* counter, spinlock* lock, unsigned long* flags)
{
    if (dec_unless_one(counter))
        return false;
    *flags = spin_lock_irqsave(lock);
    if (atomic_dec_and_test(counter))
        return true;
    spin_unlock_irqrestore(lock, *flags);
    return false;
}

}  // namespace varnu
