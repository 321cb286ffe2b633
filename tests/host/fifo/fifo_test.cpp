// FIFOs made with mknod on a ramfs root and opened by name: the non-blocking rendezvous
// (a writer without a reader is refused, a reader without a writer sees no hang-up until a
// writer came and went), data passing and the end of file, a blocking open given up on a
// signal with its count undone, read-write opens, the data going with the last close, and
// the size commands on a FIFO and on a file that is no pipe.
#include "../ramfs/rooted_fixture.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/poll.h>
#include <uapi/varnu/signal.h>
#include <varnu/dirops.h>
#include <varnu/errno.h>
#include <varnu/pipe.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/signal.h>

namespace varnu {
namespace {

struct Fifo : ramfs_test::rooted_fixture {
    sigset_t saved_pending{};

    void SetUp() override
    {
        rooted_fixture::SetUp();
        saved_pending = current->pending.signal;
        ASSERT_EQ(sys_mknod("f", S_IFIFO | 0600, 0), 0);
    }
    void TearDown() override
    {
        current->pending.signal = saved_pending;
        recalc_sigpending();
        rooted_fixture::TearDown();
    }
    static int open_fifo(int flags) { return int(sys_open("f", flags, 0)); }
    static void close_fd(int fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        task_work_run_all();
        flush_delayed_fput();
    }
    static u16 events(int fd)
    {
        varnu_pollfd p = {fd, short(0xffff), 0};
        EXPECT_GE(sys_poll(&p, 1, 0), 0);
        return u16(p.revents);
    }
    static std::string get(int fd, size_t n)
    {
        std::string out(n, '\0');
        long r = sys_read(unsigned(fd), out.data(), n);
        if (r < 0)
            return "error " + std::to_string(r);
        out.resize(size_t(r));
        return out;
    }
};

TEST_F(Fifo, NonBlockingRendezvousDataAndHangUp)
{
    EXPECT_EQ(open_fifo(O_WRONLY | O_NONBLOCK), -ENXIO);
    int r = open_fifo(O_RDONLY | O_NONBLOCK);
    ASSERT_GE(r, 0);
    EXPECT_EQ(events(r), 0) << "no writer has come and gone yet";
    EXPECT_EQ(get(r, 10), "");  // no writer: end of file

    int w = open_fifo(O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    EXPECT_EQ(events(w), POLLOUT | POLLWRNORM);
    EXPECT_EQ(get(r, 10), "error -11");  // a writer, no data
    ASSERT_EQ(sys_write(unsigned(w), "abc", 3), 3);
    EXPECT_EQ(events(r), POLLIN | POLLRDNORM);
    close_fd(w);
    EXPECT_EQ(events(r), POLLIN | POLLRDNORM | POLLHUP);
    EXPECT_EQ(get(r, 10), "abc");
    EXPECT_EQ(get(r, 10), "");
    EXPECT_EQ(events(r), POLLHUP);

    // The reader's files share one pipe; a writer now finds a reader.
    int w2 = open_fifo(O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w2, 0);
    close_fd(r);
    EXPECT_EQ(events(w2), POLLOUT | POLLWRNORM | POLLERR);
    EXPECT_EQ(sys_write(unsigned(w2), "x", 1), -EPIPE);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
    close_fd(w2);
}

TEST_F(Fifo, ABlockingOpenGivesUpOnASignalAndUndoesItsCount)
{
    // Pending and unblocked, as if just sent.
    sigaddset(&current->pending.signal, SIGUSR1);
    recalc_sigpending();
    ASSERT_TRUE(signal_pending(current));
    EXPECT_EQ(open_fifo(O_RDONLY), -ERESTARTSYS);
    EXPECT_EQ(open_fifo(O_WRONLY), -ERESTARTSYS);
    sigdelset(&current->pending.signal, SIGUSR1);
    recalc_sigpending();
    // Neither attempt left a reader or writer behind: a non-blocking writer is refused, and a
    // non-blocking reader sees no writer.
    EXPECT_EQ(open_fifo(O_WRONLY | O_NONBLOCK), -ENXIO);
    int r = open_fifo(O_RDONLY | O_NONBLOCK);
    ASSERT_GE(r, 0);
    EXPECT_EQ(events(r), 0);
    close_fd(r);
}

TEST_F(Fifo, ReadWriteOpensNeedNoPartnerAndTheDataGoesWithTheLastClose)
{
    int rw = open_fifo(O_RDWR);
    ASSERT_GE(rw, 0);
    ASSERT_EQ(sys_write(unsigned(rw), "kept", 4), 4);
    int r = open_fifo(O_RDONLY);  // a writer exists: no wait
    ASSERT_GE(r, 0);
    EXPECT_EQ(get(r, 2), "ke");
    close_fd(r);
    EXPECT_EQ(get(rw, 10), "pt");
    ASSERT_EQ(sys_write(unsigned(rw), "lost", 4), 4);
    close_fd(rw);
    rw = open_fifo(O_RDWR | O_NONBLOCK);
    ASSERT_GE(rw, 0);
    EXPECT_EQ(get(rw, 10), "error -11");
    // The size commands serve FIFOs too, and nothing that is not a pipe.
    EXPECT_EQ(sys_fcntl(unsigned(rw), 1031, 3 * 4096), 4 * 4096);
    EXPECT_EQ(sys_fcntl(unsigned(rw), 1032, 0), 4 * 4096);
    close_fd(rw);
    int reg = int(sys_open("plain", O_CREAT | O_RDWR, 0600));
    ASSERT_GE(reg, 0);
    EXPECT_EQ(sys_fcntl(unsigned(reg), 1032, 0), -EBADF);
    EXPECT_EQ(sys_fcntl(unsigned(reg), 1031, 4096), -EBADF);
    close_fd(reg);
}

}  // namespace
}  // namespace varnu
