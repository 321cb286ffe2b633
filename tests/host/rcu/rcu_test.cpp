// Tiny RCU: callbacks wait for a quiescent state, run in queue order from the softirq, the
// idle task asks for a schedule, free-by-offset, rcu_barrier and the multi-flavour wait.
#include "rcu_fixture.h"

#include <functional>

#include "host_alloc.h"

namespace rcutest {
namespace {

struct qs_case {
    const char* name;
    std::function<void()> pass;
};

// Each quiescent state lets the callbacks queued before it run at the next softirq run.
TEST_F(RcuTest, EachQuiescentStateLetsTheQueuedCallbacksRunInOrder)
{
    const qs_case cases[] = {
        {"context switch", [] { schedule(); }},
        {"user-mode tick", [] { rcu_tick_check(1); }},
        {"softirq thread pass",
         [] {
             softirq_set_pending_bit(NET_TX_SOFTIRQ);  // something for the thread to do
             run_ksoftirqd(0);
         }},
    };
    for (const qs_case& c : cases) {
        SCOPED_TRACE(c.name);
        order.clear();
        tagged_head a{{}, 'a'}, b{{}, 'b'}, c3{{}, 'c'};
        spawn("t", [&] {
            call_rcu(&a.head, record);
            call_rcu(&b.head, record);
            call_rcu(&c3.head, record);
            run_softirqs();
            EXPECT_EQ(order, "");  // no quiescent state yet
            c.pass();
            run_softirqs();
            EXPECT_EQ(order, "abc");
        });
        run();
        EXPECT_EQ(order, "abc");
    }
}

// Without a quiescent state nothing runs; a kernel-mode tick asks for a switch instead.
TEST_F(RcuTest, KernelModeTickRequestsAScheduleAndRunsNothing)
{
    tagged_head a{{}, 'a'};
    bool asked = false, asked_idle = false;
    spawn("t", [&] {
        call_rcu(&a.head, record);
        EXPECT_FALSE(test_tsk_need_resched(current));  // not the idle task
        rcu_tick_check(0);
        asked = test_tsk_need_resched(current);
        run_softirqs();
        EXPECT_EQ(order, "");
        clear_tsk_need_resched(current);
        rcu_barrier();
        EXPECT_EQ(order, "a");
        // Nothing waits any more: the tick leaves the task alone.
        rcu_tick_check(0);
        asked_idle = test_tsk_need_resched(current);
    });
    run();
    EXPECT_TRUE(asked);
    EXPECT_FALSE(asked_idle);
}

TEST_F(RcuTest, CallbackFromACallbackWaitsForAFurtherQuiescentState)
{
    static tagged_head inner{{}, 'i'};
    tagged_head outer{{}, 'o'};
    spawn("t", [&] {
        call_rcu(&outer.head, [](rcu_head* h) {
            record(h);
            call_rcu(&inner.head, record);
        });
        rcu_qs_note();
        run_softirqs();
        EXPECT_EQ(order, "o");
        run_softirqs();
        EXPECT_EQ(order, "o");
        rcu_qs_note();
        run_softirqs();
        EXPECT_EQ(order, "oi");
    });
    run();
    EXPECT_EQ(order, "oi");
}

TEST_F(RcuTest, CallFromTheIdleTaskForcesAPassThroughSchedule)
{
    // The test body is the boot task, which is the idle task.
    ASSERT_TRUE(current->flags & PF_IDLE);
    clear_tsk_need_resched(current);
    tagged_head a{{}, 'a'};
    call_rcu(&a.head, record);
    EXPECT_TRUE(test_tsk_need_resched(current));
    // The schedule it asks for is the quiescent state.
    schedule();
    run_softirqs();
    EXPECT_EQ(order, "a");
}

// A func value of 24 frees the record that starts 24 bytes before the head.
TEST_F(RcuTest, KfreeRcuFreesTheEnclosingRecordAfterTheGracePeriod)
{
    struct record_24 {
        char payload[24];
        rcu_head rcu;
    };
    auto* r = static_cast<record_24*>(kmalloc(sizeof(record_24), GFP_KERNEL));
    ASSERT_NE(r, nullptr);
    long live = host::alloc_live;
    spawn("t", [&] {
        kfree_rcu(r, rcu);
        EXPECT_EQ(reinterpret_cast<unsigned long>(r->rcu.func), 24ul);
        run_softirqs();
        EXPECT_EQ(host::alloc_live, live);  // still there before the grace period
        rcu_qs_note();
        run_softirqs();
        EXPECT_EQ(host::alloc_live, live - 1);
        kfree_rcu(static_cast<record_24*>(nullptr), rcu);  // nothing to free
    });
    run();
    EXPECT_EQ(host::alloc_live, live - 1);
}

TEST_F(RcuTest, BarrierReturnsAfterEveryEarlierCallbackAndSynchronizeReturnsAtOnce)
{
    tagged_head a{{}, 'a'}, b{{}, 'b'};
    bool synced = false, barriered = false;
    spawn("t", [&] {
        call_rcu(&a.head, record);
        call_rcu(&b.head, record);
        synchronize_rcu();
        synced = true;
        rcu_barrier();
        barriered = order == "ab";
    });
    run();
    EXPECT_TRUE(synced);
    EXPECT_TRUE(barriered);
}

// Each call function gets one waiter (repeats and, with checktiny, call_rcu are skipped); the
// wait for call_rcu's waiter lasts until a quiescent state: the switch of its sleep, whose
// tail runs the callback.
TEST_F(RcuTest, WaitRcuGpQueuesOnePerDistinctFunctionAndWaitsForEach)
{
    static int direct_calls;
    direct_calls = 0;
    call_rcu_func_t direct = [](rcu_head* h, void (*f)(rcu_head*)) {
        direct_calls++;
        f(h);  // its grace period is already over
    };
    bool done_tiny = false, done_full = false;
    spawn("tiny", [&] {
        call_rcu_func_t funcs[] = {call_rcu, direct, direct};
        rcu_grace_waiter rs[3];
        __wait_rcu_gp(true, 3, funcs, rs);
        done_tiny = true;
    });
    run();
    EXPECT_TRUE(done_tiny);
    EXPECT_EQ(direct_calls, 1);

    test_task* t = spawn("full", [&] {
        call_rcu_func_t funcs[] = {direct, call_rcu};
        rcu_grace_waiter rs[2];
        __wait_rcu_gp(false, 2, funcs, rs);
        done_full = true;
    });
    run();
    // Its sleep was a context switch, whose tail ran the callback that woke it again: no
    // softirq run from outside was needed.
    EXPECT_FALSE(asleep(t));
    EXPECT_EQ(direct_calls, 2);
    EXPECT_TRUE(done_full);
}

}  // namespace
}  // namespace rcutest
