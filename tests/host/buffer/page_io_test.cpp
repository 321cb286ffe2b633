// Whole pages of a file through buffers over fakefs: reads with holes and blocks past the end
// of file, buffered writes that reach into partly written blocks, writeback of the pages, and
// what a failing disk or a failing get_block leaves for fsync to report.
#include "buffer_fixture.h"

#include <varnu/file.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_region.h>

namespace buftest {
namespace {

class PageIoTest : public BufferTest {
protected:
    // Buffered write of `len` bytes of `fill` at pos through the mapping's write pair.
    int write(s64 pos, unsigned len, char fill)
    {
        page* p = nullptr;
        void* fsdata = nullptr;
        int err = file.i_data.a_ops->write_begin(nullptr, &file.i_data, pos, len, 0, &p, &fsdata);
        if (err)
            return err;
        memset(data(p) + (pos & 4095), fill, len);
        return file.i_data.a_ops->write_end(nullptr, &file.i_data, pos, len, len, p, fsdata);
    }
    // Reads the page at index through readpage; returns it unlocked with the caller's reference.
    page* read(u32 index)
    {
        page* p = file_page(index);
        EXPECT_EQ(file.i_data.a_ops->readpage(nullptr, p), 0);
        varnu::blktest::settle();
        EXPECT_FALSE(PageLocked(p));
        return p;
    }
};

TEST_F(PageIoTest, ReadZeroesHolesAndBlocksPastTheEnd)
{
    make();
    // 1024-byte blocks, size 5000: blocks 0-4 are in the file; block 1 is a hole.
    fs.map = {100, HOLE, 102, 103, 200};
    i_size_write(&file, 5000);
    page* p0 = read(0);
    EXPECT_TRUE(PageUptodate(p0));
    EXPECT_FALSE(PageMappedToDisk(p0));
    EXPECT_EQ(memcmp(data(p0), disk_at(100 * 1024), 1024), 0);
    EXPECT_EQ(memcmp(data(p0) + 2048, disk_at(102 * 1024), 2048), 0);
    for (int i = 1024; i < 2048; i++)
        ASSERT_EQ(data(p0)[i], 0) << i;

    unsigned calls = fs.calls;
    page* p1 = read(1);
    // Only block 4 is asked for: 5 to 7 lie past the end of file.
    EXPECT_EQ(fs.calls, calls + 1);
    EXPECT_TRUE(PageUptodate(p1));
    EXPECT_FALSE(PageMappedToDisk(p1));
    EXPECT_EQ(memcmp(data(p1), disk_at(200 * 1024), 1024), 0);
    for (int i = 1024; i < 4096; i++)
        ASSERT_EQ(data(p1)[i], 0) << i;
    put_page(p0);
    put_page(p1);
}

TEST_F(PageIoTest, FullyMappedPageIsMappedToDiskAndReadFailureLeavesItNotUptodate)
{
    make();
    fs.map = {10, 11, 12, 13, 20, 21, 22, 23};
    i_size_write(&file, 8192);
    page* p = read(0);
    EXPECT_TRUE(PageUptodate(p));
    // Mapped by this read: only a page whose buffers all were mapped already counts.
    EXPECT_FALSE(PageMappedToDisk(p));
    lock_page(p);
    ClearPageUptodate(p);
    clear_buffer_uptodate(nth_buffer(p, 1));
    EXPECT_EQ(block_read_full_page(p, fake_get_block), 0);
    varnu::blktest::settle();
    EXPECT_TRUE(PageUptodate(p));
    EXPECT_TRUE(PageMappedToDisk(p));
    put_page(p);

    // One of the four blocks of page 1 fails: the page ends unlocked, not up to date, in error.
    fail_sectors(44, 45);
    page* q = read(1);
    EXPECT_FALSE(PageUptodate(q));
    EXPECT_TRUE(PageError(q));
    EXPECT_TRUE(buffer_uptodate(nth_buffer(q, 0)));
    EXPECT_FALSE(buffer_uptodate(nth_buffer(q, 2)));
    put_page(q);
}

TEST_F(PageIoTest, ReadOfAnUptodatePageDoesNoIo)
{
    make();
    fs.map = {10, 11, 12, 13};
    i_size_write(&file, 4096);
    page* p = read(0);
    ClearPageUptodate(p);
    lock_page(p);
    unsigned before = requests();
    EXPECT_EQ(block_read_full_page(p, fake_get_block), 0);
    EXPECT_FALSE(PageLocked(p));
    EXPECT_TRUE(PageUptodate(p));
    EXPECT_EQ(requests(), before);
    put_page(p);
}

TEST_F(PageIoTest, PartialWritesReadOnlyTheBlocksTheyPartlyCover)
{
    make();
    fs.map = {40, 41, 42, 43};
    i_size_write(&file, 4096);
    struct {
        unsigned from, to;
        std::vector<u64> read_sectors;
    } cases[] = {
        {100, 200, {80}},
        {0, 1024, {}},
        {1000, 3000, {80, 84}},
        {1024, 4096, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        unsigned before = requests();
        ASSERT_EQ(write(c.from, c.to - c.from, 'w'), int(c.to - c.from));
        std::vector<u64> seen;
        for (unsigned i = before; i < requests(); i++)
            seen.push_back(request_at(i).sector);
        EXPECT_EQ(seen, c.read_sectors);
        page* p = find_get_page(&file.i_data, 0);
        ASSERT_NE(p, nullptr);
        // The written bytes, and the disk's bytes around them within the blocks read.
        EXPECT_EQ(data(p)[c.from], 'w');
        EXPECT_EQ(data(p)[c.to - 1], 'w');
        if (c.from % 1024)
            EXPECT_EQ(data(p)[c.from - 1], disk_at(40 * 1024)[c.from - 1]);
        EXPECT_TRUE(PageDirty(p));
        put_page(p);
        truncate_inode_pages(&file.i_data, 0);
    }
}

TEST_F(PageIoTest, WriteIntoNewBlocksZeroesAroundTheDataAndWritebackStoresIt)
{
    make();
    fs.next_free = 300;
    ASSERT_EQ(write(1100, 100, 'a'), 100);
    EXPECT_EQ(i_size_read(&file), 1200);
    EXPECT_EQ(fs.map[1], 300);
    page* p = find_get_page(&file.i_data, 0);
    ASSERT_NE(p, nullptr);
    // The new block: zeroes around the copy, nothing read from the disk.
    EXPECT_EQ(data(p)[1099], 0);
    EXPECT_EQ(data(p)[1200], 0);
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(buffer_new(nth_buffer(p, 1)));
    put_page(p);

    ASSERT_EQ(file_sync(), 0);
    // Bytes 1100 to 1199 of the file are bytes 76 to 175 of its block 1.
    EXPECT_EQ(disk_at(300 * 1024)[75], 0);
    EXPECT_EQ(disk_at(300 * 1024)[76], 'a');
    EXPECT_EQ(disk_at(300 * 1024)[175], 'a');
    EXPECT_EQ(disk_at(300 * 1024)[176], 0);
}

TEST_F(PageIoTest, WritebackZeroesPastTheEndAndSkipsPagesBeyondIt)
{
    make();
    fs.map = {50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61};
    i_size_write(&file, 12288);
    for (u32 i = 0; i < 3; i++)
        put_page(read(i));
    for (u32 i = 0; i < 3; i++) {
        page* p = find_get_page(&file.i_data, i);
        memset(data(p), 'z', 4096);
        EXPECT_EQ(set_page_dirty(p), 1);
        put_page(p);
    }
    // Truncated behind the page cache's back: page 1 holds the end, page 2 lies past it.
    i_size_write(&file, 4096 + 100);
    ASSERT_EQ(file_sync(), 0);
    EXPECT_EQ(disk_at(54 * 1024)[99], 'z');
    EXPECT_EQ(disk_at(54 * 1024)[100], 0);
    // Blocks past the end of file are not written at all.
    EXPECT_NE(disk_at(55 * 1024)[0], 'z');
    EXPECT_NE(disk_at(58 * 1024)[0], 'z');
}

TEST_F(PageIoTest, FailedWritebackReachesFsync)
{
    make();
    fs.map = {70, 71, 72, 73};
    i_size_write(&file, 4096);
    put_page(read(0));
    errseq_word since = errseq_sample(&file.i_data.wb_err);
    fail_sectors(144, 145);  // block 2 of the file
    ASSERT_EQ(write(2048, 10, 'e'), 10);
    EXPECT_EQ(file_sync(), -EIO);
    EXPECT_EQ(errseq_check(&file.i_data.wb_err, since), -EIO);
    page* p = find_get_page(&file.i_data, 0);
    EXPECT_TRUE(buffer_write_io_error(nth_buffer(p, 2)));
    EXPECT_FALSE(buffer_write_io_error(nth_buffer(p, 3)));
    EXPECT_TRUE(PageError(p));
    EXPECT_FALSE(PageWriteback(p));
    put_page(p);
    // The error is reported once.
    EXPECT_EQ(file_sync(), 0);
}

TEST_F(PageIoTest, GetBlockFailureInWritebackWritesTheRestAndReportsTheError)
{
    make();
    fs.next_free = 400;
    ASSERT_EQ(write(0, 4096, 'g'), 4096);
    page* p = find_get_page(&file.i_data, 0);
    // Block 2 loses its mapping and cannot be mapped again.
    nth_buffer(p, 2)->b_state &= ~BH_MAPPED;
    fs.map[2] = FAIL;
    put_page(p);
    EXPECT_EQ(file_sync(), -EIO);
    EXPECT_EQ(disk_at(400 * 1024)[0], 'g');
    EXPECT_EQ(disk_at(401 * 1024)[0], 'g');
    EXPECT_NE(disk_at(402 * 1024)[0], 'g');
}

TEST_F(PageIoTest, ShortCopyIntoANotUptodatePageCommitsNothing)
{
    make();
    fs.map = {90, 91, 92, 93};
    i_size_write(&file, 4096);
    page* p = nullptr;
    ASSERT_EQ(block_write_begin(&file.i_data, 0, 2048, 0, &p, fake_get_block), 0);
    EXPECT_EQ(generic_write_end(nullptr, &file.i_data, 0, 2048, 100, p, nullptr), 0);
    p = find_get_page(&file.i_data, 0);
    EXPECT_FALSE(PageDirty(p));
    put_page(p);

    put_page(read(0));
    ASSERT_EQ(block_write_begin(&file.i_data, 0, 2048, 0, &p, fake_get_block), 0);
    EXPECT_EQ(generic_write_end(nullptr, &file.i_data, 0, 2048, 100, p, nullptr), 100);
    EXPECT_TRUE(PageDirty(p));
}

TEST_F(PageIoTest, TruncatePageZeroesTheTailOfTheLastBlock)
{
    make();
    fs.map = {110, 111, HOLE, 113};
    i_size_write(&file, 4096);
    EXPECT_EQ(block_truncate_page(&file.i_data, 2048, fake_get_block), 0);
    EXPECT_EQ(file.i_data.nr_pages, 0u);  // on a block boundary: nothing to zero
    EXPECT_EQ(block_truncate_page(&file.i_data, 1500, fake_get_block), 0);
    page* p = find_get_page(&file.i_data, 0);
    ASSERT_NE(p, nullptr);
    buffer_head* bh = nth_buffer(p, 1);
    EXPECT_TRUE(buffer_dirty(bh));
    EXPECT_EQ(data(p)[1499], disk_at(111 * 1024)[1499 - 1024]);
    for (int i = 1500; i < 2048; i++)
        ASSERT_EQ(data(p)[i], 0) << i;
    // A hole has nothing to zero.
    EXPECT_EQ(block_truncate_page(&file.i_data, 2100, fake_get_block), 0);
    EXPECT_FALSE(buffer_mapped(nth_buffer(p, 2)));
    put_page(p);
    // A failing read of the block is reported.
    fail_sectors(226, 227);
    EXPECT_EQ(block_truncate_page(&file.i_data, 3100, fake_get_block), -EIO);
}

TEST_F(PageIoTest, PartiallyUptodateAndBmap)
{
    make();
    fs.map = {120, 121, HOLE, 123};
    i_size_write(&file, 4096);
    EXPECT_EQ(generic_block_bmap(&file.i_data, 1, fake_get_block), 121u);
    EXPECT_EQ(generic_block_bmap(&file.i_data, 2, fake_get_block), 0u);
    ASSERT_EQ(write(1024, 1024, 'p'), 1024);
    page* p = find_get_page(&file.i_data, 0);
    EXPECT_EQ(block_is_partially_uptodate(p, 1024, 1024), 1);
    EXPECT_EQ(block_is_partially_uptodate(p, 1500, 1000), 0);
    EXPECT_EQ(block_is_partially_uptodate(p, 0, 4096), 0);
    put_page(p);
}

}  // namespace
}  // namespace buftest

namespace buftest {
namespace {

// The extent form of the write preparation: what each kind of extent makes of a buffer.
TEST_F(PageIoTest, ExtentKindsMapTheBuffers)
{
    make();
    i_size_write(&file, 4096);
    struct {
        u16 type;
        u16 flags;
        bool mapped, is_new, delayed, unwritten;
        u64 blocknr;
    } cases[] = {
        {BH_EXTENT_HOLE, 0, false, true, false, false, 0},
        {BH_EXTENT_DELALLOC, 0, true, true, true, false, 0},
        {BH_EXTENT_MAPPED, 0, true, false, false, false, 52},
        {BH_EXTENT_MAPPED, BH_EXTENT_F_NEW, true, true, false, false, 52},
        {BH_EXTENT_UNWRITTEN, 0, true, true, false, true, 52},
        {9, 0, false, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type * 10 + c.flags);
        page* p = file_page(0);
        // One extent of the whole page at disk byte 50 KiB.
        bh_extent ext = {50 * 1024, 0, 4096, c.type, c.flags, &bdev};
        // Bytes 2048 to 3071: block 2 alone is prepared (and it is whole: nothing is read).
        ASSERT_EQ(block_prepare_range(p, 2048, 1024, nullptr, &ext), 0);
        buffer_head* bh = nth_buffer(p, 2);
        EXPECT_EQ(buffer_mapped(bh), c.mapped);
        EXPECT_EQ(buffer_new(bh), c.is_new);
        EXPECT_EQ(buffer_delayed(bh), c.delayed);
        EXPECT_EQ(buffer_unwritten(bh), c.unwritten);
        if (c.blocknr)
            EXPECT_EQ(bh->b_blocknr, c.blocknr);
        EXPECT_FALSE(buffer_mapped(nth_buffer(p, 1)));
        // The buffers are given back before the next case.
        clear_buffer_state(bh, BH_DELAYED_BIT);
        clear_buffer_state(bh, BH_UNWRITTEN_BIT);
        unlock_page(p);
        put_page(p);
        truncate_inode_pages(&file.i_data, 0);
    }
}

TEST_F(PageIoTest, MkwritePreparesTheMappedPageOrRefusesATruncatedOne)
{
    make();
    fs.next_free = 600;
    i_size_write(&file, 4096 + 1500);
    filp f{};
    f.f_mapping = &file.i_data;
    vm_area_struct vma{};
    vma.vm_file = &f;
    vm_fault vmf{};
    vmf.vma = &vma;

    // The page holding the end of file: its blocks up to the end are allocated and dirty.
    page* p = read(1);
    vmf.page = p;
    ASSERT_EQ(block_page_mkwrite(&vma, &vmf, fake_get_block), 0);
    EXPECT_TRUE(PageLocked(p));
    EXPECT_TRUE(PageDirty(p));
    EXPECT_TRUE(buffer_dirty(nth_buffer(p, 0)));
    EXPECT_TRUE(buffer_dirty(nth_buffer(p, 1)));
    EXPECT_FALSE(buffer_mapped(nth_buffer(p, 2)));
    EXPECT_EQ(fs.map[5], 601);
    unlock_page(p);

    // Truncated below the page meanwhile: refused.
    i_size_write(&file, 100);
    EXPECT_EQ(block_page_mkwrite(&vma, &vmf, fake_get_block), -EFAULT);
    EXPECT_FALSE(PageLocked(p));
    put_page(p);
}

}  // namespace
}  // namespace buftest
