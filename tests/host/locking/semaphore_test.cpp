// Counting semaphores: counts, first-come hand-over of units, trylock, timeouts and signals.
#include <varnu/semaphore.h>

#include "lock_fixture.h"

namespace locktest {
namespace {

using SemaphoreTest = LockTest;

TEST_F(SemaphoreTest, CountsUnitsAndSleepsWhenNoneIsLeft)
{
    semaphore sem;
    sema_init(&sem, 2);
    down(&sem);
    down(&sem);
    EXPECT_EQ(sem.count, 0u);
    EXPECT_EQ(down_trylock(&sem), 1);  // inverted sense: 1 is failure
    EXPECT_EQ(sem.count, 0u);
    bool got = false;
    test_task* t = spawn("third", [&] { down(&sem); got = true; });
    run();
    EXPECT_TRUE(sleeping(t));
    up(&sem);
    // The unit went to the waiter, not to the count: a trylock before it runs fails.
    EXPECT_EQ(sem.count, 0u);
    EXPECT_EQ(down_trylock(&sem), 1);
    run();
    EXPECT_TRUE(got);
    up(&sem);
    up(&sem);
    EXPECT_EQ(sem.count, 2u);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(sem.count, 1u);
}

TEST_F(SemaphoreTest, WaitersAreServedInArrivalOrder)
{
    DEFINE_SEMAPHORE(sem);
    down(&sem);
    std::vector<int> order;
    for (int i = 0; i < 3; i++)
        spawn("waiter", [&, i] { down(&sem); order.push_back(i); });
    run();
    for (int i = 0; i < 3; i++) {
        up(&sem);
        run();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(list_empty(&sem.wait_list));
    EXPECT_EQ(sem.count, 0u);
}

TEST_F(SemaphoreTest, TimeoutAndSignalEndTheWaitWithoutLeavingAWaiter)
{
    semaphore sem;
    sema_init(&sem, 0);
    EXPECT_EQ(down_timeout(&sem, 0), -ETIME);  // no sleep at all
    EXPECT_EQ(host_sched.switches, 0);

    int timed = 1, intr = 1, kill = 1;
    test_task* a = spawn("timed", [&] { timed = down_timeout(&sem, 10); });
    test_task* b = spawn("intr", [&] { intr = down_interruptible(&sem); });
    test_task* c = spawn("kill", [&] { kill = down_killable(&sem); });
    run();
    expire_timeout(&a->task);
    signal(b);
    signal(c);  // not fatal: the killable sleeper stays
    run();
    EXPECT_EQ(timed, -ETIME);
    EXPECT_EQ(intr, -EINTR);
    EXPECT_TRUE(sleeping(c));
    up(&sem);
    run();
    EXPECT_EQ(kill, 0);
    EXPECT_TRUE(list_empty(&sem.wait_list));
    EXPECT_EQ(sem.count, 0u);
}

// A pending signal matters only when the caller would sleep.
TEST_F(SemaphoreTest, PendingSignalFailsOnlyAnEmptySemaphore)
{
    semaphore sem;
    sema_init(&sem, 1);
    __atomic_fetch_or(&init_task.thread_flags, _TIF_SIGPENDING, __ATOMIC_SEQ_CST);
    EXPECT_EQ(down_interruptible(&sem), 0);
    EXPECT_EQ(down_interruptible(&sem), -EINTR);
    EXPECT_TRUE(list_empty(&sem.wait_list));
    EXPECT_EQ(host_sched.switches, 0);
    init_task.thread_flags = 0;
}

}  // namespace
}  // namespace locktest
