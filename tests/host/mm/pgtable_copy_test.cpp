// The copy of a region's entries at fork, the zap of a range, the page-table free with its
// floor and ceiling, and the entry rules (which page an entry stands for, bad-entry reports).
#include "zap_fixture.h"
#include "region_check.h"
#include <varnu/oom.h>
#include <varnu/sprintf.h>

#include <vector>

namespace varnu::zaptest {
namespace {

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

using CopyTest = ZapTest;

TEST_F(CopyTest, APrivateRegionEndsReadOnlyInBothWithEachPageMappedTwice)
{
    vm_area_struct* v = add(0x400000, 0x404000, RW);
    page* a = map(0x400000);
    page* b = map(0x403000);
    vm_area_struct* cv = add(child, 0x400000, 0x404000, RW);
    ASSERT_EQ(copy_page_range(&child, &mm, v), 0);

    for (auto [addr, p] : {std::pair{0x400000ul, a}, std::pair{0x403000ul, b}}) {
        pte_t parent = *entry(addr);
        pte_t copy = *entry_of(child, addr, false);
        EXPECT_FALSE(pte_write(parent)) << std::hex << addr;
        EXPECT_FALSE(pte_write(copy));
        EXPECT_FALSE(pte_young(copy));
        EXPECT_TRUE(pte_young(parent));
        EXPECT_EQ(pte_pfn(copy), page_to_pfn(p));
        EXPECT_EQ(page_mapcount(p), 2);
        EXPECT_EQ(page_count(p), 2);
    }
    EXPECT_EQ(*entry_of(child, 0x401000, false), 0u);
    EXPECT_EQ(rss(child, MM_ANONPAGES), 2);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 2);
    EXPECT_EQ(child.pgtables_bytes.counter, long(PG));
    (void)cv;
}

TEST_F(CopyTest, ASharedRegionKeepsWriteAccessAndTheCopyStartsClean)
{
    vm_area_struct* v = add(0x400000, 0x402000, RW | VM_SHARED | VM_MAYSHARE);
    page* a = map(0x400000, false);
    ASSERT_EQ(copy_page_range(&child, &mm, v), 0);
    pte_t copy = *entry_of(child, 0x400000, false);
    EXPECT_TRUE(pte_write(*entry(0x400000)));
    EXPECT_TRUE(pte_dirty(*entry(0x400000)));
    EXPECT_TRUE(pte_write(copy));
    EXPECT_FALSE(pte_dirty(copy));
    EXPECT_EQ(rss(child, MM_FILEPAGES), 1);
    EXPECT_EQ(page_mapcount(a), 2);
}

TEST_F(CopyTest, AFileRegionWithoutAnonymousPagesIsNotCopied)
{
    vm_area_struct* v = add(mm, 0x400000, 0x402000, RW, false);
    map(0x400000, false);
    ASSERT_EQ(copy_page_range(&child, &mm, v), 0);
    EXPECT_FALSE(has_table(child, 0x400000));
    EXPECT_EQ(rss(child, MM_FILEPAGES), 0);
}

// Fork's copy of the whole address space: every region but the VM_DONTCOPY one, in order and
// linked into the child's tree with its gaps (the skipped region's range is one free gap),
// pages shared copy-on-write, a wipe-on-fork region present but empty, and the skipped pages
// taken off the copied counters.
TEST_F(CopyTest, DupMmapCopiesEveryRegionButTheDontCopyOneIntoTheChildsTree)
{
    add(0x100000, 0x102000, RW);
    page* a = map(0x100000);
    add(0x300000, 0x301000, RW | VM_DONTCOPY);
    map(0x300000);
    add(0x500000, 0x502000, RW | VM_WIPEONFORK);
    map(0x500000);
    add(0x700000, 0x701000, RW);
    // mm_duplicate starts the child from a copy of the parent's record.
    child.total_vm = mm.total_vm;
    child.data_vm = mm.data_vm;

    ASSERT_EQ(dup_mmap(&child, &mm), 0);

    std::vector<std::pair<unsigned long, unsigned long>> regions;
    for (vm_area_struct* v = child.mmap; v; v = v->vm_next) {
        regions.push_back({v->vm_start, v->vm_end});
        EXPECT_EQ(v->vm_mm, &child);
        EXPECT_EQ(find_vma(&child, v->vm_start), v);
    }
    const std::vector<std::pair<unsigned long, unsigned long>> want = {
        {0x100000, 0x102000}, {0x500000, 0x502000}, {0x700000, 0x701000}};
    EXPECT_EQ(regions, want);
    EXPECT_EQ(child.map_count, 3);
    EXPECT_EQ(find_vma(&child, 0x300000)->vm_start, 0x500000ul);
    EXPECT_EQ(child.highest_vm_end, 0x701000ul);
    ASSERT_NE(child.mm_rb.node, nullptr);
    EXPECT_EQ(rb_entry(child.mm_rb.node, &vm_area_struct::vm_rb)->rb_subtree_gap, 0x500000ul - 0x102000ul);

    EXPECT_FALSE(pte_write(*entry(0x100000)));
    EXPECT_EQ(pte_pfn(*entry_of(child, 0x100000, false)), page_to_pfn(a));
    EXPECT_EQ(page_mapcount(a), 2);
    EXPECT_EQ(*entry_of(child, 0x500000, false), 0u);
    EXPECT_EQ(rss(child, MM_ANONPAGES), 1);
    EXPECT_EQ(child.total_vm, mm.total_vm - 1);
}

// The child's tree is built over the copied list in one pass. For counts that fill the last
// level of the tree, leave it partial by one or more, and with regions left out: the tree
// keeps the red-black rules, the list's order and each subtree's largest gap (the gaps differ
// from region to region), finds every region, and goes on through the general code's
// insertions and removals.
TEST_F(CopyTest, TheChildsTreeIsValidForEveryRegionCountAndTakesLaterChanges)
{
    struct tree_case {
        int regions;
        int dontcopy_every;  // 0: none left out
    };
    const tree_case cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0},  {6, 0},  {7, 0}, {8, 0},
                               {14, 0}, {15, 0}, {16, 0}, {33, 0}, {9, 3}, {20, 4}, {4, 1}};  // the last: every region left out
    for (const tree_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.regions << " regions, every " << c.dontcopy_every << " left out");
        mm_struct parent, copy;
        ASSERT_TRUE(host::mm_record_init(parent));
        ASSERT_TRUE(host::mm_record_init(copy));
        unsigned long at = 0x100000;
        int copied = 0;
        for (int i = 0; i < c.regions; i++) {
            bool skip = c.dontcopy_every && i % c.dontcopy_every == 0;
            add(parent, at, at + PG, RW | (skip ? VM_DONTCOPY : 0), false);
            copied += !skip;
            at += PG * (2 + (i * 7) % 5);  // gaps of 1 to 5 pages
        }
        ASSERT_EQ(dup_mmap(&copy, &parent), 0);
        EXPECT_EQ(copy.map_count, copied);
        regioncheck::check_region_set(copy);
        for (vm_area_struct* v = copy.mmap; v; v = v->vm_next) {
            EXPECT_EQ(find_vma(&copy, v->vm_start), v);
            EXPECT_EQ(find_vma(&copy, v->vm_start - 1), v) << "the free page below finds it too";
        }

        // A region in the free range above the others and one in a hole, then one removed.
        vm_area_struct* top = vma_alloc_for_mm(&copy);
        top->vm_start = at;
        top->vm_end = at + PG;
        top->vm_ops = nullptr;
        ASSERT_EQ(insert_vm_struct(&copy, top), 0);
        vm_area_struct* hole = vma_alloc_for_mm(&copy);
        hole->vm_start = copy.mmap->vm_end;
        hole->vm_end = hole->vm_start + PG;
        hole->vm_ops = nullptr;
        ASSERT_EQ(insert_vm_struct(&copy, hole), 0);
        regioncheck::check_region_set(copy);
        vm_area_struct* victim = copy.mmap->vm_next;
        ASSERT_EQ(do_munmap(&copy, victim->vm_start, PG, nullptr), 0);
        regioncheck::check_region_set(copy);
        EXPECT_EQ(copy.map_count, copied + 1);

        host::mm_record_exit(copy);
        host::mm_record_exit(parent);
    }
}

TEST_F(CopyTest, ARegionAcrossTwoTablesIsCopiedIntoTwoChildTablesAndFailsCleanlyWithoutMemory)
{
    vm_area_struct* v = add(0x3ff000, 0x401000, RW);
    map(0x3ff000);
    map(0x400000);
    ASSERT_EQ(copy_page_range(&child, &mm, v), 0);
    EXPECT_TRUE(has_table(child, 0x3ff000));
    EXPECT_TRUE(has_table(child, 0x400000));
    EXPECT_EQ(rss(child, MM_ANONPAGES), 2);

    // A second child that cannot get its first table: -ENOMEM, nothing counted.
    mm_struct other;
    ASSERT_TRUE(host::mm_record_init(other));
    // Tables come from the page allocator: exhaust it. There is no process to kill, so the
    // killer is off (as while the system freezes) and the allocations fail instead.
    struct killer_off {
        killer_off() { oom_killer_disabled = true; }
        ~killer_off() { oom_killer_disabled = false; }
    } off;
    std::vector<page*> hog;
    while (page* p = alloc_page(GFP_KERNEL | __GFP_NOWARN))
        hog.push_back(p);
    EXPECT_EQ(copy_page_range(&other, &mm, v), -ENOMEM);
    EXPECT_EQ(rss(other, MM_ANONPAGES), 0);
    for (page* p : hog)
        __free_page(p);
    pgd_free(&other, other.pgd);
}

// A sparse region across a table boundary, long enough for the copy's progress count to pass
// its step several times: exactly the present entries arrive, each at its own address.
TEST_F(CopyTest, ASparseRegionCopiesEachPresentEntryAtItsOwnAddress)
{
    const unsigned long start = 0x3e0000, end = 0x420000;
    vm_area_struct* v = add(start, end, RW);
    std::vector<std::pair<unsigned long, page*>> present;
    for (unsigned long a = start; a < end; a += 7 * PG)
        present.push_back({a, map(a)});
    ASSERT_EQ(copy_page_range(&child, &mm, v), 0);
    size_t copied = 0;
    for (unsigned long a = start; a < end; a += PG) {
        pte_t* e = entry_of(child, a, false);
        pte_t copy = e ? *e : 0;
        if (copy)
            copied++;
        if ((a - start) % (7 * PG) == 0) {
            page* p = present[(a - start) / (7 * PG)].second;
            EXPECT_EQ(pte_pfn(copy), page_to_pfn(p)) << std::hex << a;
            EXPECT_EQ(page_mapcount(p), 2) << std::hex << a;
        } else {
            EXPECT_EQ(copy, 0u) << std::hex << a;
        }
    }
    EXPECT_EQ(copied, present.size());
    EXPECT_EQ(rss(child, MM_ANONPAGES), long(present.size()));
}

TEST_F(CopyTest, AWriteMigrationEntryOfAPrivateRegionTurnsReadInBoth)
{
    vm_area_struct* v = add(0x400000, 0x401000, RW);
    page* p = alloc_page(GFP_KERNEL);
    p->mapping = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(v->anon_vma) | PAGE_MAPPING_ANON);
    p->index = 0x400;
    p->flags |= PG_locked;
    pte_t* pte = entry_of(mm, 0x400000, true);
    *pte = swp_entry_pte(SWP_MIGRATION_WRITE, page_to_pfn(p));
    ASSERT_EQ(copy_page_range(&child, &mm, v), 0);
    EXPECT_EQ(pte_swp_type(*pte), SWP_MIGRATION_READ);
    EXPECT_EQ(*entry_of(child, 0x400000, false), *pte);
    EXPECT_EQ(rss(child, MM_ANONPAGES), 1);
    // The parent's teardown finds the page through the entry; the count is the child's.
    *pte = 0;
    atomic_set(&child.rss_stat[MM_ANONPAGES], 0);
    *entry_of(child, 0x400000, false) = 0;
    p->flags &= ~PG_locked;
    __free_page(p);
}

using ZapRangeTest = ZapTest;

TEST_F(ZapRangeTest, ZappingARangeClearsItsEntriesAndFreesItsPagesAfterTheFlush)
{
    vm_area_struct* v = add(0x400000, 0x408000, RW);
    std::vector<page*> pages;
    for (unsigned long a = 0x400000; a < 0x408000; a += PG)
        pages.push_back(map(a));
    EXPECT_EQ(pages_now(), 1 + 8);  // the table and the pages

    zap_page_range(v, 0x402000, 3 * PG);
    for (unsigned long a = 0x400000; a < 0x408000; a += PG) {
        bool zapped = a >= 0x402000 && a < 0x405000;
        EXPECT_EQ(*entry(a) == 0, zapped) << std::hex << a;
    }
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 5);
    EXPECT_EQ(pages_now(), 1 + 5);
    ASSERT_GE(host::tlb_log.count, 1u);
    EXPECT_EQ(host::tlb_log.events[0].start, 0x402000u);
    EXPECT_EQ(host::tlb_log.events[0].end, 0x405000u);
    EXPECT_GE(mm.hiwater_rss, 8u);
    // The table stays: the region still needs it.
    EXPECT_TRUE(has_table(mm, 0x400000));
}

// Entries in runs and alone, at even and odd places, with empty ones around them and at the
// range's edges: the zap clears exactly the range's entries, counts each kind, and flushes from
// the first entry it cleared to the last.
TEST_F(ZapRangeTest, ASparseRangeLosesExactlyItsEntriesAndFlushesFromTheFirstToTheLast)
{
    struct row {
        const char* name;
        std::vector<unsigned> mapped;  // page indices; even ones anonymous, odd ones a file's
        unsigned first, count;         // the zapped pages
    };
    const row rows[] = {
        {"nothing mapped", {}, 0, 16},
        {"the first entry alone", {0}, 0, 16},
        {"the last entry alone", {15}, 0, 16},
        {"an odd place alone", {7}, 0, 16},
        {"a pair across an even boundary", {5, 6}, 0, 16},
        {"runs and singles", {1, 2, 3, 8, 13, 14}, 0, 16},
        {"an odd range's edges", {2, 3, 9, 10}, 3, 7},
        {"one page at an odd place", {4, 5, 6}, 5, 1},
        {"every entry", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, 16},
    };
    unsigned long base = 0x400000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        base += 32 * PG;  // a region of its own in the same table, with a gap to the last
        vm_area_struct* v = add(base, base + 16 * PG, RW);
        for (unsigned i : r.mapped)
            ASSERT_NE(map(base + i * PG, i % 2 == 0), nullptr);
        const long pages = pages_now(), anon = rss(mm, MM_ANONPAGES), file = rss(mm, MM_FILEPAGES);
        host::tlb_log_reset();

        zap_page_range(v, base + r.first * PG, r.count * PG);

        long anon_zapped = 0, file_zapped = 0;
        unsigned lo = ~0u, hi = 0;
        for (unsigned i : r.mapped) {
            bool inside = i >= r.first && i < r.first + r.count;
            EXPECT_EQ(*entry(base + i * PG) == 0, inside) << i;
            if (!inside)
                continue;
            (i % 2 == 0 ? anon_zapped : file_zapped)++;
            lo = i < lo ? i : lo;
            hi = i + 1;
        }
        EXPECT_EQ(rss(mm, MM_ANONPAGES), anon - anon_zapped);
        EXPECT_EQ(rss(mm, MM_FILEPAGES), file - file_zapped);
        EXPECT_EQ(pages_now(), pages - anon_zapped - file_zapped);
        if (anon_zapped + file_zapped) {
            ASSERT_GE(host::tlb_log.count, 1u);
            EXPECT_EQ(host::tlb_log.events[0].start, base + lo * PG);
            EXPECT_EQ(host::tlb_log.events[0].end, base + hi * PG);
        } else {
            EXPECT_EQ(host::tlb_log.count, 0u);
        }
    }
}

TEST_F(ZapRangeTest, ZappingWalksOnIntoTheFollowingRegionsAndKeepsFilePageState)
{
    vm_area_struct* v = add(0x400000, 0x402000, RW);
    add(mm, 0x402000, 0x404000, RW | VM_SHARED, false);
    map(0x400000);
    page* dirty = map(0x402000, false, PTE_DIRTY);
    page* young = map(0x403000, false, PTE_ACCESSED);
    get_page(dirty);  // kept to look at after the zap
    get_page(young);
    zap_page_range(v, 0x400000, 4 * PG);
    EXPECT_EQ(*entry(0x402000), 0u);
    EXPECT_EQ(*entry(0x403000), 0u);
    EXPECT_TRUE(dirty->flags & PG_dirty);
    EXPECT_FALSE(young->flags & PG_dirty);
    EXPECT_TRUE(young->flags & PG_referenced);
    EXPECT_EQ(rss(mm, MM_FILEPAGES), 0);
    EXPECT_EQ(rss(mm, MM_ANONPAGES), 0);
    EXPECT_EQ(page_mapcount(dirty), 0);
    put_page(dirty);
    put_page(young);
}

TEST_F(ZapRangeTest, AFilterLeavesPagesOfOtherMappingsAndSwapEntries)
{
    vm_area_struct* v = add(0x400000, 0x403000, RW);
    map(0x400000);  // anonymous: a private copy
    pte_t* swp = entry_of(mm, 0x401000, true);
    *swp = swp_entry_pte(1, 77);
    long word;
    zap_details details = {reinterpret_cast<address_space*>(&word), 0, ~0ul};
    zap_page_range_single(v, 0x400000, 3 * PG, &details);
    EXPECT_NE(*entry(0x400000), 0u);
    EXPECT_EQ(*swp, swp_entry_pte(1, 77));
    *swp = 0;
}

TEST_F(ZapRangeTest, ASwapEntryOfNoSwapAreaIsReportedAndCleared)
{
    vm_area_struct* v = add(0x400000, 0x401000, RW);
    pte_t* swp = entry_of(mm, 0x400000, true);
    *swp = swp_entry_pte(2, 5);
    add_mm_counter(&mm, MM_SWAPENTS, 1);
    zap_page_range(v, 0x400000, PG);
    EXPECT_EQ(*swp, 0u);
    EXPECT_EQ(rss(mm, MM_SWAPENTS), 0);
    EXPECT_TRUE(contains("BUG: Bad page map in process"));
}

TEST_F(ZapRangeTest, ZapVmaPtesActsOnlyOnARawFrameRegionAndARangeInsideIt)
{
    struct row {
        unsigned long flags, addr, size;
        bool zapped;
    } rows[] = {
        {RW, 0x400000, PG, false},                   // ordinary region
        {RW | VM_PFNMAP, 0x3ff000, 2 * PG, false},   // starts below
        {RW | VM_PFNMAP, 0x401000, 2 * PG, false},   // runs past the end
        {RW | VM_PFNMAP, 0x401000, ~0ul, false},     // wraps
        {RW | VM_PFNMAP, 0x401000, PG, true},
    };
    for (const row& r : rows) {
        vm_area_struct* v = add(mm, 0x400000, 0x402000, r.flags, false);
        pte_t* pte = entry_of(mm, 0x401000, true);
        *pte = pte_mkspecial(pfn_pte(0x12345, PAGE_SHARED));
        zap_vma_ptes(v, r.addr, r.size);
        EXPECT_EQ(*pte == 0, r.zapped) << std::hex << r.flags << " " << r.addr << " " << r.size;
        *pte = 0;
        EXPECT_EQ(do_munmap(&mm, 0x400000, 2 * PG, nullptr), 0);
    }
    EXPECT_FALSE(contains("Bad page map"));
}

using FreeTablesTest = ZapTest;

// free_pgd_range over [start, end) with the given floor and ceiling: which of the tables at
// 0x0, 0x400000, 0x800000 and 0xc00000 are left.
TEST_F(FreeTablesTest, FloorAndCeilingKeepTheTablesOfTheNeighbours)
{
    struct row {
        unsigned long start, end, floor, ceiling;
        bool left[4];
    } rows[] = {
        {0x400000, 0x800000, 0, 0, {true, false, true, true}},
        {0x401000, 0x402000, 0, 0, {true, false, true, true}},
        // The previous region ends inside the first slot: it keeps that table.
        {0x401000, 0x402000, 0x401000, 0, {true, true, true, true}},
        // The next region starts inside the last slot.
        {0x400000, 0xc01000, 0, 0xc02000, {true, false, false, true}},
        {0x400000, 0xc01000, 0x3ff000, 0xc02000, {true, false, false, true}},
        {0x000000, 0x1000000, 0, 0, {false, false, false, false}},
        // The next region starts in the same slot, or right after it.
        {0x400000, 0x401000, 0, 0x7ff000, {true, true, true, true}},
        {0x400000, 0x401000, 0, 0x800000, {true, false, true, true}},
        {0x400000, 0x401000, 0, 0x401000, {true, true, true, true}},
    };
    for (const row& r : rows) {
        for (unsigned long a = 0; a < 0x1000000; a += MB4)
            ASSERT_NE(entry_of(mm, a, true), nullptr);
        mmu_gather tlb;
        tlb_gather_mmu(&tlb, &mm, r.start, r.end);
        free_pgd_range(&tlb, r.start, r.end, r.floor, r.ceiling);
        tlb_finish_mmu(&tlb, r.start, r.end);
        long left = 0;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(has_table(mm, i * MB4), r.left[i]) << std::hex << r.start << "-" << r.end << " floor "
                                                           << r.floor << " ceiling " << r.ceiling << " slot " << i;
            left += r.left[i];
        }
        EXPECT_EQ(mm.pgtables_bytes.counter, left * long(PG));
        EXPECT_EQ(pages_now(), left);
        // Clear for the next row.
        tlb_gather_mmu(&tlb, &mm, 0, GATHER_ALL);
        free_pgd_range(&tlb, 0, 0x1000000, 0, 0);
        tlb_finish_mmu(&tlb, 0, GATHER_ALL);
        EXPECT_EQ(pages_now(), 0);
    }
}

TEST_F(FreeTablesTest, FreePgtablesOfOneRegionKeepsTheTableItSharesWithANeighbour)
{
    add(0x400000, 0x401000);
    vm_area_struct* v = add(0x402000, 0x403000);
    add(0x802000, 0x803000);
    map(0x400000);
    map(0x402000);
    map(0x802000);
    // Unmapping the middle region frees nothing: both its slots are shared or its own
    // table serves the first region too.
    EXPECT_EQ(do_munmap(&mm, 0x402000, PG, nullptr), 0);
    EXPECT_TRUE(has_table(mm, 0x400000));
    EXPECT_EQ(*entry(0x402000), 0u);
    // The last region has its slot to itself: its table goes with it.
    EXPECT_EQ(do_munmap(&mm, 0x802000, PG, nullptr), 0);
    EXPECT_FALSE(has_table(mm, 0x802000));
    EXPECT_EQ(pages_now(), 1 + 1);
    (void)v;
}

using EntryRuleTest = ZapTest;

TEST_F(EntryRuleTest, TheRuleForEachKindOfEntry)
{
    vm_area_struct* plain = add(mm, 0x400000, 0x401000, RW, false);
    vm_area_struct* raw = add(mm, 0x500000, 0x501000, RW | VM_PFNMAP, false);
    page* p = alloc_page(GFP_KERNEL);
    unsigned long pfn = page_to_pfn(p);
    unsigned long saved_zero = zero_pfn;
    zero_pfn = pfn + 1;

    EXPECT_EQ(vm_normal_page(plain, 0x400000, pfn_pte(pfn, PAGE_SHARED)), p);
    EXPECT_EQ(vm_normal_page(raw, 0x500000, pte_mkspecial(pfn_pte(pfn, PAGE_SHARED))), nullptr);
    EXPECT_EQ(vm_normal_page(plain, 0x400000, pte_mkspecial(pfn_pte(pfn + 1, PAGE_READONLY))), nullptr);
    EXPECT_FALSE(contains("Bad page map"));

    EXPECT_EQ(vm_normal_page(plain, 0x400000, pfn_pte(highest_memmap_pfn + 1, PAGE_SHARED)), nullptr);
    EXPECT_TRUE(contains("BUG: Bad page map in process"));
    EXPECT_TRUE(contains("vm_flags:00000033"));
    out.clear();
    EXPECT_EQ(vm_normal_page(plain, 0x400000, pte_mkspecial(pfn_pte(pfn, PAGE_SHARED))), nullptr);
    EXPECT_TRUE(contains("BUG: Bad page map in process"));
    zero_pfn = saved_zero;
    __free_page(p);
}

TEST_F(EntryRuleTest, BadEntryReportsAreLimitedToSixtyAMinute)
{
    vm_area_struct* v = add(mm, 0x400000, 0x401000, RW, false);
    jiffies += 100 * 60 * HZ;  // a fresh window whatever earlier tests reported
    for (int i = 0; i < 200; i++)
        print_bad_pte(v, 0x400000, 0x1000, nullptr);
    out.clear();
    jiffies += 20 * HZ;
    print_bad_pte(v, 0x400000, 0x1000, nullptr);
    EXPECT_FALSE(contains("Bad page map"));
    jiffies += 61 * HZ;
    print_bad_pte(v, 0x400000, 0x1000, nullptr);
    EXPECT_TRUE(contains("BUG: Bad page map: "));
    EXPECT_TRUE(contains(" messages suppressed"));
    EXPECT_TRUE(contains("BUG: Bad page map in process"));
}

// The report of a file region names the region's fault operation, the file's mmap
// operation and its mapping's page-read operation; each is none where the record has none.
unsigned bad_map_fault(vm_fault*) { return 0; }
int bad_map_mmap(filp*, vm_area_struct*) { return 0; }
int bad_map_readpage(filp*, page*) { return 0; }

TEST_F(EntryRuleTest, AFileRegionsReportNamesItsOperations)
{
    static const vm_operations vmops = {.fault = bad_map_fault};
    static const file_operations fops = {.mmap = bad_map_mmap};
    static const address_space_operations aops = {.readpage = bad_map_readpage};
    static const address_space_operations no_aops = {};
    address_space mapping{};
    dentry d{};
    d.d_parent = &d;
    d.d_name.name = "mapped";
    filp f{};
    f.f_path.dentry = &d;
    f.f_mapping = &mapping;
    struct {
        const file_operations* f_op;
        const address_space_operations* a_ops;
        void* mmap;
        void* readpage;
    } cases[] = {
        {&fops, &aops, reinterpret_cast<void*>(bad_map_mmap), reinterpret_cast<void*>(bad_map_readpage)},
        {nullptr, &no_aops, nullptr, nullptr},
        {&fops, nullptr, reinterpret_cast<void*>(bad_map_mmap), nullptr},
    };
    vm_area_struct* v = add(mm, 0x400000, 0x401000, RW, false);
    v->vm_ops = &vmops;
    v->vm_file = &f;
    for (auto& c : cases) {
        f.f_op = c.f_op;
        mapping.a_ops = c.a_ops;
        jiffies += 100 * 60 * HZ;  // a fresh window of reports
        out.clear();
        print_bad_pte(v, 0x400000, 0x1000, nullptr);
        char want[200];
        varnu::snprintf(want, sizeof want, "file:mapped fault:%ps mmap:%ps readpage:%ps\n",
                 reinterpret_cast<void*>(bad_map_fault), c.mmap, c.readpage);
        EXPECT_TRUE(contains(want)) << want << "\n" << out;
    }
    v->vm_file = nullptr;
    v->vm_ops = nullptr;
}

TEST(MappingRangeTest, BytesToPagesWithTheEndOfFileCases)
{
    // nr as a 64-bit count; a 32-bit long holds it modulo 2^32 (all 2^32 pages read as 0,
    // which the walk takes as running to the last index).
    struct row {
        long long begin, len;
        unsigned long first;
        u64 nr;
    } rows[] = {
        {0, 4096, 0, 1},
        {4096, 1, 1, 1},
        {8192, 8193, 2, 3},
        {4096, 0, 1, (1ull << 32) - 1},
        {0, 1ll << 45, 0, 1ull << 32},
        {4096 * 10, (1ll << 44) - 4096 * 10, 10, (1ull << 32) - 10},
    };
    for (const row& r : rows) {
        unsigned long first, nr;
        mapping_range_pages(r.begin, r.len, &first, &nr);
        EXPECT_EQ(first, r.first) << r.begin << "+" << r.len;
        EXPECT_EQ(nr, static_cast<unsigned long>(r.nr)) << r.begin << "+" << r.len;
    }
}

}  // namespace
}  // namespace varnu::zaptest
