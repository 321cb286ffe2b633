// User page tables: directories and tables from their allocators, table installation with
// its accounting, the entry format, and the helpers that clear entries with a flush.
#include "mmu_fixture.h"

#include <varnu/mmzone.h>
#include <varnu/vmstat.h>

namespace varnu::mmutest {
namespace {

using PageTableTest = MmuTest;

TEST_F(PageTableTest, ANewDirectoryIsEmptyEvenWhenItsObjectWasUsedBefore)
{
    // Given back dirty: an entry left with its table still counted (a directory whose tables
    // were all freed again counts none and is empty).
    mm.pgd[3] = 0x1234;
    mm.pgtables_bytes.counter = long(PTE_TABLE_BYTES);
    pgd_free(&mm, mm.pgd);
    mm.pgtables_bytes.counter = 0;
    mm.pgd = pgd_alloc(&mm);
    ASSERT_NE(mm.pgd, nullptr);
    for (unsigned i = 0; i < PTRS_PER_PGD; i++)
        ASSERT_EQ(mm.pgd[i], 0u) << i;
}

TEST_F(PageTableTest, InstallingATableAccountsItAndAnInstalledOneIsKept)
{
    zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    unsigned long tables = zone_page_state(z, NR_PAGETABLE);
    unsigned long addr = 0x10400000;
    pmd_t* pmd = pgd_offset(&mm, addr);
    ASSERT_EQ(__pte_alloc(&mm, pmd), 0);
    ASSERT_TRUE(pmd_present(*pmd));
    EXPECT_FALSE(pmd_bad(*pmd));
    EXPECT_EQ(pmd - mm.pgd, long(addr >> 22));
    page* tp = pmd_page(*pmd);
    EXPECT_TRUE(PageTable(tp));
    EXPECT_EQ(tp->private_data, 1u);
    EXPECT_EQ(mm.pgtables_bytes.counter, 4096);
    EXPECT_EQ(zone_page_state(z, NR_PAGETABLE), tables + 1);
    for (unsigned i = 0; i < PTRS_PER_PTE; i++)
        ASSERT_EQ(pmd_page_vaddr(*pmd)[i], 0u);

    // A second installation over a populated entry (a racing fault won) keeps the first table
    // and gives the new one back.
    pmd_t before = *pmd;
    long live = host::pages_live();
    EXPECT_EQ(__pte_alloc(&mm, pmd), 0);
    EXPECT_EQ(*pmd, before);
    EXPECT_EQ(host::pages_live(), live);
    EXPECT_EQ(mm.pgtables_bytes.counter, 4096);

    pte_free(&mm, pmd_page_vaddr(*pmd));
    *pmd = 0;
    EXPECT_EQ(zone_page_state(z, NR_PAGETABLE), tables);
    EXPECT_EQ(host::pages_live(), baseline_pages);
}

TEST_F(PageTableTest, NoMemoryForATableLeavesTheEntryEmpty)
{
    pmd_t* pmd = pgd_offset(&mm, 0x400000);
    host::alloc_fail_after = 0;
    EXPECT_EQ(__pte_alloc(&mm, pmd), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(pmd_none(*pmd));
    EXPECT_EQ(mm.pgtables_bytes.counter, 0);
}

TEST_F(PageTableTest, EntriesKeepFrameAndStateThroughProtectionChanges)
{
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    pte_t pte = mk_pte(p, PAGE_SHARED);
    EXPECT_EQ(pte_pfn(pte), page_to_pfn(p));
    EXPECT_EQ(pte_page(pte), p);
    EXPECT_TRUE(pte_present(pte) && pte_write(pte) && pte_young(pte) && !pte_dirty(pte));
    pte = pte_mkold(pte_mkdirty(pte_wrprotect(pte)));
    EXPECT_FALSE(pte_write(pte) || pte_young(pte));
    EXPECT_TRUE(pte_dirty(pte));
    // A new protection replaces permissions, never the frame or the dirty state.
    pte_t ro = pte_modify(pte_mkspecial(pte), PAGE_READONLY_X);
    EXPECT_EQ(pte_pfn(ro), page_to_pfn(p));
    EXPECT_TRUE(pte_dirty(ro) && pte_special(ro) && pte_exec(ro) && pte_user(ro));
    EXPECT_FALSE(pte_write(ro));
    __free_page(p);
}

TEST_F(PageTableTest, SwapAndMigrationEntriesAreNeverPresent)
{
    struct {
        unsigned type;
        unsigned long offset;
        bool migration;
    } cases[] = {{0, 1, false}, {1, 0xffffff, false}, {29, 77, false}, {30, 5, true}, {31, 0x12345, true}};
    for (auto& c : cases) {
        pte_t e = swp_entry_pte(c.type, c.offset);
        EXPECT_FALSE(pte_present(e)) << c.type;
        EXPECT_TRUE(is_swap_pte(e)) << c.type;
        EXPECT_EQ(pte_swp_type(e), c.type);
        EXPECT_EQ(pte_swp_offset(e), c.offset);
        EXPECT_EQ(is_migration_pte(e), c.migration) << c.type;
    }
    EXPECT_FALSE(is_swap_pte(0));
}

TEST_F(PageTableTest, ClearingHelpersFlushOnlyWhatTheTlbCanHold)
{
    vm_area_struct vma = {};
    vma.vm_mm = &mm;
    unsigned long addr = 0x20000000;
    page* p = map_page(addr);
    ASSERT_NE(p, nullptr);
    pte_t* pte = entry(addr);
    pte_t mapped = *pte;

    EXPECT_TRUE(ptep_clear_flush_young(&vma, addr, pte));
    EXPECT_FALSE(pte_young(*pte));
    ASSERT_EQ(host::tlb_log.count, 1u);
    EXPECT_EQ(host::tlb_log.events[0].op, host::tlb_op::page);
    EXPECT_EQ(host::tlb_log.events[0].start, addr);
    // Already old: no entry of it can be in the TLB with the accessed state to lose.
    EXPECT_FALSE(ptep_clear_flush_young(&vma, addr, pte));
    EXPECT_EQ(host::tlb_log.count, 1u);

    EXPECT_EQ(ptep_clear_flush(&vma, addr, pte), pte_mkold(mapped));
    EXPECT_TRUE(pte_none(*pte));
    EXPECT_EQ(host::tlb_log.count, 2u);
    __free_page(p);
}

TEST_F(PageTableTest, ABadDirectoryEntryIsReportedAndCleared)
{
    mm.pgd[7] = 0x5a5;
    pgd_clear_bad(&mm.pgd[7]);
    EXPECT_EQ(mm.pgd[7], 0u);
    EXPECT_TRUE(contains("mm/pgtable-generic.cpp:41: bad pgd 000005a5.")) << out;
}

}  // namespace
}  // namespace varnu::mmutest
