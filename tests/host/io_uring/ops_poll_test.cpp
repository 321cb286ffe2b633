// Poll requests: one completion with the ready events whether the file was ready at arming or
// became ready later, none before; removal by tag completes both the removed poll (0) and the
// removal. (An armed poll at the instance's close is handed to a worker, which the host
// build runs only when a case asks: the in-image program covers that path.)
#include "ops_fixture.h"

#include <uapi/varnu/poll.h>

namespace varnu::uring_ops_test {

namespace {

struct OpsPoll : ring_fixture {
    void SetUp() override
    {
        ring_fixture::SetUp();
        make_ring(8);
        make_pipe();
    }
    uring_sqe* poll_add(int fd, u64 tag, u16 events)
    {
        uring_sqe* s = queue(URING_OP_POLL_ADD, fd, tag);
        s->poll_events = events;
        return s;
    }
};

TEST_F(OpsPoll, CompletesOnceWithTheEventsThatHold)
{
    // The write end is writable at once; the read end waits for data.
    poll_add(pipe_fds[1], 1, POLLOUT);
    poll_add(pipe_fds[0], 2, POLLIN);
    ASSERT_EQ(enter(2), 2);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, POLLOUT}}));
    EXPECT_FALSE(list_empty(&ctx->armed_polls));
    ASSERT_EQ(sys_write(unsigned(pipe_fds[1]), "x", 1), 1);
    run_workers();
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{2, POLLIN | POLLRDNORM}}));
    EXPECT_TRUE(list_empty(&ctx->armed_polls));
    // One-shot: more data posts nothing further.
    ASSERT_EQ(sys_write(unsigned(pipe_fds[1]), "y", 1), 1);
    run_workers();
    EXPECT_TRUE(reap().empty());
}

TEST_F(OpsPoll, HangUpEndsAPollThatAskedOnlyForInput)
{
    poll_add(pipe_fds[0], 1, POLLIN);
    ASSERT_EQ(enter(1), 1);
    ASSERT_EQ(sys_close(unsigned(pipe_fds[1])), 0);
    pipe_fds[1] = -1;
    task_work_run_all();
    flush_delayed_fput();
    run_workers();
    std::vector<completion_entry> got = reap();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, 1u);
    EXPECT_TRUE(got[0].res & POLLHUP) << got[0].res;
}

TEST_F(OpsPoll, RemoveCompletesTheArmedPollWithZero)
{
    poll_add(pipe_fds[0], 7, POLLIN);
    ASSERT_EQ(enter(1), 1);
    queue(URING_OP_POLL_REMOVE, -1, 8)->addr = 7;
    queue(URING_OP_POLL_REMOVE, -1, 9)->addr = 7;
    ASSERT_EQ(enter(2), 2);
    run_workers();
    std::vector<completion_entry> got = reap();
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    EXPECT_EQ(got, (std::vector<completion_entry>{{7, 0}, {8, 0}, {9, -ENOENT}}));
    // Data after the removal reaches no one.
    ASSERT_EQ(sys_write(unsigned(pipe_fds[1]), "x", 1), 1);
    run_workers();
    EXPECT_TRUE(reap().empty());
}

}  // namespace

}  // namespace varnu::uring_ops_test
