// Multi-page I/O over fakefs: read-ahead of contiguous pages in one bio with one get_block
// call, the pages that break a run or fall back to buffers, holes, and multi-page writeback
// with its partly mapped last page, boundary blocks and errors.
#include "buffer_fixture.h"

namespace buftest {
namespace {

class MpageTest : public BufferTest {
protected:
    // Read-ahead of pages [first, first + n) through mpage_readpages.
    void readahead(u32 first, unsigned n)
    {
        list_head pages;
        list_init(&pages);
        // The list holds the highest index at its head; pages are taken from its tail.
        for (u32 i = 0; i < n; i++) {
            page* p = alloc_page(GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            p->index = first + i;
            list_push_front(&p->lru, &pages);
        }
        EXPECT_EQ(mpage_readpages(&file.i_data, &pages, n, fake_get_block), 0);
        EXPECT_TRUE(list_empty(&pages));
        varnu::blktest::settle();
    }
    page* cached(u32 index)
    {
        page* p = find_get_page(&file.i_data, index);
        EXPECT_NE(p, nullptr);
        if (p)
            put_page(p);
        return p;
    }
    void dirty_pages(u32 n, char fill)
    {
        for (u32 i = 0; i < n; i++) {
            page* p = file_page(i);
            memset(data(p), fill + int(i), 4096);
            SetPageUptodate(p);
            (void)__set_page_dirty_nobuffers(p);
            unlock_page(p);
            put_page(p);
        }
    }
};

TEST_F(MpageTest, ContiguousReadAheadIsOneBioAndOneCallback)
{
    make();
    for (s64 b = 0; b < 32; b++)
        fs.map.push_back(500 + b);
    i_size_write(&file, 32 * 1024);
    readahead(0, 8);
    EXPECT_EQ(fs.calls, 1u);
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(request_at(0).sector, 1000u);
    EXPECT_EQ(request_at(0).bytes, 8u * 4096);
    for (u32 i = 0; i < 8; i++) {
        page* p = cached(i);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(PageUptodate(p));
        EXPECT_TRUE(PageMappedToDisk(p));
        EXPECT_FALSE(page_has_buffers(p));
        EXPECT_EQ(memcmp(data(p), disk_at((500 + 4 * i) * 1024), 4096), 0) << i;
    }
}

TEST_F(MpageTest, DiscontiguousPageStartsANewBio)
{
    make();
    // Page 2 lives elsewhere on the disk.
    fs.map = {10, 11, 12, 13, 14, 15, 16, 17, 80, 81, 82, 83, 18, 19, 20, 21};
    i_size_write(&file, 16 * 1024);
    readahead(0, 4);
    ASSERT_EQ(requests(), 3u);
    EXPECT_EQ(request_at(0).bytes, 2u * 4096);
    EXPECT_EQ(request_at(1).sector, 160u);
    EXPECT_EQ(request_at(2).sector, 36u);
    EXPECT_EQ(memcmp(data(cached(2)), disk_at(80 * 1024), 4096), 0);
    EXPECT_EQ(memcmp(data(cached(3)), disk_at(18 * 1024), 4096), 0);
}

TEST_F(MpageTest, HolesAreZeroedAndAllHolePagesNeedNoIo)
{
    make();
    fs.map = {30, 31, 32, HOLE, HOLE, HOLE, HOLE, HOLE};
    i_size_write(&file, 8 * 1024);
    readahead(0, 2);
    // Page 0: shorter bio, submitted at once; page 1: no I/O at all.
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(request_at(0).bytes, 3u * 1024);
    page* p0 = cached(0);
    EXPECT_TRUE(PageUptodate(p0));
    EXPECT_FALSE(PageMappedToDisk(p0));
    EXPECT_EQ(memcmp(data(p0), disk_at(30 * 1024), 3072), 0);
    for (int i = 3072; i < 4096; i++)
        ASSERT_EQ(data(p0)[i], 0) << i;
    page* p1 = cached(1);
    EXPECT_TRUE(PageUptodate(p1));
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(data(p1)[i], 0) << i;
}

TEST_F(MpageTest, IrregularPagesFallBackToBuffers)
{
    make();
    // A hole before mapped data.
    fs.map = {HOLE, 41, 42, 43};
    i_size_write(&file, 4096);
    readahead(0, 1);
    page* p = cached(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(PageUptodate(p));
    EXPECT_EQ(nr_buffers(p), 4u);
    EXPECT_EQ(data(p)[0], 0);
    EXPECT_EQ(memcmp(data(p) + 1024, disk_at(41 * 1024), 3072), 0);

    // A read error: the page is not up to date, with its error flag.
    truncate_inode_pages(&file.i_data, 0);
    fs.map = {60, 61, 62, 63};
    fail_sectors(120, 127);
    page* q = file_page(0);
    EXPECT_EQ(mpage_readpage(q, fake_get_block), 0);
    varnu::blktest::settle();
    EXPECT_FALSE(PageLocked(q));
    EXPECT_FALSE(PageUptodate(q));
    EXPECT_TRUE(PageError(q));
    put_page(q);
}

TEST_F(MpageTest, WritebackOfContiguousPagesIsOneBio)
{
    file.i_data.a_ops = &fake_mpage_aops;
    make();
    file.i_data.a_ops = &fake_mpage_aops;
    fs.next_free = 600;
    i_size_write(&file, 4 * 4096);
    dirty_pages(4, 'a');
    ASSERT_EQ(file_sync(), 0);
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(request_at(0).bytes, 4u * 4096);
    EXPECT_TRUE(request_at(0).op_flags & BIO_OPF_SYNC);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(disk_at((600 + 4 * i) * 1024)[17], 'a' + i);
}

TEST_F(MpageTest, LastPartlyMappedPageIsWrittenShortAndZeroed)
{
    make();
    file.i_data.a_ops = &fake_mpage_aops;
    fs.map = {700, 701, 702, 703, 704};
    i_size_write(&file, 5000);
    dirty_pages(2, 'q');
    ASSERT_EQ(file_sync(), 0);
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(request_at(0).bytes, 4096u + 1024);
    // Bytes 904 to 1023 of block 4 lie past the end of file: zeroes on disk.
    EXPECT_EQ(disk_at(704 * 1024)[903], 'q' + 1);
    EXPECT_EQ(disk_at(704 * 1024)[904], 0);
    EXPECT_EQ(fs.calls, 5u);
}

TEST_F(MpageTest, BoundaryEndsTheBioAndWritesTheNextDeviceBlock)
{
    make();
    file.i_data.a_ops = &fake_mpage_aops;
    fs.map = {800, 801, 802, 803, 805, 806, 807, 808};
    fs.boundary_at = 3;
    i_size_write(&file, 8192);
    // The device block after the boundary block is cached and dirty.
    buffer_head* next = __bread_gfp(&bdev, 804, 1024, 0);
    ASSERT_NE(next, nullptr);
    memset(next->b_addr, 'n', 1024);
    mark_buffer_dirty(next);
    dirty_pages(2, 'b');
    ASSERT_EQ(file_sync(), 0);
    EXPECT_FALSE(buffer_dirty(next));
    EXPECT_EQ(disk_at(804 * 1024)[0], 'n');
    EXPECT_EQ(disk_at(805 * 1024)[0], 'b' + 1);
    // The read of block 804, then page 0, block 804 and page 1 in that order: adjacent on
    // the disk, the plug merges them into one request.
    ASSERT_EQ(requests(), 2u);
    EXPECT_EQ(request_at(1).sector, 1600u);
    EXPECT_EQ(request_at(1).bytes, 9u * 1024);
    brelse(next);
}

TEST_F(MpageTest, PageWithADirtyUnmappedBufferIsLeftToTheCaller)
{
    make();
    fs.map = {900, 901, 902, 903};
    i_size_write(&file, 4096);
    page* p = file_page(0);
    create_empty_buffers(p, 1024, BH_UPTODATE | BH_DIRTY);
    SetPageUptodate(p);
    (void)__set_page_dirty_buffers(p);
    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    EXPECT_EQ(mpage_writepage(p, fake_get_block, &wbc), -EAGAIN);
    EXPECT_TRUE(PageLocked(p));
    EXPECT_TRUE(PageDirty(p));
    EXPECT_EQ(requests(), 0u);
    // nobh_writepage takes it through its buffers instead.
    EXPECT_EQ(nobh_writepage(p, fake_get_block, &wbc), 0);
    varnu::blktest::settle();
    EXPECT_EQ(requests(), 4u);
    EXPECT_FALSE(PageWriteback(p));
    put_page(p);
}

TEST_F(MpageTest, FailedMultiPageWriteReachesFsync)
{
    make();
    file.i_data.a_ops = &fake_mpage_aops;
    fs.next_free = 1000;
    i_size_write(&file, 2 * 4096);
    dirty_pages(2, 'f');
    fail_sectors(2000, 2015);
    errseq_word since = errseq_sample(&file.i_data.wb_err);
    EXPECT_EQ(file_sync(), -EIO);
    EXPECT_EQ(errseq_check(&file.i_data.wb_err, since), -EIO);
    EXPECT_TRUE(PageError(cached(0)));
}

TEST_F(MpageTest, FullyMappedPagesGoThroughTheDriversPageOperation)
{
    config cfg;
    cfg.direct_pages = true;
    make(cfg);
    file.i_data.a_ops = &fake_mpage_aops;
    fs.map = {120, 121, 122, 123, 124, HOLE, HOLE, HOLE};
    i_size_write(&file, 8192);
    readahead(0, 2);
    // Page 0 went through the page operation, page 1 (with a hole) through a bio.
    ASSERT_EQ(requests(), 1u);
    EXPECT_EQ(request_at(0).sector, 248u);
    EXPECT_EQ(memcmp(data(cached(0)), disk_at(120 * 1024), 4096), 0);
    EXPECT_TRUE(PageUptodate(cached(0)));

    page* p = find_lock_page(&file.i_data, 0);
    ASSERT_NE(p, nullptr);
    memset(data(p), 'd', 4096);
    (void)__set_page_dirty_nobuffers(p);
    unlock_page(p);
    put_page(p);
    ASSERT_EQ(file_sync(), 0);
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(disk_at(123 * 1024)[1023], 'd');
    EXPECT_FALSE(PageWriteback(cached(0)));
}

}  // namespace
}  // namespace buftest
