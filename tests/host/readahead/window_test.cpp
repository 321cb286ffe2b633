// The readahead window: its first size from the request, its growth while a reader stays
// sequential (the marker page starting the next window), the reads of random readers that
// get only what they ask for, interleaved and context-detected sequential readers, and the
// limits of end of file, of the device's largest I/O and of forced readahead's chunks.
#include "readahead_fixture.h"

#include <host_cgroup.h>
#include <varnu/blk-cgroup.h>

#include <varnu/filemap.h>
#include <varnu/iov_iter.h>
#include <varnu/read_write.h>

namespace varnu::ratest {
namespace {

using Window = ReadaheadTest;

TEST_F(Window, StateStartsFromTheBackingDevice)
{
    EXPECT_EQ(ra.ra_pages, 32u);
    EXPECT_EQ(ra.prev_pos, -1);
    EXPECT_EQ(ra.start, 0u);
    EXPECT_EQ(ra.size, 0u);
    file_ra_state none{};
    file_ra_state_init(&none, nullptr);
    EXPECT_EQ(none.ra_pages, noop_backing_dev_info.ra_pages) << "no host: the no-op device";
}

TEST_F(Window, FirstWindowFollowsTheRequest)
{
    struct {
        const char* name;
        u32 ra_pages, io_pages;
        u32 file_pages, index, req;
        u32 start, size, async_size;
        std::vector<u32> marked;
    } const cases[] = {
        {"one page: four times it", 32, 0, 64, 0, 1, 0, 4, 3, {1}},
        {"eight pages: twice them", 32, 0, 64, 0, 8, 0, 16, 8, {8}},
        {"a request near the limit gets the limit", 32, 0, 64, 0, 9, 0, 32, 23, {9}},
        {"past the limit on a plain device: the limit", 32, 0, 256, 0, 100, 0, 32, 16, {16}},
        {"past the limit on a device with larger I/O", 32, 128, 256, 0, 100, 0, 100, 50, {50}},
        {"the device's I/O size caps it", 32, 64, 256, 0, 100, 0, 64, 32, {32}},
        {"the previous read ended in the page before", 32, 0, 64, 10, 1, 10, 4, 3, {11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bdi->ra_pages = c.ra_pages;
        bdi->io_pages = c.io_pages;
        set_pages(c.file_pages);
        file_ra_state_init(&ra, mapping);
        if (c.index)
            ra.prev_pos = s64(c.index - 1) * PG + 100;
        page_cache_sync_readahead(mapping, &ra, nullptr, c.index, c.req);
        EXPECT_EQ(ra.start, c.start);
        EXPECT_EQ(ra.size, c.size);
        EXPECT_EQ(ra.async_size, c.async_size);
        EXPECT_EQ(read_indices(), range(c.start, c.start + c.size));
        EXPECT_EQ(marked(), c.marked);
        truncate_inode_pages(mapping, 0);
        seen.reads.clear();
    }
}

TEST_F(Window, ReachingTheMarkerMovesAndGrowsTheWindow)
{
    page_cache_sync_readahead(mapping, &ra, nullptr, 0, 1);
    ASSERT_EQ(marked(), std::vector<u32>{1});
    // Each step: the reader reaches the marker page; the window moves forward by its size and
    // grows 2x (4 is not below 32 / 16), then up to the limit; end of file cuts the last one.
    struct {
        u32 start, size;
        std::vector<u32> read;
    } const steps[] = {
        {4, 8, range(4, 12)},
        {12, 16, range(12, 28)},
        {28, 32, range(28, 60)},
        {60, 32, range(60, 64)},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.start);
        u32 mark = marked().back();
        page* p = at(mark);
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(PageReclaim(p));
        seen.reads.clear();
        page_cache_async_readahead(mapping, &ra, nullptr, p, mark, 1);
        EXPECT_FALSE(PageReclaim(p)) << "the marker is used up";
        EXPECT_EQ(ra.start, s.start);
        EXPECT_EQ(ra.size, s.size);
        EXPECT_EQ(ra.async_size, s.size);
        EXPECT_EQ(read_indices(), s.read);
        EXPECT_EQ(marked(), std::vector<u32>{s.start}) << "the next marker: the window's first page";
    }
}

TEST_F(Window, SmallRandomReadsGetOnlyWhatTheyAsk)
{
    ra.start = 3;
    ra.size = 7;
    ra.async_size = 2;
    page_cache_sync_readahead(mapping, &ra, nullptr, 40, 2);
    EXPECT_EQ(read_indices(), (std::vector<u32>{40, 41}));
    EXPECT_TRUE(marked().empty());
    EXPECT_EQ(ra.start, 3u);
    EXPECT_EQ(ra.size, 7u);
    EXPECT_EQ(ra.async_size, 2u);

    // Random mode reads what is asked through forced readahead, whatever the history.
    filp file{};
    file.f_mode = FM_READ | FM_RANDOM;
    file.f_ra = ra;
    seen.reads.clear();
    page_cache_sync_readahead(mapping, &ra, &file, 0, 3);
    EXPECT_EQ(read_indices(), range(0, 3));
    EXPECT_EQ(ra.size, 7u);

    // Readahead switched off reads nothing.
    ra.ra_pages = 0;
    seen.reads.clear();
    page_cache_sync_readahead(mapping, &ra, nullptr, 50, 4);
    EXPECT_TRUE(seen.reads.empty());
}

TEST_F(Window, CachedHistoryMakesASequentialWindow)
{
    struct {
        const char* name;
        u32 cached_from;  // pages [cached_from, 10) are cached
        u32 size;
    } const cases[] = {
        {"history of five pages: five plus the request", 5, 6},
        {"history reaching the start of the file counts double", 0, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 i = c.cached_from; i < 10; i++)
            cached(i);
        file_ra_state_init(&ra, mapping);
        page_cache_sync_readahead(mapping, &ra, nullptr, 10, 1);
        EXPECT_EQ(ra.start, 10u);
        EXPECT_EQ(ra.size, c.size);
        EXPECT_EQ(ra.async_size, 1u);
        EXPECT_EQ(read_indices(), range(10, 10 + c.size));
        EXPECT_EQ(marked(), std::vector<u32>{9 + c.size});
        truncate_inode_pages(mapping, 0);
        seen.reads.clear();
    }
}

TEST_F(Window, AForeignMarkerContinuesBehindTheCachedRun)
{
    for (u32 i = 10; i < 20; i++)
        cached(i);
    page* p = at(12);
    SetPageReclaim(p);
    // This file's window is elsewhere: another reader left the marker.
    ra.start = 40;
    ra.size = 4;
    ra.async_size = 2;
    page_cache_async_readahead(mapping, &ra, nullptr, p, 12, 1);
    // The run ends at 20: (20 - 12) + 1 = 9 pages, grown to 18.
    EXPECT_EQ(ra.start, 20u);
    EXPECT_EQ(ra.size, 18u);
    EXPECT_EQ(ra.async_size, 18u);
    EXPECT_EQ(read_indices(), range(20, 38));
    EXPECT_EQ(marked(), std::vector<u32>{20});
    EXPECT_FALSE(PageReclaim(p));
}

TEST_F(Window, AMarkerIsIgnoredUnderWritebackOrWithReadaheadOff)
{
    page_cache_sync_readahead(mapping, &ra, nullptr, 0, 1);
    page* p = at(1);
    ASSERT_TRUE(p && PageReclaim(p));
    seen.reads.clear();
    file_ra_state saved = ra;

    // Under writeback the bit is reclaim's, not the marker.
    page_flag_set(p, PG_writeback);
    page_cache_async_readahead(mapping, &ra, nullptr, p, 1, 1);
    page_flag_clear(p, PG_writeback);
    EXPECT_TRUE(PageReclaim(p));
    EXPECT_TRUE(seen.reads.empty());

    ra.ra_pages = 0;
    page_cache_async_readahead(mapping, &ra, nullptr, p, 1, 1);
    EXPECT_TRUE(seen.reads.empty());
    EXPECT_EQ(ra.start, saved.start);
    EXPECT_EQ(ra.size, saved.size);
}

TEST_F(Window, AReaderInACongestedBlockGroupReadsNothingAhead)
{
    // The test plays the block-group policy that marks the group congested, or an ancestor.
    cgroup_subsys_state* root = host::cgroup_root_css(&io_cgrp_subsys);
    ASSERT_FALSE(IS_ERR_OR_NULL(root));
    cgroup_subsys_state* parent = host::cgroup_mkdir(root);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    cgroup_subsys_state* own = host::cgroup_mkdir(parent);
    ASSERT_FALSE(IS_ERR_OR_NULL(own));
    ASSERT_EQ(host::cgroup_attach_tasks({current}, own), 0);
    for (cgroup_subsys_state* congested : {own, parent}) {
        SCOPED_TRACE(congested == own ? "own group" : "parent");
        blkcg_congestion_mark(congested->cgroup);
        page_cache_sync_readahead(mapping, &ra, nullptr, 0, 1);
        EXPECT_TRUE(seen.reads.empty());
        EXPECT_EQ(ra.size, 0u);
        blkcg_congestion_unmark(congested->cgroup);
    }
    page_cache_sync_readahead(mapping, &ra, nullptr, 0, 1);
    EXPECT_EQ(read_indices(), range(0, 4)) << "congestion over: the first window";
    page* marker = at(1);
    ASSERT_TRUE(marker && PageReclaim(marker));
    seen.reads.clear();
    blkcg_congestion_mark(parent->cgroup);
    page_cache_async_readahead(mapping, &ra, nullptr, marker, 1, 1);
    EXPECT_TRUE(seen.reads.empty()) << "nor at the marker";
    EXPECT_FALSE(PageReclaim(marker)) << "the marker is used up all the same";
    blkcg_congestion_unmark(parent->cgroup);
    host::cgroup_detach_task(current);
    host::cgroup_rmdir(own);
    host::cgroup_rmdir(parent);
}

TEST_F(Window, EndOfFileAndCachedPagesLimitTheRead)
{
    set_pages(0);
    EXPECT_EQ(do_page_cache_readahead(mapping, nullptr, 0, 8, 0), 0u);
    EXPECT_TRUE(seen.reads.empty()) << "an empty file reads nothing";

    // A partial last page is read; nothing past it.
    i_size_write(&ino, 5 * PG + 1);
    EXPECT_EQ(do_page_cache_readahead(mapping, nullptr, 3, 8, 0), 3u);
    EXPECT_EQ(read_indices(), range(3, 6));

    // A cached page splits the batch handed to readpages.
    truncate_inode_pages(mapping, 0);
    seen.reads.clear();
    mapping->a_ops = &readpages_aops;
    set_pages(64);
    cached(5);
    EXPECT_EQ(do_page_cache_readahead(mapping, nullptr, 0, 10, 0), 9u);
    EXPECT_EQ(seen.batches, (std::vector<unsigned>{5, 4}));
    EXPECT_EQ(read_indices(), (std::vector<u32>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
}

TEST_F(Window, EachBatchIsReadUnderABlockPlugThatEndsWithIt)
{
    for (const address_space_operations* ops : {&readpages_aops, &readpage_aops}) {
        truncate_inode_pages(mapping, 0);
        seen = {};
        mapping->a_ops = ops;
        set_pages(64);
        cached(5);
        EXPECT_EQ(do_page_cache_readahead(mapping, nullptr, 0, 10, 0), 9u);
        EXPECT_EQ(seen.reads.size(), 9u);
        EXPECT_EQ(seen.unplugged, 0u) << "the file system's reads are batched";
        EXPECT_EQ(current->plug, nullptr) << "the plug ends with the batch";
    }
}

TEST_F(Window, ForcedReadaheadReadsInChunks)
{
    mapping->a_ops = &readpages_aops;
    bdi->io_pages = 2048;
    set_pages(1400);
    EXPECT_EQ(force_page_cache_readahead(mapping, nullptr, 0, 1300), 0);
    EXPECT_EQ(seen.batches, (std::vector<unsigned>{512, 512, 276}));
    EXPECT_TRUE(marked().empty());

    // The larger of the device's I/O size and the file's window bounds the request.
    truncate_inode_pages(mapping, 0);
    seen.batches.clear();
    bdi->io_pages = 0;
    filp file{};
    file.f_ra.ra_pages = 40;
    EXPECT_EQ(force_page_cache_readahead(mapping, &file, 0, 1300), 0);
    EXPECT_EQ(seen.batches, std::vector<unsigned>{40});

    address_space_operations none{};
    mapping->a_ops = &none;
    EXPECT_EQ(force_page_cache_readahead(mapping, &file, 0, 10), -EINVAL);
    mapping->a_ops = &readpages_aops;
}

TEST_F(Window, ReadCachePagesStopsAtTheFillersErrorAndReleasesTheRest)
{
    mapping->a_ops = &readpages_aops;
    // Page 2 is cached already and page 3's filler fails: page 2's duplicate is dropped after
    // its private data is invalidated, pages 4 and up go back unread.
    cached(2);
    seen.fail_at = 3;
    list_head pages;
    list_init(&pages);
    for (u32 i = 0; i < 6; i++) {
        page* p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        p->index = i;
        if (i == 2 || i == 5)
            page_flag_set(p, PG_private);
        list_push_front(&p->lru, &pages);  // the lowest index ends at the tail
    }
    EXPECT_EQ(read_cache_pages(mapping, &pages, rec_fill, nullptr), -EIO);
    EXPECT_TRUE(list_empty(&pages));
    EXPECT_EQ(read_indices(), (std::vector<u32>{0, 1, 3}));
    EXPECT_EQ(seen.invalidated, (std::vector<u32>{2, 5}));
    EXPECT_TRUE(at(0) && PageUptodate(at(0)));
    EXPECT_TRUE(at(3) && !PageUptodate(at(3))) << "the failed page stays for a later read";
    EXPECT_EQ(at(4), nullptr);
}

TEST_F(Window, ASequentialReaderThroughTheReadPathReadsEachPageOnceAhead)
{
    filp file{};
    spin_lock_init(&file.f_lock);
    file.f_inode = &ino;
    file.f_mapping = mapping;
    file.f_mode = FM_READ;
    file.f_flags = OF_NOATIME;  // no path to touch
    file_ra_state_init(&file.f_ra, mapping);
    static char buf[PG];
    for (u32 i = 0; i < 64; i++) {
        SCOPED_TRACE(i);
        kiocb iocb;
        init_sync_kiocb(&iocb, &file);
        iocb.ki_pos = s64(i) * PG;
        kernel_vec kv = {buf, PG};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DIR_IN, &kv, 1, PG);
        ASSERT_EQ(generic_file_read_iter(&iocb, &it), ssize_t(PG));
        // Readahead keeps ahead of the reader: the next page is always in the cache already.
        if (i < 63)
            EXPECT_NE(at(i + 1), nullptr);
    }
    // Every page was read once, in order, by readahead windows that grew and moved on
    // their markers.
    EXPECT_EQ(read_indices(), range(0, 64));
    EXPECT_EQ(marked(), (std::vector<u32>{1, 4, 12, 28, 60}));
    // Page 60's marker moved the window past end of file, where it reads nothing.
    EXPECT_EQ(file.f_ra.start, 92u);
    EXPECT_EQ(file.f_ra.size, 32u);
}

}  // namespace
}  // namespace varnu::ratest
