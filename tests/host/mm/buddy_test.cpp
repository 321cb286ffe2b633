// The buddy allocator over the host arena: blocks never overlap, free counts follow every
// allocation and free, freeing everything restores the maximal blocks, buddies merge as
// they should, the per-CPU lists return batches, and allocations honour orders, zones,
// migrate types and watermarks.
#include <map>
#include <random>
#include <vector>

#include <varnu/jiffies.h>
#include <varnu/memblock.h>
#include <varnu/mm_types.h>
#include <varnu/oom.h>

#include "mm_fixture.h"

namespace varnu::mmtest {
namespace {

using BuddyTest = PageAllocTest;

unsigned long free_blocks(zone* z, unsigned order)
{
    return z->buddy_free_area[order].free_count;
}

// After everything is free again the arena must be whole blocks of the highest order.
void expect_maximal_blocks()
{
    pcp_drain_local(nullptr);
    zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    for (unsigned o = 0; o + 1 < BUDDY_ORDERS; o++)
        EXPECT_EQ(free_blocks(z, o), 0u) << "order " << o;
    EXPECT_EQ(free_blocks(z, BUDDY_ORDERS - 1), host::ARENA_PAGES / 1024);
    EXPECT_EQ(global_free_pages(), host::ARENA_PAGES);
}

TEST_F(BuddyTest, BootHandsEveryFrameOverAsMaximalBlocks)
{
    EXPECT_EQ(host::pages_live(), 0);
    EXPECT_EQ(zone_managed_pages(normal()), host::ARENA_PAGES);
    EXPECT_EQ(totalram_pages(), host::ARENA_PAGES);
    expect_maximal_blocks();
}

// A late free of boot memory gives back the whole pages inside the range that have a
// descriptor; frames past the memory map are left alone.
TEST_F(BuddyTest, LateFreeGivesWholePagesInsideTheMap)
{
    boot(1024, false);
    unsigned long managed = zone_managed_pages(normal());
    // Frames 2 to 1025: 2..1023 have descriptors, 1024 and 1025 lie past the map.
    __memblock_free_late(0x1800, 1026 * PAGE_SIZE - 0x1800);
    EXPECT_EQ(totalram_pages(), 1022u);
    EXPECT_EQ(zone_managed_pages(normal()) - managed, 1022u);
    pcp_drain_local(nullptr);
    EXPECT_EQ(global_free_pages(), 1022u);
    EXPECT_EQ(page_ref_count(pfn_to_page(1)), 1) << "the partial first page stays in use";
    EXPECT_EQ(page_ref_count(pfn_to_page(2)), 0);
}

// A random sequence of allocations and frees against a model of which frames are taken.
TEST_F(BuddyTest, RandomSequenceKeepsBlocksDisjointAndCountsExact)
{
    std::mt19937 rng(12345);
    std::vector<bool> taken(host::ARENA_PAGES);
    struct block {
        page* p;
        unsigned order;
    };
    std::vector<block> live;
    const gfp_t kinds[] = {GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE, GFP_ATOMIC};
    long pages_taken = 0;
    for (int step = 0; step < 4000; step++) {
        bool do_alloc = live.empty() || rng() % 100 < 55;
        if (do_alloc) {
            unsigned order = rng() % 100 < 70 ? 0 : rng() % 6;
            page* p = alloc_pages(kinds[rng() % 4] | __GFP_NOWARN, order);
            if (!p)
                continue;
            unsigned long pfn = page_to_pfn(p);
            ASSERT_EQ(pfn & ((1ul << order) - 1), 0u) << "block not naturally aligned";
            for (unsigned long k = 0; k < (1ul << order); k++) {
                ASSERT_FALSE(taken[pfn + k]) << "frame " << pfn + k << " handed out twice";
                taken[pfn + k] = true;
            }
            EXPECT_EQ(page_ref_count(p), 1);
            live.push_back({p, order});
            pages_taken += 1l << order;
        } else {
            size_t i = rng() % live.size();
            block b = live[i];
            live[i] = live.back();
            live.pop_back();
            unsigned long pfn = page_to_pfn(b.p);
            for (unsigned long k = 0; k < (1ul << b.order); k++)
                taken[pfn + k] = false;
            __free_pages(b.p, b.order);
            pages_taken -= 1l << b.order;
        }
        ASSERT_EQ(host::pages_live(), pages_taken) << "at step " << step;
    }
    for (const block& b : live)
        __free_pages(b.p, b.order);
    EXPECT_EQ(host::pages_live(), 0);
    expect_maximal_blocks();
}

// Eight frames of one order-3 block, split into single pages the test frees one by one.
struct split_block {
    page* base;
    explicit split_block()
    {
        base = alloc_pages(GFP_KERNEL, 3);
        if (base)
            split_page(base, 3);
    }
    void release(unsigned i)
    {
        __free_pages(base + i, 0);
        pcp_drain_local(nullptr);
    }
};

TEST_F(BuddyTest, FreedPageMergesWithFreeBuddiesIntoOneBlock)
{
    split_block b;
    ASSERT_NE(b.base, nullptr);
    b.release(4);
    b.release(6);
    b.release(7);
    ASSERT_TRUE(PageBuddy(b.base + 6));
    EXPECT_EQ(buddy_order(b.base + 6), 1u);
    b.release(5);
    // Frames 4-7 are one order-2 block headed by frame 4; its buddy 0-3 is still taken.
    EXPECT_TRUE(PageBuddy(b.base + 4));
    EXPECT_EQ(buddy_order(b.base + 4), 2u);
    EXPECT_FALSE(PageBuddy(b.base + 6));
    EXPECT_FALSE(PageBuddy(b.base + 5));
    for (unsigned i = 0; i < 4; i++)
        b.release(i);
    EXPECT_EQ(host::pages_live(), 0);
    expect_maximal_blocks();
}

// A block whose next-higher buddy is already free is likely to merge soon: it goes to the
// tail of its list, where allocations (from the head) leave it alone.
TEST_F(BuddyTest, BlockWithFreeHigherBuddyGoesToListTail)
{
    split_block b;
    ASSERT_NE(b.base, nullptr);
    b.release(0);
    b.release(1);  // frames 0-1: a free order-1 block
    b.release(2);  // frame 3 is taken, but 0-1 is the buddy of the order-1 block 2-3
    int type = pageblock_migratetype_of(b.base);
    list_head* l = &normal()->buddy_free_area[0].free_list[type];
    ASSERT_FALSE(list_empty(l));
    EXPECT_EQ(list_last_entry(l, &page::lru), b.base + 2);

    b.release(5);  // frames 4, 6-7 are taken: no free buddy anywhere near
    EXPECT_EQ(list_first_entry(l, &page::lru), b.base + 5);
    b.release(3);
    b.release(4);
    b.release(6);
    b.release(7);
    expect_maximal_blocks();
}

TEST_F(BuddyTest, PerCpuListReturnsABatchWhenItReachesHigh)
{
    pcp_lists* pcp = normal()->pageset;
    ASSERT_EQ(pcp->high, 6);  // 8192 managed pages: batch 1, high 6
    ASSERT_EQ(pcp->batch, 1);
    page* pages[6];
    for (auto& p : pages)
        ASSERT_NE(p = alloc_pages(GFP_KERNEL, 0), nullptr);
    pcp_drain_local(nullptr);
    ASSERT_EQ(pcp->count, 0);
    for (int i = 0; i < 5; i++)
        __free_pages(pages[i], 0);
    EXPECT_EQ(pcp->count, 5);
    unsigned long buddy_free = global_free_pages();
    __free_pages(pages[5], 0);
    EXPECT_EQ(pcp->count, 5) << "the sixth free sends one page back";
    EXPECT_EQ(global_free_pages(), buddy_free + 1);
    // The oldest page of the list is the one that went back.
    auto on_pcp = [&](page* p) {
        for (auto& l : pcp->lists)
            for (page* q : list_entries(&l, &page::lru))
                if (q == p)
                    return true;
        return false;
    };
    EXPECT_FALSE(on_pcp(pages[0]));
    for (int i = 1; i < 6; i++)
        EXPECT_TRUE(on_pcp(pages[i])) << i;
    EXPECT_EQ(host::pages_live(), 0);
}

// A refill of the per-CPU list takes its batch as a run from the front of one block and
// leaves the block's tail as that many single-page removals would: aligned pieces, each
// alone at the front of its list, so that the next refill goes on where this one stopped.
TEST_F(BuddyTest, RefillTakesARunAndLeavesTheTailAsAlignedPieces)
{
    struct fraction_reset {
        ~fraction_reset() { (void)percpu_pagelist_fraction_write(0); }
    } reset;
    pcp_drain_local(nullptr);
    ASSERT_EQ(percpu_pagelist_fraction_write(409), 0);  // high 20, batch 5
    pcp_lists* pcp = normal()->pageset;
    ASSERT_EQ(pcp->batch, 5);
    zone* z = normal();

    std::vector<page*> got;
    for (int i = 0; i < 10; i++) {
        page* p = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(page_zone(p), z);
        got.push_back(p);
        if (i == 0) {
            EXPECT_EQ(pcp->count, 4) << "the first refill takes the batch";
            // The tail of the order-10 block the run came from.
            page* base = p;
            EXPECT_EQ(page_to_pfn(base) % 1024, 0u);
            int type = pageblock_migratetype_of(base);
            for (unsigned o = 0; o < 10; o++) {
                list_head* l = &z->buddy_free_area[o].free_list[type];
                if (o == 2) {
                    EXPECT_EQ(free_blocks(z, o), 0u) << "offset 5 needs no order-2 piece";
                    continue;
                }
                unsigned long off = o == 0 ? 5 : o == 1 ? 6 : 1ul << o;
                ASSERT_FALSE(list_empty(l)) << "order " << o;
                EXPECT_EQ(list_first_entry(l, &page::lru), base + off) << "order " << o;
                EXPECT_TRUE(PageBuddy(base + off)) << off;
                EXPECT_EQ(buddy_order(base + off), o) << off;
            }
        }
    }
    // Ten allocations over two refills: the frames follow one another from the block's start.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(got[i], got[0] + i) << i;
        EXPECT_FALSE(PageBuddy(got[i])) << i;
        EXPECT_EQ(got[i]->private_data, 0u) << i;
    }
    // The second refill split the order-3 piece at 8: 10-11 and 12-15 are left of it.
    int type = pageblock_migratetype_of(got[0]);
    EXPECT_EQ(list_first_entry(&z->buddy_free_area[1].free_list[type], &page::lru), got[0] + 10);
    EXPECT_EQ(list_first_entry(&z->buddy_free_area[2].free_list[type], &page::lru), got[0] + 12);
    for (page* p : got)
        __free_pages(p, 0);
    ASSERT_EQ(percpu_pagelist_fraction_write(0), 0);
    EXPECT_EQ(host::pages_live(), 0);
    expect_maximal_blocks();
}

TEST_F(BuddyTest, PerCpuSizingFollowsManagedPages)
{
    struct row {
        int managed;
        int batch;
    } rows[] = {{1024, 0}, {4096, 0}, {8192, 1}, {16384, 3}, {65536, 15}, {262144, 63}, {1 << 20, 63}};
    zone z = {};
    for (const row& r : rows) {
        atomic_set(&z.pages_managed, r.managed);
        EXPECT_EQ(zone_pcp_batch_size(&z), r.batch) << r.managed << " managed pages";
    }
}

TEST_F(BuddyTest, CompoundPageFreesWholeThroughAnyTail)
{
    page* p = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(PageHead(p));
    EXPECT_EQ(compound_order(p), 3u);
    for (int i = 1; i < 8; i++) {
        EXPECT_EQ(compound_head(p + i), p);
        EXPECT_EQ(page_ref_count(p + i), 0);
    }
    EXPECT_EQ(host::pages_live(), 8);
    get_page(p + 5);
    put_page(p + 2);
    EXPECT_EQ(host::pages_live(), 8) << "a reference is still held";
    put_page(p + 7);
    EXPECT_EQ(host::pages_live(), 0);
    EXPECT_EQ(taint_mask, 0u) << "the compound fields were cleared before the free checks";
    expect_maximal_blocks();
}

TEST_F(BuddyTest, ZeroingAndAddressForms)
{
    unsigned long a = __get_free_pages(GFP_KERNEL, 1);
    ASSERT_NE(a, 0u);
    memset(reinterpret_cast<void*>(a), 0x5a, 2 * PAGE_SIZE);
    free_pages(a, 1);
    unsigned long z = get_zeroed_page(GFP_KERNEL);
    ASSERT_NE(z, 0u);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(z);
    for (size_t i = 0; i < PAGE_SIZE; i++)
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    free_page(z);
    free_pages(0, 3);  // a null address is ignored
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(BuddyTest, ExactAllocationKeepsOnlyThePagesTheSizeNeeds)
{
    struct row {
        size_t size;
        long kept;
    } rows[] = {{1, 1}, {4096, 1}, {5000, 2}, {9000, 3}, {4 * 4096, 4}, {5 * 4096 + 1, 6}};
    for (const row& r : rows) {
        void* v = alloc_pages_exact(r.size, GFP_KERNEL);
        ASSERT_NE(v, nullptr) << r.size;
        EXPECT_EQ(host::pages_live(), r.kept) << r.size << " bytes";
        free_pages_exact(v, r.size);
        EXPECT_EQ(host::pages_live(), 0) << r.size << " bytes";
    }
    // Sizes no block can hold, and a size of nothing, get nothing (and hand out no page
    // that was freed again on the way).
    for (size_t size : {size_t(0), size_t(4 << 20) + 1, ~size_t(0)}) {
        EXPECT_EQ(alloc_pages_exact(size, GFP_KERNEL), nullptr) << size;
        EXPECT_EQ(alloc_pages_exact_node(0, size, GFP_KERNEL), nullptr) << size;
        EXPECT_EQ(host::pages_live(), 0) << size;
    }
    expect_maximal_blocks();
}

TEST_F(BuddyTest, OrdersAboveTenAreRefusedWithOneWarning)
{
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 11), nullptr);
    EXPECT_FALSE(contains("WARNING"));
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 11), nullptr);
    EXPECT_TRUE(contains("WARNING"));
    out.clear();
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 12), nullptr);
    EXPECT_FALSE(contains("WARNING")) << "warned once only";
    page* p = alloc_pages(GFP_KERNEL, 10);
    ASSERT_NE(p, nullptr);
    __free_pages(p, 10);
}

TEST_F(BuddyTest, FlagsChooseZoneAndMigrateType)
{
    struct row {
        gfp_t gfp;
        int zone;
        int type;
    } rows[] = {
        {GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE},
        {GFP_KERNEL | __GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE},
        {GFP_KERNEL | __GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE},
        {GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE},
        {GFP_HIGHUSER, ZONE_NORMAL, MIGRATE_UNMOVABLE},
        // Both mobility bits name no per-CPU list (it would be the HighAtomic reserve).
        {GFP_KERNEL | __GFP_MOVABLE | __GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_UNMOVABLE},
    };
    for (const row& r : rows) {
        EXPECT_EQ(gfp_zone(r.gfp), r.zone) << std::hex << r.gfp;
        EXPECT_EQ(gfp_migratetype(r.gfp), r.type) << std::hex << r.gfp;
    }
    // Such a request is served from, and returns to, real lists.
    for (unsigned order : {0u, 1u}) {
        page* p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE | __GFP_RECLAIMABLE, order);
        ASSERT_NE(p, nullptr) << order;
        __free_pages(p, order);
    }
    expect_maximal_blocks();
}

// Every pageblock starts Movable: an unmovable request steals the largest free block, a
// whole pageblock, and claims it; taking a whole pageblock needs no watermark boost.
TEST_F(BuddyTest, UnmovableRequestClaimsAMovablePageblock)
{
    ASSERT_FALSE(mobility_grouping_off);
    page* m = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pageblock_migratetype_of(m), MIGRATE_MOVABLE);
    EXPECT_EQ(normal()->mark_boost, 0u);

    page* u = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(pageblock_migratetype_of(u), MIGRATE_UNMOVABLE);
    EXPECT_EQ(normal()->mark_boost, 0u);
    page* u2 = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(u2, nullptr);
    EXPECT_EQ(page_to_pfn(u2) >> PAGEBLOCK_ORDER, page_to_pfn(u) >> PAGEBLOCK_ORDER)
        << "the next unmovable page comes from the claimed pageblock";
    __free_pages(u2, 0);
    EXPECT_NE(page_to_pfn(u) >> PAGEBLOCK_ORDER, page_to_pfn(m) >> PAGEBLOCK_ORDER)
        << "stole from a different pageblock than the movable page's";
    __free_pages(u, 2);
    __free_pages(m, 0);
    // The free lists are by the pageblocks' types now, but every frame is back.
    pcp_drain_local(nullptr);
    EXPECT_EQ(global_free_pages(), host::ARENA_PAGES);
}

// Stealing less than a pageblock boosts the watermarks (reclaim should make room for
// grouping) and, with most of the pageblock free, still claims it.
TEST_F(BuddyTest, PartialStealBoostsWatermarksAndClaimsTheBlock)
{
    std::vector<page*> big;
    for (int i = 0; i < 7; i++) {
        page* p = alloc_pages(GFP_HIGHUSER_MOVABLE & ~__GFP_HIGHMEM, 10);
        ASSERT_NE(p, nullptr);
        big.push_back(p);
    }
    page* half = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 9);
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(free_blocks(normal(), 10), 0u);
    ASSERT_EQ(normal()->mark_boost, 0u);

    page* u = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(normal()->mark_boost, 1024u) << "max(15000 x high / 10000, one pageblock)";
    EXPECT_FALSE(normal()->flags & ZONE_BOOSTED_WATERMARK) << "cleared when the page-out thread was woken";
    EXPECT_EQ(pageblock_migratetype_of(u), MIGRATE_UNMOVABLE);
    EXPECT_EQ(page_to_pfn(u) >> PAGEBLOCK_ORDER, page_to_pfn(half) >> PAGEBLOCK_ORDER);

    __free_pages(u, 0);
    __free_pages(half, 9);
    for (page* p : big)
        __free_pages(p, 10);
    EXPECT_EQ(host::pages_live(), 0);
}

// Free memory between the min and low watermarks: an atomic high-order request gets its
// block from the slow path and reserves the block's pageblock for atomic requests.
TEST_F(BuddyTest, AtomicHighOrderRequestReservesAPageblock)
{
    std::vector<page*> held;
    while (global_free_pages() + unsigned(normal()->pageset->count) > low_wmark_pages(normal()) - 8) {
        page* p = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(p, nullptr);
        held.push_back(p);
    }
    ASSERT_GT(global_free_pages(), min_wmark_pages(normal()) + 8);

    page* a = alloc_pages(GFP_ATOMIC, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(normal()->highatomic_reserved, 1024u);
    EXPECT_EQ(pageblock_migratetype_of(a), MIGRATE_HIGHATOMIC);
    __free_pages(a, 1);
    pcp_drain_local(nullptr);
    unsigned long reserve_free = 0;
    for (unsigned o = 0; o < BUDDY_ORDERS; o++)
        for (page* q : list_entries(&normal()->buddy_free_area[o].free_list[MIGRATE_HIGHATOMIC], &page::lru)) {
            (void)q;
            reserve_free += 1ul << o;
        }
    EXPECT_GE(reserve_free, 2u) << "its pages go back to the reserve";
    // Ordinary requests leave the reserve alone; the watermark does not count it as free.
    EXPECT_FALSE(zone_watermark_check(normal(), 0, min_wmark_pages(normal()), 0, 0,
                                      long(1024 + min_wmark_pages(normal()))));
    for (page* p : held)
        __free_pages(p, 0);
    EXPECT_EQ(host::pages_live(), 0);
}

// Below the low watermark a real-time task's request tries as hard as an atomic one: its
// high-order page reserves a pageblock; an ordinary task's does not.
TEST_F(BuddyTest, RealTimeTaskTriesHarder)
{
    std::vector<page*> held;
    while (global_free_pages() + unsigned(normal()->pageset->count) > low_wmark_pages(normal()) - 8) {
        page* p = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(p, nullptr);
        held.push_back(p);
    }
    ASSERT_GT(global_free_pages(), min_wmark_pages(normal()) + 8);
    int prio = current->prio;
    for (int task_prio : {120, 10}) {
        SCOPED_TRACE(task_prio);
        current->prio = task_prio;
        page* a = alloc_pages(GFP_NOWAIT, 1);
        ASSERT_NE(a, nullptr);
        bool harder = task_prio < MAX_RT_PRIO;
        EXPECT_EQ(normal()->highatomic_reserved, harder ? 1024u : 0u);
        EXPECT_EQ(pageblock_migratetype_of(a) == MIGRATE_HIGHATOMIC, harder);
        __free_pages(a, 1);
    }
    current->prio = prio;
    for (page* p : held)
        __free_pages(p, 0);
    pcp_drain_local(nullptr);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(BuddyTest, IsolatingAFreeBlockForCompaction)
{
    page* p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 3);
    ASSERT_NE(p, nullptr);
    __free_pages(p, 3);
    pcp_drain_local(nullptr);
    // The block merged back; take one of order 3 straight off the lists.
    page* q = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 3);
    ASSERT_NE(q, nullptr);
    page* r = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 3);
    ASSERT_NE(r, nullptr);
    __free_pages(q, 3);  // its buddy r is taken: q stays an order-3 block
    ASSERT_TRUE(PageBuddy(q));
    ASSERT_EQ(buddy_order(q), 3u);
    unsigned long free = global_free_pages();
    EXPECT_EQ(buddy_isolate_free_page(q, 3), 8u);
    EXPECT_FALSE(PageBuddy(q));
    EXPECT_FALSE(on_free_list(q));
    EXPECT_EQ(global_free_pages(), free - 8);
    set_page_count(q, 1);
    __free_pages(q, 3);
    __free_pages(r, 3);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(BuddyTest, ListFreeReturnsEveryPage)
{
    list_head l;
    list_init(&l);
    for (int i = 0; i < 40; i++) {
        page* p = alloc_pages(GFP_KERNEL | (i % 2 ? __GFP_MOVABLE : 0), 0);
        ASSERT_NE(p, nullptr);
        set_page_count(p, 0);
        list_push_back(&p->lru, &l);
    }
    EXPECT_EQ(host::pages_live(), 40);
    page_list_free_to_pcp(&l);
    EXPECT_LE(normal()->pageset->count, normal()->pageset->high);
    EXPECT_EQ(host::pages_live(), 0);
    expect_maximal_blocks();
}

TEST_F(BuddyTest, MovableZoneServesOnlyMovableHighmemRequests)
{
    movablecore_option(const_cast<char*>("8M"));
    boot();
    ASSERT_EQ(movable()->zone_first_pfn, 6144u);
    ASSERT_EQ(zone_managed_pages(movable()), 2048u);
    page* a = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    page* b = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(page_zonenum(a), unsigned(ZONE_MOVABLE));
    EXPECT_EQ(page_zonenum(b), unsigned(ZONE_NORMAL));
    __free_pages(a, 0);
    __free_pages(b, 0);
    EXPECT_EQ(host::pages_live(), 0);
}

// The preferred zone is tried on its own first and the zone list only after it: once the
// movable zone is down to its low mark, movable requests go on to the normal zone (the
// next in the list, not the preferred one again), and come back as soon as it has room.
TEST_F(BuddyTest, MovableRequestsGoOnToTheNormalZoneAtTheMovableMark)
{
    movablecore_option(const_cast<char*>("8M"));
    boot();
    std::vector<page*> held;
    page* p;
    while ((p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, 0)) && page_zonenum(p) == unsigned(ZONE_MOVABLE)) {
        held.push_back(p);
        ASSERT_LT(held.size(), 2048u);
    }
    ASSERT_NE(p, nullptr) << "the normal zone serves the request";
    EXPECT_EQ(page_zonenum(p), unsigned(ZONE_NORMAL));
    EXPECT_GT(held.size(), 1024u) << "the movable zone served first";
    EXPECT_LE(zone_page_state(movable(), NR_FREE_PAGES),
              low_wmark_pages(movable()) + unsigned(movable()->lowmem_reserve[ZONE_MOVABLE]));
    page* q = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(page_zonenum(q), unsigned(ZONE_NORMAL));

    // Room again in the movable zone: a batch freed there puts it back above its mark.
    for (unsigned i = 0; i < 64; i++) {
        __free_pages(held.back(), 0);
        held.pop_back();
    }
    pcp_drain_local(nullptr);
    page* r = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(page_zonenum(r), unsigned(ZONE_MOVABLE));

    for (page* x : {p, q, r})
        __free_pages(x, 0);
    for (page* x : held)
        __free_pages(x, 0);
    EXPECT_EQ(host::pages_live(), 0);
}

// The per-CPU way (pcp_alloc_fast: the image's, where no fault injection is hooked) gives the
// very pages, in the same order, and leaves the same counts as the full path alone: over the
// refills, the movable zone's low mark that sends movable requests on to the normal zone, and
// the requests it leaves to the full path (zeroing, dirty spreading, a mobility that names no
// list, a boosted zone).
TEST_F(BuddyTest, PerCpuWayGivesWhatTheFullPathGives)
{
    struct reset {
        ~reset()
        {
            fail_page_alloc_hooked = true;
            (void)percpu_pagelist_fraction_write(0);
        }
    } reset;
    // Each boot makes its own memory map: the pages are compared by frame.
    struct outcome {
        std::vector<unsigned long> frames;
        std::vector<bool> boosted;  // after each request
        std::vector<unsigned long> counts;
        bool operator==(const outcome&) const = default;
    };
    const gfp_t requests[] = {
        GFP_HIGHUSER_MOVABLE, GFP_KERNEL, GFP_HIGHUSER_MOVABLE | __GFP_ZERO, GFP_KERNEL | __GFP_RECLAIMABLE,
        GFP_HIGHUSER_MOVABLE | __GFP_WRITE, GFP_KERNEL | __GFP_MOVABLE | __GFP_RECLAIMABLE, GFP_ATOMIC,
    };
    auto run = [&](bool per_cpu) {
        movablecore_option(const_cast<char*>("8M"));
        boot();
        EXPECT_EQ(percpu_pagelist_fraction_write(100), 0);  // lists that hold more than one page
        EXPECT_GT(normal()->pageset->batch, 8);
        fail_page_alloc_hooked = !per_cpu;
        outcome o;
        for (unsigned i = 0; i < 5600; i++) {
            if (i == 2803)  // a reclaimable request: the normal zone's
                normal()->flags |= ZONE_BOOSTED_WATERMARK;
            page* p = alloc_pages(requests[i % std::size(requests)] | __GFP_NOWARN, 0);
            if (!p)
                break;
            EXPECT_EQ(page_ref_count(p), 1) << i;
            EXPECT_EQ(p->private_data, 0u) << i;
            EXPECT_EQ(p->index, 0u) << i;
            o.frames.push_back(page_to_pfn(p));
            o.boosted.push_back(normal()->flags & ZONE_BOOSTED_WATERMARK);
        }
        for (zone* z : {normal(), movable()})
            o.counts.insert(o.counts.end(), {zone_page_state(z, NR_FREE_PAGES), unsigned(z->pageset->count), z->flags});
        o.counts.push_back(vm_event_states.event[PGALLOC_NORMAL]);
        o.counts.push_back(vm_event_states.event[PGALLOC_MOVABLE]);
        for (unsigned long pfn : o.frames)
            __free_pages(pfn_to_page(pfn), 0);
        EXPECT_EQ(host::pages_live(), 0);
        fail_page_alloc_hooked = true;
        EXPECT_EQ(percpu_pagelist_fraction_write(0), 0);
        return o;
    };
    outcome full = run(false);
    ASSERT_EQ(full.frames.size(), 5600u);
    // The movable zone ran down to its low mark and the rest went on to the normal zone.
    EXPECT_GE(full.frames[0], movable()->zone_first_pfn);
    EXPECT_LT(full.frames[5593], movable()->zone_first_pfn);
    EXPECT_FALSE(full.boosted[2803]) << "the boosted zone's request woke kswapd and cleared the boost";
    outcome per_cpu = run(true);
    EXPECT_TRUE(per_cpu == full);
}

TEST_F(BuddyTest, WatermarkTestTable)
{
    zone z = {};
    for (auto& area : z.buddy_free_area)
        for (auto& l : area.free_list)
            list_init(&l);
    page block = {};
    list_push_front(&block.lru, &z.buddy_free_area[2].free_list[MIGRATE_HIGHATOMIC]);
    z.buddy_free_area[2].free_count = 1;
    struct row {
        unsigned order;
        unsigned flags;
        long free;
        u32 highatomic;
        bool passes;
    } rows[] = {
        {0, 0, 100, 0, false},  // exactly min: refused
        {0, 0, 101, 0, true},
        {0, PA_HIGH_PRIORITY, 50, 0, false},  // min 100 halved to 50
        {0, PA_HIGH_PRIORITY, 51, 0, true},
        {0, PA_HIGH_PRIORITY | PA_TRY_HARDER, 38, 0, false},  // then 50 - 12
        {0, PA_HIGH_PRIORITY | PA_TRY_HARDER, 39, 0, true},
        {0, PA_OOM_VICTIM, 50, 0, false},
        {0, PA_OOM_VICTIM, 51, 0, true},
        {0, 0, 150, 50, false},  // the high-atomic reserve does not count as free
        {0, PA_TRY_HARDER, 150, 50, true},
        {1, 0, 500, 0, false},  // only a HighAtomic block of order 2 exists
        {1, PA_TRY_HARDER, 500, 0, true},
        {3, PA_TRY_HARDER, 500, 0, false},  // nothing of order 3 or more
    };
    for (const row& r : rows) {
        z.highatomic_reserved = r.highatomic;
        EXPECT_EQ(zone_watermark_check(&z, r.order, 100, 0, r.flags, r.free), r.passes)
            << "order " << r.order << " flags " << std::hex << r.flags << std::dec << " free " << r.free;
    }
    z.lowmem_reserve[1] = 20;
    EXPECT_FALSE(zone_watermark_check(&z, 0, 100, 1, 0, 120));
    EXPECT_TRUE(zone_watermark_check(&z, 0, 100, 1, 0, 121));
}

// Ordinary requests stop at the min watermark and report the failure once per interval;
// atomic requests may dip below it.
TEST_F(BuddyTest, AllocationsStopAtTheWatermarkAndReportOnce)
{
    // No process could be killed here (the killer would panic): with the killer off, as
    // while the system freezes, the allocation fails with its report.
    struct killer_off {
        killer_off() { oom_killer_disabled = true; }
        ~killer_off() { oom_killer_disabled = false; }
    } off;
    std::vector<page*> held;
    for (;;) {
        page* p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0);
        if (!p)
            break;
        held.push_back(p);
        ASSERT_LT(held.size(), host::ARENA_PAGES);
    }
    unsigned long free = global_free_pages() + unsigned(normal()->pageset->count);
    EXPECT_LE(free, min_wmark_pages(normal()) + 1);
    EXPECT_GT(free, 0u);
    EXPECT_FALSE(contains("page allocation failure"));

    page* atomic = alloc_pages(GFP_ATOMIC, 0);
    EXPECT_NE(atomic, nullptr) << "atomic requests use part of the reserve";

    jiffies += 100000;  // past any earlier report's interval
    out.clear();
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), nullptr);
    EXPECT_TRUE(contains("page allocation failure: order:0, mode:0xcc0(GFP_KERNEL), nodemask=\n")) << out;
    EXPECT_TRUE(contains("Mem-Info:"));
    EXPECT_TRUE(contains(" pages RAM\n"));
    out.clear();
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), nullptr);
    EXPECT_FALSE(contains("page allocation failure")) << "rate limited";

    if (atomic)
        __free_pages(atomic, 0);
    for (page* p : held)
        __free_pages(p, 0);
    EXPECT_EQ(host::pages_live(), 0);
}

TEST_F(BuddyTest, FailureKnobFailsPageAllocations)
{
    host::alloc_fail_after = 1;
    page* first = alloc_pages(GFP_KERNEL, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
    EXPECT_EQ(__get_free_pages(GFP_KERNEL | __GFP_NOWARN, 2), 0u);
    host::alloc_fail_after = -1;
    __free_pages(first, 0);
    EXPECT_EQ(host::pages_live(), 0);
}

}  // namespace
}  // namespace varnu::mmtest
