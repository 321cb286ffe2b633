// RT mutexes with tasks that really block: the owner's boost and its end, the chain walk
// through owners that are blocked themselves, deadlocks and the depth limit, the waiter
// order, the hand-over window, timeouts and signals, and the futex side's proxy calls.
#include <functional>
#include <string>
#include <vector>

#include <varnu/hrtimer.h>
#include <varnu/preempt.h>
#include <varnu/rtmutex.h>
#include <varnu/sched_policy.h>
#include <varnu/timekeeping.h>

#include "../../../kernel/sched/rt.h"
#include "../locking/lock_fixture.h"

namespace rtmtest {
namespace {

using namespace varnu;
using locktest::test_task;

// FIFO priority p runs at prio 99 - p.
constexpr int prio_of(int fifo) { return MAX_RT_PRIO - 1 - fifo; }

struct RtMutexTest : locktest::LockTest {
    int saved_runtime = 0;
    int saved_depth = 0;
    bool saved_highres = false;
    bool settings_saved = false;

    // A case may start over by calling SetUp again: what is restored is what it found first.
    void SetUp() override
    {
        if (!settings_saved) {
            saved_highres = hrtimer_highres_enabled;
            saved_runtime = sysctl_sched_rt_runtime;
            saved_depth = max_lock_depth;
            settings_saved = true;
        }
        hrtimer_highres_enabled = false;
        timekeeping_boot_init();
        hrtimer_boot_init();
        LockTest::SetUp();
        // The real classes pick: every task here is a FIFO task, and none is throttled.
        sched_class_highest = &dl_sched_class;
        sysctl_sched_rt_runtime = -1;
        max_lock_depth = 1024;
    }

    void TearDown() override
    {
        LockTest::TearDown();
        hrtimer_boot_init();
        hrtimer_highres_enabled = saved_highres;
        sysctl_sched_rt_runtime = saved_runtime;
        max_lock_depth = saved_depth;
    }

    // A FIFO task of priority `fifo`, runnable, that will run `body`.
    test_task* rt(const char* name, int fifo, std::function<void()> body)
    {
        test_task* t = spawn(name, std::move(body));
        varnu::sched_param sp = {fifo};
        EXPECT_EQ(sched_setscheduler_nocheck(&t->task, SCHED_FIFO, &sp), 0);
        return t;
    }

    // The running task waits until the test wakes it.
    static void park()
    {
        current->state = TASK_UNINTERRUPTIBLE;
        schedule();
    }
    static void resume(test_task* t)
    {
        wake_up_process(&t->task);
        run();
    }

    static unsigned long owner_word(task_struct* t, bool waiters)
    {
        return reinterpret_cast<unsigned long>(t) | (waiters ? RT_MUTEX_HAS_WAITERS : 0);
    }
};

TEST_F(RtMutexTest, TheOwnerRunsAtTheWaitersPriorityUntilItUnlocks)
{
    rt_mutex m;
    rt_mutex_init(&m);
    int prio_after_unlock = -1;
    unsigned long word_after_unlock = 0;
    test_task* low = rt("low", 10, [&] {
        rt_mutex_lock(&m);
        park();
        rt_mutex_unlock(&m);
        // The boost ended before the waiter was woken; the lock waits for it to take it.
        prio_after_unlock = current->prio;
        word_after_unlock = m.owner;
    });
    run();
    ASSERT_EQ(m.owner, owner_word(&low->task, false));

    bool high_owned = false;
    test_task* high = rt("high", 50, [&] {
        rt_mutex_lock(&m);
        high_owned = rt_mutex_owner(&m) == current;
        rt_mutex_unlock(&m);
    });
    run();
    EXPECT_TRUE(sleeping(high));
    EXPECT_EQ(low->task.prio, prio_of(50));
    EXPECT_EQ(low->task.pi_donor, &high->task);
    EXPECT_EQ(m.owner, owner_word(&low->task, true));
    EXPECT_EQ(high->task.pi_blocked_waiter->lock, &m);

    resume(low);
    EXPECT_EQ(prio_after_unlock, prio_of(10));
    EXPECT_EQ(word_after_unlock, RT_MUTEX_HAS_WAITERS);
    EXPECT_TRUE(high->finished);
    EXPECT_TRUE(high_owned);
    EXPECT_EQ(m.owner, 0u);
    EXPECT_EQ(high->task.pi_blocked_waiter, nullptr);
    EXPECT_EQ(task_top_pi_waiter(&low->task), nullptr);
}

TEST_F(RtMutexTest, WaitersAreServedByPriorityThenArrival)
{
    rt_mutex m;
    rt_mutex_init(&m);
    std::vector<std::string> order;
    test_task* owner = rt("owner", 5, [&] {
        rt_mutex_lock(&m);
        park();
        rt_mutex_unlock(&m);
    });
    run();
    struct {
        const char* name;
        int fifo;
    } waiters[] = {{"w20a", 20}, {"w30", 30}, {"w20b", 20}, {"w10", 10}};
    for (auto& w : waiters) {
        const char* name = w.name;
        rt(name, w.fifo, [&, name] {
            rt_mutex_lock(&m);
            order.push_back(name);
            rt_mutex_unlock(&m);
        });
        run();
    }
    EXPECT_EQ(owner->task.prio, prio_of(30));
    EXPECT_EQ(rt_mutex_top_waiter_task(&m)->comm, std::string("w30"));
    resume(owner);
    EXPECT_EQ(order, (std::vector<std::string>{"w30", "w20a", "w20b", "w10"}));
    EXPECT_EQ(m.owner, 0u);
}

// t4 owns L3; t3 owns L2 and waits on L3; t2 owns L1 and waits on L2; t1 then takes L1.
struct ChainTest : RtMutexTest {
    rt_mutex l1, l2, l3;
    test_task *t1 = nullptr, *t2 = nullptr, *t3 = nullptr, *t4 = nullptr;
    std::vector<int> t1_results;
    std::vector<bool> undone;  // after each refusal: t1 waits nowhere, the boosts are as before

    void SetUp() override
    {
        RtMutexTest::SetUp();
        rt_mutex_init(&l1);
        rt_mutex_init(&l2);
        rt_mutex_init(&l3);
        t4 = rt("t4", 10, [this] {
            rt_mutex_lock(&l3);
            park();
            rt_mutex_unlock(&l3);
        });
        run();
        t3 = rt("t3", 11, [this] {
            rt_mutex_lock(&l2);
            rt_mutex_lock(&l3);
            rt_mutex_unlock(&l3);
            rt_mutex_unlock(&l2);
        });
        run();
        t2 = rt("t2", 12, [this] {
            rt_mutex_lock(&l1);
            rt_mutex_lock(&l2);
            rt_mutex_unlock(&l2);
            rt_mutex_unlock(&l1);
        });
        run();
        ASSERT_TRUE(sleeping(t2) && sleeping(t3) && sleeping(t4));
    }

    // t1 tries to take L1 once per limit in `limits`, interruptibly, then for good.
    void start_t1(std::vector<int> limits)
    {
        t1 = rt("t1", 40, [this, limits] {
            for (int limit : limits) {
                max_lock_depth = limit;
                t1_results.push_back(rt_mutex_lock_interruptible(&l1));
                undone.push_back(current->pi_blocked_waiter == nullptr && !rt_mutex_has_waiters(&l1) &&
                                 t2->task.prio == prio_of(12) && t3->task.prio == prio_of(12) &&
                                 t4->task.prio == prio_of(12));
            }
            max_lock_depth = 1024;
            t1_results.push_back(rt_mutex_lock_interruptible(&l1));
            rt_mutex_unlock(&l1);
        });
        run();
    }

    void expect_normal_priorities()
    {
        EXPECT_EQ(t2->task.prio, prio_of(12));
        EXPECT_EQ(t3->task.prio, prio_of(11));
        EXPECT_EQ(t4->task.prio, prio_of(10));
    }
};

TEST_F(ChainTest, TheBoostTravelsAlongTheChainAndEndsWithIt)
{
    // Before t1: each owner runs at its waiter's priority.
    EXPECT_EQ(t4->task.prio, prio_of(12));
    EXPECT_EQ(t3->task.prio, prio_of(12));
    start_t1({});
    EXPECT_TRUE(sleeping(t1));
    EXPECT_EQ(t2->task.prio, prio_of(40));
    EXPECT_EQ(t3->task.prio, prio_of(40));
    EXPECT_EQ(t4->task.prio, prio_of(40));

    resume(t4);
    for (test_task* t : {t1, t2, t3, t4})
        EXPECT_TRUE(t->finished) << t->task.comm;
    EXPECT_EQ(t1_results, std::vector<int>{0});
    expect_normal_priorities();
    for (rt_mutex* l : {&l1, &l2, &l3})
        EXPECT_EQ(l->owner, 0u);
}

TEST_F(ChainTest, AChainLongerThanTheLimitIsRefusedAndReportedOncePerLimit)
{
    // Limit 1: the walk reaches t3's lock at depth 2. The same limit again is not reported
    // again; a new limit is.
    start_t1({1, 1, 0});
    ASSERT_EQ(t1_results, (std::vector<int>{-EDEADLK, -EDEADLK, -EDEADLK}));
    // Each refusal took t1's waiter out again and undid the boosts it had given.
    EXPECT_EQ(undone, (std::vector<bool>{true, true, true}));
    std::string line1 = "Maximum lock depth 1 reached task: t1 (" + std::to_string(t1->task.pid) + ")";
    std::string line0 = "Maximum lock depth 0 reached task: t1 (" + std::to_string(t1->task.pid) + ")";
    size_t first = log.find(line1);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line1, first + 1), std::string::npos);
    EXPECT_TRUE(logged(line0.c_str()));

    // With the default limit it blocks and the chain carries its priority to t4.
    EXPECT_TRUE(sleeping(t1));
    EXPECT_EQ(t4->task.prio, prio_of(40));
    resume(t4);
    EXPECT_TRUE(t1->finished);
    expect_normal_priorities();
}

TEST_F(RtMutexTest, ALoopBackToTheWalkersLockIsADeadlock)
{
    // t1 owns L1 and waits on L2; t2 owns L2 and then asks for L1.
    enum class how { proxy_full_detection, interruptible_lock };
    for (how h : {how::proxy_full_detection, how::interruptible_lock}) {
        SCOPED_TRACE(int(h));
        SetUp();
        rt_mutex l1, l2;
        rt_mutex_init(&l1);
        rt_mutex_init(&l2);
        int result = 1;
        bool waiter_queued = true;
        test_task* t2 = rt("t2", 20, [&] {
            rt_mutex_lock(&l2);
            park();
            if (h == how::proxy_full_detection) {
                rt_mutex_waiter w;
                rt_mutex_waiter_init(&w);
                result = rt_mutex_proxy_start(&l1, &w, current);
                waiter_queued = !rb_empty_node(&w.lock_node);
            } else {
                result = rt_mutex_lock_interruptible(&l1);
                waiter_queued = false;
            }
            rt_mutex_unlock(&l2);
        });
        run();
        test_task* t1 = rt("t1", 10, [&] {
            rt_mutex_lock(&l1);
            rt_mutex_lock(&l2);
            rt_mutex_unlock(&l2);
            rt_mutex_unlock(&l1);
        });
        run();
        resume(t2);
        EXPECT_EQ(result, -EDEADLK);
        EXPECT_FALSE(waiter_queued);
        EXPECT_EQ(t2->task.pi_blocked_waiter, nullptr);
        EXPECT_EQ(t1->task.prio, prio_of(10));  // t2's refused wait boosts nobody
        EXPECT_TRUE(t1->finished);
        EXPECT_EQ(l1.owner, 0u);
        if (h == how::interruptible_lock)
            EXPECT_TRUE(logged("rtmutex deadlock detected"));
        TearDown();
    }
}

TEST_F(RtMutexTest, TheHandOverWindowAdmitsOnlyAMoreImportantNewcomer)
{
    rt_mutex m;
    rt_mutex_init(&m);
    unsigned long word = 0;
    int low_try = -1, high_try = -1;
    test_task* high = rt("high", 50, [&] {
        park();
        high_try = rt_mutex_trylock(&m);
        if (high_try)
            rt_mutex_unlock(&m);
    });
    run();
    test_task* owner = rt("owner", 10, [&] {
        rt_mutex_lock(&m);
        park();
        rt_mutex_unlock(&m);
        word = m.owner;
        low_try = rt_mutex_trylock(&m);  // less important than the woken waiter
        wake_up_process(&high->task);
    });
    run();
    test_task* waiter = rt("waiter", 30, [&] {
        rt_mutex_lock(&m);
        rt_mutex_unlock(&m);
    });
    run();
    resume(owner);
    EXPECT_EQ(word, RT_MUTEX_HAS_WAITERS);
    EXPECT_EQ(low_try, 0);
    EXPECT_EQ(high_try, 1);
    EXPECT_TRUE(waiter->finished);
    EXPECT_EQ(m.owner, 0u);
}

TEST_F(RtMutexTest, TimeoutsAndSignalsEndAWaitWithNothingLeftBehind)
{
    struct {
        const char* what;
        bool signal;
        bool expired;
        int want;
    } cases[] = {
        {"signal", true, false, -EINTR},
        {"expired", false, true, -ETIMEDOUT},
        {"expired with a signal pending", true, true, -ETIMEDOUT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        rt_mutex m;
        rt_mutex_init(&m);
        int result = 1;
        test_task* owner = rt("owner", 10, [&] {
            rt_mutex_lock(&m);
            park();
            rt_mutex_unlock(&m);
        });
        run();
        test_task* w = rt("w", 30, [&] {
            hrtimer_sleeper sl;
            hrtimer_init_sleeper(&sl, HRTIMER_CLOCK_MONOTONIC, HRTIMER_ABSOLUTE);
            hrtimer_set_expires(&sl.timer, KTIME_MAX / 2);
            if (c.expired)
                sl.task = nullptr;  // what the sleeper's expiry leaves
            if (c.signal)
                set_tsk_thread_flag(current, _TIF_SIGPENDING);
            result = rt_mutex_timed_lock(&m, &sl);
            clear_tsk_thread_flag(current, _TIF_SIGPENDING);
            EXPECT_FALSE(hrtimer_active(&sl.timer));
        });
        run();
        EXPECT_EQ(result, c.want);
        EXPECT_TRUE(w->finished);
        EXPECT_EQ(m.owner, owner_word(&owner->task, false));
        EXPECT_EQ(owner->task.prio, prio_of(10));
        EXPECT_EQ(task_top_pi_waiter(&owner->task), nullptr);
        resume(owner);
        TearDown();
    }
}

TEST_F(RtMutexTest, TheTimerEndsATimedWaitAtItsExpiry)
{
    rt_mutex m;
    rt_mutex_init(&m);
    test_task* owner = rt("owner", 10, [&] {
        rt_mutex_lock(&m);
        park();
        rt_mutex_unlock(&m);
    });
    run();
    int result = 1;
    hrtimer_sleeper sl;
    test_task* w = rt("w", 30, [&] {
        hrtimer_init_sleeper(&sl, HRTIMER_CLOCK_MONOTONIC, HRTIMER_ABSOLUTE);
        hrtimer_set_expires(&sl.timer, ktime_get() + 6000000);
        result = rt_mutex_timed_lock(&m, &sl);
    });
    run();
    ASSERT_TRUE(sleeping(w));
    EXPECT_EQ(owner->task.prio, prio_of(30));
    jiffies_advance(1);
    hrtimer_run_queues_tick();
    run();
    EXPECT_TRUE(sleeping(w));  // 4 ms: not yet
    jiffies_advance(1);
    hrtimer_run_queues_tick();
    run();
    EXPECT_TRUE(w->finished);
    EXPECT_EQ(result, -ETIMEDOUT);
    EXPECT_EQ(owner->task.prio, prio_of(10));
    EXPECT_EQ(m.owner, owner_word(&owner->task, false));
    resume(owner);
    EXPECT_EQ(m.owner, 0u);
}

TEST_F(RtMutexTest, TrylockRefusesSoftirqContext)
{
    rt_mutex m;
    rt_mutex_init(&m);
    preempt_count_add(SOFTIRQ_OFFSET);
    EXPECT_EQ(rt_mutex_trylock(&m), 0);
    preempt_count_sub(SOFTIRQ_OFFSET);
    EXPECT_EQ(m.owner, 0u);
    EXPECT_EQ(rt_mutex_trylock(&m), 1);
    EXPECT_EQ(rt_mutex_owner(&m), current);
    EXPECT_EQ(rt_mutex_trylock(&m), 0);
    rt_mutex_unlock(&m);
    EXPECT_EQ(m.owner, 0u);
}

TEST_F(RtMutexTest, ProxyCallsBlockOnBehalfOfATaskAndHandTheLockOver)
{
    // A lock made owned for a task that never touches it (a futex's owner in user space).
    for (bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted);
        SetUp();
        rt_mutex m;
        test_task* owner = rt("owner", 10, [&] { park(); });
        run();
        rt_mutex_proxy_init_owned(&m, &owner->task);
        int started = 9, waited = 9;
        bool removed = false, owned = false;
        test_task* w = rt("w", 30, [&] {
            rt_mutex_waiter wt;
            rt_mutex_waiter_init(&wt);
            started = rt_mutex_proxy_start(&m, &wt, current);
            waited = rt_mutex_proxy_wait(&m, nullptr, &wt);
            if (waited)
                removed = rt_mutex_proxy_cleanup(&m, &wt);
            owned = rt_mutex_owner(&m) == current;
            if (owned)
                rt_mutex_pi_unlock(&m);
        });
        run();
        EXPECT_EQ(started, 0);
        EXPECT_EQ(owner->task.prio, prio_of(30));
        EXPECT_EQ(rt_mutex_top_waiter_task(&m), &w->task);
        if (interrupted) {
            signal(w);
        } else {
            rt_mutex_pi_unlock(&m);  // the futex unlock, on the owner's behalf
            EXPECT_EQ(owner->task.prio, prio_of(10));
        }
        run();
        EXPECT_TRUE(w->finished);
        EXPECT_EQ(waited, interrupted ? -EINTR : 0);
        EXPECT_EQ(removed, interrupted);
        EXPECT_EQ(owned, !interrupted);
        EXPECT_EQ(owner->task.prio, prio_of(10));
        EXPECT_EQ(rt_mutex_top_waiter_task(&m), nullptr);
        EXPECT_EQ(m.owner, interrupted ? owner_word(&owner->task, false) : 0u);
        clear_tsk_thread_flag(&w->task, _TIF_SIGPENDING);
        TearDown();
    }
}

TEST(RtMutexOrder, WaiterBeforeTable)
{
    struct {
        int aprio;
        u64 adl;
        int bprio;
        u64 bdl;
        bool before;
    } cases[] = {
        {10, 0, 20, 0, true},
        {20, 0, 10, 0, false},
        {50, 0, 50, 0, false},          // equal: arrival order decides
        {50, 100, 50, 5, false},        // deadlines count only for deadline priorities
        {-1, 100, -1, 200, true},
        {-1, 200, -1, 100, false},
        {-1, ~0ull - 10, -1, 5, true},  // compared as a signed difference
        {-1, 7, -1, 7, false},
        {-1, 500, 0, 1, true},
    };
    for (auto& c : cases) {
        rt_mutex_waiter a = {}, b = {};
        a.prio = c.aprio;
        a.deadline = c.adl;
        b.prio = c.bprio;
        b.deadline = c.bdl;
        EXPECT_EQ(rt_mutex_waiter_before(&a, &b), c.before)
            << c.aprio << "/" << c.adl << " vs " << c.bprio << "/" << c.bdl;
    }
}

}  // namespace
}  // namespace rtmtest
