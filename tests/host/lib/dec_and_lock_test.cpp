// Last-reference drops: the lock is taken exactly when the counter reaches zero.
#include <gtest/gtest.h>

#include <varnu/atomic.h>
#include <varnu/irqflags.h>
#include <varnu/spinlock.h>

namespace {

using namespace varnu;

// Each case drops one reference from `start` and lists the return value and count expected: 2 ends
// at 1 with the lock free, 1 ends at 0 with the lock held.
struct DecAndLockCase {
    int start;
    bool reaches_zero;
    int after;
};

TEST(DecAndLock, LockHeldOnlyWhenTheCounterReachesZero)
{
    const DecAndLockCase cases[] = {
        {5, false, 4},
        {2, false, 1},
        {1, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        atomic_t counter = ATOMIC_INIT(c.start);
        spinlock lock = {0};
        EXPECT_EQ(atomic_dec_and_lock(&counter, &lock), c.reaches_zero);
        EXPECT_EQ(atomic_read(&counter), c.after);
        EXPECT_EQ(spin_is_locked(&lock), c.reaches_zero);
        // A true return hands the lock to the caller, so this case alone has something to unlock.
        if (c.reaches_zero)
            spin_unlock(&lock);
    }
}

TEST(DecAndLock, IrqsaveFormKeepsInterruptsOffWhileHoldingTheLock)
{
    // The flag is shared host state; clearing it makes the saved flags mean "enabled", which the
    // restore must bring back.
    host_irqs_off = false;
    atomic_t counter = ATOMIC_INIT(1);
    spinlock lock = {0};
    unsigned long flags = 0;
    ASSERT_TRUE(atomic_dec_and_lock_irqsave(&counter, &lock, flags));
    EXPECT_TRUE(irqs_disabled());
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(irqs_disabled());

    // From 3 the count stops at 2, and as the caller has no unlock to make, the call itself must
    // leave interrupts on.
    atomic_set(&counter, 3);
    EXPECT_FALSE(atomic_dec_and_lock_irqsave(&counter, &lock, flags));
    EXPECT_FALSE(irqs_disabled());
    EXPECT_FALSE(spin_is_locked(&lock));
    EXPECT_EQ(atomic_read(&counter), 2);
}

}  // namespace
