// The swap cache and the write side of swap I/O: a page put in with its slot, found by its
// entry and shared by a second reader, a write of a page whose slot nobody else uses
// (no I/O: the slot goes), and a failed write (the page stays dirty, the error is told).
#include <varnu/bio.h>
#include <varnu/errno.h>
#include <varnu/genhd.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/writeback.h>

#include "swap_fixture.h"

namespace varnu::swaptest {
namespace {

// A page as reclaim hands it to the swap code: locked, swap-backed, up to date.
page* reclaim_page()
{
    page* p = alloc_page(GFP_KERNEL);
    if (!p)
        return nullptr;
    __SetPageLocked(p);
    SetPageSwapBacked(p);
    SetPageUptodate(p);
    return p;
}

TEST_F(SwapTest, a_page_enters_the_cache_with_its_slot_and_leaves_with_it)
{
    swap_info* si = make_area(100, 5);
    page* p = reclaim_page();
    ASSERT_NE(p, nullptr);
    int refs = page_count(p);
    ASSERT_TRUE(add_to_swap(p));
    swap_entry e = p->private_data;
    EXPECT_TRUE(PageSwapCache(p));
    EXPECT_TRUE(PageDirty(p)) << "written even when its table entries were clean";
    EXPECT_EQ(byte(e), SWAP_HAS_CACHE);
    EXPECT_EQ(page_count(p), refs + 1);
    EXPECT_EQ(page_mapping(p), swap_address_space(e));
    EXPECT_EQ(swap_address_space(e)->nr_pages, 1u);
    EXPECT_EQ(total_swapcache_pages(), 1u);

    page* found = lookup_swap_cache(e, nullptr, 0);
    EXPECT_EQ(found, p);
    put_page(found);
    // A reader of the same entry shares the page rather than reading a second copy.
    bool allocated = true;
    page* again = __read_swap_cache_async(e, GFP_KERNEL, nullptr, 0, &allocated);
    EXPECT_EQ(again, p);
    EXPECT_FALSE(allocated);
    put_page(again);

    // A user of the slot keeps it; without one the page gives it up.
    ASSERT_EQ(swap_duplicate(e), 0);
    EXPECT_EQ(try_to_free_swap(p), 0);
    swap_free(e);
    EXPECT_EQ(try_to_free_swap(p), 1);
    EXPECT_FALSE(PageSwapCache(p));
    EXPECT_EQ(p->private_data, 0u);
    EXPECT_EQ(byte(e), 0);
    EXPECT_EQ(si->inuse_pages, 0u);
    EXPECT_EQ(page_count(p), refs);
    __ClearPageLocked(p);
    put_page(p);
}

TEST_F(SwapTest, writing_a_page_whose_slot_nobody_uses_does_no_io)
{
    make_area(100, 5);
    page* p = reclaim_page();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(add_to_swap(p));
    swap_entry e = p->private_data;
    unsigned long out = vm_event_states.event[PSWPOUT];
    writeback_control wbc = {};
    wbc.for_reclaim = true;
    // No device behind the area: any I/O would fault.
    EXPECT_EQ(swap_writepage(p, &wbc), 0);
    EXPECT_FALSE(PageLocked(p));
    EXPECT_TRUE(PageDirty(p));
    EXPECT_FALSE(PageSwapCache(p));
    EXPECT_FALSE(PageWriteback(p));
    EXPECT_EQ(byte(e), 0);
    EXPECT_EQ(vm_event_states.event[PSWPOUT], out);
    put_page(p);
}

TEST_F(SwapTest, a_failed_write_leaves_the_page_dirty_and_tells_the_sector)
{
    make_area(100, 5);
    page* p = reclaim_page();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(add_to_swap(p));
    ASSERT_EQ(swap_duplicate(p->private_data), 0);  // a page table still names the slot
    // What __swap_writepage does before it submits.
    ASSERT_TRUE(clear_page_dirty_for_io(p));
    SetPageReclaim(p);
    set_page_writeback(p);
    unlock_page(p);

    auto* disk = static_cast<gendisk*>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    disk->major = 250;
    disk->first_minor = 16;
    bio* b = bio_alloc_bioset(GFP_KERNEL, 1, nullptr);
    ASSERT_NE(b, nullptr);
    b->disk = disk;
    b->partno = 2;
    b->iter.sector = 4096;
    __bio_add_page(b, p, PAGE_SIZE, 0);
    b->status = BLK_STATUS_IO;
    log.clear();
    end_swap_bio_write(b);

    EXPECT_TRUE(PageDirty(p)) << "the only copy: reclaim must not free it";
    EXPECT_TRUE(PageError(p));
    EXPECT_FALSE(PageReclaim(p));
    EXPECT_FALSE(PageWriteback(p));
    EXPECT_TRUE(PageSwapCache(p)) << "the slot stays allocated";
    EXPECT_NE(log.find("Write-error on swap-device (250:18:4096)\n"), std::string::npos) << log;
    kfree(disk);

    swap_entry e = p->private_data;
    lock_page(p);
    swap_free(e);
    EXPECT_EQ(try_to_free_swap(p), 1);
    unlock_page(p);
    put_page(p);
}

}  // namespace
}  // namespace varnu::swaptest
