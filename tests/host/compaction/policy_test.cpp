// When compaction runs at all: the suitability checks against the watermarks and the
// fragmentation index, the deferral back-off after failures, the pageblock skip hints and
// their reset, and the bookkeeping of kcompactd's requests.
#include "compaction_fixture.h"

namespace varnu::compacttest {
namespace {

struct suitable_case {
    const char* name;
    bool fragmented;
    int order;
    long wmark_target;  // < 0: the zone's own free pages
    int threshold;
    int expected;
};

class Suitability : public CompactionTest, public ::testing::WithParamInterface<suitable_case> {};

TEST_P(Suitability, AnswersFromWatermarksAndIndex)
{
    const suitable_case& c = GetParam();
    if (c.fragmented)
        fragment();
    sysctl_extfrag_threshold = c.threshold;
    int got = c.wmark_target < 0 ? compaction_suitable(normal(), c.order, 0, ZONE_NORMAL)
                                 : __compaction_suitable(normal(), c.order, 0, ZONE_NORMAL, (unsigned long)c.wmark_target);
    EXPECT_EQ(got, c.expected);
}

const suitable_case suitable_cases[] = {
    // A fresh zone has every order free already.
    {"free_block_exists", false, 5, -1, 500, COMPACT_SUCCESS},
    {"whole_zone_request", true, -1, 0, 500, COMPACT_CONTINUE},
    {"fragmented_order3", true, 3, -1, 500, COMPACT_CONTINUE},
    // Every free page is a lone one: the index is high, so the failure is fragmentation.
    {"fragmented_order6", true, 6, -1, 500, COMPACT_CONTINUE},
    // Above the threshold's reach only when the threshold covers the index; small orders
    // ignore the index.
    {"index_within_threshold", true, 6, -1, 1000, COMPACT_SKIPPED},
    {"small_order_ignores_index", true, 3, -1, 1000, COMPACT_CONTINUE},
    // Too few free pages for the targets (watermark plus 2 << order).
    {"no_room_for_targets", true, 3, 0, 500, COMPACT_SKIPPED},
    {"room_counted_from_target", true, 3, 4000, 500, COMPACT_CONTINUE},
};
INSTANTIATE_TEST_SUITE_P(Cases, Suitability, ::testing::ValuesIn(suitable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompactionTest, ZonelistSuitableCountsFreePages)
{
    fragment();
    page_alloc_request ac = request(GFP_HIGHUSER_MOVABLE);
    EXPECT_TRUE(compaction_zonelist_suitable(&ac, 3, 0));
    // Take nearly all free memory: neither free nor reclaimable pages leave room.
    std::vector<page*> held;
    while (page* p = alloc_pages(GFP_FILL, 0))
        held.push_back(p);
    EXPECT_FALSE(compaction_zonelist_suitable(&ac, 3, 0));
    for (page* p : held)
        __free_pages(p, 0);
}

// After a failure at an order, attempts at that order and above are skipped 1, 2, 4 ...
// up to 64 times; smaller orders are not; success resets; full deferral means restarting.
TEST_F(CompactionTest, DeferralBacksOffAndResets)
{
    zone* z = normal();
    compaction_defer_reset(z, 0, true);
    z->compact_order_failed = BUDDY_ORDERS;
    auto skipped_in_a_row = [&](int order) {
        int n = 0;
        while (compaction_deferred(z, order))
            n++;
        return n;
    };
    unsigned expected_skips[] = {1, 3, 7, 15, 31, 63, 63};
    for (unsigned failure = 0; failure < 7; failure++) {
        defer_compaction(z, 4);
        EXPECT_EQ(z->compact_order_failed, 4);
        EXPECT_EQ(z->compact_defer_shift, std::min(failure + 1, COMPACT_MAX_DEFER_SHIFT));
        EXPECT_FALSE(compaction_deferred(z, 3)) << "a smaller order is not deferred";
        EXPECT_EQ(unsigned(skipped_in_a_row(5)), expected_skips[failure]) << "after failure " << failure + 1;
    }
    EXPECT_TRUE(compaction_restarting(z, 4));
    EXPECT_FALSE(compaction_restarting(z, 3));

    // A success without an allocation only raises the failed order.
    compaction_defer_reset(z, 4, false);
    EXPECT_EQ(z->compact_order_failed, 5);
    EXPECT_EQ(z->compact_defer_shift, COMPACT_MAX_DEFER_SHIFT);
    EXPECT_FALSE(compaction_deferred(z, 4));
    // An allocation that succeeded resets the back-off.
    compaction_defer_reset(z, 6, true);
    EXPECT_EQ(z->compact_defer_shift, 0u);
    EXPECT_EQ(z->compact_considered, 0u);
    EXPECT_EQ(z->compact_order_failed, 7);
    EXPECT_FALSE(compaction_deferred(z, 8));
}

// The migration scanner passes over blocks marked skip, so a run that honours the hints
// makes nothing where a run that ignores them makes the block.
TEST_F(CompactionTest, SkipHintsAreHonouredUnlessIgnored)
{
    fragment();
    zone* z = normal();
    for (unsigned long pfn = z->zone_first_pfn; pfn < zone_end_pfn(z); pfn += PAGEBLOCK_PAGES)
        set_pageblock_skip(pfn_to_page(pfn));
    compact_control honour = control(3);
    int rc = compact_zone(&honour, nullptr);
    EXPECT_TRUE(rc == COMPACT_COMPLETE || rc == COMPACT_PARTIAL_SKIPPED) << rc;
    EXPECT_EQ(o.migrates, 0u);
    EXPECT_EQ(alloc_pages(GFP_TRY, 3), nullptr);

    compact_control ignore = control(3);
    ignore.ignore_skip_hint = true;
    ignore.whole_zone = true;
    EXPECT_EQ(compact_zone(&ignore, nullptr), COMPACT_SUCCESS);
    page* p = alloc_pages(GFP_TRY, 3);
    EXPECT_NE(p, nullptr);
    if (p)
        __free_pages(p, 3);
}

// A block scanned to its end without yielding a page is marked, and the cached positions
// remember how far each scanner came.
TEST_F(CompactionTest, FruitlessBlocksAreMarkedAndPositionsCached)
{
    o.mapping.a_ops = nullptr;  // the owner's pages cannot be isolated
    fragment();
    zone* z = normal();
    compact_control cc = control(3);
    cc.whole_zone = true;
    compact_zone(&cc, nullptr);
    unsigned marked = 0;
    for (unsigned long pfn = z->zone_first_pfn; pfn < zone_end_pfn(z); pfn += PAGEBLOCK_PAGES)
        marked += get_pageblock_skip(pfn_to_page(pfn));
    EXPECT_GT(marked, 0u);
    // The scanners met: the cached positions start over at the zone's ends.
    EXPECT_EQ(z->compact_cached_migrate_pfn[0], z->zone_first_pfn);
    EXPECT_EQ(z->compact_cached_migrate_pfn[1], z->zone_first_pfn);
    EXPECT_EQ(z->compact_cached_free_pfn, zone_end_pfn(z) - PAGEBLOCK_PAGES);
    o.mapping.a_ops = &owner_aops;
}

// The reset clears hints only after a direct run asked for it, and only of blocks worth
// scanning again: from the bottom the first block with an LRU page becomes the migration
// scanner's start, from the top the first movable block with free pages the free scanner's.
TEST_F(CompactionTest, HintResetClearsBlocksWorthScanning)
{
    zone* z = normal();
    const unsigned long bottom = z->zone_first_pfn;
    const unsigned long top = zone_end_pfn(z) - PAGEBLOCK_PAGES;
    while (own(GFP_FILL)) {
    }
    page* lru = nullptr;
    for (page*& p : o.slots) {
        unsigned long pfn = page_to_pfn(p);
        if ((pfn >= top && pfn % 16 == 0) || pfn == bottom) {
            release(p);
            p = nullptr;
        }
    }
    // The frame just freed at the bottom comes back as a page on the LRU lists.
    lru = alloc_pages(GFP_FILL, 0);
    ASSERT_NE(lru, nullptr);
    ASSERT_EQ(page_to_pfn(lru), bottom);
    lru_cache_add(lru);
    lru_add_drain();
    ASSERT_TRUE(PageLRU(lru));
    pcp_drain_all(nullptr);
    for (unsigned long pfn = bottom; pfn < zone_end_pfn(z); pfn += PAGEBLOCK_PAGES)
        set_pageblock_skip(pfn_to_page(pfn));

    z->compact_blockskip_flush = false;
    reset_isolation_suitable(z->zone_node);
    EXPECT_TRUE(get_pageblock_skip(pfn_to_page(top))) << "no reset without the flush request";

    z->compact_blockskip_flush = true;
    reset_isolation_suitable(z->zone_node);
    EXPECT_FALSE(z->compact_blockskip_flush);
    EXPECT_FALSE(get_pageblock_skip(pfn_to_page(top)));
    EXPECT_FALSE(get_pageblock_skip(pfn_to_page(bottom)));
    EXPECT_EQ(z->compact_init_free_pfn, top);
    EXPECT_EQ(z->compact_cached_free_pfn, top);
    EXPECT_EQ(z->compact_init_migrate_pfn, bottom);
    EXPECT_EQ(z->compact_cached_migrate_pfn[0], bottom);
    EXPECT_EQ(z->compact_cached_migrate_pfn[1], bottom);
    // Full blocks with neither kind of page keep their hints.
    EXPECT_TRUE(get_pageblock_skip(pfn_to_page(bottom + PAGEBLOCK_PAGES)));
    EXPECT_TRUE(get_pageblock_skip(pfn_to_page(top - PAGEBLOCK_PAGES)));
    put_page(lru);
}

// With nothing worth scanning found, the cached positions leave no distance: the next run
// finds the scanners met at once.
TEST_F(CompactionTest, HintResetWithoutBlocksLeavesNoDistance)
{
    zone* z = normal();
    while (own(GFP_FILL)) {
    }
    for (unsigned long pfn = z->zone_first_pfn; pfn < zone_end_pfn(z); pfn += PAGEBLOCK_PAGES)
        set_pageblock_skip(pfn_to_page(pfn));
    z->compact_blockskip_flush = true;
    reset_isolation_suitable(z->zone_node);
    EXPECT_GE(z->compact_cached_migrate_pfn[0] >> PAGEBLOCK_ORDER, z->compact_cached_free_pfn >> PAGEBLOCK_ORDER);
    EXPECT_TRUE(get_pageblock_skip(pfn_to_page(z->zone_first_pfn)));
}

// kcompactd's requests accumulate as the highest order and the lowest classzone; order 0
// asks for nothing.
TEST_F(CompactionTest, KcompactdRequestsAccumulate)
{
    pgdat* node = &contig_page_data;
    node->kcompactd_max_order = 0;
    node->kcompactd_classzone_idx = ZONE_MOVABLE;
    wakeup_kcompactd(node, 0, ZONE_NORMAL);
    EXPECT_EQ(node->kcompactd_max_order, 0);
    EXPECT_EQ(node->kcompactd_classzone_idx, ZONE_MOVABLE);
    wakeup_kcompactd(node, 4, ZONE_MOVABLE);
    wakeup_kcompactd(node, 2, ZONE_NORMAL);
    EXPECT_EQ(node->kcompactd_max_order, 4);
    EXPECT_EQ(node->kcompactd_classzone_idx, ZONE_NORMAL);
    node->kcompactd_max_order = 0;
    node->kcompactd_classzone_idx = ZONE_MOVABLE;
}

}  // namespace
}  // namespace varnu::compacttest
