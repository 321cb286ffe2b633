// The area allocator: lowest-fit placement with alignment, splits and merges of free ranges,
// exhaustion and its warning, the purge notifiers, lazy freeing and its purge threshold,
// and the descriptors' alignment and lookups. Bookkeeping-only cases use addresses far
// below the window, which no mapping ever uses.
#include <random>

#include <varnu/err.h>
#include <varnu/notifier.h>
#include <varnu/rcupdate.h>

#include "vmalloc_fixture.h"

namespace varnu::vmtest {
namespace {

using AreaTest = VmallocTest;

TEST_F(AreaTest, AlignmentLargerThanSizeSplitsAFreeRangeInTwo)
{
    vmap_area* fence = alloc_vmap_area(0x1000, 0x1000, 0x9000, 0xa000, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(fence));
    EXPECT_EQ(fence->range_start, 0x9000ul);
    EXPECT_EQ(free_ranges(0, 0x9000), (std::vector<range>{{1, 0x9000}}));

    vmap_area* va = alloc_vmap_area(0x1000, 0x4000, 0x1000, 0x9000, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(va));
    EXPECT_EQ(va->range_start, 0x4000ul);
    EXPECT_EQ(va->range_end, 0x5000ul);
    EXPECT_EQ(va->vm, nullptr);
    EXPECT_EQ(free_ranges(0, 0x9000), (std::vector<range>{{1, 0x4000}, {0x5000, 0x9000}}));
    EXPECT_TRUE(free_tree_sound());

    // Freed and purged, both ranges merge back with their neighbours into one.
    vmap_area_free_lazy(va);
    vmap_area_free_lazy(fence);
    EXPECT_EQ(free_ranges(0, 0x9000).size(), 2u);  // still lazily held
    settle();
    auto after = free_ranges(0, 0x10000);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].first, 1ul);
    EXPECT_GT(after[0].second, 0xa000ul);
}

TEST_F(AreaTest, ExactFitRemovesTheFreeRecordAndPurgeMergesOrInserts)
{
    const unsigned long base = 0x100000;
    vmap_area* a = alloc_vmap_area(0x1000, 0x1000, base, base + 0x1000, GFP_KERNEL);
    vmap_area* b = alloc_vmap_area(0x1000, 0x1000, base + 0x2000, base + 0x3000, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    auto hole = free_ranges(base, base + 0x3000);
    EXPECT_EQ(hole, (std::vector<range>{{base + 0x1000, base + 0x2000}}));
    vmap_area* c = alloc_vmap_area(0x1000, 0x1000, base + 0x1000, base + 0x2000, GFP_KERNEL);  // exact fit
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_TRUE(free_ranges(base, base + 0x3000).empty());

    // The middle one alone comes back as a record of its own, touching no free neighbour.
    vmap_area_free_lazy(c);
    settle();
    EXPECT_EQ(free_ranges(base, base + 0x3000), (std::vector<range>{{base + 0x1000, base + 0x2000}}));
    vmap_area_free_lazy(a);
    vmap_area_free_lazy(b);
    settle();
    auto all = free_ranges(base, base + 0x3000);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_LT(all[0].first, base);
    EXPECT_GT(all[0].second, base + 0x3000);
}

// Random allocations and frees in a small window against a model that places each request
// at the lowest aligned address that is free.
TEST_F(AreaTest, PlacementMatchesALowestFitModel)
{
    const unsigned long lo = 0x400000, hi = 0x480000;  // 128 pages
    std::vector<bool> used((hi - lo) / 0x1000, false);
    std::vector<vmap_area*> live;
    std::mt19937 rng(7);
    auto model_fit = [&](unsigned long size, unsigned long align) -> unsigned long {
        unsigned long step = align < 0x1000 ? 0x1000 : align;
        for (unsigned long s = (lo + step - 1) & ~(step - 1); s + size <= hi; s += step) {
            bool free = true;
            for (unsigned long p = s; p < s + size; p += 0x1000)
                free = free && !used[(p - lo) / 0x1000];
            if (free)
                return s;
        }
        return 0;
    };
    for (int step = 0; step < 400; step++) {
        if (live.empty() || rng() % 3) {
            unsigned long size = (1 + rng() % 6) * 0x1000;
            unsigned long align = (0x1000ul << (rng() % 4)) >> 1;
            if (align == 0x800)
                align = 1;  // what vmalloc passes
            unsigned long want = model_fit(size, align);
            vmap_area* va = alloc_vmap_area(size, align, lo, hi, GFP_NOWAIT | __GFP_NOWARN);
            // Unaligned the search is exact; aligned it looks only where the
            // whole of size + align - 1 fits (or the area it stands on happens to fit), so
            // its answer may lie higher, or be none where only a tight spot remains.
            if (!want || (IS_ERR(va) && align > 1)) {
                ASSERT_TRUE(IS_ERR(va)) << "step " << step;
                EXPECT_EQ(PTR_ERR(va), -EBUSY);
                continue;
            }
            ASSERT_FALSE(IS_ERR(va)) << "step " << step;
            if (align == 1)
                ASSERT_EQ(va->range_start, want) << "step " << step;
            ASSERT_GE(va->range_start, want) << "step " << step;
            ASSERT_EQ(va->range_start % align, 0ul) << "step " << step;
            ASSERT_LE(va->range_end, hi) << "step " << step;
            for (unsigned long p = va->range_start; p < va->range_end; p += 0x1000)
                ASSERT_FALSE(used[(p - lo) / 0x1000]) << "overlap at step " << step;
            for (unsigned long p = va->range_start; p < va->range_end; p += 0x1000)
                used[(p - lo) / 0x1000] = true;
            live.push_back(va);
        } else {
            size_t i = rng() % live.size();
            vmap_area* va = live[i];
            for (unsigned long p = va->range_start; p < va->range_end; p += 0x1000)
                used[(p - lo) / 0x1000] = false;
            live.erase(live.begin() + long(i));
            vmap_area_free_lazy(va);
            settle();  // lazily freed ranges are not free until purged
        }
        ASSERT_TRUE(free_tree_sound()) << "step " << step;
    }
    for (vmap_area* va : live)
        vmap_area_free_lazy(va);
}

TEST_F(AreaTest, ExhaustionPurgesOnceThenWarnsAndFails)
{
    const unsigned long lo = 0x800000, hi = 0x804000;
    vmap_area* all = alloc_vmap_area(0x4000, 0x1000, lo, hi, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(all));
    // The range is held lazily only: the first failure purges and the retry succeeds.
    vmap_area_free_lazy(all);
    vmap_area* again = alloc_vmap_area(0x4000, 0x1000, lo, hi, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again->range_start, lo);

    out.clear();
    vmap_area* none = alloc_vmap_area(0x1000, 0x1000, lo, hi, GFP_NOWAIT | __GFP_NOWARN);
    EXPECT_EQ(PTR_ERR(none), -EBUSY);
    EXPECT_FALSE(contains("vmap allocation"));
    none = alloc_vmap_area(0x1000, 0x1000, lo, hi, GFP_NOWAIT);
    EXPECT_EQ(PTR_ERR(none), -EBUSY);
    EXPECT_TRUE(contains("vmap allocation for size 4096 failed: use vmalloc=<size> to increase size"));
    vmap_area_free_lazy(again);
}

struct notifier_state {
    notifier_block nb;
    int calls;
    vmap_area* to_free;
};
notifier_state purge_state;

int purge_notified(notifier_block*, unsigned long event, void* data)
{
    purge_state.calls++;
    if (purge_state.to_free) {
        vmap_area_free_lazy(purge_state.to_free);
        purge_state.to_free = nullptr;
        *static_cast<unsigned long*>(data) += 1;
    }
    return 0;
}

TEST_F(AreaTest, PurgeNotifiersRunOnlyForRequestsThatMayReclaim)
{
    const unsigned long lo = 0x900000, hi = 0x902000;
    vmap_area* full = alloc_vmap_area(0x2000, 0x1000, lo, hi, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(full));
    purge_state = {};
    purge_state.nb.notifier_call = purge_notified;
    ASSERT_EQ(register_vmap_purge_notifier(&purge_state.nb), 0);

    EXPECT_TRUE(IS_ERR(alloc_vmap_area(0x1000, 0x1000, lo, hi, GFP_NOWAIT | __GFP_NOWARN)));
    EXPECT_EQ(purge_state.calls, 0);

    // A callback that frees something and says so makes the allocation try again.
    purge_state.to_free = full;
    vmap_area* va = alloc_vmap_area(0x1000, 0x1000, lo, hi, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(va));
    EXPECT_EQ(va->range_start, lo);
    EXPECT_EQ(purge_state.calls, 1);
    ASSERT_EQ(unregister_vmap_purge_notifier(&purge_state.nb), 0);
    vmap_area_free_lazy(va);
}

TEST_F(AreaTest, LazyFreesPurgeOnlyAboveTheLimit)
{
    const unsigned long lo = 0x10000000, hi = 0x14000000;
    vmap_area* big = alloc_vmap_area(8191ul * 0x1000, 0x1000, lo, hi, GFP_KERNEL);
    vmap_area* one = alloc_vmap_area(0x1000, 0x1000, lo, hi, GFP_KERNEL);
    vmap_area* more = alloc_vmap_area(0x1000, 0x1000, lo, hi, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(big));
    ASSERT_FALSE(IS_ERR(one));
    ASSERT_FALSE(IS_ERR(more));
    unsigned long flushes = host::tlb_flushes;

    vmap_area_free_lazy(big);
    vmap_area_free_lazy(one);  // exactly 8192 pages outstanding: no purge
    EXPECT_EQ(atomic_read(&vmap_lazy_pages), 8192);
    EXPECT_EQ(host::tlb_flushes, flushes);
    EXPECT_NE(vmallocinfo().find("unpurged vm_area"), std::string::npos);

    vmap_area_free_lazy(more);  // one page more purges everything with one flush
    EXPECT_EQ(atomic_read(&vmap_lazy_pages), 0);
    EXPECT_EQ(host::tlb_flushes, flushes + 1);
    EXPECT_EQ(host::tlb_flush_start, lo);
    EXPECT_EQ(host::tlb_flush_end, lo + 8193ul * 0x1000);
    EXPECT_TRUE(llist_is_empty(&vmap_purge_list));
}

TEST_F(AreaTest, IoremapAreasAreAlignedToTheirSizeUpTo512K)
{
    struct {
        unsigned long size, align;
    } cases[] = {{0x3000, 0x4000}, {0x100000, 0x80000}, {0x800, 0x1000}, {0x10000, 0x10000}};
    const unsigned long start = 0x20001000, end = 0x30000000;
    for (auto& c : cases) {
        vm_range* area = vm_area_reserve_node(c.size, 1, VMAREA_IOREMAP, start, end, -1, GFP_KERNEL, nullptr);
        ASSERT_NE(area, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<unsigned long>(area->addr), (start + c.align - 1) & ~(c.align - 1)) << c.size;
        EXPECT_EQ(area->size, ((c.size + 0xfff) & ~0xffful) + 0x1000) << "guard page";
        free_vm_area(area);
        settle();
    }
}

TEST_F(AreaTest, DescriptorLookupsCoverTheGuardPageAndNotBareRanges)
{
    vm_range* area = vm_area_get(0x2000, VMAREA_NO_GUARD);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->size, 0x2000ul);
    free_vm_area(area);

    area = vm_area_get(0x2000, 0);
    ASSERT_NE(area, nullptr);
    char* a = static_cast<char*>(area->addr);
    EXPECT_EQ(area->size, 0x3000ul);
    EXPECT_EQ(vm_area_find(a + 0x2000), area);  // the guard page
    EXPECT_EQ(vm_area_find(a + 0x3000), nullptr);
    EXPECT_EQ(vm_area_remove(a + 0x1000), area);
    EXPECT_EQ(vm_area_find(a), nullptr);
    kfree(area);

    vmap_area* bare = alloc_vmap_area(0x1000, 0x1000, 0x50000000, 0x50001000, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(bare));
    EXPECT_EQ(vm_area_find(reinterpret_cast<void*>(0x50000000ul)), nullptr);
    EXPECT_EQ(vm_area_remove(reinterpret_cast<void*>(0x50000000ul)), nullptr);
    vmap_area_free_lazy(bare);
}

TEST_F(AreaTest, RecordShortageGivesNoAreaAndLeaksNothing)
{
    for (long n = 0; n < 3; n++) {
        host::alloc_fail_after = n;
        vm_range* area = vm_area_get(0x1000, 0);
        host::alloc_fail_after = -1;
        if (area)
            free_vm_area(area);
        settle();
        EXPECT_EQ(live_objects(), live_before) << n;
    }
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(alloc_vmap_area(0x1000, 0x1000, 0x60000000, 0x61000000, GFP_KERNEL)), -ENOMEM);
    host::alloc_fail_after = -1;
}

}  // namespace
}  // namespace varnu::vmtest
