// The splice system calls over anonymous pipes and in-memory regular files: the refusals,
// file to pipe and back with and without offsets (the plain-write fallback and the vectored
// splice_write), pipe to pipe moving whole buffers and splitting shared ones, tee leaving
// the input in place, vmsplice out to user memory, and splice_to_pipe and add_to_pipe giving
// back what did not fit. The fixture checks that files, pages and allocations all come back.
#include "../rw/memfs.h"

#include <cstring>
#include <string>

#include <uapi/varnu/signal.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/pipe.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/splice.h>

#include "../../../drivers/char/mem.h"
#include "../fs_context/file_caches.h"

namespace varnu {
namespace {

struct Splice : rwtest::MemFs {
    sigset_t saved_pending{};

    static void SetUpTestSuite()
    {
        static const bool once = ctx_test::fs_core_ready() && init_pipe_fs() == 0;
        ASSERT_TRUE(once);
    }
    void SetUp() override
    {
        MemFs::SetUp();
        saved_pending = current->pending.signal;
    }
    void TearDown() override
    {
        current->pending.signal = saved_pending;
        recalc_sigpending();
        MemFs::TearDown();
    }

    struct pipe_fds {
        int r, w;
    };
    pipe_fds make_pipe(int flags = O_NONBLOCK)
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(sys_pipe2(fds, flags), 0);
        return {fds[0], fds[1]};
    }
    // The pipe behind a descriptor (the descriptor keeps it alive).
    static pipe* pipe_of(int fd)
    {
        filp* f = fget(unsigned(fd));
        pipe* p = f ? file_to_pipe(f) : nullptr;
        if (f)
            fput(f);
        return p;
    }
    static long put(int fd, const std::string& s) { return sys_write(unsigned(fd), s.data(), s.size()); }
    static std::string get(int fd, size_t n)
    {
        std::string out(n, '\0');
        long r = sys_read(unsigned(fd), out.data(), n);
        if (r < 0)
            return "error " + std::to_string(r);
        out.resize(size_t(r));
        return out;
    }
    std::vector<u32> lengths(int fd)
    {
        pipe* p = pipe_of(fd);
        std::vector<u32> v;
        for (unsigned i = 0; i < p->nrbufs; i++)
            v.push_back(p->bufs[pipe_slot_index(p, p->curbuf + i)].len);
        return v;
    }
    static bool sigpipe_pending() { return sigismember(&current->pending.signal, SIGPIPE); }
    static void clear_sigpipe()
    {
        sigdelset(&current->pending.signal, SIGPIPE);
        recalc_sigpending();
    }
};

const file_operations iter_write_fops = {
    .llseek = generic_file_llseek,
    .read_iter = rwtest::mem_iter_fops.read_iter,
    .write_iter = rwtest::mem_iter_fops.write_iter,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

TEST_F(Splice, Refusals)
{
    pipe_fds a = make_pipe();
    pipe_fds b = make_pipe();
    inode* ino = make_inode("0123456789");
    int rd = open(ino, O_RDONLY);
    int wr = open(ino, O_WRONLY);
    int app = open(ino, O_WRONLY | O_APPEND);
    int nopread = open(ino, O_RDONLY, &rwtest::mem_iter_fops, 0, FM_PREAD);
    int nopwrite = open(ino, O_WRONLY, &rwtest::mem_iter_fops, 0, FM_PWRITE);
    s64 off = 0;
    const struct {
        const char* what;
        int in;
        s64* off_in;
        int out;
        s64* off_out;
        size_t len;
        unsigned flags;
        long want;
    } cases[] = {
        {"no length", 99, nullptr, 99, nullptr, 0, 0, 0},
        {"unknown flag", a.r, nullptr, b.w, nullptr, 1, 0x10, -EINVAL},
        {"bad input", 99, nullptr, b.w, nullptr, 1, 0, -EBADF},
        {"bad output", a.r, nullptr, 99, nullptr, 1, 0, -EBADF},
        {"write end as input", a.w, nullptr, b.w, nullptr, 1, 0, -EBADF},
        {"read end as output", a.r, nullptr, b.r, nullptr, 1, 0, -EBADF},
        {"pipes with an offset", a.r, &off, b.w, nullptr, 1, 0, -ESPIPE},
        {"pipes with an out offset", a.r, nullptr, b.w, &off, 1, 0, -ESPIPE},
        {"one pipe both sides", a.r, nullptr, a.w, nullptr, 1, 0, -EINVAL},
        {"no pipe", rd, nullptr, wr, nullptr, 1, 0, -EINVAL},
        {"input pipe with offset", a.r, &off, wr, nullptr, 1, 0, -ESPIPE},
        {"output pipe with offset", rd, nullptr, b.w, &off, 1, 0, -ESPIPE},
        {"appending output", a.r, nullptr, app, nullptr, 1, 0, -EINVAL},
        {"no positioned read", nopread, &off, b.w, nullptr, 1, 0, -EINVAL},
        {"no positioned write", a.r, nullptr, nopwrite, &off, 1, 0, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sys_splice(c.in, c.off_in, c.out, c.off_out, c.len, c.flags), c.want) << c.what;

    // A faulting offset pointer.
    {
        rwtest::fault_window w(&off, sizeof off);
        EXPECT_EQ(sys_splice(rd, &off, b.w, nullptr, 1, 0), -EFAULT);
    }
    const struct {
        int in, out;
        size_t len;
        unsigned flags;
        long want;
    } tee_cases[] = {
        {a.r, b.w, 1, 0x10, -EINVAL},
        {a.r, b.w, 0, 0, 0},
        {99, b.w, 1, 0, -EBADF},
        {a.w, b.w, 1, 0, -EBADF},
        {a.r, b.r, 1, 0, -EBADF},
        {a.r, a.w, 1, 0, -EINVAL},
        {rd, b.w, 1, 0, -EINVAL},
        {a.r, wr, 1, 0, -EINVAL},
    };
    for (const auto& c : tee_cases)
        EXPECT_EQ(sys_tee(c.in, c.out, c.len, c.flags), c.want) << c.in << " " << c.out;

    char buf[4];
    iovec v = {buf, sizeof buf};
    EXPECT_EQ(sys_vmsplice(99, &v, 1, 0), -EBADF);
    EXPECT_EQ(sys_vmsplice(a.r, &v, 1, 0x10), -EINVAL);
    EXPECT_EQ(sys_vmsplice(rd, &v, 1, 0), -EBADF);  // not a pipe
    EXPECT_EQ(sys_vmsplice(a.r, &v, 0, 0), 0);
    // Nothing reached a pipe.
    EXPECT_TRUE(lengths(a.r).empty());
    EXPECT_TRUE(lengths(b.r).empty());
    EXPECT_EQ(contents(ino), "0123456789");
}

TEST_F(Splice, FileToPipeAndBack)
{
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += char('a' + i % 26);
    inode* src = make_inode(text);
    int in = open(src, O_RDONLY);
    pipe_fds p = make_pipe();

    // With an offset pointer: the offset moves, the file position does not.
    s64 off = 5;
    EXPECT_EQ(sys_splice(in, &off, p.w, nullptr, 100, 0), 100);
    EXPECT_EQ(off, 105);
    EXPECT_EQ(file_of(in)->f_pos, 0);
    // Without: the file position moves.
    file_of(in)->f_pos = 2000;
    EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, 5000, 0), 1000);  // to the end of the file
    EXPECT_EQ(file_of(in)->f_pos, 3000);
    EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, 5000, 0), 0);

    // Out through the plain-write fallback at an offset, then the vectored splice_write.
    inode* dst = make_inode("");
    int out = open(dst, O_WRONLY);
    s64 ooff = 0;
    EXPECT_EQ(sys_splice(p.r, nullptr, out, &ooff, 60, 0), 60);
    EXPECT_EQ(ooff, 60);
    EXPECT_EQ(file_of(out)->f_pos, 0);
    int vout = open(dst, O_WRONLY, &iter_write_fops);
    file_of(vout)->f_pos = 60;
    EXPECT_EQ(sys_splice(p.r, nullptr, vout, nullptr, 4096, 0), 1040);
    EXPECT_EQ(file_of(vout)->f_pos, 1100);
    EXPECT_EQ(contents(dst), text.substr(5, 100) + text.substr(2000, 1000));
    // An empty non-blocking pipe: -EAGAIN.
    EXPECT_EQ(sys_splice(p.r, nullptr, out, nullptr, 10, 0), -EAGAIN);
}

// The null device takes a pipe's buffers whole without writing them anywhere.
TEST_F(Splice, NullDeviceTakesWhatThePipeHolds)
{
    pipe_fds p = make_pipe();
    ASSERT_EQ(put(p.w, "hello"), 5);
    ASSERT_EQ(put(p.w, std::string(5000, 'x')), 5000);
    s64 pos = 0;
    EXPECT_EQ(null_fops.splice_write(pipe_of(p.r), nullptr, &pos, 3, 0), 3) << "no more than asked";
    EXPECT_EQ(null_fops.splice_write(pipe_of(p.r), nullptr, &pos, 100000, SPLICE_F_NONBLOCK), 5002);
    EXPECT_EQ(get(p.r, 10), "error " + std::to_string(-EAGAIN)) << "the pipe is empty";
    EXPECT_EQ(null_fops.splice_write(pipe_of(p.r), nullptr, &pos, 10, SPLICE_F_NONBLOCK), -EAGAIN);
    sys_close(unsigned(p.r));
    sys_close(unsigned(p.w));
}

TEST_F(Splice, FileToPipeStopsAtTheRingAndAPipeWithoutReaders)
{
    std::string text(20 * 4096, 'x');
    inode* src = make_inode(text);
    int in = open(src, O_RDONLY, &iter_write_fops);
    pipe_fds p = make_pipe();
    EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, text.size(), 0), 16 * 4096);
    EXPECT_EQ(lengths(p.r).size(), 16u);
    EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, 10, 0), -EAGAIN);
    EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
    ASSERT_EQ(sys_close(unsigned(p.r)), 0);
    ctx_test::settle_files();
    EXPECT_FALSE(sigpipe_pending());
    EXPECT_EQ(sys_splice(in, nullptr, p.w, nullptr, 10, 0), -EPIPE);
    EXPECT_TRUE(sigpipe_pending());
    EXPECT_EQ(file_of(in)->f_pos, 16 * 4096);
}

TEST_F(Splice, PipeToPipeMovesWholeBuffersAndSharesSplitOnes)
{
    pipe_fds a = make_pipe();
    pipe_fds b = make_pipe();
    ASSERT_EQ(put(a.w, std::string(4096, 'A')), 4096);
    ASSERT_EQ(put(a.w, "0123456789abcdefghijklmnopqrst"), 30);
    page* first = pipe_of(a.r)->bufs[pipe_of(a.r)->curbuf].page;

    // The first buffer moves whole; 10 bytes of the second are shared.
    EXPECT_EQ(sys_splice(a.r, nullptr, b.w, nullptr, 4106, 0), 4106);
    EXPECT_EQ(lengths(a.r), std::vector<u32>({20}));
    EXPECT_EQ(lengths(b.r), std::vector<u32>({4096, 10}));
    pipe* pb = pipe_of(b.r);
    pipe_buffer* moved = &pb->bufs[pb->curbuf];
    pipe_buffer* shared = &pb->bufs[pipe_slot_index(pb, pb->curbuf + 1)];
    EXPECT_EQ(moved->page, first);
    EXPECT_EQ(moved->ops, &anon_buf_ops);
    EXPECT_EQ(shared->ops, &anon_nomerge_buf_ops);
    EXPECT_EQ(shared->page, pipe_of(a.r)->bufs[pipe_of(a.r)->curbuf].page);
    EXPECT_EQ(page_count(shared->page), 2);

    // A small write to the output does not land in the shared page.
    ASSERT_EQ(put(b.w, "zz"), 2);
    EXPECT_EQ(lengths(b.r), std::vector<u32>({4096, 10, 2}));
    EXPECT_EQ(get(b.r, 5000), std::string(4096, 'A') + "0123456789" + "zz");
    EXPECT_EQ(get(a.r, 100), "abcdefghijklmnopqrst");

    // Empty input: -EAGAIN while it has a writer, 0 once it has none.
    EXPECT_EQ(sys_splice(a.r, nullptr, b.w, nullptr, 10, 0), -EAGAIN);
    ASSERT_EQ(sys_close(unsigned(a.w)), 0);
    ctx_test::settle_files();
    EXPECT_EQ(sys_splice(a.r, nullptr, b.w, nullptr, 10, 0), 0);

    // A full output, and an output without readers.
    pipe_fds c = make_pipe();
    pipe_fds d = make_pipe();
    ASSERT_EQ(put(c.w, "data"), 4);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(put(d.w, std::string(4096, 'f')), 4096);
    EXPECT_EQ(sys_splice(c.r, nullptr, d.w, nullptr, 4, 0), -EAGAIN);
    ASSERT_EQ(sys_close(unsigned(d.r)), 0);
    ctx_test::settle_files();
    EXPECT_EQ(sys_splice(c.r, nullptr, d.w, nullptr, 4, 0), -EPIPE);
    EXPECT_TRUE(sigpipe_pending());
    EXPECT_EQ(get(c.r, 10), "data");  // nothing was taken
}

TEST_F(Splice, TeeDuplicatesWithoutConsuming)
{
    pipe_fds a = make_pipe();
    pipe_fds b = make_pipe();
    ASSERT_EQ(put(a.w, std::string(4096, 'x')), 4096);
    ASSERT_EQ(put(a.w, "0123456789"), 10);
    pipe* pa = pipe_of(a.r);
    // The first buffer is a gift: its duplicate must not be.
    pa->bufs[pa->curbuf].flags |= PIPE_BUF_FLAG_GIFT;

    EXPECT_EQ(sys_tee(a.r, b.w, 4100, 0), 4100);
    EXPECT_EQ(lengths(a.r), std::vector<u32>({4096, 10}));
    EXPECT_EQ(lengths(b.r), std::vector<u32>({4096, 4}));
    pipe* pb = pipe_of(b.r);
    EXPECT_FALSE(pb->bufs[pb->curbuf].flags & PIPE_BUF_FLAG_GIFT);
    EXPECT_TRUE(pa->bufs[pa->curbuf].flags & PIPE_BUF_FLAG_GIFT);
    EXPECT_EQ(pb->bufs[pb->curbuf].ops, &anon_nomerge_buf_ops);
    EXPECT_EQ(get(b.r, 5000), std::string(4096, 'x') + "0123");
    EXPECT_EQ(get(a.r, 5000), std::string(4096, 'x') + "0123456789");

    // Nothing to duplicate with a non-blocking pipe: -EAGAIN; into a pipe without readers:
    // -EPIPE with SIGPIPE.
    EXPECT_EQ(sys_tee(a.r, b.w, 10, 0), -EAGAIN);
    ASSERT_EQ(put(a.w, "more"), 4);
    ASSERT_EQ(sys_close(unsigned(b.r)), 0);
    ctx_test::settle_files();
    EXPECT_EQ(sys_tee(a.r, b.w, 10, 0), -EPIPE);
    EXPECT_TRUE(sigpipe_pending());
    EXPECT_EQ(get(a.r, 10), "more");
}

TEST_F(Splice, VmspliceCopiesPipeDataToUserMemory)
{
    pipe_fds p = make_pipe();
    ASSERT_EQ(put(p.w, "hello, "), 7);
    ASSERT_EQ(put(p.w, "world"), 5);  // merged into the first buffer
    char one[4], two[20];
    iovec v[] = {{one, sizeof one}, {two, sizeof two}};
    EXPECT_EQ(sys_vmsplice(p.r, v, 2, 0), 12);
    EXPECT_EQ(std::string(one, 4) + std::string(two, 8), "hello, world");
    EXPECT_TRUE(lengths(p.r).empty());
    EXPECT_EQ(sys_vmsplice(p.r, v, 2, SPLICE_F_NONBLOCK), -EAGAIN);

    // A faulting destination takes nothing from the pipe.
    ASSERT_EQ(put(p.w, "kept"), 4);
    {
        rwtest::fault_window w(one, sizeof one);
        EXPECT_EQ(sys_vmsplice(p.r, v, 1, 0), -EFAULT);
    }
    EXPECT_EQ(get(p.r, 10), "kept");
}

// A sendpage that records the hints it was given and takes `sendpage_take` bytes of each.
std::vector<std::pair<size_t, int>> sent;
size_t sendpage_take = ~size_t(0);
ssize_t recording_sendpage(filp*, page*, int, size_t size, s64*, int more)
{
    sent.push_back({size, more});
    return ssize_t(size < sendpage_take ? size : sendpage_take);
}
const file_operations sendpage_fops = {
    .llseek = generic_file_llseek,
    .sendpage = recording_sendpage,
    .splice_write = generic_splice_sendpage,
};
const file_operations no_sendpage_fops = {
    .llseek = generic_file_llseek,
    .splice_write = generic_splice_sendpage,
};

TEST_F(Splice, SendpageGetsEachBufferWithItsHints)
{
    pipe_fds p = make_pipe();
    ASSERT_EQ(put(p.w, std::string(4096, 'a')), 4096);
    ASSERT_EQ(put(p.w, std::string(100, 'b')), 100);
    inode* ino = make_inode("");
    int out = open(ino, O_WRONLY, &sendpage_fops);
    sent.clear();
    sendpage_take = ~size_t(0);
    EXPECT_EQ(sys_splice(p.r, nullptr, out, nullptr, 4146, SPLICE_F_MORE), 4146);
    // More data follows the first buffer in the request and in the pipe; the second is the
    // last the request wants.
    EXPECT_EQ(sent, (std::vector<std::pair<size_t, int>>{{4096, 0x8000 | 0x20000}, {50, 0x8000}}));
    EXPECT_EQ(lengths(p.r), std::vector<u32>({50}));

    // An actor that takes less moves on within the buffer; one that takes nothing ends it.
    sent.clear();
    sendpage_take = 20;
    EXPECT_EQ(sys_splice(p.r, nullptr, out, nullptr, 50, 0), 50);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(lengths(p.r).empty());

    ASSERT_EQ(put(p.w, "x"), 1);
    int none = open(ino, O_WRONLY, &no_sendpage_fops);
    EXPECT_EQ(sys_splice(p.r, nullptr, none, nullptr, 1, 0), -EINVAL);
    EXPECT_EQ(lengths(p.r), std::vector<u32>({1}));
}

// A page set whose pages count their releases.
struct counted_set {
    page* pages[4] = {};
    partial_page partial[4] = {};
    splice_page_set spd = {};
    static inline int released = 0;

    static void release(splice_page_set* s, unsigned i)
    {
        released++;
        put_page(s->pages[i]);
    }
    counted_set(unsigned n)
    {
        released = 0;
        for (unsigned i = 0; i < n; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            partial[i] = {u32(i), 100 + u32(i), 0};
        }
        spd = {pages, partial, n, 4, &iter_page_buf_ops, release};
    }
};

TEST_F(Splice, SplicingPagesInGivesBackWhatDoesNotFit)
{
    pipe_fds p = make_pipe();
    pipe* pp = pipe_of(p.r);
    ASSERT_EQ(sys_fcntl(unsigned(p.w), 1031, 8192), 8192);  // two slots
    {
        counted_set s(3);
        pipe_lock(pp);
        EXPECT_EQ(splice_to_pipe(pp, &s.spd), 100 + 101);
        pipe_unlock(pp);
        EXPECT_EQ(counted_set::released, 1);
        EXPECT_EQ(lengths(p.r), std::vector<u32>({100, 101}));
        EXPECT_EQ(pp->bufs[pp->curbuf + 1].offset, 1u);
    }
    {
        counted_set s(1);
        pipe_lock(pp);
        EXPECT_EQ(splice_to_pipe(pp, &s.spd), -EAGAIN);
        pipe_unlock(pp);
        EXPECT_EQ(counted_set::released, 1);

        pipe_buffer buf = {alloc_page(GFP_KERNEL), 0, 10, &iter_page_buf_ops, 0, 0};
        EXPECT_EQ(add_to_pipe(pp, &buf), -EAGAIN);  // released
    }
    EXPECT_EQ(get(p.r, 4096).size(), 201u);
    ASSERT_EQ(sys_close(unsigned(p.r)), 0);
    ctx_test::settle_files();
    {
        counted_set s(2);
        EXPECT_EQ(splice_to_pipe(pp, &s.spd), -EPIPE);
        EXPECT_EQ(counted_set::released, 2);
        EXPECT_TRUE(sigpipe_pending());
        clear_sigpipe();
        pipe_buffer buf = {alloc_page(GFP_KERNEL), 0, 10, &iter_page_buf_ops, 0, 0};
        EXPECT_EQ(add_to_pipe(pp, &buf), -EPIPE);
        EXPECT_TRUE(sigpipe_pending());
    }
    {
        counted_set s(0);
        EXPECT_EQ(splice_to_pipe(pp, &s.spd), 0);
    }
}

}  // namespace
}  // namespace varnu
