// Scoped guards: each form of the one guard template releases what it took exactly once,
// with the state its lock operation returned, at the end of the scope or at an early unlock().
#include "lock_fixture.h"

#include <varnu/irqflags.h>
#include <varnu/mutex.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

namespace locktest {
namespace {

using LockGuardTest = LockTest;

// The saved interrupt state travels from lock to unlock: an inner guard under an outer one
// leaves interrupts masked, the outer one restores them.
TEST_F(LockGuardTest, IrqSaveGuardsNestAndRestoreTheSavedState)
{
    local_irq_enable();
    {
        irq_save_guard outer;
        EXPECT_TRUE(irqs_disabled());
        {
            irq_save_guard inner;
            EXPECT_TRUE(irqs_disabled());
        }
        EXPECT_TRUE(irqs_disabled());
    }
    EXPECT_FALSE(irqs_disabled());
}

// An early unlock releases the lock and restores interrupts at once; the end of the scope
// must not release a second time (here: a lock someone else took meanwhile stays taken).
TEST_F(LockGuardTest, EarlyUnlockReleasesOnceWithTheSavedFlags)
{
    DEFINE_SPINLOCK(lock);
    local_irq_enable();
    {
        spin_lock_irqsave_guard g(&lock);
        EXPECT_TRUE(spin_is_locked(&lock));
        EXPECT_TRUE(irqs_disabled());
        g.unlock();
        EXPECT_FALSE(spin_is_locked(&lock));
        EXPECT_FALSE(irqs_disabled());
        g.unlock();  // a second call does nothing
        EXPECT_FALSE(irqs_disabled());
        spin_lock(&lock);
    }
    EXPECT_TRUE(spin_is_locked(&lock));
    spin_unlock(&lock);
}

// A guard over one named lock takes that lock without being told which.
TEST_F(LockGuardTest, FixedLockGuardTakesItsLock)
{
    local_irq_enable();
    {
        process_list_guard g;
        EXPECT_TRUE(spin_is_locked(&process_list_lock));
        EXPECT_TRUE(irqs_disabled());
    }
    EXPECT_FALSE(spin_is_locked(&process_list_lock));
    EXPECT_FALSE(irqs_disabled());
}

// A sleeping lock released early hands over to its waiter before the scope ends, and the
// scope's end leaves the new owner's hold alone.
TEST_F(LockGuardTest, EarlyUnlockOfAMutexHandsItToTheWaiter)
{
    DEFINE_MUTEX(m);
    bool waiter_in = false;
    test_task* t = nullptr;
    {
        mutex_guard g(&m);
        t = spawn("waiter", [&] {
            mutex_lock(&m);
            waiter_in = true;
            // Keeps the lock until the test has seen the guard's scope end.
            current->state = TASK_UNINTERRUPTIBLE;
            schedule();
            mutex_unlock(&m);
        });
        run();
        EXPECT_TRUE(sleeping(t));
        g.unlock();
        run();
        EXPECT_TRUE(waiter_in);
    }
    EXPECT_TRUE(mutex_is_locked(&m));
    wake_up_process(&t->task);
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_FALSE(mutex_is_locked(&m));
}

}  // namespace
}  // namespace locktest
