// The console lock is the sleeping semaphore: a second taker sleeps until the holder has
// printed and released it, and a holder that slept for it yields between records.
#include <varnu/console.h>
#include <varnu/printk.h>

#include "lock_fixture.h"

namespace locktest {
namespace {

using ConsoleLockTest = LockTest;

TEST_F(ConsoleLockTest, SecondTakerSleepsUntilTheHolderHasPrinted)
{
    console_lock();
    std::string seen_by_waiter;
    test_task* t = spawn("printer", [&] {
        console_lock();
        seen_by_waiter = log;
        console_unlock();
    });
    run();
    EXPECT_TRUE(sleeping(t));
    printk("stored while locked\n");
    EXPECT_EQ(log, "");  // the holder prints it
    console_unlock();
    EXPECT_EQ(log, "stored while locked\n");
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(seen_by_waiter, "stored while locked\n");
    EXPECT_EQ(is_console_locked(), 0);
    ASSERT_EQ(console_trylock(), 1);
    console_unlock();
}

TEST_F(ConsoleLockTest, HolderThatSleptForTheLockYieldsBetweenRecords)
{
    console_lock();
    printk("one\n");
    printk("two\n");
    std::string seen_by_other;
    test_task* t = spawn("other", [&] { seen_by_other = log; });
    // The other task is due to run as soon as the holder may reschedule.
    __atomic_fetch_or(&current->thread_flags, _TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
    console_unlock();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(seen_by_other, "one\n");
    EXPECT_EQ(log, "one\ntwo\n");
}

TEST_F(ConsoleLockTest, TrylockHolderDoesNotYield)
{
    ASSERT_EQ(console_trylock(), 1);
    printk("one\n");
    printk("two\n");
    test_task* t = spawn("other", [] {});
    __atomic_fetch_or(&current->thread_flags, _TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
    console_unlock();
    EXPECT_FALSE(t->started);  // it may hold a spinning caller's context
    EXPECT_EQ(log, "one\ntwo\n");
    run();
    EXPECT_TRUE(t->finished);
}

}  // namespace
}  // namespace locktest
