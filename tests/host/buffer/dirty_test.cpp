// Dirtying buffers and pages, metadata buffers associated with an inode and their sync,
// freeing and invalidating a page's buffers, cleaning device aliases, and the submission
// rules of single buffers: ll_rw_block, the device-end trim, and the error messages.
#include "buffer_fixture.h"

namespace buftest {
namespace {

class DirtyTest : public BufferTest {
protected:
    // A device page of four 1024-byte buffers, read and up to date; the caller releases.
    buffer_head* device_block(u64 block)
    {
        buffer_head* bh = __bread_gfp(&bdev, block, 1024, 0);
        EXPECT_NE(bh, nullptr);
        return bh;
    }
    // The device page at index, locked, with the caller's reference.
    page* device_page(u32 index)
    {
        page* p = find_lock_page(&bd_inode.i_data, index);
        EXPECT_NE(p, nullptr);
        return p;
    }
};

TEST_F(DirtyTest, DirtyingTouchesThePageAndInodeOnlyTheFirstTime)
{
    make();
    buffer_head* a = device_block(0);
    buffer_head* b = device_block(1);
    page* p = a->b_host_page;
    mark_buffer_dirty(a);
    EXPECT_TRUE(PageDirty(p));
    EXPECT_TRUE(bd_inode.i_state & I_DIRTY_PAGES);
    // A clean buffer of a dirty page: only its own bit.
    bd_inode.i_state &= ~I_DIRTY_PAGES;
    mark_buffer_dirty(b);
    EXPECT_TRUE(buffer_dirty(b));
    EXPECT_FALSE(bd_inode.i_state & I_DIRTY_PAGES);
    // A page without mapping: the flag alone.
    EXPECT_EQ(__set_page_dirty_buffers(p), 0);
    brelse(a);
    brelse(b);
}

TEST_F(DirtyTest, SetPageDirtyBuffersDirtiesEveryBuffer)
{
    make();
    buffer_head* bh = device_block(8);
    page* p = bh->b_host_page;
    ASSERT_EQ(nr_buffers(p), 4u);
    EXPECT_EQ(__set_page_dirty_buffers(p), 1);
    for (unsigned i = 0; i < 4; i++)
        EXPECT_TRUE(buffer_dirty(nth_buffer(p, i))) << i;
    EXPECT_EQ(__set_page_dirty_buffers(p), 0);
    // The default of a mapping without its own operation does the same.
    buffer_head* other = __getblk_gfp(&bdev, 12, 1024, 0);
    ASSERT_NE(other, nullptr);
    page* q = other->b_host_page;
    for (unsigned i = 0; i < 4; i++)
        set_buffer_uptodate(nth_buffer(q, i));
    SetPageUptodate(q);
    const address_space_operations none = {};
    bd_inode.i_data.a_ops = &none;
    EXPECT_EQ(set_page_dirty(q), 1);
    EXPECT_TRUE(buffer_dirty(nth_buffer(q, 3)));
    bd_inode.i_data.a_ops = &bdev_test_aops;
    brelse(other);
    brelse(bh);
}

TEST_F(DirtyTest, AssociatedBuffersAreWrittenBySyncMappingBuffers)
{
    make();
    buffer_head* a = device_block(20);
    buffer_head* b = device_block(30);
    memset(a->b_addr, 'A', 1024);
    memset(b->b_addr, 'B', 1024);
    mark_buffer_dirty_inode(a, &file);
    mark_buffer_dirty_inode(b, &file);
    EXPECT_TRUE(inode_has_metadata_buffers(&file));
    EXPECT_EQ(file.i_data.private_data, &bd_inode.i_data);
    // Already associated: it stays on the first inode's list.
    inode other{};
    init_test_inode(&other, 10, &fake_aops);
    mark_buffer_dirty_inode(a, &other);
    EXPECT_FALSE(inode_has_metadata_buffers(&other));
    EXPECT_EQ(a->b_assoc_mapping, &file.i_data);

    EXPECT_EQ(sync_mapping_buffers(&file.i_data), 0);
    EXPECT_EQ(disk_at(20 * 1024)[5], 'A');
    EXPECT_EQ(disk_at(30 * 1024)[5], 'B');
    // Clean and idle: they left the list.
    EXPECT_FALSE(inode_has_metadata_buffers(&file));
    EXPECT_EQ(a->b_assoc_mapping, nullptr);

    // A failing write: -EIO, and the inode's mapping records it too.
    errseq_word since = errseq_sample(&file.i_data.wb_err);
    fail_sectors(40, 41);
    mark_buffer_dirty_inode(a, &file);
    EXPECT_EQ(sync_mapping_buffers(&file.i_data), -EIO);
    EXPECT_EQ(errseq_check(&file.i_data.wb_err, since), -EIO);
    EXPECT_TRUE(buffer_write_io_error(a));
    brelse(a);
    brelse(b);
}

TEST_F(DirtyTest, DroppingCleanBuffersStopsAtTheFirstDirtyOne)
{
    make();
    buffer_head* bhs[3] = {device_block(40), device_block(44), device_block(48)};
    for (buffer_head* bh : bhs)
        mark_buffer_dirty_inode(bh, &file);
    clear_buffer_dirty(bhs[0]);
    clear_buffer_dirty(bhs[2]);
    EXPECT_FALSE(inode_drop_clean_buffers(&file));
    EXPECT_EQ(bhs[0]->b_assoc_mapping, nullptr);
    EXPECT_EQ(bhs[1]->b_assoc_mapping, &file.i_data);
    EXPECT_EQ(bhs[2]->b_assoc_mapping, &file.i_data);
    // bforget drops the dirt and the association.
    get_bh(bhs[1]);
    bforget(bhs[1]);
    EXPECT_FALSE(buffer_dirty(bhs[1]));
    EXPECT_EQ(bhs[1]->b_assoc_mapping, nullptr);
    EXPECT_TRUE(inode_drop_clean_buffers(&file));
    EXPECT_FALSE(inode_has_metadata_buffers(&file));
    // invalidate_inode_buffers leaves dirt where it is.
    mark_buffer_dirty_inode(bhs[2], &file);
    invalidate_inode_buffers(&file);
    EXPECT_FALSE(inode_has_metadata_buffers(&file));
    EXPECT_TRUE(buffer_dirty(bhs[2]));
    clear_buffer_dirty(bhs[2]);
    for (buffer_head* bh : bhs)
        brelse(bh);
}

TEST_F(DirtyTest, BusyBuffersKeepThePage)
{
    make();
    buffer_head* bh = device_block(16);
    brelse(bh);
    page* p = device_page(4);
    // The lookup cache still holds the buffer.
    EXPECT_FALSE(try_to_free_buffers(p));
    EXPECT_TRUE(page_has_buffers(p));
    unlock_page(p);
    invalidate_bh_lrus();
    lock_page(p);
    set_buffer_state(nth_buffer(p, 1), BH_DIRTY_BIT);
    EXPECT_FALSE(try_to_free_buffers(p));
    clear_buffer_dirty(nth_buffer(p, 1));
    long live = bh_live_count();
    EXPECT_TRUE(try_to_free_buffers(p));
    EXPECT_FALSE(page_has_buffers(p));
    EXPECT_FALSE(PagePrivate(p));
    EXPECT_EQ(bh_live_count(), live - 4);
    unlock_page(p);
    put_page(p);
}

TEST_F(DirtyTest, InvalidatePageDiscardsTheBuffersInsideTheRange)
{
    dev_blkbits = 9;
    make();
    struct {
        unsigned offset, length;
        unsigned discarded_mask;  // buffers 0..7
        bool detached;
    } cases[] = {
        {0, 4096, 0xff, true},
        {1024, 3072, 0xfc, false},
        {0, 1536, 0x07, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset * 10000 + c.length);
        brelse(__getblk_gfp(&bdev, 0, 512, 0));
        invalidate_bh_lrus();
        page* p = device_page(0);
        ASSERT_EQ(nr_buffers(p), 8u);
        block_invalidatepage(p, c.offset, c.length);
        EXPECT_EQ(!page_has_buffers(p), c.detached);
        if (page_has_buffers(p))
            for (unsigned i = 0; i < 8; i++)
                EXPECT_EQ(!buffer_mapped(nth_buffer(p, i)), bool(c.discarded_mask & (1u << i))) << i;
        unlock_page(p);
        put_page(p);
        truncate_inode_pages(&bd_inode.i_data, 0);
    }
}

TEST_F(DirtyTest, CleanBdevAliasesCleansExactlyTheRange)
{
    make();
    for (u64 b = 0; b < 8; b++) {
        buffer_head* bh = device_block(b);
        mark_buffer_dirty(bh);
        brelse(bh);
    }
    // The last two blocks of page 0 and the first of page 1.
    clean_bdev_aliases(&bdev, 2, 3);
    page* p0 = find_get_page(&bd_inode.i_data, 0);
    page* p1 = find_get_page(&bd_inode.i_data, 1);
    bool want[8] = {true, true, false, false, false, true, true, true};
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(buffer_dirty(nth_buffer(i < 4 ? p0 : p1, i % 4)), want[i]) << i;
    EXPECT_FALSE(buffer_submitted(nth_buffer(p0, 2)));
    put_page(p0);
    put_page(p1);
}

TEST_F(DirtyTest, CheckDirtyWritebackReportsTheBuffers)
{
    make();
    buffer_head* bh = device_block(4);
    page* p = device_page(1);
    bool dirty = true, writeback = true;
    buffer_check_dirty_writeback(p, &dirty, &writeback);
    EXPECT_FALSE(dirty);
    EXPECT_FALSE(writeback);
    set_buffer_state(nth_buffer(p, 2), BH_DIRTY_BIT);
    ASSERT_TRUE(trylock_buffer(nth_buffer(p, 3)));
    buffer_check_dirty_writeback(p, &dirty, &writeback);
    EXPECT_TRUE(dirty);
    EXPECT_TRUE(writeback);
    unlock_buffer(nth_buffer(p, 3));
    clear_buffer_dirty(nth_buffer(p, 2));
    unlock_page(p);
    put_page(p);
    brelse(bh);
}

TEST_F(DirtyTest, LlRwBlockSkipsWhatNeedsNothing)
{
    make();
    buffer_head* bh = device_block(3);
    unsigned before = requests();
    // Up to date: no read. Clean: no write. Locked: nothing at all.
    ll_rw_block(BIO_OP_READ, 0, 1, &bh);
    ll_rw_block(BIO_OP_WRITE, 0, 1, &bh);
    EXPECT_FALSE(buffer_locked(bh));
    mark_buffer_dirty(bh);
    ASSERT_TRUE(trylock_buffer(bh));
    ll_rw_block(BIO_OP_WRITE, 0, 1, &bh);
    EXPECT_TRUE(buffer_dirty(bh));
    unlock_buffer(bh);
    EXPECT_EQ(requests(), before);
    ll_rw_block(BIO_OP_WRITE, 0, 1, &bh);
    wait_on_buffer(bh);
    EXPECT_EQ(requests(), before + 1);
    EXPECT_FALSE(buffer_dirty(bh));
    EXPECT_EQ(atomic_read(&bh->b_refcount), 2);
    brelse(bh);
}

TEST_F(DirtyTest, BioStraddlingTheDeviceEndIsCut)
{
    make();
    // A 4096-byte buffer over the last 1024 bytes of the disk and 3072 past it.
    bd_inode.i_blkbits = 12;
    buffer_head* bh = __getblk_gfp(&bdev, 255, 4096, 0);
    ASSERT_NE(bh, nullptr);
    brelse(bh);
    disk_set_capacity(rd->disk, (disk_bytes >> 9) - 6);
    bh = __find_get_block(&bdev, 255, 4096);
    ASSERT_NE(bh, nullptr);
    lock_buffer(bh);
    ASSERT_EQ(bh_submit_read(bh), 0);
    ASSERT_GE(requests(), 1u);
    EXPECT_EQ(request_at(requests() - 1).sector, 255u * 8);
    EXPECT_EQ(request_at(requests() - 1).bytes, 1024u);
    EXPECT_EQ(memcmp(bh->b_addr, disk_at(255 * 4096), 1024), 0);
    // The part cut off reads as zeroes.
    for (int i = 1024; i < 4096; i++)
        ASSERT_EQ(bh->b_addr[i], 0) << i;
    brelse(bh);
}

TEST_F(DirtyTest, IoErrorMessagesAreRateLimitedAndQuietBuffersSilent)
{
    make();
    host::console_capture con;
    fail_sectors(0, 2047);
    fs.map = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
              24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
    i_size_write(&file, 11 * 4096);
    // Eleven failed whole-page reads: only the first buffer of each page needs reading.
    for (u32 i = 0; i < 11; i++) {
        page* p = file_page(i);
        create_empty_buffers(p, 1024, BH_UPTODATE);
        clear_buffer_uptodate(nth_buffer(p, 0));
        EXPECT_EQ(block_read_full_page(p, fake_get_block), 0);
        varnu::blktest::settle();
        EXPECT_FALSE(PageUptodate(p));
        put_page(p);
    }
    EXPECT_EQ(con.count("Buffer I/O error on dev bh0, logical block"), 10);
    EXPECT_EQ(con.count(", async page read"), 10);
    con.clear();
    // A quiet buffer prints nothing, whatever the limit.
    buffer_host_reset();
    buffer_head* bh = __getblk_gfp(&bdev, 900, 1024, 0);
    set_buffer_state(bh, BH_QUIET_BIT);
    lock_buffer(bh);
    EXPECT_EQ(bh_submit_read(bh), -EIO);
    set_buffer_uptodate(bh);
    mark_buffer_dirty(bh);
    EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
    EXPECT_FALSE(con.has("Buffer I/O error"));
    brelse(bh);
}

inline int thaws;
inline int counting_thaw(superblock*)
{
    thaws++;
    return 0;
}
inline const super_operations thawing_sops = {.thaw_super = counting_thaw};

TEST_F(DirtyTest, EmergencyThawRemovesEveryFreezeLevel)
{
    make();
    thaws = 0;
    sb.s_op = &thawing_sops;
    bdev.bd_fsfreeze_depth = 3;
    host::console_capture con;
    emergency_thaw_sb_bdev(&sb);
    EXPECT_EQ(bdev.bd_fsfreeze_depth, 0);
    EXPECT_EQ(con.count("Emergency Thaw on bh0"), 3);
    EXPECT_EQ(thaws, 1);  // the superblock with the last level
    // Nothing frozen: nothing to say.
    con.clear();
    emergency_thaw_sb_bdev(&sb);
    EXPECT_FALSE(con.has("Emergency Thaw"));
    sb.s_op = &fake_sops;
}

}  // namespace
}  // namespace buftest
