// Buffered writes, zeroing and write faults over extents: which blocks are read before a
// partial write, what reaches the device at writeback, and how the file size moves.
#include "extentfs_fixture.h"

#include <varnu/mm.h>
#include <varnu/mm_fault.h>

namespace varnu::extent_test {
namespace {

using WriteTest = ExtentTest;

// Writes `data` at `pos` through the extent service; the bytes it reports.
ssize_t write_at(filp* f, s64 pos, const std::string& data)
{
    kernel_vec v = {const_cast<char*>(data.data()), data.size()};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DIR_OUT, &v, 1, data.size());
    kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_pos = pos;
    return iomap_file_buffered_write(&iocb, &it, &extent_ops);
}

int sync_file(inode* ino) { return filemap_write_and_wait(ino->i_mapping); }

TEST_F(WriteTest, PartialBlockWriteReadsOnlyThatBlock)
{
    fill_disk(0, PG, 'o');
    inode* ino = file(10, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    // 100 bytes in the middle of block 1: that block is read, nothing else.
    EXPECT_EQ(write_at(f, 1024 + 400, std::string(100, 'n')), 100);
    ASSERT_EQ(rd->log_len, 1u);
    EXPECT_EQ(rd->log[0].sector, 2u);
    EXPECT_EQ(rd->log[0].bytes, 1024u);
    // A write of whole blocks 2 and 3 reads nothing.
    EXPECT_EQ(write_at(f, 2048, std::string(2048, 'w')), 2048);
    EXPECT_EQ(rd->log_len, 1u);
    EXPECT_EQ(sync_file(ino), 0);
    EXPECT_EQ(disk(1024, 400), std::string(400, 'o'));
    EXPECT_EQ(disk(1424, 100), std::string(100, 'n'));
    EXPECT_EQ(disk(1524, 500), std::string(500, 'o'));
    EXPECT_EQ(disk(2048, 2048), std::string(2048, 'w'));
    // Block 0 was never read or written: writeback leaves the device's bytes alone.
    EXPECT_EQ(disk(0, 1024), std::string(1024, 'o'));
}

TEST_F(WriteTest, WriteIntoHoleAllocatesAndGrowsTheFile)
{
    inode* ino = file(12, 0);
    filp* f = open_file(ino);
    EXPECT_EQ(write_at(f, 5000, "tail"), 4);
    EXPECT_EQ(i_size_read(ino), 5004);
    file_record* r = record_of(ino);
    EXPECT_TRUE(r->end_flags & IOMAP_EXT_SIZE_CHANGED);
    EXPECT_EQ(sync_file(ino), 0);
    // The allocation starts at the second half of the disk, block aligned.
    const u64 at = DISK_BYTES / 2;
    EXPECT_EQ(disk(at + 904, 4), "tail");
    EXPECT_EQ(disk(at, 904), std::string(904, '\0'));
    EXPECT_EQ(cached(ino, 1, 904, 4), "tail");
}

TEST_F(WriteTest, UnwrittenExtentReadsZerosAroundTheWriteAndBecomesData)
{
    fill_disk(0, PG, 's');  // stale bytes of the never-written extent
    inode* ino = file(10, PG, {{0, PG, IOMAP_KIND_UNWRITTEN, 0, 0}});
    filp* f = open_file(ino);
    EXPECT_EQ(write_at(f, 10, "x"), 1);
    EXPECT_EQ(rd->log_len, 0u);  // nothing read from an unwritten extent
    EXPECT_EQ(sync_file(ino), 0);
    EXPECT_EQ(disk(0, 10), std::string(10, '\0'));
    EXPECT_EQ(disk(10, 1), "x");
    EXPECT_EQ(record_of(ino)->map[0].kind, IOMAP_KIND_MAPPED);
}

TEST_F(WriteTest, MappingErrorIsReturnedAndNothingIsLeftPastTheEnd)
{
    inode* ino = file(12, 100, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    record_of(ino)->begin_error = -ENOSPC;
    EXPECT_EQ(write_at(f, 0, "abc"), -ENOSPC);
    EXPECT_EQ(i_size_read(ino), 100);
}

TEST_F(WriteTest, InlineWritesLandInTheInlineData)
{
    inode* ino = file(12, 5);
    set_inline(ino, "hello", 5, 0);
    filp* f = open_file(ino);
    EXPECT_EQ(write_at(f, 3, "p!"), 2);
    EXPECT_EQ(i_size_read(ino), 5);
    EXPECT_EQ(std::string(static_cast<char*>(record_of(ino)->inline_page), 5), "help!");
    // Past the room of the inline data: refused, nothing reported written.
    inode* small = file(12, 5);
    set_inline(small, "hello", 5, PG - 8);
    filp* g = open_file(small);
    EXPECT_LT(write_at(g, 6, "toolong"), 0);
    EXPECT_EQ(i_size_read(small), 5);
}

TEST_F(WriteTest, ZeroRangeAndTruncatePage)
{
    fill_disk(0, 3 * PG, 'z');
    struct zero_case {
        const char* name;
        u16 kind;
        s64 pos, len;
        bool zeroes;
    } cases[] = {
        {"over a hole nothing is touched", IOMAP_KIND_HOLE, 0, PG, false},
        {"over an unwritten extent nothing is touched", IOMAP_KIND_UNWRITTEN, 0, PG, false},
        {"over a mapped extent the range is zeroed", IOMAP_KIND_MAPPED, 100, 5000, true},
    };
    for (const zero_case& c : cases) {
        SCOPED_TRACE(c.name);
        inode* ino = file(12, 3 * PG);
        if (c.kind != IOMAP_KIND_HOLE)
            add_extent(ino, {0, 3 * PG, c.kind, 0, 0});
        bool did_zero = false;
        EXPECT_EQ(iomap_zero_range(ino, c.pos, c.len, &did_zero, &extent_ops), 0);
        EXPECT_EQ(did_zero, c.zeroes);
        if (!c.zeroes) {
            EXPECT_EQ(ino->i_mapping->nr_pages, 0u);
            continue;
        }
        EXPECT_EQ(cached(ino, 0, 0, 100), std::string(100, 'z'));
        EXPECT_EQ(cached(ino, 0, 100, PG - 100), std::string(PG - 100, '\0'));
        EXPECT_EQ(cached(ino, 1, 0, 1004), std::string(1004, '\0'));
        EXPECT_EQ(cached(ino, 1, 1004, 10), std::string(10, 'z'));
    }
    // Truncating at 5000 with 4096-byte blocks zeroes 5000..8191.
    inode* ino = file(12, 3 * PG, {{0, 3 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    bool did_zero = false;
    EXPECT_EQ(iomap_truncate_page(ino, 5000, &did_zero, &extent_ops), 0);
    EXPECT_TRUE(did_zero);
    EXPECT_EQ(cached(ino, 1, 0, 904), std::string(904, 'z'));
    EXPECT_EQ(cached(ino, 1, 904, 3192), std::string(3192, '\0'));
    EXPECT_EQ(cached(ino, 2, 0, 4), "zzzz");
    did_zero = false;
    EXPECT_EQ(iomap_truncate_page(ino, 8192, &did_zero, &extent_ops), 0);
    EXPECT_FALSE(did_zero);
}

TEST_F(WriteTest, FileDirtyRewritesCachedData)
{
    fill_disk(0, PG, 'q');
    inode* ino = file(12, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    EXPECT_EQ(cached(ino, 0, 0, 1), "q");
    page* p = find_get_page(ino->i_mapping, 0);
    ASSERT_NE(p, nullptr);
    memset(page_address(p), 'r', PG);  // changed behind the cache's back
    EXPECT_FALSE(PageDirty(p));
    EXPECT_EQ(iomap_file_dirty(ino, 0, PG, &extent_ops), 0);
    EXPECT_TRUE(PageDirty(p));
    put_page(p);
    EXPECT_EQ(sync_file(ino), 0);
    EXPECT_EQ(disk(0, PG), std::string(PG, 'r'));
}

// The fault record of a shared writable mapping of `f` at the page `index`.
struct fault_env {
    vm_area_struct vma = {};
    vm_fault vmf = {};
    fault_env(filp* f, page* p)
    {
        vma.vm_file = f;
        vmf.vma = &vma;
        vmf.page = p;
        vmf.pgoff = p->index;
    }
};

TEST_F(WriteTest, WriteFaultDirtiesThePageOrRefusesATruncatedOne)
{
    fill_disk(0, 3 * PG, 'f');
    inode* ino = file(10, 10000, {{0, 3 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    // The page holding byte 10000: 1808 bytes of it are in the file.
    EXPECT_EQ(cached(ino, 2, 0, 1), "f");
    page* p = find_get_page(ino->i_mapping, 2);
    ASSERT_NE(p, nullptr);
    fault_env env(f, p);
    const unsigned begins = record_of(ino)->begins;
    EXPECT_EQ(iomap_page_mkwrite(&env.vmf, &extent_ops), VM_FAULT_LOCKED);
    EXPECT_TRUE(PageLocked(p));
    EXPECT_TRUE(PageDirty(p));
    EXPECT_EQ(record_of(ino)->begins, begins + 1);
    memcpy(page_address(p), "mmap", 4);
    unlock_page(p);
    put_page(p);
    EXPECT_EQ(sync_file(ino), 0);
    EXPECT_EQ(disk(2 * PG, 4), "mmap");

    // A page past the end of the file (truncated meanwhile).
    EXPECT_EQ(cached(ino, 1, 0, 1), "f");
    page* q = find_get_page(ino->i_mapping, 1);
    ASSERT_NE(q, nullptr);
    i_size_write(ino, 100);
    fault_env gone(f, q);
    EXPECT_EQ(iomap_page_mkwrite(&gone.vmf, &extent_ops), VM_FAULT_NOPAGE);
    EXPECT_FALSE(PageLocked(q));
    put_page(q);
}

TEST_F(WriteTest, WriteFaultErrorsMapToFaultCodes)
{
    struct err_case {
        int error;
        unsigned code;
    } cases[] = {
        {-ENOMEM, VM_FAULT_OOM},
        {-EAGAIN, VM_FAULT_NOPAGE},
        {-ENOSPC, VM_FAULT_SIGBUS},
    };
    for (const err_case& c : cases) {
        SCOPED_TRACE(c.error);
        inode* ino = file(12, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
        filp* f = open_file(ino);
        EXPECT_EQ(cached(ino, 0, 0, 1), std::string(1, '\0'));
        page* p = find_get_page(ino->i_mapping, 0);
        record_of(ino)->begin_error = c.error;
        fault_env env(f, p);
        EXPECT_EQ(iomap_page_mkwrite(&env.vmf, &extent_ops), c.code);
        EXPECT_FALSE(PageLocked(p));
        EXPECT_FALSE(PageDirty(p));
        put_page(p);
    }
}

}  // namespace
}  // namespace varnu::extent_test

namespace varnu::extent_test {
namespace {

// Mappings that carry buffer heads go through the block write path: the partial block is
// read into its buffer, the page's buffers are mapped from the extent, and writeback through
// the buffers stores the data.
TEST_F(WriteTest, BufferHeadMappingsWriteThroughBuffers)
{
    fill_disk(8 * PG, PG, 'b');
    inode* ino = file(10, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 8 * PG}});
    use_buffer_heads(ino);
    filp* f = open_file(ino);
    EXPECT_EQ(write_at(f, 1024 + 10, "via buffers"), 11);
    ASSERT_EQ(rd->log_len, 1u);  // the partly written block, nothing else
    EXPECT_EQ(rd->log[0].sector, (8u * PG + 1024) / 512);
    page* p = find_get_page(ino->i_mapping, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(PagePrivate(p));
    EXPECT_TRUE(PageDirty(p));
    put_page(p);
    EXPECT_EQ(sync_file(ino), 0);
    EXPECT_EQ(disk(8 * PG + 1024, 10), std::string(10, 'b'));
    EXPECT_EQ(disk(8 * PG + 1034, 11), "via buffers");
    EXPECT_EQ(disk(8 * PG, 1024), std::string(1024, 'b'));
}

}  // namespace
}  // namespace varnu::extent_test
