// Device blocks through buffer heads: synchronous reads and their caching, dirtying and
// synchronous writes, what a failed read or write leaves behind, the block-size and
// end-of-device checks of getblk, and the 16-entry lookup cache.
#include "buffer_fixture.h"

#include <host_cred.h>

namespace buftest {
namespace {

using BreadTest = BufferTest;

TEST_F(BreadTest, ReadsTheBlockOnceAndServesItFromTheCache)
{
    make();
    buffer_head* bh = __bread_gfp(&bdev, 5, 1024, 0);
    ASSERT_NE(bh, nullptr);
    EXPECT_TRUE(buffer_uptodate(bh));
    EXPECT_TRUE(buffer_mapped(bh));
    EXPECT_EQ(bh->b_blocknr, 5u);
    EXPECT_EQ(bh->b_size, 1024u);
    EXPECT_EQ(memcmp(bh->b_addr, disk_at(5 * 1024), 1024), 0);
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(request_at(0).sector, 10u);
    EXPECT_EQ(request_at(0).bytes, 1024u);
    // The caller's reference and the lookup cache's.
    EXPECT_EQ(atomic_read(&bh->b_refcount), 2);

    buffer_head* again = __bread_gfp(&bdev, 5, 1024, 0);
    EXPECT_EQ(again, bh);
    EXPECT_EQ(requests(), 1u);
    // The neighbour shares the page, not the I/O.
    buffer_head* next = __getblk_gfp(&bdev, 4, 1024, 0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->b_host_page, bh->b_host_page);
    EXPECT_FALSE(buffer_uptodate(next));
    brelse(next);
    brelse(again);
    brelse(bh);
    EXPECT_EQ(atomic_read(&bh->b_refcount), 1);
}

TEST_F(BreadTest, DirtyBufferIsWrittenBySyncDirtyBuffer)
{
    make();
    buffer_head* bh = __bread_gfp(&bdev, 7, 1024, 0);
    ASSERT_NE(bh, nullptr);
    memset(bh->b_addr, 0x5a, 1024);
    mark_buffer_dirty(bh);
    EXPECT_TRUE(buffer_dirty(bh));
    EXPECT_TRUE(PageDirty(bh->b_host_page));
    EXPECT_TRUE(xa_get_mark(&bd_inode.i_data.i_pages, 1, PAGECACHE_TAG_DIRTY));
    EXPECT_NE(disk_at(7 * 1024)[0], 0x5a);

    EXPECT_EQ(sync_dirty_buffer(bh), 0);
    EXPECT_FALSE(buffer_dirty(bh));
    EXPECT_FALSE(buffer_locked(bh));
    EXPECT_TRUE(buffer_uptodate(bh));
    std::vector<char> want(1024, 0x5a);
    EXPECT_EQ(memcmp(disk_at(7 * 1024), want.data(), 1024), 0);
    // Its neighbours on the page were not written.
    EXPECT_NE(disk_at(6 * 1024)[0], 0x5a);
    // A clean buffer has nothing to write.
    unsigned before = requests();
    EXPECT_EQ(sync_dirty_buffer(bh), 0);
    EXPECT_EQ(requests(), before);
    brelse(bh);
}

TEST_F(BreadTest, FailedWriteIsReportedAndRecordedInTheMapping)
{
    make();
    buffer_head* bh = __bread_gfp(&bdev, 3, 1024, 0);
    ASSERT_NE(bh, nullptr);
    errseq_word since = errseq_sample(&bd_inode.i_data.wb_err);
    fail_sectors(6, 7, 1);
    memset(bh->b_addr, 0x11, 1024);
    mark_buffer_dirty(bh);
    EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
    EXPECT_TRUE(buffer_write_io_error(bh));
    EXPECT_FALSE(buffer_uptodate(bh));
    EXPECT_EQ(errseq_check(&bd_inode.i_data.wb_err, since), -EIO);
    EXPECT_EQ(filemap_check_errors(&bd_inode.i_data), -EIO);

    // Written again, successfully: the error flag goes with the new submission.
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    EXPECT_EQ(sync_dirty_buffer(bh), 0);
    EXPECT_FALSE(buffer_write_io_error(bh));
    EXPECT_EQ(disk_at(3 * 1024)[100], 0x11);
    brelse(bh);
}

TEST_F(BreadTest, FailedReadReturnsNullAndDropsTheReference)
{
    make();
    fail_sectors(18, 19);
    EXPECT_EQ(__bread_gfp(&bdev, 9, 1024, 0), nullptr);
    buffer_head* bh = __find_get_block(&bdev, 9, 1024);
    ASSERT_NE(bh, nullptr);
    EXPECT_FALSE(buffer_uptodate(bh));
    EXPECT_FALSE(buffer_locked(bh));
    // Only the lookup cache's and this lookup's.
    EXPECT_EQ(atomic_read(&bh->b_refcount), 2);
    brelse(bh);
}

TEST_F(BreadTest, GetblkRefusesSizesTheDeviceCannotTake)
{
    make();
    struct {
        unsigned size;
        unsigned logical;
        bool ok;
    } cases[] = {
        {512, 512, true}, {1024, 512, true}, {256, 512, false}, {8192, 512, false},
        {1536, 512, false}, {1024, 2048, false}, {2048, 2048, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        rd->queue->limits.logical_block_size = c.logical;
        // Sizes other than the cache's block size are looked up where that size puts them.
        bd_inode.i_blkbits = u8(__builtin_ctz(c.size >= 512 && c.size <= 4096 ? c.size : 1024));
        buffer_head* bh = __getblk_gfp(&bdev, 0, c.size, 0);
        EXPECT_EQ(bh != nullptr, c.ok);
        brelse(bh);
        invalidate_bh_lrus();
        truncate_inode_pages(&bd_inode.i_data, 0);
    }
}

TEST_F(BreadTest, BlocksPastTheDeviceEndAreNotMade)
{
    struct {
        unsigned bits;
        u64 last;
    } cases[] = {{12, 255}, {10, 1023}, {9, 2047}};
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        bd_inode.i_blkbits = u8(c.bits);
        buffer_head* bh = __getblk_gfp(&bdev, c.last, 1u << c.bits, 0);
        ASSERT_NE(bh, nullptr);
        EXPECT_TRUE(buffer_mapped(bh));
        brelse(bh);
        EXPECT_EQ(__getblk_gfp(&bdev, c.last + 1, 1u << c.bits, 0), nullptr);
        invalidate_bh_lrus();
        truncate_inode_pages(&bd_inode.i_data, 0);
    }
}

TEST_F(BreadTest, LookupCacheKeepsTheSixteenMostRecent)
{
    make();
    std::vector<buffer_head*> bhs;
    for (u64 b = 0; b < 17; b++) {
        // Blocks on 17 different pages, so that each lookup misses.
        buffer_head* bh = __getblk_gfp(&bdev, b * 4, 1024, 0);
        ASSERT_NE(bh, nullptr);
        bhs.push_back(bh);
        brelse(bh);
        if (b == 0)
            EXPECT_EQ(atomic_read(&bh->b_refcount), 1);
    }
    // The 17th pushed the first out, with the cache's reference.
    EXPECT_EQ(atomic_read(&bhs[0]->b_refcount), 0);
    for (unsigned i = 1; i < 17; i++)
        EXPECT_EQ(atomic_read(&bhs[i]->b_refcount), 1) << i;

    // A hit takes no second cache reference, and moves the buffer to the front: fifteen new
    // blocks then push out all but it.
    buffer_head* hit = __find_get_block(&bdev, 1 * 4, 1024);
    EXPECT_EQ(hit, bhs[1]);
    EXPECT_EQ(atomic_read(&hit->b_refcount), 2);
    brelse(hit);
    for (u64 b = 17; b < 32; b++)
        brelse(__getblk_gfp(&bdev, b * 4, 1024, 0));
    EXPECT_EQ(atomic_read(&bhs[1]->b_refcount), 1);
    EXPECT_EQ(atomic_read(&bhs[2]->b_refcount), 0);

    invalidate_bh_lrus();
    EXPECT_EQ(atomic_read(&bhs[1]->b_refcount), 0);
}

TEST_F(BreadTest, AHitMovesToTheFrontAndShiftsOnlyTheSlotsBeforeIt)
{
    make();
    for (u64 b = 0; b < 16; b++)
        brelse(__getblk_gfp(&bdev, b * 4, 1024, 0));
    buffer_head* before[16];
    for (unsigned i = 0; i < 16; i++)
        before[i] = buffer_host_lru_slot(i);
    buffer_head* hit = __find_get_block(&bdev, before[5]->b_blocknr, 1024);
    ASSERT_EQ(hit, before[5]);
    brelse(hit);
    EXPECT_EQ(buffer_host_lru_slot(0), before[5]);
    for (unsigned i = 1; i <= 5; i++)
        EXPECT_EQ(buffer_host_lru_slot(i), before[i - 1]) << i;
    for (unsigned i = 6; i < 16; i++)
        EXPECT_EQ(buffer_host_lru_slot(i), before[i]) << i;
}

TEST_F(BreadTest, ReleasingAFreeBufferWarnsAndChangesNothing)
{
    make();
    buffer_head* bh = __getblk_gfp(&bdev, 2, 1024, 0);
    ASSERT_NE(bh, nullptr);
    brelse(bh);
    invalidate_bh_lrus();
    ASSERT_EQ(atomic_read(&bh->b_refcount), 0);
    host::console_capture con;
    brelse(bh);
    EXPECT_EQ(atomic_read(&bh->b_refcount), 0);
    EXPECT_TRUE(con.has("VFS: brelse: Trying to free free buffer"));
}

TEST_F(BreadTest, BuffersOfAnotherSizeAreReplacedNotReturned)
{
    make();
    // Device pages 0 and 1 hold 1024-byte buffers (blocks 0 to 3 and 4 to 7).
    buffer_head* small = __bread_gfp(&bdev, 1, 1024, 0);
    ASSERT_NE(small, nullptr);
    page* p0 = small->b_host_page;
    brelse(small);
    small = __bread_gfp(&bdev, 5, 1024, 0);
    ASSERT_NE(small, nullptr);
    page* p1 = small->b_host_page;
    brelse(small);
    invalidate_bh_lrus();
    // The page of 4096-byte block 1 holds only 1024-byte buffers: the lookup says so, once.
    {
        host::console_capture con;
        EXPECT_EQ(__find_get_block(&bdev, 1, 4096), nullptr);
        EXPECT_EQ(__find_get_block(&bdev, 1, 4096), nullptr);
        EXPECT_EQ(con.count("__find_get_block_slow() failed. block=1, b_blocknr=4, b_state=0x00000020, "
                            "b_size=1024, device bh0 blocksize: 1024"),
                  1);
    }
    // Asked as a 4096-byte block, number 1 is bytes 4096 to 8191 of the disk: not the
    // 1024-byte buffer numbered 1 on page 0. The idle small buffers of page 1 give way to one
    // buffer of the size asked for.
    buffer_head* big = __bread_gfp(&bdev, 1, 4096, 0);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->b_size, 4096u);
    EXPECT_EQ(big->b_host_page, p1);
    EXPECT_EQ(nr_buffers(p1), 1u);
    EXPECT_EQ(memcmp(big->b_addr, disk_at(4096), 4096), 0);
    EXPECT_EQ(nr_buffers(p0), 4u);
    brelse(big);
}

TEST_F(BreadTest, BdflushWarnsFiveTimesAndNeedsTheCapability)
{
    make();
    host::console_capture con;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(sys_bdflush(0, 0), 0);
    EXPECT_EQ(con.count("used the obsolete bdflush system call"), 5);
    EXPECT_EQ(con.count("Fix your initscripts?"), 5);
    host::cred_scope as;
    as.playing.cap_effective = __cap_empty_set;
    EXPECT_EQ(sys_bdflush(1, 0), -EPERM);
}

}  // namespace
}  // namespace buftest
