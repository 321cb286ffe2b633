// Sleepable RCU: readers delay only the grace periods that began after them, callbacks run
// in order after the grace period, the boot list before the workqueue is ready, and the
// clean-up checks.
#include "rcu_fixture.h"
#include <host_hooks.h>

namespace rcutest {
namespace {

class SrcuTest : public RcuTest {
protected:
    srcu_struct ssp;
    void SetUp() override
    {
        ::varnu::workqueue_host_setup();
        RcuTest::SetUp();
        srcu_start();  // the workqueue takes items (the boot list is empty)
        ASSERT_EQ(init_srcu_struct(&ssp), 0);
    }
    void TearDown() override
    {
        workqueue_host_run_pending();
        RcuTest::TearDown();
    }
};

// A reader inside its section delays synchronize_srcu until it leaves; one that starts after
// the grace period began uses the other counter and does not delay it.
TEST_F(SrcuTest, SynchronizeWaitsOnlyForReadersThatBeganBeforeIt)
{
    completion leave_old, leave_new;
    init_completion(&leave_old);
    init_completion(&leave_new);
    int new_idx = -1;
    bool synced = false;
    spawn("old reader", [&] {
        int idx = srcu_read_lock(&ssp);
        EXPECT_EQ(idx, 0);
        wait_for_completion(&leave_old);
        srcu_read_unlock(&ssp, idx);
    });
    run();
    EXPECT_EQ(ssp.reader_count[0], 1);
    test_task* w = spawn("writer", [&] {
        synchronize_srcu(&ssp);
        synced = true;
    });
    run();
    EXPECT_TRUE(asleep(w));
    EXPECT_TRUE(ssp.gp_waiting);
    spawn("new reader", [&] {
        new_idx = srcu_read_lock(&ssp);
        wait_for_completion(&leave_new);
        srcu_read_unlock(&ssp, new_idx);
    });
    run();
    EXPECT_EQ(new_idx, 1);
    EXPECT_FALSE(synced);
    complete(&leave_old);
    run();
    EXPECT_TRUE(synced);  // the new reader is still inside
    EXPECT_EQ(ssp.reader_count[1], 1);
    EXPECT_FALSE(ssp.gp_running || ssp.gp_waiting);
    complete(&leave_new);
    run();
    EXPECT_EQ(ssp.reader_count[1], 0);
}

TEST_F(SrcuTest, CallbacksRunInOrderAfterTheGracePeriod)
{
    tagged_head a{{}, 'a'}, b{{}, 'b'};
    call_srcu(&ssp, &a.head, record);
    call_srcu(&ssp, &b.head, record);
    EXPECT_EQ(order, "");
    EXPECT_TRUE(work_pending(&ssp.work));
    workqueue_host_run_pending();
    EXPECT_EQ(order, "ab");
    EXPECT_EQ(ssp.cb_head, nullptr);
    EXPECT_EQ(ssp.cb_tail, &ssp.cb_head);
    EXPECT_EQ(ssp.reader_index, 1);  // the next grace period waits on the other counter
}

// Before the workqueue is ready a domain is parked once however many callbacks it gets, and
// srcu_start then schedules its work.
TEST_F(SrcuTest, EarlyCallsParkEachDomainOnceUntilTheWorkqueueStarts)
{
    srcu_struct other;
    init_srcu_struct(&other);
    srcu_workqueue_ready = false;
    tagged_head heads[4] = {{{}, 'a'}, {{}, 'b'}, {{}, 'x'}, {{}, 'y'}};
    call_srcu(&ssp, &heads[0].head, record);
    call_srcu(&other, &heads[2].head, record);
    call_srcu(&ssp, &heads[1].head, record);
    call_srcu(&other, &heads[3].head, record);
    EXPECT_FALSE(list_empty(&ssp.work.entry));
    EXPECT_FALSE(work_pending(&ssp.work));
    workqueue_host_run_pending();
    EXPECT_EQ(order, "");
    srcu_start();
    EXPECT_TRUE(srcu_workqueue_ready);
    EXPECT_TRUE(work_pending(&ssp.work));
    EXPECT_TRUE(work_pending(&other.work));
    workqueue_host_run_pending();
    // Newest parked first.
    EXPECT_EQ(order, "xyab");
    cleanup_srcu_struct(&other);
}

// Before the workqueue is ready the waiter runs the grace period itself and leaves nothing
// parked behind.
TEST_F(SrcuTest, SynchronizeBeforeTheWorkqueueStartsReturnsAndUnparks)
{
    srcu_workqueue_ready = false;
    tagged_head a{{}, 'a'};
    call_srcu(&ssp, &a.head, record);
    bool synced = false;
    spawn("t", [&] {
        synchronize_srcu(&ssp);
        synced = true;
    });
    run();
    EXPECT_TRUE(synced);
    EXPECT_EQ(order, "a");
    EXPECT_TRUE(list_empty(&ssp.work.entry));
    srcu_start();
}

TEST_F(SrcuTest, CleanupWarnsAboutWhatIsStillInUse)
{
    struct cleanup_case {
        const char* name;
        bool reader;
        bool warns;
    };
    for (const cleanup_case& c : {cleanup_case{"idle domain", false, false},
                                  cleanup_case{"active reader", true, true}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        srcu_struct d;
        init_srcu_struct(&d);
        int idx = c.reader ? srcu_read_lock(&d) : 0;
        cleanup_srcu_struct(&d);
        EXPECT_EQ(logged("WARNING"), c.warns) << log;
        if (c.reader)
            srcu_read_unlock(&d, idx);
    }
}

// A domain cleaned up while parked on the boot list is taken off it.
TEST_F(SrcuTest, CleanupOfAParkedDomainLeavesTheBootListSound)
{
    srcu_workqueue_ready = false;
    {
        srcu_struct d;
        init_srcu_struct(&d);
        tagged_head a{{}, 'a'};
        call_srcu(&d, &a.head, record);
        cleanup_srcu_struct(&d);
        EXPECT_TRUE(logged("WARNING"));  // a callback was still queued
        EXPECT_TRUE(list_empty(&d.work.entry));
    }
    srcu_start();  // would walk into the gone domain otherwise
    EXPECT_EQ(order, "");
}

}  // namespace
}  // namespace rcutest
