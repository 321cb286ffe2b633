// Anonymous pipes: small writes merging into one buffer and packets staying apart, page-size
// splitting, non-blocking ends, a write with no reader, the readable-bytes query, the size
// commands and the pipe system calls' flags and descriptors. Every case runs without
// sleeping (non-blocking ends), and checks that files and memory all come back.
#include "pipe_fixture.h"

#include <host_console.h>
#include <host_uaccess.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

using pipetest::PipeTest;

TEST_F(PipeTest, SmallWritesMergeIntoOneBuffer)
{
    make();
    EXPECT_EQ(put(std::string(10, 'a')), 10);
    EXPECT_EQ(put(std::string(20, 'b')), 20);
    EXPECT_EQ(lengths(), std::vector<u32>{30});
    EXPECT_EQ(get(100), std::string(10, 'a') + std::string(20, 'b'));
    EXPECT_EQ(the_pipe()->nrbufs, 0u);
    EXPECT_NE(the_pipe()->spare_page, nullptr);  // the emptied page serves the next write
}

// A write brings whichever of the modification and change times is behind to the current
// time (the writer looks before it opens the superblock's write section); an inode that keeps
// no such times is left as it is.
TEST_F(PipeTest, WritesBringStaleTimesUpToNow)
{
    struct row {
        const char* name;
        bool old_mtime, old_ctime, nocmtime;
    };
    const row rows[] = {
        {"modification time behind", true, false, false},
        {"change time behind", false, true, false},
        {"both behind", true, true, false},
        {"no times kept", true, true, true},
    };
    const timespec64 old = {1, 0};
    auto same = [](const timespec64& a, const timespec64& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    make();
    inode* ino = files[1]->f_inode;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        timespec64 now = current_time(ino);
        ino->i_mtime = r.old_mtime ? old : now;
        ino->i_ctime = r.old_ctime ? old : now;
        if (r.nocmtime)
            ino->i_flags |= S_NOCMTIME;
        EXPECT_EQ(put("x"), 1);
        EXPECT_EQ(get(1), "x");
        if (r.nocmtime) {
            EXPECT_TRUE(same(ino->i_mtime, old));
            EXPECT_TRUE(same(ino->i_ctime, old));
        } else {
            EXPECT_FALSE(same(ino->i_mtime, old));
            EXPECT_FALSE(same(ino->i_ctime, old));
            EXPECT_GE(ino->i_mtime.tv_sec, now.tv_sec);
            EXPECT_GE(ino->i_ctime.tv_sec, now.tv_sec);
        }
        ino->i_flags &= ~S_NOCMTIME;
    }
}

TEST_F(PipeTest, PacketsStayApartAndAShortReadDropsTheRest)
{
    make(O_NONBLOCK | OF_DIRECT);
    EXPECT_EQ(put(std::string(10, 'a')), 10);
    EXPECT_EQ(put(std::string(20, 'b')), 20);
    EXPECT_EQ(lengths(), (std::vector<u32>{10, 20}));
    EXPECT_EQ(get(100), std::string(10, 'a'));
    EXPECT_EQ(get(5), std::string(5, 'b'));  // the other 15 bytes of the packet are gone
    EXPECT_EQ(get(100), "error " + std::to_string(-EAGAIN));
}

TEST_F(PipeTest, LongWritesSplitAtPagesAndTheTailMerges)
{
    make();
    std::string big(5000, 'x');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 26);
    EXPECT_EQ(put(big), 5000);
    EXPECT_EQ(lengths(), (std::vector<u32>{4096, 904}));
    EXPECT_EQ(put(std::string(100, '!')), 100);
    EXPECT_EQ(lengths(), (std::vector<u32>{4096, 1004}));

    u32 readable = 0;
    EXPECT_EQ(files[0]->f_op->unlocked_ioctl(files[0], 0x4004667f, reinterpret_cast<unsigned long>(&readable)), 0);
    EXPECT_EQ(readable, 5100u);
    EXPECT_EQ(files[0]->f_op->unlocked_ioctl(files[0], 0x5401, 0), -ENOIOCTLCMD);

    EXPECT_EQ(get(6000), big + std::string(100, '!'));
}

TEST_F(PipeTest, AFullRingTakesWhatFitsThenRefuses)
{
    make();
    std::vector<char> data(17 * 4096, 'z');
    EXPECT_EQ(put(data.data(), data.size()), 16 * 4096);  // partial progress wins
    EXPECT_EQ(put("more", 4), -EAGAIN);
    EXPECT_EQ(get(4096), std::string(4096, 'z'));
    EXPECT_EQ(put("more", 4), 4);
}

TEST_F(PipeTest, EndsOfFileAndBrokenPipes)
{
    make();
    EXPECT_EQ(get(10), "error " + std::to_string(-EAGAIN));  // a writer may still come
    EXPECT_EQ(put("abc"), 3);
    close_end(1);
    EXPECT_EQ(get(10), "abc");
    EXPECT_EQ(get(10), "");  // no writer: end of file
    close_end(0);

    make();
    close_end(0);
    EXPECT_FALSE(sigismember(&current->pending.signal, SIGPIPE));
    s64 pos = 0;
    EXPECT_EQ(kernel_write(files[1], "x", 1, &pos), -EPIPE);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
}

TEST_F(PipeTest, SizeCommands)
{
    make();
    EXPECT_EQ(pipe_size_fcntl(files[0], 1032, 0), 16 * 4096);
    EXPECT_EQ(pipe_size_fcntl(files[0], 1031, 1), 4096);
    EXPECT_EQ(pipe_size_fcntl(files[1], 1031, 4097), 8192);
    EXPECT_EQ(pipe_size_fcntl(files[0], 1031, 0x80000001ul), -EINVAL);
    EXPECT_EQ(pipe_size_fcntl(files[0], 1033, 0), -EINVAL);

    // Data across the ring's wrap survives a resize in order.
    ASSERT_EQ(put(std::string(4096, '1')), 4096);
    ASSERT_EQ(get(4096), std::string(4096, '1'));
    ASSERT_EQ(put(std::string(4096, '2') + std::string(4096, '3')), 8192);  // slots 1 and 0
    EXPECT_EQ(pipe_size_fcntl(files[0], 1031, 4096), -EBUSY);
    EXPECT_EQ(pipe_size_fcntl(files[0], 1031, 4 * 4096), 4 * 4096);
    EXPECT_EQ(get(8192), std::string(4096, '2') + std::string(4096, '3'));

    filp* not_a_pipe = files[0];
    EXPECT_EQ(pipe_size_fcntl(not_a_pipe, 1032, 0), 4 * 4096);
}

TEST_F(PipeTest, TheSystemCallsCheckFlagsAndInstallBothEnds)
{
    int fds[2] = {-1, -1};
    EXPECT_EQ(sys_pipe2(fds, 0x1), -EINVAL);
    EXPECT_EQ(sys_pipe2(fds, O_CLOEXEC | O_NONBLOCK | OF_DIRECT | 0x40), -EINVAL);
    EXPECT_EQ(fds[0], -1);
    ASSERT_EQ(sys_pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(fds[0], 0);
    EXPECT_EQ(fds[1], 1);
    EXPECT_EQ(sys_write(unsigned(fds[1]), "hello", 5), 5);
    char buf[8] = {};
    EXPECT_EQ(sys_read(unsigned(fds[0]), buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(sys_write(unsigned(fds[0]), "x", 1), -EBADF);  // the read end is read-only
    ASSERT_EQ(sys_pipe(fds), 0);
    EXPECT_EQ(fds[0], 2);
    EXPECT_EQ(fds[1], 3);
}

// A pipe has no pages to sync: every range and flag set is refused on either end, even
// one past what the page cache addresses.
TEST_F(PipeTest, SyncFileRangeRefusesBothEnds)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(sys_pipe2(fds, 0), 0);
    const struct {
        const char* what;
        unsigned flags;
        s64 offset, nbytes;
    } cases[] = {
        {"all three flags, to the end", SYNC_RANGE_ALL, 0, 0},
        {"no flags", 0, 0, 10},
        {"write only", SYNC_RANGE_WRITE, 4096, 4096},
        {"past the page cache's reach", SYNC_RANGE_ALL, 0x100000000000ll, 10},
        {"ending past it", SYNC_RANGE_WRITE, 0, 0x100000000000ll},
    };
    for (int fd : fds)
        for (const auto& c : cases)
            EXPECT_EQ(sync_file_range2_syscall(fd, c.flags, c.offset, c.nbytes), -ESPIPE)
                << c.what << ", descriptor " << fd;
}

// Makes [p, p + n) fault both ways for the scope's lifetime.
struct unmapped {
    unmapped(const void* p, size_t n)
    {
        host::user_unmapped = static_cast<const char*>(p);
        host::user_unmapped_len = n;
    }
    ~unmapped()
    {
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
    }
};

TEST_F(PipeTest, SignalsAndFaultsKeepWhatWasMovedAndLoseNothing)
{
    make(0);  // blocking ends: only a pending signal keeps the calls from sleeping
    sigaddset(&current->pending.signal, SIGUSR1);
    recalc_sigpending();
    EXPECT_EQ(get(10), "error " + std::to_string(-ERESTARTSYS));
    std::vector<char> data(17 * 4096, 's');
    EXPECT_EQ(put(data.data(), data.size()), 16 * 4096);  // what fitted before the wait
    EXPECT_EQ(put("x", 1), -ERESTARTSYS);
    sigdelset(&current->pending.signal, SIGUSR1);
    recalc_sigpending();
    EXPECT_EQ(lengths().size(), 16u);
    close_end(0);
    close_end(1);

    // User buffers, through the descriptors.
    std::vector<char> src(2 * 4096, 'p');
    int fds[2];
    {
        unmapped hole(src.data(), src.size());
        EXPECT_EQ(sys_pipe2(reinterpret_cast<int*>(src.data()), O_NONBLOCK), -EFAULT);
    }
    ASSERT_EQ(sys_pipe2(fds, O_NONBLOCK), 0);
    EXPECT_EQ(fds[0], 0) << "the failed call left a descriptor behind";
    EXPECT_EQ(fds[1], 1);
    {
        unmapped hole(src.data(), src.size());
        EXPECT_EQ(sys_write(unsigned(fds[1]), src.data(), 10), -EFAULT);
    }
    {
        // The second page of a two-page write faults: the first page counts.
        unmapped hole(src.data() + 4096, 4096);
        EXPECT_EQ(sys_write(unsigned(fds[1]), src.data(), src.size()), 4096);
    }
    char dst[16];
    {
        unmapped hole(dst, sizeof dst);
        EXPECT_EQ(sys_read(unsigned(fds[0]), dst, sizeof dst), -EFAULT);
        EXPECT_EQ(sys_ioctl(unsigned(fds[0]), 0x4004667f, reinterpret_cast<unsigned long>(dst)), -EFAULT);
    }
    u32 readable = 0;
    EXPECT_EQ(sys_ioctl(unsigned(fds[0]), 0x4004667f, reinterpret_cast<unsigned long>(&readable)), 0);
    EXPECT_EQ(readable, 4096u) << "a failed read or write lost or added bytes";
}


// The plain calls move their one buffer without a request or an iterator; the vectored calls
// go through both. Each case runs both ways on a fresh pipe and must give the same results,
// slots and bytes: merging, page splits, packets cut short, a fault partway through a write
// and a read into a faulting buffer.
TEST_F(PipeTest, PlainAndVectoredCallsAgree)
{
    struct way {
        const char* name;
        long (*write)(int fd, const char* p, size_t n);
        long (*read)(int fd, char* p, size_t n);
    };
    const way ways[] = {
        {"plain", [](int fd, const char* p, size_t n) { return sys_write(unsigned(fd), p, n); },
         [](int fd, char* p, size_t n) { return sys_read(unsigned(fd), p, n); }},
        {"vectored",
         [](int fd, const char* p, size_t n) {
             iovec v = {const_cast<char*>(p), n};
             return sys_writev(static_cast<unsigned long>(fd), &v, 1);
         },
         [](int fd, char* p, size_t n) {
             iovec v = {p, n};
             return sys_readv(static_cast<unsigned long>(fd), &v, 1);
         }},
    };
    std::string text(5000, ' ');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = char('a' + i % 26);
    std::vector<char> faulting(2 * 4096, 'f');
    for (const way& w : ways) {
        SCOPED_TRACE(w.name);
        int fds[2];
        // Stream: 3 bytes, then 5000 whose part below a page joins the first buffer.
        ASSERT_EQ(sys_pipe2(fds, O_NONBLOCK), 0);
        filp* rd = fget(unsigned(fds[0]));
        ASSERT_NE(rd, nullptr);
        pipe* p = file_to_pipe(rd);
        fput(rd);  // the descriptor keeps the file
        EXPECT_EQ(w.write(fds[1], "xyz", 3), 3);
        EXPECT_EQ(w.write(fds[1], text.data(), text.size()), 5000);
        EXPECT_EQ(p->nrbufs, 2u);
        EXPECT_EQ(p->bufs[p->curbuf].len, 907u);
        std::string got(6000, '\0');
        EXPECT_EQ(w.read(fds[0], got.data(), 2), 2);
        EXPECT_EQ(w.read(fds[0], got.data() + 2, got.size() - 2), 5001);
        got.resize(5003);
        EXPECT_EQ(got, "xyz" + text);
        EXPECT_EQ(w.read(fds[0], got.data(), 1), -EAGAIN);
        {
            // The second page faults: the first page counts, nothing else is queued.
            unmapped hole(faulting.data() + 4096, 4096);
            EXPECT_EQ(w.write(fds[1], faulting.data(), faulting.size()), 4096);
        }
        EXPECT_EQ(p->nrbufs, 1u);
        char small[8];
        {
            unmapped hole(small, sizeof small);
            EXPECT_EQ(w.read(fds[0], small, sizeof small), -EFAULT);
        }
        EXPECT_EQ(p->bufs[p->curbuf].len, 4096u) << "a failed read took bytes";
        EXPECT_EQ(sys_close(unsigned(fds[0])), 0);
        EXPECT_EQ(sys_close(unsigned(fds[1])), 0);

        // Packets: each write its own buffer, a short read drops the rest of one.
        ASSERT_EQ(sys_pipe2(fds, O_NONBLOCK | OF_DIRECT), 0);
        EXPECT_EQ(w.write(fds[1], "0123456789", 10), 10);
        EXPECT_EQ(w.write(fds[1], "abcdef", 6), 6);
        EXPECT_EQ(w.read(fds[0], small, 4), 4);
        EXPECT_EQ(std::string(small, 4), "0123");
        EXPECT_EQ(w.read(fds[0], small, sizeof small), 6);
        EXPECT_EQ(std::string(small, 6), "abcdef");
        EXPECT_EQ(sys_close(unsigned(fds[0])), 0);
        EXPECT_EQ(sys_close(unsigned(fds[1])), 0);
        settle();
    }
}

// The plain read leaves out the page copy's object check only for the pages a pipe write
// allocated. A buffer that came in under another table (as a splice's) is checked by both
// reads: with the task's stack placed inside its page, both refuse the copy; outside it, the
// same buffer reads as any other.
TEST_F(PipeTest, ABufferThePipeDidNotWriteKeepsItsObjectCheck)
{
    static const pipe_buf_operations foreign = {
        .confirm = generic_pipe_buf_confirm,
        .release = generic_pipe_buf_release,
        .steal = pipe_buf_nosteal,
        .get = generic_pipe_buf_get,
    };
    int fds[2];
    ASSERT_EQ(sys_pipe2(fds, O_NONBLOCK), 0);
    filp* rd = fget(unsigned(fds[0]));
    ASSERT_NE(rd, nullptr);
    pipe* p = file_to_pipe(rd);
    fput(rd);  // the descriptor keeps the file
    const std::string text(256, 'p');
    ASSERT_EQ(sys_write(unsigned(fds[1]), text.data(), text.size()), 256);
    pipe_buffer* buf = &p->bufs[p->curbuf];
    buf->ops = &foreign;
    char out[128];
    iovec v = {out, sizeof out};
    void* saved = current->stack;
    current->stack = static_cast<char*>(page_address(buf->page)) + 64;
    {
        host::console_capture capture;
        capture.echo_to_stderr();
        EXPECT_DEATH(sys_read(unsigned(fds[0]), out, sizeof out), "exposure attempt detected from process stack");
        EXPECT_DEATH(sys_readv(static_cast<unsigned long>(fds[0]), &v, 1),
                     "exposure attempt detected from process stack");
    }
    current->stack = saved;
    EXPECT_EQ(sys_read(unsigned(fds[0]), out, sizeof out), 128);
    EXPECT_EQ(std::string(out, sizeof out), text.substr(0, 128));
    EXPECT_EQ(sys_close(unsigned(fds[0])), 0);
    EXPECT_EQ(sys_close(unsigned(fds[1])), 0);
    settle();
}

}  // namespace
}  // namespace varnu
