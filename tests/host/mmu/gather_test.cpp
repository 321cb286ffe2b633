// The TLB gather: pages are released only after the TLB flush of the range they were
// unmapped from, the batches grow to their limit and then ask for a flush, tables wait for a
// grace period, and concurrent gathers force a full flush.
#include "mmu_fixture.h"

#include <asm/tlb.h>
#include <varnu/mmu_gather.h>
#include <varnu/rcupdate.h>

namespace varnu {

namespace mmutest {
namespace {

// The gathered pages go back through the real release (mm/swap_state.cpp): a page is
// released when it loses the gather's reference.
using GatherTest = MmuTest;

TEST_F(GatherTest, PagesAreReleasedOnlyAfterTheRangeTheyLeftIsFlushed)
{
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &mm, 0x400000, 0x800000);
    EXPECT_FALSE(tlb.fullmm);
    EXPECT_EQ(mm.tlb_flush_pending.counter, 1);
    page* pages[3];
    unsigned long addrs[3] = {0x402000, 0x400000, 0x7ff000};
    for (int i = 0; i < 3; i++) {
        pages[i] = map_page(addrs[i]);
        ASSERT_NE(pages[i], nullptr);
        pte_t* pte = entry(addrs[i]);
        ptep_get_and_clear(&mm, addrs[i], pte);
        tlb_remove_tlb_entry(&tlb, pte, addrs[i]);
        EXPECT_FALSE(__tlb_remove_page(&tlb, pages[i]));
    }
    EXPECT_TRUE(tlb.cleared_ptes);
    EXPECT_EQ(host::tlb_log.count, 0u);
    for (page* p : pages)
        EXPECT_EQ(page_ref_count(p), 1) << "released before the flush";
    EXPECT_EQ(host::pages_live(), baseline_pages + 4);
    tlb_finish_mmu(&tlb, 0x400000, 0x800000);

    ASSERT_EQ(host::tlb_log.count, 1u);
    const host::tlb_event& e = host::tlb_log.events[0];
    EXPECT_EQ(e.op, host::tlb_op::gather);
    EXPECT_EQ(e.mm, &mm);
    EXPECT_EQ(e.start, 0x400000u);
    EXPECT_EQ(e.end, 0x800000u);
    EXPECT_EQ(mm.tlb_flush_pending.counter, 0);
    EXPECT_EQ(host::pages_live(), baseline_pages + 1);  // the one table stays
}

TEST_F(GatherTest, AGatherWithNothingClearedFlushesNothing)
{
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &mm, 0x400000, 0x800000);
    tlb_flush_mmu(&tlb);
    tlb_end_vma(&tlb, nullptr);
    tlb_finish_mmu(&tlb, 0x400000, 0x800000);
    EXPECT_EQ(host::tlb_log.count, 0u);
}

TEST_F(GatherTest, ABatchFullPastItsLimitAsksForAFlushAndTheGatherGoesOnAfterIt)
{
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    const unsigned long capacity = MMU_GATHER_BUNDLE + MAX_GATHER_BATCH_COUNT * MAX_GATHER_BATCH;
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &mm, 0, 0xc0000000);
    unsigned long added = 0, full_at = 0;
    for (unsigned long i = 0; i < 10000; i++) {
        get_page(p);
        tlb_flush_pte_range(&tlb, 0x1000 * i, 4096);
        added++;
        if (__tlb_remove_page(&tlb, p)) {
            full_at = added;
            tlb_flush_mmu(&tlb);
        }
    }
    EXPECT_EQ(full_at, capacity);
    EXPECT_EQ(tlb.batch_count, MAX_GATHER_BATCH_COUNT);
    EXPECT_EQ(host::tlb_log.count, 1u) << "one flush released the full batches";
    EXPECT_EQ(page_ref_count(p), int(1 + 10000 - capacity));
    tlb_finish_mmu(&tlb, 0, 0xc0000000);
    EXPECT_EQ(page_ref_count(p), 1);
    EXPECT_EQ(host::tlb_log.count, 2u);
    __free_page(p);
    // The extra batch pages went back with the gather.
    EXPECT_EQ(host::pages_live(), baseline_pages);
}

TEST_F(GatherTest, WithoutMemoryForExtraBatchesTheEmbeddedOneAsksForAFlush)
{
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &mm, 0, 0xc0000000);
    host::alloc_fail_after = 0;
    unsigned long full_at = 0;
    for (unsigned long i = 1; i <= MMU_GATHER_BUNDLE && !full_at; i++) {
        get_page(p);
        if (__tlb_remove_page(&tlb, p))
            full_at = i;
    }
    host::alloc_fail_after = -1;
    EXPECT_EQ(full_at, MMU_GATHER_BUNDLE);
    // A caller that ignores the answer does not overrun the batch: the gather flushes itself.
    get_page(p);
    EXPECT_FALSE(__tlb_remove_page(&tlb, p));
    EXPECT_EQ(page_ref_count(p), 2) << "the full batch was released, the last page is gathered";
    tlb_finish_mmu(&tlb, 0, 0xc0000000);
    EXPECT_EQ(page_ref_count(p), 1);
    __free_page(p);
}

TEST_F(GatherTest, ATeardownFlushesTheWholeSpaceAndKeepsGatheringAcrossSizes)
{
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &mm, 0, 0xffffffff);
    EXPECT_TRUE(tlb.fullmm);
    EXPECT_EQ(tlb.start, GATHER_ALL);
    tlb_change_page_size(&tlb, 4096);
    tlb_change_page_size(&tlb, 8192);  // no flush in a teardown
    EXPECT_EQ(host::tlb_log.count, 0u);
    tlb_end_vma(&tlb, nullptr);
    EXPECT_EQ(host::tlb_log.count, 0u);
    tlb_finish_mmu(&tlb, 0, 0xffffffff);
    ASSERT_EQ(host::tlb_log.count, 1u);
    EXPECT_EQ(host::tlb_log.events[0].start, GATHER_ALL);
}

TEST_F(GatherTest, ChangingPageSizeOrEndingARegionFlushesWhatWasGathered)
{
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &mm, 0x400000, 0x800000);
    tlb_change_page_size(&tlb, 4096);
    tlb_flush_pte_range(&tlb, 0x401000, 4096);
    tlb_change_page_size(&tlb, 4096);
    EXPECT_EQ(host::tlb_log.count, 0u);
    tlb_change_page_size(&tlb, 8192);
    EXPECT_EQ(host::tlb_log.count, 1u);
    tlb_flush_pte_range(&tlb, 0x402000, 4096);
    tlb_end_vma(&tlb, nullptr);
    ASSERT_EQ(host::tlb_log.count, 2u);
    EXPECT_EQ(host::tlb_log.events[1].start, 0x402000u);
    EXPECT_EQ(host::tlb_log.events[1].end, 0x403000u);
    tlb_finish_mmu(&tlb, 0x400000, 0x800000);
    EXPECT_EQ(host::tlb_log.count, 2u);
}

TEST_F(GatherTest, AConcurrentGatherOnTheSameSpaceForcesAFullFlush)
{
    mmu_gather a, b;
    tlb_gather_mmu(&a, &mm, 0x400000, 0x800000);
    tlb_gather_mmu(&b, &mm, 0x800000, 0xc00000);
    EXPECT_EQ(mm.tlb_flush_pending.counter, 2);
    tlb_finish_mmu(&b, 0x800000, 0xc00000);  // b cleared nothing, but a may have
    ASSERT_EQ(host::tlb_log.count, 1u);
    EXPECT_EQ(host::tlb_log.events[0].start, GATHER_ALL);
    EXPECT_EQ(host::tlb_log.events[0].end, GATHER_ALL);
    tlb_finish_mmu(&a, 0x400000, 0x800000);
    EXPECT_EQ(host::tlb_log.count, 1u);
    EXPECT_EQ(mm.tlb_flush_pending.counter, 0);
}

TEST_F(GatherTest, TablesAreFreedAfterTheFlushAndAGracePeriod)
{
    ASSERT_NE(map_page(0x400000), nullptr);
    pmd_t* pmd = pgd_offset(&mm, 0x400000);
    pte_t* table = pmd_page_vaddr(*pmd);
    page* mapped = pte_page(*table);
    pte_clear(&mm, 0x400000, table);
    pmd_clear(pmd);
    mm_dec_nr_ptes(&mm);

    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &mm, 0x400000, 0x800000);
    tlb_change_page_size(&tlb, 4096);
    pte_free_tlb(&tlb, table, 0x400000);
    EXPECT_TRUE(tlb.freed_tables);
    tlb_finish_mmu(&tlb, 0x400000, 0x800000);
    EXPECT_EQ(host::tlb_log.count, 1u);
    // Flushed, but a lock-free walker may still be reading the table until the grace period.
    EXPECT_TRUE(PageTable(virt_to_page(table)));
    long live = host::pages_live();
    rcu_barrier();
    EXPECT_EQ(host::pages_live(), live - 2);  // the table and the batch page
    __free_page(mapped);
    EXPECT_EQ(host::pages_live(), baseline_pages);
}

TEST_F(GatherTest, ATableIsFreedAtOnceWhenNoBatchPageCanBeHad)
{
    ASSERT_NE(entry(0x400000), nullptr);
    pmd_t* pmd = pgd_offset(&mm, 0x400000);
    pte_t* table = pmd_page_vaddr(*pmd);
    pmd_clear(pmd);
    mmu_gather tlb;
    tlb_gather_mmu(&tlb, &mm, 0x400000, 0x800000);
    host::alloc_fail_after = 0;
    pte_free_tlb(&tlb, table, 0x400000);
    host::alloc_fail_after = -1;
    EXPECT_EQ(host::pages_live(), baseline_pages);
    tlb_finish_mmu(&tlb, 0x400000, 0x800000);
}

}  // namespace
}  // namespace mmutest
}  // namespace varnu
