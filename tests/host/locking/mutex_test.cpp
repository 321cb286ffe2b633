// Mutexes: the owner word through fast paths, queueing, hand-off and the signal exits, and
// the wound-wait rules of ww mutexes.
#include <varnu/mutex.h>

#include "lock_fixture.h"

namespace locktest {
namespace {

unsigned long word(const mutex* m) { return static_cast<unsigned long>(atomic_read(&m->owner)); }
unsigned long as_word(const task_struct* t) { return reinterpret_cast<unsigned long>(t); }

using MutexTest = LockTest;

TEST_F(MutexTest, UncontendedLockTrylockAndUnlock)
{
    DEFINE_MUTEX(m);
    mutex_lock(&m);
    EXPECT_EQ(word(&m), as_word(&init_task));
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 0);
    EXPECT_EQ(mutex_trylock_recursive(&m), 2);
    EXPECT_EQ(word(&m), as_word(&init_task));
    mutex_unlock(&m);
    EXPECT_EQ(word(&m), 0u);
    EXPECT_EQ(mutex_trylock(&m), 1);
    EXPECT_EQ(mutex_trylock_recursive(&m), 2);
    mutex_unlock(&m);
    EXPECT_EQ(mutex_trylock_recursive(&m), 1);
    mutex_unlock(&m);
    EXPECT_EQ(mutex_lock_interruptible(&m), 0);
    mutex_unlock(&m);
    EXPECT_EQ(mutex_lock_killable(&m), 0);
    mutex_unlock(&m);
    EXPECT_EQ(host_sched.switches, 0);
}

// The inline single steps: each succeeds only from the one owner word it expects, and a
// failed step leaves the word as it was (the full call then sees the true state). Flags
// that make the unlock's slow path needed must make the inline drop fail.
TEST_F(MutexTest, InlineStepsChangeOnlyTheWordTheyExpect)
{
    task_struct other{};
    const unsigned long me = as_word(&init_task);
    const struct {
        const char* what;
        unsigned long before;
        bool takes, drops;
    } cases[] = {
        {"free", 0, true, false},
        {"held by me", me, false, true},
        {"held by me, with waiters", me | MUTEX_FLAG_WAITERS, false, false},
        {"held by me, hand-off asked", me | MUTEX_FLAG_HANDOFF, false, false},
        {"handed to me", me | MUTEX_FLAG_PICKUP, false, false},
        {"held by another", as_word(&other), false, false},
        {"free with waiters", MUTEX_FLAG_WAITERS, false, false},
    };
    for (const auto& c : cases) {
        DEFINE_MUTEX(m);
        atomic_set(&m.owner, long(c.before));
        EXPECT_EQ(mutex_take_uncontended(&m, &init_task), c.takes) << c.what;
        EXPECT_EQ(word(&m), c.takes ? me : c.before) << c.what;
        atomic_set(&m.owner, long(c.before));
        EXPECT_EQ(mutex_drop_uncontended(&m, &init_task), c.drops) << c.what;
        EXPECT_EQ(word(&m), c.drops ? 0UL : c.before) << c.what;
    }
}

// Waiters sleep in arrival order; each unlock releases the lock and wakes exactly the first
// waiter; the flags go when the last waiter leaves.
TEST_F(MutexTest, ContendedWaitersAreServedInArrivalOrder)
{
    DEFINE_MUTEX(m);
    std::vector<int> order;
    mutex_lock(&m);
    test_task* t[3];
    for (int i = 0; i < 3; i++)
        t[i] = spawn("waiter", [&, i] {
            mutex_lock(&m);
            order.push_back(i);
            mutex_unlock(&m);
        });
    run();
    for (auto* x : t)
        EXPECT_TRUE(sleeping(x));
    EXPECT_EQ(word(&m), as_word(&init_task) | MUTEX_FLAG_WAITERS);

    mutex_unlock(&m);
    // Released with the waiters flag, and only the first waiter made runnable.
    EXPECT_EQ(word(&m), MUTEX_FLAG_WAITERS);
    EXPECT_EQ(t[0]->task.state, TASK_RUNNING);
    EXPECT_NE(t[1]->task.state, TASK_RUNNING);
    run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(word(&m), 0u);
    EXPECT_TRUE(list_empty(&m.wait_list));
}

// A woken waiter that finds the lock stolen demands a hand-off: the next unlock passes the
// lock to it (owner = waiter | waiters | pick-up), and the stealer cannot take it again.
TEST_F(MutexTest, StolenLockIsHandedToTheFirstWaiter)
{
    DEFINE_MUTEX(m);
    bool waiter_has_it = false;
    mutex_lock(&m);
    test_task* w = spawn("waiter", [&] {
        mutex_lock(&m);
        waiter_has_it = true;
        mutex_unlock(&m);
    });
    test_task* blocker = spawn("other", [&] {
        mutex_lock(&m);
        mutex_unlock(&m);
    });
    run();
    ASSERT_TRUE(sleeping(w));

    mutex_unlock(&m);                 // wakes w
    ASSERT_EQ(mutex_trylock(&m), 1);  // stolen before w runs
    run();                            // w finds it held and sets hand-off
    EXPECT_FALSE(waiter_has_it);
    EXPECT_EQ(word(&m), as_word(&init_task) | MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);

    mutex_unlock(&m);
    EXPECT_EQ(word(&m), as_word(&w->task) | MUTEX_FLAG_WAITERS | MUTEX_FLAG_PICKUP);
    EXPECT_TRUE(mutex_is_locked(&m));
    EXPECT_EQ(mutex_trylock(&m), 0);  // the stealer is refused now
    run();
    EXPECT_TRUE(waiter_has_it);
    EXPECT_TRUE(blocker->finished);
    EXPECT_EQ(word(&m), 0u);
}

// A signal ends an interruptible wait with -EINTR and unqueues the waiter; the flags go with
// the only waiter. An uninterruptible or killable waiter is not ended by an ordinary signal.
TEST_F(MutexTest, SignalEndsOnlyInterruptibleWaits)
{
    struct variant {
        const char* name;
        int (*lock)(mutex*);
        int expected;
    };
    const variant cases[] = {
        {"interruptible", mutex_lock_interruptible, -EINTR},
        {"killable", mutex_lock_killable, 0},
        {"uninterruptible", [](mutex* l) { mutex_lock(l); return 0; }, 0},
    };
    for (const variant& c : cases) {
        SCOPED_TRACE(c.name);
        DEFINE_MUTEX(m);
        int ret = 1;
        mutex_lock(&m);
        test_task* w = spawn("waiter", [&] {
            ret = c.lock(&m);
            if (ret == 0)
                mutex_unlock(&m);
        });
        run();
        ASSERT_TRUE(sleeping(w));
        signal(w);
        run();
        if (c.expected) {
            EXPECT_EQ(ret, c.expected);
            EXPECT_TRUE(w->finished);
            EXPECT_EQ(word(&m), as_word(&init_task));  // flags cleared with the last waiter
            EXPECT_TRUE(list_empty(&m.wait_list));
            mutex_unlock(&m);
        } else {
            EXPECT_TRUE(sleeping(w));
            mutex_unlock(&m);
            run();
            EXPECT_EQ(ret, 0);
            EXPECT_TRUE(w->finished);
        }
        EXPECT_EQ(word(&m), 0u);
    }
}

// An interrupted waiter in the middle of the queue leaves it; the others still get the lock.
TEST_F(MutexTest, InterruptedWaiterLeavesTheQueueIntact)
{
    DEFINE_MUTEX(m);
    std::vector<int> order;
    int ret1 = 1;
    mutex_lock(&m);
    spawn("a", [&] { mutex_lock(&m); order.push_back(0); mutex_unlock(&m); });
    test_task* b = spawn("b", [&] { ret1 = mutex_lock_interruptible(&m); if (!ret1) mutex_unlock(&m); });
    spawn("c", [&] { mutex_lock(&m); order.push_back(2); mutex_unlock(&m); });
    run();
    signal(b);
    run();
    EXPECT_EQ(ret1, -EINTR);
    EXPECT_EQ(word(&m), as_word(&init_task) | MUTEX_FLAG_WAITERS);
    mutex_unlock(&m);
    run();
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    EXPECT_EQ(word(&m), 0u);
}

TEST_F(MutexTest, AtomicDecAndMutexLock)
{
    DEFINE_MUTEX(m);
    atomic_t cnt = {5};
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
    EXPECT_EQ(atomic_read(&cnt), 4);
    EXPECT_FALSE(mutex_is_locked(&m));
    atomic_set(&cnt, 1);
    EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 1);
    EXPECT_EQ(atomic_read(&cnt), 0);
    EXPECT_EQ(__mutex_owner(&m), &init_task);
    mutex_unlock(&m);
}

TEST_F(MutexTest, LockIoMarksTheWaitAndRestoresIt)
{
    DEFINE_MUTEX(m);
    int in_iowait_while_asleep = -1;
    mutex_lock(&m);
    test_task* w = spawn("io", [&] { mutex_lock_io(&m); mutex_unlock(&m); });
    run();
    in_iowait_while_asleep = w->task.in_iowait;
    mutex_unlock(&m);
    run();
    EXPECT_EQ(in_iowait_while_asleep, 1);
    EXPECT_EQ(w->task.in_iowait, 0);
    EXPECT_TRUE(w->finished);
}

// ---- wound-wait mutexes ----

ww_acquire_ctx make_ctx(task_struct* t, u32 stamp, bool wait_die)
{
    return ww_acquire_ctx{t, stamp, 0, 0, u16(wait_die)};
}

TEST_F(MutexTest, WwRecordsAcquisitionAndRefusesTheSameContextTwice)
{
    for (bool wait_die : {true, false}) {
        ww_mutex a, b;
        ww_mutex_init(&a);
        ww_mutex_init(&b);
        ww_acquire_ctx ctx = make_ctx(&init_task, 1, wait_die);
        EXPECT_EQ(ww_mutex_lock(&a, &ctx), 0);
        EXPECT_EQ(ww_mutex_lock(&b, &ctx), 0);
        EXPECT_EQ(ctx.acquired, 2u);
        EXPECT_EQ(a.ctx, &ctx);
        EXPECT_EQ(ww_mutex_lock(&a, &ctx), -EALREADY);
        EXPECT_EQ(ctx.acquired, 2u);
        ww_mutex_unlock(&a);
        EXPECT_EQ(ctx.acquired, 1u);
        EXPECT_EQ(a.ctx, nullptr);
        EXPECT_FALSE(ww_mutex_is_locked(&a));
        ww_mutex_unlock(&b);
        EXPECT_EQ(ctx.acquired, 0u);
        // Without a context it is a plain mutex.
        EXPECT_EQ(ww_mutex_lock(&a, nullptr), 0);
        EXPECT_EQ(a.ctx, nullptr);
        ww_mutex_unlock(&a);
    }
}

TEST_F(MutexTest, WwStampComparisonWraps)
{
    EXPECT_TRUE(ww_stamp_after(2, 1));
    EXPECT_FALSE(ww_stamp_after(1, 2));
    EXPECT_FALSE(ww_stamp_after(5, 5));
    EXPECT_TRUE(ww_stamp_after(1, 0xfffffff0u));  // younger across the wrap
}

// Wait-die: a younger context that already holds a lock dies with -EDEADLK instead of waiting
// on an older holder; one that holds nothing waits.
TEST_F(MutexTest, WaitDieYoungerContextBacksOff)
{
    ww_mutex a, other;
    ww_mutex_init(&a);
    ww_mutex_init(&other);
    ww_acquire_ctx old_ctx = make_ctx(&init_task, 1, true);
    ASSERT_EQ(ww_mutex_lock(&a, &old_ctx), 0);

    int holding = 1, empty = 1;
    test_task* young = spawn("young", [&] {
        ww_acquire_ctx ctx = make_ctx(current, 2, true);
        EXPECT_EQ(ww_mutex_lock(&other, &ctx), 0);
        holding = ww_mutex_lock(&a, &ctx);
        ww_mutex_unlock(&other);
    });
    test_task* fresh = spawn("fresh", [&] {
        ww_acquire_ctx ctx = make_ctx(current, 3, true);
        empty = ww_mutex_lock(&a, &ctx);
        if (!empty)
            ww_mutex_unlock(&a);
    });
    run();
    EXPECT_EQ(holding, -EDEADLK);
    EXPECT_TRUE(young->finished);
    EXPECT_TRUE(sleeping(fresh));  // held nothing: waits
    ww_mutex_unlock(&a);
    run();
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(old_ctx.acquired, 0u);
}

// Wait-die queueing: an older waiter is placed ahead of younger ones, and a younger waiter
// that holds locks is woken to die when an older one queues in front of it.
TEST_F(MutexTest, WaitDieQueuesByStampAndKillsYoungerHoldingWaiters)
{
    ww_mutex a, b_lock;
    ww_mutex_init(&a);
    ww_mutex_init(&b_lock);
    mutex_lock(&a.base);  // held without a context
    std::vector<int> order;
    int young_ret = 1;
    spawn("plain", [&] { mutex_lock(&a.base); order.push_back(0); mutex_unlock(&a.base); });
    spawn("young", [&] {
        ww_acquire_ctx ctx = make_ctx(current, 20, true);
        EXPECT_EQ(ww_mutex_lock(&b_lock, &ctx), 0);
        young_ret = ww_mutex_lock(&a, &ctx);
        if (!young_ret)
            ww_mutex_unlock(&a);
        ww_mutex_unlock(&b_lock);
    });
    run();
    EXPECT_EQ(young_ret, 1);  // asleep: its only elder is no context
    spawn("old", [&] {
        ww_acquire_ctx ctx = make_ctx(current, 10, true);
        EXPECT_EQ(ww_mutex_lock(&a, &ctx), 0);
        order.push_back(10);
        ww_mutex_unlock(&a);
    });
    run();
    // The older context queued ahead of the younger one, which was woken and died.
    EXPECT_EQ(young_ret, -EDEADLK);
    mutex_unlock(&a.base);
    run();
    // The plain waiter kept its place at the front.
    EXPECT_EQ(order, (std::vector<int>{0, 10}));
}

// Wound-wait: an older context blocking on a lock held by a younger one wounds it; the younger
// one gets -EDEADLK the next time it would sleep on a ww mutex while holding others.
TEST_F(MutexTest, WoundWaitOlderContextWoundsTheYoungerHolder)
{
    ww_mutex a, b;
    ww_mutex_init(&a);
    ww_mutex_init(&b);
    ww_acquire_ctx young_ctx = make_ctx(nullptr, 20, false);
    int young_ret = 1, old_ret = 1;
    mutex_lock(&b.base);  // the young one will sleep on b while holding a
    test_task* young = spawn("young", [&] {
        young_ctx.task = current;
        EXPECT_EQ(ww_mutex_lock(&a, &young_ctx), 0);
        young_ret = ww_mutex_lock(&b, &young_ctx);
        if (!young_ret)
            ww_mutex_unlock(&b);
        ww_mutex_unlock(&a);  // backing off
    });
    run();
    ASSERT_TRUE(sleeping(young));
    EXPECT_EQ(young_ctx.wounded, 0);
    test_task* old = spawn("old", [&] {
        ww_acquire_ctx ctx = make_ctx(current, 10, false);
        ww_mutex other;
        ww_mutex_init(&other);
        EXPECT_EQ(ww_mutex_lock(&other, &ctx), 0);
        old_ret = ww_mutex_lock(&a, &ctx);
        if (!old_ret)
            ww_mutex_unlock(&a);
        ww_mutex_unlock(&other);
    });
    run();
    EXPECT_EQ(young_ctx.wounded, 1);
    EXPECT_EQ(young_ret, -EDEADLK);
    EXPECT_EQ(old_ret, 0);
    EXPECT_TRUE(old->finished);
    EXPECT_TRUE(young->finished);
    mutex_unlock(&b.base);
}

}  // namespace
}  // namespace locktest
