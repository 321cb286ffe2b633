// vmalloc, vfree (direct and deferred), vmap/vunmap, the mapped-RAM blocks of vm_map_ram,
// vmalloc_to_page and the vmallocinfo text. Memory is really mapped in the host window, so
// writes through a vmalloc address must show in the page that vmalloc_to_page names.
#include <algorithm>

#include <host_hooks.h>
#include <varnu/err.h>
#include <varnu/rcupdate.h>

#include "vmalloc_fixture.h"

namespace varnu::vmtest {
namespace {

using VmallocMemTest = VmallocTest;

// The line of vmallocinfo that describes the area at addr.
std::string info_line(const void* addr)
{
    std::string text = vmallocinfo();
    char key[40];
    // The key is zero-padded to two digits per pointer byte and ends in a dash, so it matches only
    // where addr is the start of a range, not where it is the end of the one before.
    snprintf(key, sizeof(key), "0x%0*lx-", int(2 * sizeof(void*)), reinterpret_cast<unsigned long>(addr));
    size_t at = text.find(key);
    // No matching line gives an empty string, which the tests read as proof that the range has
    // been purged.
    if (at == std::string::npos)
        return "";
    // If the last line has no newline, find returns npos, and substr cuts the oversized count down
    // to the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

TEST_F(VmallocMemTest, OneByteMapsOnePageBehindAGuardPage)
{
    auto p = static_cast<char*>(vmalloc(1));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(p));
    // The guard page costs address space but no frame: one live page here, yet the area shows as
    // 8192 bytes (4096 + 4096) in vmallocinfo below.
    EXPECT_EQ(host::pages_live(), pages_before + 1);
    EXPECT_EQ(vmalloc_pages_total(), 1ul);
    page* pg = vmalloc_to_page(p);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(vmalloc_to_page(p + 4096), nullptr);  // guard page
    EXPECT_EQ(vmalloc_to_pfn(p), page_to_pfn(pg));

    strcpy(p, "through the window");
    EXPECT_STREQ(static_cast<char*>(page_address(pg)), "through the window");

    std::string line = info_line(p);
    EXPECT_NE(line.find("    8192"), std::string::npos) << line;
    EXPECT_NE(line.find(" pages=1 vmalloc"), std::string::npos) << line;
    EXPECT_EQ(line.find("vpages"), std::string::npos) << line;

    // vfree returns the frame and clears the mapping at once, but the address range stays listed
    // as unpurged until settle() purges it. The checks before and after settle() depend on that
    // order.
    vfree(p);
    EXPECT_EQ(host::pages_live(), pages_before);
    EXPECT_EQ(vmalloc_pages_total(), 0ul);
    EXPECT_EQ(vmalloc_to_page(p), nullptr);
    EXPECT_NE(info_line(p).find("    8192 unpurged vm_area"), std::string::npos) << info_line(p);
    settle();
    EXPECT_EQ(info_line(p), "");
}

TEST_F(VmallocMemTest, EveryPageOfAnAreaIsItsOwnAndZeroedOnRequest)
{
    constexpr int N = 5;
    auto p = static_cast<unsigned char*>(vmalloc(N * 4096));
    ASSERT_NE(p, nullptr);
    page* seen[N];
    for (int i = 0; i < N; i++) {
        // Each page gets its own fill byte, 0xa0 to 0xa4, and nothing is read back until all five
        // are written. If two pages shared a frame, the later fill would show in the earlier page.
        memset(p + i * 4096, 0xa0 + i, 4096);
        seen[i] = vmalloc_to_page(p + i * 4096 + 100);
        ASSERT_NE(seen[i], nullptr);
        for (int j = 0; j < i; j++)
            EXPECT_NE(seen[i], seen[j]);
    }
    for (int i = 0; i < N; i++)
        EXPECT_EQ(static_cast<unsigned char*>(page_address(seen[i]))[4095], 0xa0 + i);
    vfree(p);
    settle();

    // The same frames come back dirty from the page allocator; vzalloc must still be zero.
    auto z = static_cast<unsigned char*>(vzalloc(N * 4096));
    ASSERT_NE(z, nullptr);
    int nonzero = 0;
    for (int i = 0; i < N * 4096; i++)
        nonzero += z[i] != 0;
    // One count over all 20480 bytes gives a single failure instead of one for each dirty byte.
    EXPECT_EQ(nonzero, 0);
    vfree(z);
    EXPECT_EQ(host::pages_live(), pages_before);
}

TEST_F(VmallocMemTest, RequestsBeyondRamFailBeforeReservingAnything)
{
    // One byte more than RAM rounds up to totalram_pages() + 1 pages, the smallest request that
    // cannot be met.
    unsigned long too_big = totalram_pages() * 4096 + 1;
    EXPECT_EQ(vmalloc(too_big), nullptr);
    char msg[80];
    snprintf(msg, sizeof(msg), "vmalloc: allocation failure: %lu bytes", too_big);
    EXPECT_TRUE(contains(msg)) << out;
    EXPECT_EQ(vmalloc(0), nullptr);
    // An unchanged object count shows that neither refused call left a record behind.
    // live_objects() discounts the spare split record, which may appear at any time.
    EXPECT_EQ(live_objects(), live_before);
}

// Every allocation on the way may fail: the result is either a working area or nothing,
// and nothing leaks either way.
TEST_F(VmallocMemTest, ShortagesAtEveryStepUndoEverything)
{
    // Keeps the loop honest: if no value of n hit the page-by-page stage, the undo of a
    // half-filled area would go untested while every other check still passed.
    bool saw_partial = false;
    for (long n = 0; n < 12; n++) {
        out.clear();
        jiffies += 10000;  // each failure report passes the rate limit
        // The counter lets n allocations through before failing, so n = 0 fails the very first
        // one. It goes back to -1 right after the call so that vfree and settle() run without
        // shortages.
        host::alloc_fail_after = n;
        auto p = static_cast<char*>(vmalloc(4 * 4096));
        host::alloc_fail_after = -1;
        if (p) {
            p[4 * 4096 - 1] = 1;
            vfree(p);
        }
        // 20480 is the four requested pages plus the guard page, 5 * 4096. The text must be looked
        // for before the next round clears the captured output.
        saw_partial = saw_partial || contains("of 20480 bytes");
        settle();
        EXPECT_EQ(host::pages_live(), pages_before) << n;
        EXPECT_EQ(vmalloc_pages_total(), 0ul) << n;
        EXPECT_EQ(live_objects(), live_before) << n;
    }
    EXPECT_TRUE(saw_partial) << "no case failed between pages";
}

TEST_F(VmallocMemTest, LargeAreasKeepTheirPageArrayInVmallocToo)
{
    // With 4-byte pointers the page array needs 1025 * 4 = 4100 bytes, just over one page; 1024
    // pages would still fit in one.
    auto p = static_cast<char*>(vmalloc(1025 * 4096));
    ASSERT_NE(p, nullptr);
    p[1024 * 4096] = 7;
    std::string line = info_line(p);
    EXPECT_NE(line.find(" pages=1025 vmalloc vpages"), std::string::npos) << line;
    vfree(p);
    // Checked before settle(): the frames of the page array must come back in the same vfree as
    // those of the area itself.
    EXPECT_EQ(host::pages_live(), pages_before);
    settle();
    EXPECT_EQ(live_objects(), live_before);
}

TEST_F(VmallocMemTest, BadFreesWarnAndLeaveTheAreaAlone)
{
    auto p = static_cast<char*>(vmalloc(2 * 4096));
    ASSERT_NE(p, nullptr);
    // A misaligned address and an aligned one that starts no area are refused with different
    // messages. The output is cleared between the calls so that each check sees only its own
    // warning.
    vfree(p + 1);
    EXPECT_TRUE(contains("Trying to vfree() bad address"));
    out.clear();
    vfree(p + 4096);  // inside the area, not its start
    EXPECT_TRUE(contains("Trying to vfree() nonexistent vm area"));
    out.clear();
    // The window's last page belongs to no area here, and vunmap reports it with the same text as
    // vfree.
    vunmap(reinterpret_cast<void*>(window + host::VMALLOC_WINDOW_BYTES - 4096));
    EXPECT_TRUE(contains("Trying to vfree() nonexistent vm area"));
    p[2 * 4096 - 1] = 1;  // still mapped
    EXPECT_NE(vmalloc_to_page(p + 4096), nullptr);
    vfree(p);
    EXPECT_EQ(host::pages_live(), pages_before);
}

TEST_F(VmallocMemTest, DeferredFreesWaitForTheWorkItemQueuedOnce)
{
    void* a = vmalloc(4096);
    void* b = vmalloc(3 * 4096);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both areas are only queued here, so their 1 + 3 frames stay live until the pending work
    // runs. One run must free both.
    vfree_from_atomic(a);
    vfree_from_atomic(b);
    EXPECT_EQ(host::pages_live(), pages_before + 4);  // nothing freed yet
    workqueue_host_run_pending();
    EXPECT_EQ(host::pages_live(), pages_before);
    EXPECT_EQ(vmalloc_pages_total(), 0ul);
    EXPECT_NE(info_line(b).find("unpurged vm_area"), std::string::npos);
    settle();
    EXPECT_EQ(info_line(a), "");
    EXPECT_EQ(info_line(b), "");

    out.clear();
    auto c = static_cast<char*>(vmalloc(4096));
    ASSERT_NE(c, nullptr);
    vfree_from_atomic(c + 8);  // never written through
    // The warning is expected without running any pending work, so the address is checked in the
    // call itself and not in the deferred part.
    EXPECT_TRUE(contains("Trying to vfree() bad address"));
    vfree(c);  // the area itself is still the case's
    EXPECT_EQ(vmalloc_pages_total(), 0ul);
}

TEST_F(VmallocMemTest, VmapMapsTheCallersPagesAndVunmapLeavesThem)
{
    page* pages[3];
    for (auto& pg : pages)
        ASSERT_NE(pg = alloc_page(GFP_KERNEL | __GFP_ZERO), nullptr);
    auto p = static_cast<char*>(vmap(pages, 3, VMAREA_MAP, PAGE_KERNEL));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(vmalloc_to_page(p + i * 4096), pages[i]);
        p[i * 4096 + 1] = char('x' + i);
        EXPECT_EQ(static_cast<char*>(page_address(pages[i]))[1], char('x' + i));
    }
    std::string line = info_line(p);
    // 16384 is three pages plus the guard page. The line carries no "pages=" because the area does
    // not own the frames, which is also why all three are still live after vunmap and are freed by
    // hand.
    EXPECT_NE(line.find("   16384 "), std::string::npos) << line;
    EXPECT_NE(line.find(" vmap"), std::string::npos) << line;
    EXPECT_EQ(line.find("pages="), std::string::npos) << line;

    vunmap(p);
    EXPECT_EQ(vmalloc_to_page(p), nullptr);
    EXPECT_EQ(host::pages_live(), pages_before + 3);
    for (auto pg : pages)
        __free_page(pg);

    // The array holds three pointers, and their pages are already freed, so this request has to be
    // turned down on its count alone, before any entry is used.
    EXPECT_EQ(vmap(pages, unsigned(totalram_pages() + 1), VMAREA_MAP, PAGE_KERNEL), nullptr);
}

TEST_F(VmallocMemTest, MapRamCarvesPowerOfTwoPiecesFromOneBlock)
{
    // With no partly used block queued, the first vm_map_ram must create one. That is why a lands
    // on a 4 MiB boundary, the size of a block (1024 * 4096).
    EXPECT_TRUE(list_empty(&vmap_ram_block_queue.free));
    page* pages[33];
    for (auto& pg : pages)
        ASSERT_NE(pg = alloc_page(GFP_KERNEL), nullptr);

    auto a = static_cast<char*>(vm_map_ram(pages, 3, -1, PAGE_KERNEL));
    auto b = static_cast<char*>(vm_map_ram(pages + 3, 1, -1, PAGE_KERNEL));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, a + 4 * 4096);  // 3 pages took 4
    EXPECT_EQ(reinterpret_cast<unsigned long>(a) % (4ul << 20), 0ul);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(vmalloc_to_page(a + i * 4096), pages[i]);
    EXPECT_EQ(vmalloc_to_page(b), pages[3]);
    EXPECT_NE(info_line(a).find(" vm_map_ram"), std::string::npos);

    // The counts must repeat those given to vm_map_ram, since the rounding to a power of two is
    // done again from them: 3 gives back 4 pages, 1 gives back 1.
    vm_unmap_ram(a, 3);
    vm_unmap_ram(b, 1);
    ASSERT_FALSE(list_empty(&vmap_ram_block_queue.free));
    auto vb = list_first_entry(&vmap_ram_block_queue.free, &vmap_ram_block::free_list);
    // The 4 + 1 unmapped pages are dirty, spanning [0, 5), and are not added back to free, which
    // stays at 1024 - 5 = 1019. They cannot be handed out again before a flush.
    EXPECT_EQ(vb->dirty, 5u);
    EXPECT_EQ(vb->dirty_min, 0u);
    EXPECT_EQ(vb->dirty_max, 5u);
    EXPECT_EQ(vb->free, 1024u - 5u);
    EXPECT_EQ(vmalloc_to_page(a), nullptr);

    // More than 32 pages take a range of their own.
    auto c = static_cast<char*>(vm_map_ram(pages, 33, -1, PAGE_KERNEL));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(vmalloc_to_page(c + 32 * 4096), pages[32]);
    std::string line = info_line(c);
    // 135168 is exactly 33 * 4096, so unlike a vmalloc area this range shows no guard page in its
    // size.
    EXPECT_NE(line.find("  135168 vm_map_ram"), std::string::npos) << line;
    vm_unmap_ram(c, 33);

    // Nothing is mapped in the block any more: flushing aliases gives its range back.
    unsigned long flushes = host::tlb_flushes;
    vm_unmap_aliases();
    EXPECT_GT(host::tlb_flushes, flushes);
    EXPECT_TRUE(list_empty(&vmap_ram_block_queue.free));
    EXPECT_TRUE(radix_tree_empty(&vmap_block_index));
    EXPECT_EQ(info_line(a), "");

    EXPECT_EQ(vm_map_ram(pages, 0, -1, PAGE_KERNEL), nullptr);
    for (auto pg : pages)
        __free_page(pg);
    EXPECT_EQ(host::pages_live(), pages_before);
}

TEST_F(VmallocMemTest, AFullBlockIsFreedWhenAllOfItIsUnmapped)
{
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    page* pages[32];
    // One frame may be mapped many times, so a single page stands in all 32 places and the block
    // fills without allocating 1024 frames.
    for (auto& p : pages)
        p = pg;
    std::vector<char*> maps;
    for (int i = 0; i < 32; i++) {  // 32 x 32 pages fill one block
        auto m = static_cast<char*>(vm_map_ram(pages, 32, -1, PAGE_KERNEL));
        ASSERT_NE(m, nullptr);
        maps.push_back(m);
    }
    // Pieces are handed out upwards without gaps: the last one starts 31 * 32 = 992 pages in and
    // ends at page 1024, the end of the block.
    EXPECT_EQ(maps[31], maps[0] + 31 * 32 * 4096);
    EXPECT_TRUE(list_empty(&vmap_ram_block_queue.free));  // full: off the queue
    for (char* m : maps)
        vm_unmap_ram(m, 32);
    // The last unmap makes all 1024 pages dirty and drops the block from the index with no
    // vm_unmap_aliases call. Its address range is still only lazily freed, as the next check
    // shows.
    EXPECT_TRUE(radix_tree_empty(&vmap_block_index));
    EXPECT_NE(vmallocinfo().find("unpurged vm_area"), std::string::npos);
    __free_page(pg);
}

TEST_F(VmallocMemTest, MappingOverAPresentEntryFailsAndUndoes)
{
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    page* pages[2] = {pg, pg};
    // This reserves the address range and maps nothing, so the test can plant an entry before
    // map_vm_area fills it.
    vm_range* area = vm_area_get(2 * 4096, VMAREA_MAP);
    ASSERT_NE(area, nullptr);
    auto a = reinterpret_cast<unsigned long>(area->addr);
    // Something already present at the second page.
    ASSERT_EQ(vmap_map_range(a + 4096, a + 8192, PAGE_KERNEL, pages), 1);
    // The first page can be mapped and the second collides with the planted entry, so the failure
    // comes with the area half done.
    EXPECT_EQ(map_vm_area(area, PAGE_KERNEL, pages), -ENOMEM);
    EXPECT_TRUE(contains("WARNING"));
    free_vm_area(area);
    EXPECT_EQ(vmalloc_to_page(area), nullptr);
    EXPECT_EQ(vmalloc_to_page(reinterpret_cast<void*>(a + 4096)), nullptr);
    __free_page(pg);
}

TEST_F(VmallocMemTest, ABadDirectorySlotRefusesMappingsAndIsClearedOnUnmap)
{
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    // The window's last 4 MiB slot, which nothing else here reaches.
    unsigned long a = window + host::VMALLOC_WINDOW_BYTES - (4ul << 20);
    kpgd_t* slot = kernel_pgd_entry(a);
    // The unmap below zeroes the slot, so the good value has to be kept and put back, or later
    // tests would find the window's last 4 MiB without its table.
    kpgd_t saved = *slot;
    *slot = 0x123;
    EXPECT_EQ(vmap_map_range(a, a + 4096, PAGE_KERNEL, &pg), -ENOMEM);
    EXPECT_EQ(vmalloc_to_page(reinterpret_cast<void*>(a)), nullptr);
    // Unmapping does not follow the bad entry to a table: it reports the slot and clears it.
    vmap_unmap_range(a, a + 4096);
    EXPECT_EQ(*slot, 0u);
    EXPECT_TRUE(contains("bad pgd"));
    *slot = saved;
    __free_page(pg);
}

TEST_F(VmallocMemTest, AllocVmAreaHandsOutTheEntriesOfItsPages)
{
    kpte_t* ptes[3] = {};
    vm_range* area = alloc_vm_area(3 * 4096, ptes);
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(area->flags & VMAREA_IOREMAP);
    auto a = reinterpret_cast<unsigned long>(area->addr);
    EXPECT_EQ(a % 0x4000, 0ul);  // an ioremap area of 3 pages is aligned to 4
    for (unsigned long i = 0; i < 3; i++) {
        // The expected entry is looked up afresh for each page, so the check also holds if the
        // area crosses into another directory slot.
        EXPECT_EQ(ptes[i], kpte_offset(*kernel_pgd_entry(a + i * 4096), a + i * 4096));
        EXPECT_EQ(*ptes[i], 0u);
    }
    // What a caller writes there is a mapping like any other.
    page* pg = alloc_page(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    kernel_pte_set(a + 4096, ptes[1], kpte_t(page_to_pfn(pg) << 12) | PAGE_KERNEL);
    EXPECT_EQ(vmalloc_to_page(reinterpret_cast<void*>(a + 4096)), pg);
    free_vm_area(area);
    // The entry is read after the area is gone, which works because free_vm_area clears entries
    // but leaves the page table in place. The frame is not freed with the area either, so the test
    // frees it.
    EXPECT_EQ(*ptes[1], 0u);
    __free_page(pg);
}

TEST_F(VmallocMemTest, FlushResetPermsFreesFlushAtOnce)
{
    void* p = vmalloc_range_core(2 * 4096, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL, PAGE_KERNEL,
                                 VMAREA_FLUSH_RESET_PERMS, -1, nullptr);
    ASSERT_NE(p, nullptr);
    // The pages must be looked up before vfree, because afterwards the addresses no longer
    // translate.
    page* first = vmalloc_to_page(p);
    page* second = vmalloc_to_page(static_cast<char*>(p) + 4096);
    unsigned long lo = std::min(page_to_virt_addr(first), page_to_virt_addr(second));
    unsigned long flushes = host::tlb_flushes;
    vfree(p);
    // The purge ran in the free: nothing is left lazily, and the flush covered the pages'
    // linear-map addresses as well as the area.
    EXPECT_EQ(host::tlb_flushes, flushes + 1);
    EXPECT_TRUE(llist_is_empty(&vmap_purge_list));
    EXPECT_LE(host::tlb_flush_start, std::min(lo, reinterpret_cast<unsigned long>(p)));
    // The end of the area counts the guard page: two pages plus one.
    EXPECT_GE(host::tlb_flush_end, reinterpret_cast<unsigned long>(p) + 3 * 4096);
    EXPECT_EQ(host::pages_live(), pages_before);
}

TEST_F(VmallocMemTest, UserAreasArePageAlignedZeroedAndMarked)
{
    // 3 * 4096 + 5 bytes round up to 4 pages. The check of byte 16383 shows that the whole last
    // page is zeroed, not just the five bytes asked for.
    auto p = static_cast<unsigned char*>(vmalloc_user(3 * 4096 + 5));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p) % 4096, 0ul);
    EXPECT_EQ(p[4 * 4096 - 1], 0);
    EXPECT_NE(info_line(p).find(" pages=4 vmalloc user"), std::string::npos) << info_line(p);
    vm_range* area = vm_area_find(p);
    ASSERT_NE(area, nullptr);
    // The flag must be gone by the time vmalloc_user returns, since it marks an area whose setup
    // is not finished.
    EXPECT_FALSE(area->flags & VMAREA_UNINITIALIZED);
    vfree(p);
}

}  // namespace
}  // namespace varnu::vmtest
