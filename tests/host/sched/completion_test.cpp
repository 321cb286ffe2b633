// Completions and simple wait queues: counted signals, complete_all, first-come first-served
// wake-ups, the timeout and signal results, the I/O form, the non-sleeping tests, and the
// simple queues' wake-up order.
#include "wait_fixture.h"

#include <string>

namespace schedtest {
namespace {

class CompletionTest : public WaitTest {
protected:
    completion x;
    void SetUp() override
    {
        WaitTest::SetUp();
        init_completion(&x);
    }
};

// n signals before anybody waits: the first n waits pass without sleeping, the next sleeps.
TEST_F(CompletionTest, EarlySignalsAreCountedAndConsumed)
{
    complete(&x);
    complete(&x);
    complete(&x);
    EXPECT_EQ(x.done, 3u);
    int passed = 0;
    test_task* last = nullptr;
    for (int i = 0; i < 4; i++)
        last = spawn("w", [&] {
            wait_for_completion(&x);
            passed++;
        });
    run();
    EXPECT_EQ(passed, 3);
    EXPECT_EQ(x.done, 0u);
    EXPECT_TRUE(asleep(last));
    complete(&x);
    run();
    EXPECT_EQ(passed, 4);
    EXPECT_EQ(x.done, 0u);
    EXPECT_FALSE(waitqueue_active(&x.wait));
}

TEST_F(CompletionTest, WaitersAreWokenOnePerSignalInArrivalOrder)
{
    std::string order;
    for (char n : {'a', 'b', 'c'})
        spawn("w", [&, n] {
            wait_for_completion(&x);
            order += n;
        });
    run();
    complete(&x);
    run();
    EXPECT_EQ(order, "a");
    complete(&x);
    complete(&x);
    run();
    EXPECT_EQ(order, "abc");
}

TEST_F(CompletionTest, CompleteAllOpensItForEverybodyUntilReinit)
{
    int passed = 0;
    for (int i = 0; i < 2; i++)
        spawn("w", [&] {
            wait_for_completion(&x);
            passed++;
        });
    run();
    complete_all(&x);
    complete(&x);  // leaves the all-state alone
    EXPECT_EQ(x.done, COMPLETION_ALL);
    for (int i = 0; i < 3; i++)
        spawn("late", [&] {
            wait_for_completion(&x);
            passed++;
        });
    run();
    EXPECT_EQ(passed, 5);
    EXPECT_EQ(x.done, COMPLETION_ALL);
    EXPECT_TRUE(try_wait_for_completion(&x));
    EXPECT_EQ(x.done, COMPLETION_ALL);
    reinit_completion(&x);
    EXPECT_FALSE(completion_done(&x));
}

TEST_F(CompletionTest, NonSleepingTests)
{
    EXPECT_FALSE(try_wait_for_completion(&x));
    EXPECT_FALSE(completion_done(&x));
    complete(&x);
    EXPECT_TRUE(completion_done(&x));
    EXPECT_EQ(x.done, 1u);  // completion_done consumes nothing
    EXPECT_TRUE(try_wait_for_completion(&x));
    EXPECT_EQ(x.done, 0u);
    EXPECT_FALSE(try_wait_for_completion(&x));
    EXPECT_EQ(host_sched.switches, 0);
}

TEST_F(CompletionTest, TimedWaitsReportTheTimeLeftOrZero)
{
    long expired = -1, in_time = -1;
    spawn("expires", [&] { expired = wait_for_completion_timeout(&x, 5); });
    run();
    jiffies += 5;
    EXPECT_EQ(host_timeouts_expire(), 1);
    run();
    EXPECT_EQ(expired, 0);
    EXPECT_FALSE(waitqueue_active(&x.wait));

    spawn("in time", [&] { in_time = wait_for_completion_timeout(&x, 10); });
    run();
    jiffies += 3;
    complete(&x);
    run();
    EXPECT_EQ(in_time, 7);
    EXPECT_EQ(x.done, 0u);

    // Already completed: the whole timeout comes back, and 0 becomes 1.
    complete(&x);
    complete(&x);
    EXPECT_EQ(wait_for_completion_timeout(&x, 9), 9);
    EXPECT_EQ(wait_for_completion_timeout(&x, 0), 1);
}

// The timer ends the sleep and the signal arrives before the waiter runs: it takes the
// signal and reports 1, not a time-out.
TEST_F(CompletionTest, SignalInTheJiffyOfTheTimeoutIsTaken)
{
    long ret = -1;
    spawn("w", [&] { ret = wait_for_completion_timeout(&x, 2); });
    run();
    jiffies += 2;
    host_timeouts_expire();
    complete(&x);
    run();
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(x.done, 0u);
}

TEST_F(CompletionTest, SignalRulesOfTheInterruptibleAndKillableForms)
{
    // Interruptible, nothing done and a signal pending: fails at once, nothing queued.
    set_tsk_thread_flag(current, _TIF_SIGPENDING);
    EXPECT_EQ(wait_for_completion_interruptible(&x), -ERESTARTSYS);
    EXPECT_EQ(wait_for_completion_interruptible_timeout(&x, 4), -ERESTARTSYS);
    EXPECT_FALSE(waitqueue_active(&x.wait));
    EXPECT_EQ(current->state, TASK_RUNNING);
    // A signal of the completion is there: it wins over the pending signal.
    complete(&x);
    EXPECT_EQ(wait_for_completion_interruptible(&x), 0);
    EXPECT_EQ(x.done, 0u);
    clear_tsk_thread_flag(current, _TIF_SIGPENDING);

    // A sleeper: a signal ends the interruptible wait, the killable one sleeps on.
    int intr = 1, kill = 1;
    test_task* i = spawn("intr", [&] { intr = wait_for_completion_interruptible(&x); });
    test_task* k = spawn("kill", [&] { kill = wait_for_completion_killable(&x); });
    run();
    send_signal(i);
    send_signal(k);
    run();
    EXPECT_EQ(intr, -ERESTARTSYS);
    EXPECT_TRUE(asleep(k));
    complete(&x);
    run();
    EXPECT_EQ(kill, 0);
    EXPECT_EQ(x.done, 0u);
    EXPECT_FALSE(waitqueue_active(&x.wait));
}

TEST_F(CompletionTest, IoWaitsSleepAsIoWait)
{
    bool done = false;
    test_task* t = spawn("io", [&] {
        wait_for_completion_io(&x);
        done = true;
    });
    run();
    EXPECT_TRUE(asleep(t));
    EXPECT_EQ(sched_nr_iowait(), 1u);
    complete(&x);
    run();
    EXPECT_TRUE(done);
    EXPECT_EQ(sched_nr_iowait(), 0u);
    EXPECT_EQ(t->task.in_iowait, 0);
}

class SwaitTest : public WaitTest {
protected:
    swait_queue_head q;
    void SetUp() override
    {
        WaitTest::SetUp();
        init_swait_queue_head(&q);
    }

    // A sleeper on q until `go` is true or a signal ends it.
    test_task* sleeper(char name, const bool* go, std::string* out)
    {
        return spawn("swait", [this, name, go, out] {
            swait_queue w;
            init_swait_entry(&w);
            long err = 0;
            for (;;) {
                err = prepare_to_swait_event(&q, &w, TASK_INTERRUPTIBLE);
                if (*go || err)
                    break;
                schedule();
            }
            finish_swait(&q, &w);
            *out += err ? '!' : name;
        });
    }
};

TEST_F(SwaitTest, OneWakesTheLongestWaiterAndAllWakesEveryone)
{
    swake_up_locked(&q);  // empty: nothing
    bool go = true;  // each woken sleeper finishes
    std::string out;
    for (char n : {'a', 'b', 'c', 'd'})
        sleeper(n, &go, &out);
    go = false;
    run();
    go = true;
    swake_up_one(&q);
    run();
    EXPECT_EQ(out, "a");
    swake_up_all(&q);
    EXPECT_FALSE(swait_active(&q));
    EXPECT_FALSE(irqs_disabled());
    run();
    EXPECT_EQ(out, "abcd");
}

TEST_F(SwaitTest, PendingSignalLeavesTheEntryUnqueued)
{
    bool go = false;
    std::string out;
    test_task* t = sleeper('s', &go, &out);
    run();
    send_signal(t);
    run();
    EXPECT_EQ(out, "!");
    EXPECT_FALSE(swait_active(&q));
}

}  // namespace
}  // namespace schedtest
