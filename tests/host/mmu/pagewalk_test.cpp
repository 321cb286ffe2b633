// The page-table walker over a real two-level table: holes before, between and inside
// regions, per-slot and per-entry callbacks in address order, region tests, stop values,
// and the search for the entry that maps one page.
#include "mmu_fixture.h"

#include <varnu/errno.h>
#include <varnu/pagewalk.h>

namespace varnu::mmutest {
namespace {

// What the callbacks saw, one line each: "hole a-b", "pmd a-b", "pte a" (+ " mapped").
struct trace {
    std::vector<std::string> lines;
    int stop_at_pte = -1;  // index of the pte callback that returns -EIO
    int calls = 0;         // pte callbacks so far
    int empty = 0;         // of them on empty entries
};

std::string hex(unsigned long v)
{
    char b[32];
    snprintf(b, sizeof b, "%lx", v);
    return b;
}

int on_hole(unsigned long a, unsigned long b, mm_walk* w)
{
    static_cast<trace*>(w->private_data)->lines.push_back("hole " + hex(a) + "-" + hex(b));
    return 0;
}
int on_pmd(pgd_t* pmd, unsigned long a, unsigned long b, mm_walk* w)
{
    EXPECT_NE(w->vma, nullptr);
    static_cast<trace*>(w->private_data)->lines.push_back("pmd " + hex(a) + "-" + hex(b));
    return 0;
}
int on_pte(walk_pte_t* pte, unsigned long a, unsigned long b, mm_walk* w)
{
    auto* t = static_cast<trace*>(w->private_data);
    EXPECT_EQ(b, a + 4096);
    int index = t->calls++;
    if (pte_present(*pte))
        t->lines.push_back("pte " + hex(a) + " mapped");
    else
        t->empty++;
    return index == t->stop_at_pte ? -EIO : 0;
}

class WalkTest : public MmuTest {
protected:
    vm_area_struct low = {}, high = {}, raw = {};
    std::vector<page*> pages;

    void SetUp() override
    {
        MmuTest::SetUp();
        // [0x400000, 0x404000) with its second page mapped; [0x7ff000, 0x801000) across a
        // slot boundary with only its first page mapped (the second slot has no table);
        // [0x1000000, 0x1002000) of raw frames.
        region(low, 0x400000, 0x404000, 0, &high);
        region(high, 0x7ff000, 0x801000, 0, &raw);
        region(raw, 0x1000000, 0x1002000, 0x400, nullptr);
        mm.mmap = &low;
        pages.push_back(map_page(0x401000));
        pages.push_back(map_page(0x7ff000));
        pages.push_back(map_page(0x1000000));
        for (page* p : pages)
            ASSERT_NE(p, nullptr);
    }
    void TearDown() override
    {
        for (page* p : pages)
            __free_page(p);
        MmuTest::TearDown();
    }
    void region(vm_area_struct& v, unsigned long s, unsigned long e, unsigned long flags, vm_area_struct* next)
    {
        v.vm_start = s;
        v.vm_end = e;
        v.vm_flags = flags;
        v.vm_mm = &mm;
        v.vm_next = next;
    }
};

TEST_F(WalkTest, HolesAndRegionsAreVisitedInAddressOrder)
{
    const mm_walk_ops ops = {.pmd_entry = on_pmd, .pte_entry = on_pte, .pte_hole = on_hole};
    trace t;
    ASSERT_EQ(walk_page_range(&mm, 0x3fe000, 0x1003000, &ops, &t), 0);
    std::vector<std::string> want = {
        "hole 3fe000-400000",   // before the first region
        "pmd 400000-404000",    "pte 401000 mapped",
        "hole 404000-7ff000",   // between regions
        "pmd 7ff000-800000",    "pte 7ff000 mapped",
        "hole 800000-801000",   // inside the region: no table for that slot
        "hole 801000-c00000",   // holes are reported slot by slot
        "hole c00000-1000000",
        "hole 1000000-1002000", // raw frames: reported as a hole, entries not shown
        "hole 1002000-1003000", // after the last region
    };
    EXPECT_EQ(t.lines, want);
    // Empty entries are visited too: 3 in the first region, none in the second's first slot.
    EXPECT_EQ(t.empty, 3);
}

TEST_F(WalkTest, WithoutTableCallbacksNothingIsCalledNotEvenForHoles)
{
    const mm_walk_ops ops = {.pte_hole = on_hole};
    trace t;
    EXPECT_EQ(walk_page_range(&mm, 0x3fe000, 0x800000, &ops, &t), 0);
    EXPECT_TRUE(t.lines.empty());
}

int skip_walk(unsigned long, unsigned long, mm_walk*) { return 1; }
int refuse_walk(unsigned long, unsigned long, mm_walk* w) { return w->vma->vm_start == 0x7ff000 ? -EPERM : 0; }
int walk_raw(unsigned long, unsigned long, mm_walk*) { return 0; }
int hole_stops(unsigned long a, unsigned long, mm_walk*) { return a == 0x1000000 ? -ENOSPC : 0; }

TEST_F(WalkTest, RegionTestsSkipOrStopAndTheirResultIsTheWalks)
{
    struct {
        const char* what;
        mm_walk_ops ops;
        int result;
        std::vector<std::string> lines;
    } cases[] = {
        {"a positive test skips every region silently",
         {.pte_entry = on_pte, .pte_hole = on_hole, .test_walk = skip_walk}, 0,
         {"hole 3fe000-400000", "hole 404000-7ff000", "hole 801000-c00000", "hole c00000-1000000",
          "hole 1002000-1003000"}},
        {"a negative test stops the walk",
         {.pte_entry = on_pte, .pte_hole = on_hole, .test_walk = refuse_walk}, -EPERM,
         {"hole 3fe000-400000", "pte 401000 mapped", "hole 404000-7ff000"}},
        {"a test may let raw frames be walked",
         {.pte_entry = on_pte, .test_walk = walk_raw}, 0,
         {"pte 401000 mapped", "pte 7ff000 mapped", "pte 1000000 mapped"}},
        {"a hole callback's answer on raw frames stops the walk",
         {.pte_entry = on_pte, .pte_hole = hole_stops}, -ENOSPC,
         {"pte 401000 mapped", "pte 7ff000 mapped"}},
    };
    for (auto& c : cases) {
        trace t;
        EXPECT_EQ(walk_page_range(&mm, 0x3fe000, 0x1003000, &c.ops, &t), c.result) << c.what;
        EXPECT_EQ(t.lines, c.lines) << c.what;
    }
}

TEST_F(WalkTest, AnEntryCallbacksStopValueEndsTheWalk)
{
    const mm_walk_ops ops = {.pte_entry = on_pte, .pte_hole = on_hole};
    trace t;
    t.stop_at_pte = 1;  // the mapped entry at 0x401000 (after one empty one)
    EXPECT_EQ(walk_page_range(&mm, 0x400000, 0x1003000, &ops, &t), -EIO);
    EXPECT_EQ(t.lines, std::vector<std::string>{"pte 401000 mapped"});
}

TEST_F(WalkTest, BadArgumentsAreRefused)
{
    const mm_walk_ops ops = {.pte_entry = on_pte};
    trace t;
    EXPECT_EQ(walk_page_range(&mm, 0x400000, 0x400000, &ops, &t), -EINVAL);
    EXPECT_EQ(walk_page_range(&mm, 0x500000, 0x400000, &ops, &t), -EINVAL);
    EXPECT_EQ(walk_page_range(nullptr, 0x400000, 0x401000, &ops, &t), -EINVAL);
    EXPECT_EQ(walk_page_vma(nullptr, &ops, &t), -EINVAL);
    EXPECT_TRUE(t.lines.empty());
}

TEST_F(WalkTest, ABadDirectoryEntryIsClearedAndWalkedAsAHole)
{
    vm_area_struct big = {};
    region(big, 0x800000, 0xc00000, 0, nullptr);
    high.vm_next = &big;  // a region over the slot
    high.vm_end = 0x800000;
    mm.pgd[2] = 0x123;
    const mm_walk_ops ops = {.pmd_entry = on_pmd, .pte_entry = on_pte, .pte_hole = on_hole};
    trace t;
    EXPECT_EQ(walk_page_range(&mm, 0x800000, 0xc00000, &ops, &t), 0);
    EXPECT_EQ(t.lines, std::vector<std::string>{"hole 800000-c00000"});
    EXPECT_EQ(mm.pgd[2], 0u);
    EXPECT_TRUE(contains("bad pgd 00000123"));
}

TEST_F(WalkTest, OneRegionIsWalkedWhole)
{
    const mm_walk_ops ops = {.pmd_entry = on_pmd, .pte_entry = on_pte, .pte_hole = on_hole};
    trace t;
    EXPECT_EQ(walk_page_vma(&high, &ops, &t), 0);
    EXPECT_EQ(t.lines, (std::vector<std::string>{"pmd 7ff000-800000", "pte 7ff000 mapped", "hole 800000-801000"}));
    trace r;
    EXPECT_EQ(walk_page_vma(&raw, &ops, &r), 0);
    EXPECT_EQ(r.lines, std::vector<std::string>{"hole 1000000-1002000"});
}

TEST_F(WalkTest, TheEntryMappingAPageIsFoundWithItsLockHeld)
{
    page* p = pages[0];  // at 0x401000
    struct page_vma_mapped_walk w = {.page = p, .vma = &low, .address = 0x401000};
    ASSERT_TRUE(page_vma_mapped_walk(&w));
    EXPECT_EQ(pte_page(*w.pte), p);
    EXPECT_EQ(w.ptl, &mm.page_table_lock);
    EXPECT_TRUE(spin_is_locked(&mm.page_table_lock));
    EXPECT_FALSE(page_vma_mapped_walk(&w));  // one 4 KB page: nothing further
    EXPECT_FALSE(spin_is_locked(&mm.page_table_lock));
    EXPECT_EQ(w.pte, nullptr);

    struct {
        const char* what;
        unsigned long address;
        unsigned flags;
    } misses[] = {
        {"another page's entry", 0x7ff000, 0},
        {"an empty entry", 0x400000, PVMW_SYNC},
        {"no table", 0x800000, 0},
        {"a present entry when migration entries are asked for", 0x401000, PVMW_MIGRATION},
    };
    for (auto& m : misses) {
        struct page_vma_mapped_walk x = {.page = p, .vma = &low, .address = m.address, .flags = m.flags};
        EXPECT_FALSE(page_vma_mapped_walk(&x)) << m.what;
        EXPECT_FALSE(spin_is_locked(&mm.page_table_lock)) << m.what;
        EXPECT_EQ(x.pte, nullptr) << m.what;
    }
}

TEST_F(WalkTest, AMigrationEntryOfThePageIsFound)
{
    page* p = pages[0];
    pte_t* pte = entry(0x401000);
    *pte = swp_entry_pte(SWP_MIGRATION_WRITE, page_to_pfn(p));
    struct page_vma_mapped_walk w = {.page = p, .vma = &low, .address = 0x401000, .flags = PVMW_MIGRATION};
    ASSERT_TRUE(page_vma_mapped_walk(&w));
    EXPECT_EQ(w.pte, pte);
    page_vma_mapped_walk_done(&w);
    EXPECT_FALSE(spin_is_locked(&mm.page_table_lock));
    // An ordinary swap entry is no migration entry.
    *pte = swp_entry_pte(3, page_to_pfn(p));
    struct page_vma_mapped_walk s = {.page = p, .vma = &low, .address = 0x401000, .flags = PVMW_MIGRATION};
    EXPECT_FALSE(page_vma_mapped_walk(&s));
    *pte = 0;
}

}  // namespace
}  // namespace varnu::mmutest
