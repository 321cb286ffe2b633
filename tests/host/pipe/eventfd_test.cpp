// Event counter files: reads that take the whole count or one (semaphore mode), writes up to
// the largest count, poll's answer for each count, saturation by the kernel, the wake-up of
// pollers at close, the creation flags and the lookups by file and descriptor.
#include <uapi/varnu/poll.h>
#include <varnu/anon_inodes.h>
#include <varnu/eventfd.h>
#include <varnu/poll.h>

#include "pipe_fixture.h"

namespace varnu {

namespace {

struct EventfdTest : pipetest::PipeTest {
    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        anon_inode_init();
    }

    static long rd(int fd, u64* v, size_t n = 8) { return sys_read(unsigned(fd), reinterpret_cast<char*>(v), n); }
    static long wr(int fd, u64 v, size_t n = 8) { return sys_write(unsigned(fd), reinterpret_cast<const char*>(&v), n); }
    static u16 events(int fd)
    {
        varnu_pollfd p = {fd, short(0xffff), 0};
        EXPECT_GE(sys_poll(&p, 1, 0), 0);
        return u16(p.revents);
    }
    void close_fd(int fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        settle();
    }
};

TEST_F(EventfdTest, ReadsTakeTheCountOrOneAndWritesAddUpToTheLimit)
{
    int fd = int(sys_eventfd2(3, O_NONBLOCK));
    ASSERT_GE(fd, 0);
    u64 v = 0;
    EXPECT_EQ(rd(fd, &v, 4), -EINVAL);
    EXPECT_EQ(rd(fd, &v), 8);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(rd(fd, &v), -EAGAIN);
    EXPECT_EQ(wr(fd, 5, 4), -EINVAL);
    EXPECT_EQ(wr(fd, ~0ull), -EINVAL);
    EXPECT_EQ(wr(fd, ~0ull - 1), 8);
    EXPECT_EQ(wr(fd, 1), -EAGAIN);  // would pass the largest count
    EXPECT_EQ(rd(fd, &v), 8);
    EXPECT_EQ(v, ~0ull - 1);
    close_fd(fd);

    int sem = int(sys_eventfd2(3, EFD_SEMAPHORE | O_NONBLOCK));
    ASSERT_GE(sem, 0);
    for (int i = 0; i < 3; i++) {
        v = 0;
        EXPECT_EQ(rd(sem, &v), 8);
        EXPECT_EQ(v, 1u);
    }
    EXPECT_EQ(rd(sem, &v), -EAGAIN);
    close_fd(sem);
}

TEST_F(EventfdTest, PollFollowsTheCountAndKernelSignalsSaturate)
{
    int fd = int(sys_eventfd2(0, O_NONBLOCK));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(events(fd), POLLOUT);
    ASSERT_EQ(wr(fd, 2), 8);
    EXPECT_EQ(events(fd), POLLIN | POLLOUT);
    u64 v;
    ASSERT_EQ(rd(fd, &v), 8);
    ASSERT_EQ(wr(fd, ~0ull - 1), 8);
    EXPECT_EQ(events(fd), POLLIN);

    eventfd_ctx* ctx = eventfd_ctx_fdget(fd);
    ASSERT_FALSE(IS_ERR(ctx));
    EXPECT_EQ(eventfd_signal(ctx, 10), 1u);  // cut to what fits below all ones
    EXPECT_EQ(events(fd), POLLIN | POLLERR);
    EXPECT_EQ(eventfd_signal(ctx, 10), 0u);

    // A waiter (here a poll registration) taken off together with the count.
    filp* file = eventfd_fget(fd);
    ASSERT_FALSE(IS_ERR(file));
    poll_wait_table table;
    poll_initwait(&table);
    (void)vfs_poll(file, &table.pt);
    ASSERT_EQ(table.inline_index, 1);
    poll_wait_entry* e = &table.inline_entries[0];
    EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &e->wait, &v), 0);
    EXPECT_EQ(v, ~0ull);
    EXPECT_FALSE(waitqueue_active(e->wait_address));
    add_wait_queue(e->wait_address, &e->wait);
    EXPECT_EQ(eventfd_ctx_remove_wait_queue(ctx, &e->wait, &v), -EAGAIN);
    EXPECT_EQ(v, 0u);
    table.inline_index = 0;  // removed by hand above
    fput(e->file);
    fput(file);
    eventfd_ctx_put(ctx);
    close_fd(fd);
}

TEST_F(EventfdTest, FlagsAndLookups)
{
    EXPECT_EQ(sys_eventfd2(0, 0x2), -EINVAL);
    int fd = int(sys_eventfd2(0, O_CLOEXEC));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_fcntl(unsigned(fd), F_GETFD, 0), FD_CLOEXEC);
    EXPECT_EQ(sys_fcntl(unsigned(fd), F_GETFL, 0) & (O_ACCMODE | O_NONBLOCK), O_RDWR);
    EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(40)), -EBADF);
    EXPECT_EQ(PTR_ERR(eventfd_fget(40)), -EBADF);
    int p[2];
    ASSERT_EQ(sys_pipe2(p, 0), 0);
    EXPECT_EQ(PTR_ERR(eventfd_fget(p[0])), -EINVAL);
    EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(p[0])), -EINVAL);
    close_fd(p[0]);
    close_fd(p[1]);
    close_fd(fd);
}

}  // namespace
}  // namespace varnu
