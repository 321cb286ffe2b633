// Timeouts: a count timeout posts 0 once the completions it waits for are posted, a pure one
// posts -ETIME when its timer expires (and ends a wait), a bad time record is refused, and
// timeouts still pending when the instance closes are completed and freed.
#include "ops_fixture.h"

#include <varnu/hrtimer.h>

namespace varnu::uring_ops_test {

namespace {

struct OpsTimeout : ring_fixture {
    uring_timespec never = {3600, 0};

    uring_sqe* timeout(u64 tag, const uring_timespec* ts, u64 count)
    {
        uring_sqe* s = queue(URING_OP_TIMEOUT, -1, tag);
        s->addr = reinterpret_cast<uintptr_t>(ts);
        s->len = 1;
        s->off = count;
        return s;
    }
};

TEST_F(OpsTimeout, CountTimeoutPostsAfterTheCompletionsItWaitsFor)
{
    make_ring(8);
    timeout(1, &never, 2);
    ASSERT_EQ(enter(1), 1);
    queue(URING_OP_NOP, -1, 2);
    ASSERT_EQ(enter(1), 1);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{2, 0}})) << "one of two completions";
    queue(URING_OP_NOP, -1, 3);
    ASSERT_EQ(enter(1), 1);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{3, 0}, {1, 0}}));
    EXPECT_TRUE(list_empty(&ctx->pending_timeouts));
    EXPECT_EQ(atomic_read(&ctx->timeouts_fired), 1);
}

TEST_F(OpsTimeout, ExpiredTimerPostsEtime)
{
    make_ring(4);
    uring_timespec now = {0, 0};
    timeout(1, &now, 0);
    ASSERT_EQ(enter(1), 1);
    for (int i = 0; i < 3 && list_empty(&ctx->pending_timeouts) == false; i++)
        hrtimer_run_queues_tick();
    run_workers();
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, -ETIME}}));
    EXPECT_EQ(atomic_read(&ctx->timeouts_fired), 1);
}

TEST_F(OpsTimeout, BadTimeRecordsAreRefused)
{
    make_ring(8);
    uring_timespec bad_nsec = {0, 1000000000};
    uring_timespec negative = {-1, 0};
    uring_timespec unreadable = {1, 0};
    timeout(1, &bad_nsec, 0);
    timeout(2, &negative, 0);
    timeout(3, &unreadable, 0);
    timeout(4, &never, 0)->flags = URING_SQE_IO_LINK;
    {
        fault_window w(&unreadable, sizeof unreadable);
        ASSERT_EQ(enter(4), 4);
    }
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, -EINVAL}, {2, -EINVAL}, {3, -EFAULT}, {4, -EINVAL}}));
    EXPECT_TRUE(list_empty(&ctx->pending_timeouts));
}

TEST_F(OpsTimeout, PendingTimeoutsEndWithTheInstance)
{
    make_ring(4);
    timeout(1, &never, 0);
    timeout(2, &never, 5);
    ASSERT_EQ(enter(2), 2);
    EXPECT_TRUE(reap().empty());
    // The fixture closes the ring: both must be completed and freed (leak checks).
}

}  // namespace

}  // namespace varnu::uring_ops_test
