// Waiting for the generator to be seeded, with waiters that really sleep: readiness wakes
// them, a signal ends the wait, and where nothing else seeds the generator the timing-jitter
// loop does, one credited timer expiry after another, yielding to the tick in between.
// The fixture first: it brings the host library's headers before the kernel's `current`.
#include "../sched/wait_fixture.h"

#include <cstring>

#include <asm/timex.h>
#include <varnu/hardirq.h>
#include <varnu/preempt.h>
#include <varnu/random.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>
#include <host_hooks.h>
#include <host_random.h>

#include "../../../drivers/char/random_internal.h"

namespace {

using namespace varnu;
using namespace schedtest;

class RandomWait : public WaitTest {
protected:
    void SetUp() override
    {
        WaitTest::SetUp();
        workqueue_host_setup();
        workqueue_host_run_pending();
        random_test_reset();
        jiffies = 100000;
        timer_wheel_boot_init();
        host_cycles = 0x1000;
        host_cycles_step = 0;  // a counter that stands still, unless a case lets it run
        host_cycles_reads_per_step = 1;
        host_cycles_reads = 0;
        random_pools_init();
    }

    void TearDown() override
    {
        workqueue_host_run_pending();
        random_test_reset();
        host_cycles_step = 0x9e3779b9;
        host_cycles_reads_per_step = 1;
        WaitTest::TearDown();
    }

    // A task that waits for the generator and keeps the result.
    test_task* waiter(int* result)
    {
        *result = 1;
        return spawn("waiter", [result] { *result = wait_for_random_bytes(); });
    }

    // One jiffy: the wheel's softirq runs the timers due, and the timed sleeps due end.
    static void tick()
    {
        jiffies++;
        local_irq_disable();
        preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
        local_irq_enable();
        timer_wheel_softirq(nullptr);
        local_irq_disable();
        preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
        local_irq_enable();
        (void)host_timeouts_expire();
    }

    // The tick, as a task of its own beside the waiter `t`: the jitter loop goes on only
    // when it yields to it. A loop that has not seeded the generator within ten seconds is
    // released by seeding it here, with `forced` set, so that it fails the case instead of
    // spinning for ever.
    bool forced = false;
    void jitter_ticks(test_task* t)
    {
        spawn("tick", [this, t] {
            for (unsigned long end = jiffies + 10 * HZ; !t->finished; schedule()) {
                if (jiffies == end) {
                    forced = true;
                    random_test_set_ready();
                    continue;
                }
                tick();
            }
        });
    }

    static bool same_words(const u32* a, const u32* b, size_t n) { return std::memcmp(a, b, n * 4) == 0; }
};

TEST_F(RandomWait, AWaiterSleepsSecondBySecondUntilReadinessWakesIt)
{
    int result;
    test_task* t = waiter(&result);
    run();
    ASSERT_TRUE(asleep(t));
    EXPECT_EQ(host_timed_sleeps, 1);

    // A second without seeding: a counter that stands still gives the jitter loop nothing,
    // so the pool is left as it was and the waiter sleeps for another second.
    u32 pool[128];
    std::memcpy(pool, input_pool.pool, sizeof(pool));
    for (unsigned i = 0; i < HZ; i++)
        tick();
    run();
    ASSERT_TRUE(asleep(t));
    EXPECT_EQ(host_timed_sleeps, 2);
    EXPECT_TRUE(same_words(pool, input_pool.pool, 128));

    // Readiness (from an interrupt's credit, here the test body) wakes it with 0.
    random_test_set_ready();
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(host_timed_sleeps, 2);

    // Once ready, nobody sleeps.
    test_task* late = waiter(&result);
    run();
    EXPECT_TRUE(late->finished);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(host_timed_sleeps, 2);
}

TEST_F(RandomWait, ASignalEndsTheWaitWithRestart)
{
    int result;
    test_task* t = waiter(&result);
    run();
    ASSERT_TRUE(asleep(t));
    send_signal(t);
    run();
    EXPECT_TRUE(t->finished);
    EXPECT_EQ(result, -ERESTARTSYS);
    EXPECT_FALSE(rng_is_initialized());
}

TEST_F(RandomWait, TheJitterLoopSeedsTheGeneratorWhereNothingElseDoes)
{
    host_cycles_step = 3;  // a running counter
    int result;
    test_task* t = waiter(&result);
    const unsigned long start = jiffies;
    jitter_ticks(t);
    run();
    ASSERT_TRUE(t->finished);
    ASSERT_FALSE(forced) << "not seeded after " << jiffies - start << " jiffies";
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(rng_is_initialized());
    EXPECT_NE(log.find("random: crng init done\n"), std::string::npos) << log;
    // The loop started only after a whole second of waiting, and the one-bit credits of its
    // timer took many ticks more: no single expiry could seed the generator.
    EXPECT_GT(jiffies - start, HZ + 100);
    EXPECT_EQ(host_timed_sleeps, 1);
}

TEST_F(RandomWait, ACounterSlowerThanItsReadsStillFeedsTheJitterLoop)
{
    // The e500's time base moves once every few instructions, so that two reads in a row
    // often agree although it runs. This one moves on every 64th read.
    host_cycles_step = 1;
    host_cycles_reads_per_step = 64;
    host_cycles_reads = 0;
    int result;
    test_task* t = waiter(&result);
    const unsigned long start = jiffies;
    jitter_ticks(t);
    run();
    ASSERT_TRUE(t->finished);
    ASSERT_FALSE(forced) << "not seeded after " << jiffies - start << " jiffies";
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(rng_is_initialized());
    // The first second's wait, then the loop at once: 205 one-bit credits take the empty
    // input pool to 128 bits, each from a one-jiffy timer that fires within two ticks.
    EXPECT_LE(jiffies - start, HZ + 2 * 205 + 2);
    EXPECT_EQ(host_timed_sleeps, 1);
}

}  // namespace
