// vmsplice into a pipe over a real address space: the user's pages enter the ring by
// reference, one buffer per page fragment, and a later steal succeeds only on given pages
// that nothing else maps any more; a full ring takes what fits and drops the rest of the
// batch.
#include "../gup/gup_fixture.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/iov_iter.h>
#include <varnu/pipe.h>
#include <varnu/read_write.h>
#include <varnu/splice.h>

#include "../fs_context/file_caches.h"

namespace varnu {
namespace {

using guptest::BASE;
using guptest::PG;

struct VmspliceIn : guptest::GupTest {
    files_table* saved_files = nullptr;
    int fds[2] = {-1, -1};

    void SetUp() override
    {
        static const bool once = ctx_test::fs_core_ready() && init_pipe_fs() == 0;
        ASSERT_TRUE(once);
        GupTest::SetUp();
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        ASSERT_EQ(sys_pipe2(fds, O_NONBLOCK), 0);
    }
    void TearDown() override
    {
        // The pipe's references go before the address space is checked for stray pins.
        exit_task_files(current);
        current->files = saved_files;
        ctx_test::settle_files();
        GupTest::TearDown();
    }
    pipe* the_pipe()
    {
        filp* f = fget(unsigned(fds[0]));
        pipe* p = file_to_pipe(f);
        fput(f);
        return p;
    }
    pipe_buffer* buf(unsigned i)
    {
        pipe* p = the_pipe();
        return &p->bufs[pipe_slot_index(p, p->curbuf + i)];
    }
    static iovec at(unsigned long addr, size_t len)
    {
        return {reinterpret_cast<void __user*>(addr), len};
    }
};

TEST_F(VmspliceIn, UserPagesEnterByReferenceAndOnlyUnmappedGiftsMayBeStolen)
{
    region(BASE, 3, guptest::RW_PRIVATE);
    page* p0 = map(BASE, guptest::RW_ENTRY);
    page* p1 = map(BASE + PG, guptest::RW_ENTRY);
    page* p2 = map(BASE + 2 * PG, guptest::RW_ENTRY);
    ASSERT_TRUE(p0 && p1 && p2);
    memcpy(static_cast<char*>(page_address(p0)) + 100, "hello", 5);
    memcpy(page_address(p1), "world!", 6);
    memcpy(page_address(p2), "given", 5);

    // One vector entry across a page boundary: two buffers, the user's own pages.
    iovec plain[] = {at(BASE + 100, PG - 100 + 6)};
    ASSERT_EQ(sys_vmsplice(fds[1], plain, 1, 0), long(PG - 100 + 6));
    iovec gift[] = {at(BASE + 2 * PG, 5)};
    ASSERT_EQ(sys_vmsplice(fds[1], gift, 1, SPLICE_F_GIFT), 5);
    ASSERT_EQ(the_pipe()->nrbufs, 3u);
    EXPECT_EQ(buf(0)->page, p0);
    EXPECT_EQ(buf(0)->offset, 100u);
    EXPECT_EQ(buf(0)->len, PG - 100);
    EXPECT_EQ(buf(1)->page, p1);
    EXPECT_EQ(buf(1)->len, 6u);
    EXPECT_EQ(buf(2)->page, p2);
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(buf(i)->ops, &user_page_buf_ops) << i;
    EXPECT_FALSE(buf(1)->flags & PIPE_BUF_FLAG_GIFT);
    EXPECT_TRUE(buf(2)->flags & PIPE_BUF_FLAG_GIFT);

    // Still mapped: no steal. Once the user unmaps them the pipe holds the only reference,
    // and only the given page may be taken.
    pipe* p = the_pipe();
    EXPECT_EQ(pipe_buf_steal(p, buf(2)), 1);
    unmap(BASE + PG);
    unmap(BASE + 2 * PG);
    EXPECT_EQ(page_count(p2), 1);
    EXPECT_EQ(pipe_buf_steal(p, buf(1)), 1);
    ASSERT_EQ(pipe_buf_steal(p, buf(2)), 0);
    EXPECT_TRUE(PageLocked(p2));
    EXPECT_TRUE(buf(2)->flags & PIPE_BUF_FLAG_CACHE);
    unlock_page(p2);

    // The data reads back in order; a changed user page shows through the reference.
    memcpy(static_cast<char*>(page_address(p0)) + 100, "HE", 2);
    std::string got(PG + 16, '\0');
    s64 pos = 0;
    filp* r = fget(unsigned(fds[0]));
    ASSERT_EQ(kernel_read(r, got.data(), got.size(), &pos), long(PG - 100 + 6 + 5));
    fput(r);
    EXPECT_EQ(got.substr(0, 5), "HEllo");
    EXPECT_EQ(got.substr(PG - 100, 11), "world!given");
}

TEST_F(VmspliceIn, AFullRingTakesWhatFitsAndDropsTheRest)
{
    region(BASE, 4, guptest::RW_PRIVATE);
    for (unsigned i = 0; i < 4; i++)
        ASSERT_NE(map(BASE + i * PG, guptest::RW_ENTRY), nullptr);
    filp* w = fget(unsigned(fds[1]));
    ASSERT_EQ(pipe_size_fcntl(w, 1031, 2 * PG), long(2 * PG));
    fput(w);
    iovec v[] = {at(BASE, 4 * PG)};
    EXPECT_EQ(sys_vmsplice(fds[1], v, 1, 0), long(2 * PG));
    EXPECT_EQ(the_pipe()->nrbufs, 2u);
    EXPECT_EQ(sys_vmsplice(fds[1], v, 1, SPLICE_F_NONBLOCK), -EAGAIN);
    // The dropped pages carry no extra reference: the tear-down's pin check shows it.
}

}  // namespace
}  // namespace varnu
