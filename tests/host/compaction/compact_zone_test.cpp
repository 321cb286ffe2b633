// Compaction over the buddy allocator with movable pages: a zone fragmented so that no free
// block above order 0 exists refuses a higher-order allocation until compaction has moved
// pages out of the way, by each of the ways in: a run of the engine, direct compaction at
// each priority, the allocator's own slow path, and the "compact_memory" setting.
#include "compaction_fixture.h"

namespace varnu::compacttest {
namespace {

enum class way { engine, direct_async, direct_sync_light, direct_sync_full, allocator, compact_memory };

struct compaction_case {
    const char* name;
    way how;
    unsigned order;
};

class MakesBlocks : public CompactionTest, public ::testing::WithParamInterface<compaction_case> {
protected:
    // Runs compaction the case's way; returns the block when the way hands one over.
    page* compact(const compaction_case& c)
    {
        switch (c.how) {
        case way::engine: {
            compact_control cc = control(int(c.order));
            EXPECT_EQ(compact_zone(&cc, nullptr), COMPACT_SUCCESS);
            EXPECT_GT(cc.total_migrate_scanned, 0u);
            EXPECT_GT(cc.total_free_scanned, 0u);
            return nullptr;
        }
        case way::direct_async:
        case way::direct_sync_light:
        case way::direct_sync_full: {
            int prio = c.how == way::direct_async        ? COMPACT_PRIO_ASYNC
                       : c.how == way::direct_sync_light ? COMPACT_PRIO_SYNC_LIGHT
                                                         : COMPACT_PRIO_SYNC_FULL;
            page_alloc_request ac = request(GFP_HIGHUSER_MOVABLE);
            page* captured = reinterpret_cast<page*>(1);
            EXPECT_EQ(try_to_compact_pages(GFP_HIGHUSER_MOVABLE, c.order, 0, &ac, prio, &captured), COMPACT_SUCCESS);
            // Blocks of movable pageblocks are never captured: they stay on the free lists.
            EXPECT_EQ(captured, nullptr);
            return nullptr;
        }
        case way::allocator: {
            unsigned long stalls = event(COMPACTSTALL), successes = event(COMPACTSUCCESS);
            page* p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY, c.order);
            EXPECT_EQ(event(COMPACTSTALL), stalls + 1);
            EXPECT_EQ(event(COMPACTSUCCESS), successes + 1);
            return p;
        }
        case way::compact_memory: {
            char one[] = "1\n";
            size_t len = 2;
            s64 pos = 0;
            EXPECT_EQ(sysctl_compaction_handler(&vm_compaction_table[0], 1, one, &len, &pos), 0);
            return nullptr;
        }
        }
        return nullptr;
    }
};

TEST_P(MakesBlocks, HigherOrderAllocationFailsBeforeAndSucceedsAfter)
{
    const compaction_case& c = GetParam();
    fragment();
    EXPECT_EQ(alloc_pages(GFP_TRY, c.order), nullptr) << "a fragmented zone has no block of order " << c.order;
    unsigned long free_before = zone_page_state(normal(), NR_FREE_PAGES);
    unsigned long migrated_before = event(PGMIGRATE_SUCCESS);

    page* p = compact(c);
    if (!p)
        p = alloc_pages(GFP_TRY, c.order);
    ASSERT_NE(p, nullptr) << "compaction made no block of order " << c.order;
    EXPECT_EQ(page_to_pfn(p) % (1UL << c.order), 0u);
    EXPECT_GT(o.migrates, 0u);
    EXPECT_EQ(event(PGMIGRATE_SUCCESS) - migrated_before, o.migrates);
    expect_contents_intact();
    // Moving pages neither creates nor loses free memory: only the new block left the lists.
    pcp_drain_all(nullptr);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES) + (1UL << c.order), free_before);
    __free_pages(p, c.order);
}

const compaction_case cases[] = {
    {"engine_order3", way::engine, 3},
    {"engine_order5", way::engine, 5},
    {"direct_async_order3", way::direct_async, 3},
    {"direct_sync_light_order4", way::direct_sync_light, 4},
    {"direct_sync_full_order6", way::direct_sync_full, 6},
    {"allocator_slow_path_order3", way::allocator, 3},
    {"compact_memory_order8", way::compact_memory, 8},
};
INSTANTIATE_TEST_SUITE_P(Ways, MakesBlocks, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole-zone run of "compact_memory" ends only when the scanners meet, and leaves the
// owner's pages packed at the top: the bottom half of the zone becomes free blocks.
TEST_F(CompactionTest, CompactMemoryPacksTheWholeZone)
{
    fragment();
    char one[] = "1";
    size_t len = 1;
    s64 pos = 0;
    ASSERT_EQ(sysctl_compaction_handler(&vm_compaction_table[0], 1, one, &len, &pos), 0);
    pcp_drain_all(nullptr);
    expect_contents_intact();
    unsigned long lowest = ~0UL;
    for (page* p : o.slots)
        if (p)
            lowest = std::min(lowest, page_to_pfn(p));
    EXPECT_GE(lowest, host::ARENA_PAGES / 4) << "pages were left low in the zone";
    EXPECT_GT(normal()->buddy_free_area[BUDDY_ORDERS - 1].free_count, 0u);
    // A read does nothing.
    unsigned moved = o.migrates;
    len = 1;
    pos = 0;
    EXPECT_EQ(sysctl_compaction_handler(&vm_compaction_table[0], 0, one, &len, &pos), 0);
    EXPECT_EQ(o.migrates, moved);
}

// Without the I/O flag direct compaction never runs.
TEST_F(CompactionTest, NoIoMeansNoCompaction)
{
    fragment();
    gfp_t gfp = GFP_HIGHUSER_MOVABLE & ~__GFP_IO;
    page_alloc_request ac = request(gfp);
    page* captured = nullptr;
    EXPECT_EQ(try_to_compact_pages(gfp, 3, 0, &ac, COMPACT_PRIO_SYNC_FULL, &captured), COMPACT_SKIPPED);
    EXPECT_EQ(o.migrates, 0u);
    EXPECT_EQ(alloc_pages(GFP_TRY, 3), nullptr);
}

// Pages that cannot be isolated (the owner refuses) stay where they are: the run ends with
// the scanners met and reports the failure, and deferral backs off the order.
bool refuse_isolate(page* p, int mode) { return false; }
const address_space_operations refusing_aops = {
    .migratepage = owner_migratepage,
    .isolate_page = refuse_isolate,
    .putback_page = owner_putback,
};

TEST_F(CompactionTest, UnmovablePagesEndTheRunAtTheMeetingPoint)
{
    o.mapping.a_ops = &refusing_aops;
    fragment();
    page_alloc_request ac = request(GFP_HIGHUSER_MOVABLE);
    page* captured = nullptr;
    int rc = try_to_compact_pages(GFP_HIGHUSER_MOVABLE, 3, 0, &ac, COMPACT_PRIO_SYNC_LIGHT, &captured);
    EXPECT_TRUE(rc == COMPACT_COMPLETE || rc == COMPACT_PARTIAL_SKIPPED) << rc;
    EXPECT_EQ(o.migrates, 0u);
    EXPECT_EQ(alloc_pages(GFP_TRY, 3), nullptr);
    EXPECT_EQ(normal()->compact_defer_shift, 1u) << "a synchronous failure defers the order";
    EXPECT_TRUE(normal()->compact_blockskip_flush) << "a direct run that met leaves the hints for kswapd";
    // The next attempt is skipped as deferred, without scanning.
    EXPECT_EQ(try_to_compact_pages(GFP_HIGHUSER_MOVABLE, 3, 0, &ac, COMPACT_PRIO_SYNC_LIGHT, &captured), COMPACT_DEFERRED);
    // The most thorough priority ignores the deferral.
    rc = try_to_compact_pages(GFP_HIGHUSER_MOVABLE, 3, 0, &ac, COMPACT_PRIO_SYNC_FULL, &captured);
    EXPECT_NE(rc, COMPACT_DEFERRED);
    o.mapping.a_ops = &owner_aops;
}

// In unmovable pageblocks a block of the wanted order freed during a direct run of a user
// task goes straight to that task instead of onto the free lists; a kernel thread's run
// leaves it there.
TEST_F(CompactionTest, DirectCompactorCapturesTheBlockItFreed)
{
    fragment(GFP_FILL, MIGRATE_UNMOVABLE);
    gfp_t gfp = GFP_KERNEL;
    page_alloc_request ac = request(gfp);
    page* captured = nullptr;
    unsigned long free_before = zone_page_state(normal(), NR_FREE_PAGES);
    unsigned saved_flags = current->flags;
    current->flags &= ~PF_KTHREAD;
    int rc = try_to_compact_pages(gfp, 3, 0, &ac, COMPACT_PRIO_SYNC_FULL, &captured);
    current->flags = saved_flags;
    EXPECT_EQ(rc, COMPACT_SUCCESS);
    ASSERT_NE(captured, nullptr);
    EXPECT_EQ(page_to_pfn(captured) % 8, 0u);
    EXPECT_FALSE(PageBuddy(captured));
    pcp_drain_all(nullptr);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES) + 8, free_before) << "the block left the free pages";
    expect_contents_intact();
    // The allocator prepares a captured block as its own.
    set_page_count(captured, 1);
    __free_pages(captured, 3);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), free_before);
}

TEST_F(CompactionTest, KernelThreadsDoNotCapture)
{
    fragment(GFP_FILL, MIGRATE_UNMOVABLE);
    ASSERT_TRUE(current->flags & PF_KTHREAD);
    page_alloc_request ac = request(GFP_KERNEL);
    page* captured = nullptr;
    try_to_compact_pages(GFP_KERNEL, 3, 0, &ac, COMPACT_PRIO_SYNC_FULL, &captured);
    EXPECT_EQ(captured, nullptr);
    EXPECT_GT(o.migrates, 0u);
    EXPECT_GT(free_blocks_above(2), 0u) << "the block made stays on the free lists";
}

// With more than half of the node's LRU pages isolated already, an asynchronous run gives
// up at once instead of waiting for them to drain.
TEST_F(CompactionTest, AsynchronousRunNeverWaitsForIsolatedPages)
{
    fragment();
    pgdat* node = &contig_page_data;
    mod_node_page_state(node, NR_ISOLATED_FILE, 64);
    page_alloc_request ac = request(GFP_HIGHUSER_MOVABLE);
    page* captured = nullptr;
    int rc = try_to_compact_pages(GFP_HIGHUSER_MOVABLE, 3, 0, &ac, COMPACT_PRIO_ASYNC, &captured);
    mod_node_page_state(node, NR_ISOLATED_FILE, -64);
    EXPECT_EQ(rc, COMPACT_CONTENDED);
    EXPECT_EQ(o.migrates, 0u);
}

// Once the free scanner has ended below the migration scanner (its last run met it in the
// middle of a pageblock), no target is taken: the free pages left there lie in the area being
// emptied, and the fast search must not be asked to look from an inverted position.
TEST_F(CompactionTest, NoTargetsOnceTheFreeScannerPassedTheMigrationScanner)
{
    fragment();
    unsigned long free_before = zone_page_state(normal(), NR_FREE_PAGES);
    compact_control cc = control(3);
    list_init(&cc.freepages);
    list_init(&cc.migratepages);
    unsigned long block = normal()->zone_first_pfn + 3 * PAGEBLOCK_PAGES;
    cc.migrate_pfn = block + 7;
    cc.free_pfn = block;
    cc.nr_migratepages = 5;
    EXPECT_EQ(compaction_alloc(nullptr, reinterpret_cast<unsigned long>(&cc)), nullptr);
    EXPECT_EQ(cc.nr_freepages, 0u);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), free_before);
    EXPECT_EQ(cc.free_pfn, block) << "the free scanner does not move";
}

// The fast search that starts the free scanner walks free lists that hold the whole zone's
// pages: when what it looked at lies in the lower half, below the migration scanner, the free
// scanner must not be moved there (the run would stop as though the scanners had met, with
// the free pages above left unused); the targets come from between the two scanners, for a
// background run and for a direct one (which may fall back to a limit of its own).
class FreeScannerStart : public CompactionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FreeScannerStart, NeverBelowTheMigrationScanner)
{
    zone* z = normal();
    const unsigned long migrate_pfn =
        z->zone_first_pfn + (zone_end_pfn(z) - z->zone_first_pfn) / 2 / PAGEBLOCK_PAGES * PAGEBLOCK_PAGES;
    fragment(GFP_FILL, -1, migrate_pfn);
    unsigned long free_before = zone_page_state(normal(), NR_FREE_PAGES);
    // The order-0 list's tail, where the fast search begins, holds pages below that point.
    list_head* movable = &z->buddy_free_area[0].free_list[MIGRATE_MOVABLE];
    ASSERT_FALSE(list_empty(movable));
    ASSERT_LT(page_to_pfn(list_entry(movable->prev, &page::lru)), migrate_pfn);

    compact_control cc = control(3, MIGRATE_ASYNC);
    cc.direct_compaction = GetParam();
    list_init(&cc.freepages);
    list_init(&cc.migratepages);
    cc.migrate_pfn = migrate_pfn;
    cc.free_pfn = zone_end_pfn(z) - PAGEBLOCK_PAGES;
    cc.nr_migratepages = 5;
    page* target = compaction_alloc(nullptr, reinterpret_cast<unsigned long>(&cc));
    EXPECT_GE(cc.free_pfn, migrate_pfn + PAGEBLOCK_PAGES);
    ASSERT_NE(target, nullptr);
    EXPECT_GE(page_to_pfn(target), migrate_pfn + PAGEBLOCK_PAGES);
    compaction_free(target, reinterpret_cast<unsigned long>(&cc));
    EXPECT_GE(cc.nr_freepages, 5u) << "the batch is covered";
    for (page* p : list_entries_safe(&cc.freepages, &page::lru)) {
        EXPECT_GE(page_to_pfn(p), migrate_pfn + PAGEBLOCK_PAGES);
        list_unlink(&p->lru);
        __free_pages(p, 0);
    }
    pcp_drain_all(nullptr);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), free_before);
}

INSTANTIATE_TEST_SUITE_P(Runs, FreeScannerStart, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "direct" : "background"); });

// The pages the free scanner took but migration did not use go back to the free lists.
TEST_F(CompactionTest, UnusedTargetsAreGivenBack)
{
    fragment();
    unsigned long free_before = zone_page_state(normal(), NR_FREE_PAGES);
    compact_control cc = control(3);
    list_init(&cc.freepages);
    list_init(&cc.migratepages);
    cc.migrate_pfn = normal()->zone_first_pfn;
    cc.free_pfn = zone_end_pfn(normal()) - PAGEBLOCK_PAGES;
    cc.nr_migratepages = 5;
    page* target = compaction_alloc(nullptr, reinterpret_cast<unsigned long>(&cc));
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(page_ref_count(target), 1);
    EXPECT_GE(cc.nr_freepages, 4u) << "the free scanner isolates enough for the batch";
    compaction_free(target, reinterpret_cast<unsigned long>(&cc));
    EXPECT_LT(zone_page_state(normal(), NR_FREE_PAGES), free_before);
    for (page* p : list_entries_safe(&cc.freepages, &page::lru)) {
        list_unlink(&p->lru);
        __free_pages(p, 0);
    }
    pcp_drain_all(nullptr);
    EXPECT_EQ(zone_page_state(normal(), NR_FREE_PAGES), free_before);
}

}  // namespace
}  // namespace varnu::compacttest
