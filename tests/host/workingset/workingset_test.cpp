// Working-set detection: what a shadow keeps of an eviction, the refault distance against the
// active file list, the list of page-tree nodes that hold shadows only, and the shrinker that
// trims it. Each case boots the page allocator afresh, sets the node's clock and list sizes it
// needs, and gives back every tree node it made.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_pages.h>

#include <vector>

#include <varnu/address_space.h>
#include <varnu/gfp.h>
#include <varnu/mm_inline.h>
#include <varnu/mmzone.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/shrinker.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>
#include <varnu/workingset.h>
#include <varnu/xarray.h>

using namespace varnu;

namespace {

pgdat* node0() { return NODE_DATA(0); }
long node_stat(node_stat_item item) { return long(node_page_state(node0(), item)); }
lruvec* node_lruvec() { return &node0()->node_lruvec; }

class WorkingsetTest : public ::testing::Test {
protected:
    address_space mapping{};
    std::vector<u32> stored;  // indices that may hold an entry
    unsigned long present_before = 0;
    int page_stub = 0;        // its address stands for a page entry

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        radix_tree_cache_init();
        ASSERT_EQ(list_lru_init_memcg(&shadow_nodes, nullptr), 0);
        xa_init_flags(&mapping.i_pages, MAPPING_XA_FLAGS);
        workingset_bucket_order = 0;
        atomic_set(&node_lruvec()->inactive_age, 1000);
        present_before = node0()->node_pages_present;
    }

    void TearDown() override
    {
        for (u32 index : stored)
            store(index, nullptr);
        EXPECT_TRUE(xa_empty(&mapping.i_pages));
        EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 0u);
        list_lru_destroy(&shadow_nodes);
        shadow_nodes = list_lru{};
        rcu_barrier();
        workingset_bucket_order = 0;
        node0()->node_pages_present = present_before;
    }

    void* page_entry() { return &page_stub; }

    // A store as the page cache makes it: through the node-update callback, with the
    // mapping's count of value entries kept in step.
    void store(u32 index, void* entry)
    {
        xa_cursor xas = xa_cursor_at(&mapping.i_pages, index);
        xas_set_update(&xas, workingset_update_node);
        void* old;
        do {
            unsigned long flags = local_irq_save();
            old = xas_store(&xas, entry);
            local_irq_restore(flags);
        } while (xas_nomem(&xas, GFP_KERNEL));
        ASSERT_EQ(xas_error(&xas), 0);
        mapping.nr_value_entries += int(xa_is_value(entry)) - int(xa_is_value(old));
        if (entry)
            stored.push_back(index);
    }

    static void* shadow(unsigned long eviction) { return workingset_pack_shadow(0, eviction, false); }

    radix_tree_node* leaf_of(u32 index)
    {
        xa_cursor xas = xa_cursor_at(&mapping.i_pages, index);
        xas_load(&xas);
        return xas.node;
    }
    static bool listed(radix_tree_node* node) { return !list_empty(&node->private_list); }

    static unsigned long count()
    {
        shrink_control sc{};
        return count_shadow_nodes(nullptr, &sc);
    }
    static unsigned long scan(unsigned long nr)
    {
        shrink_control sc{};
        sc.nr_to_scan = nr;
        return scan_shadow_nodes(nullptr, &sc);
    }
};

TEST_F(WorkingsetTest, BucketOrderMakesFourteenBitsSpanAllOfMemory)
{
    const struct {
        unsigned long pages;
        unsigned max_order, bucket_order;
    } cases[] = {
        {65536, 16, 2}, {65537, 17, 3}, {32768, 15, 1}, {16385, 15, 1}, {16384, 14, 0}, {4096, 12, 0}, {1, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned max_order = 99;
        EXPECT_EQ(workingset_compute_bucket_order(c.pages, &max_order), c.bucket_order) << c.pages;
        EXPECT_EQ(max_order, c.max_order) << c.pages;
    }
}

TEST_F(WorkingsetTest, ShadowBitsHoldFlagCgroupAndTimeInThirtyTwoBits)
{
    // Bit 0 marks a value entry, bit 1 the working-set flag, bits 2..17 the cgroup id and bits
    // 18..31 the time.
    EXPECT_EQ(uintptr_t(workingset_pack_shadow(0x1234, 0, true)), uintptr_t((0x1234u << 2) | 3));
    EXPECT_EQ(uintptr_t(workingset_pack_shadow(0, 5, false)), uintptr_t((5u << 18) | 1));
    EXPECT_TRUE(xa_is_value(workingset_pack_shadow(0, 0x3fff, true)));

    const struct {
        unsigned bucket_order;
        unsigned long eviction, unpacked;
    } cases[] = {
        {0, 5, 5},
        {0, 0x3fff, 0x3fff},
        {0, 0x4005, 5},       // the time's bits above 14 fall off
        {2, 0x1007, 0x1004},  // kept in units of four evictions
        {2, 0xffff, 0xfffc},
        {2, 0x10003, 0},
    };
    for (const auto& c : cases) {
        workingset_bucket_order = c.bucket_order;
        workingset_shadow s = workingset_unpack_shadow(workingset_pack_shadow(0xbeef, c.eviction, true));
        EXPECT_EQ(s.eviction, c.unpacked) << c.eviction << " at order " << c.bucket_order;
        EXPECT_EQ(s.memcgid, 0xbeefu);
        EXPECT_TRUE(s.workingset);
    }
}

TEST_F(WorkingsetTest, EvictionAdvancesTheClockAndRecordsTheNewTime)
{
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    __SetPageLocked(p);
    set_page_count(p, 0);
    page_flag_set(p, PG_workingset);
    void* entry = workingset_eviction(p);
    EXPECT_EQ(atomic_read(&node_lruvec()->inactive_age), 1001);
    workingset_shadow s = workingset_unpack_shadow(entry);
    EXPECT_EQ(s.eviction, 1001u);
    EXPECT_TRUE(s.workingset);
    EXPECT_EQ(s.memcgid, 0u);

    page_flag_clear(p, PG_workingset);
    EXPECT_FALSE(workingset_unpack_shadow(workingset_eviction(p)).workingset);
    __ClearPageLocked(p);
    set_page_count(p, 1);
    __free_page(p);
}

// A page comes back with the clock at refault_at, `active` pages on the active file list.
TEST_F(WorkingsetTest, RefaultWithinTheActiveListIsActivated)
{
    const struct {
        const char* what;
        unsigned bucket_order;
        unsigned long active, evicted_at, refault_at;
        bool was_workingset;
        bool activated;
    } cases[] = {
        {"distance equal to the active list", 0, 10, 1000, 1010, false, true},
        {"one more than the active list", 0, 10, 1000, 1011, false, false},
        {"at once, empty active list", 0, 0, 1000, 1000, false, true},
        {"working set restored", 0, 10, 1000, 1005, true, true},
        {"working set too far", 0, 10, 1000, 1100, true, false},
        {"clock wrapped past 14 bits", 0, 10, 1000, 1000 + 16384 + 3, false, true},
        {"bucket rounds eviction down", 2, 10, 1001, 1010, false, true},
        {"bucket: one unit beyond", 2, 10, 1001, 1011, false, false},
    };
    for (const auto& c : cases) {
        workingset_bucket_order = c.bucket_order;
        mod_node_page_state(node0(), NR_ACTIVE_FILE, long(c.active));
        page* p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        void* entry = workingset_pack_shadow(0, c.evicted_at, c.was_workingset);
        atomic_set(&node_lruvec()->inactive_age, long(c.refault_at));
        long refaults = node_stat(WORKINGSET_REFAULT), activates = node_stat(WORKINGSET_ACTIVATE),
             restores = node_stat(WORKINGSET_RESTORE);

        workingset_refault(p, entry);

        EXPECT_EQ(PageActive(p), c.activated) << c.what;
        EXPECT_EQ(page_flag_test(p, PG_workingset), c.activated && c.was_workingset) << c.what;
        EXPECT_EQ(node_stat(WORKINGSET_REFAULT), refaults + 1) << c.what;
        EXPECT_EQ(node_stat(WORKINGSET_ACTIVATE), activates + (c.activated ? 1 : 0)) << c.what;
        EXPECT_EQ(node_stat(WORKINGSET_RESTORE), restores + (c.activated && c.was_workingset ? 1 : 0)) << c.what;
        // An activation is itself a tick of the clock.
        EXPECT_EQ(atomic_read(&node_lruvec()->inactive_age), long(c.refault_at) + (c.activated ? 1 : 0)) << c.what;

        page_flag_clear(p, PG_active | PG_workingset);
        __free_page(p);
        mod_node_page_state(node0(), NR_ACTIVE_FILE, -long(c.active));
    }
}

TEST_F(WorkingsetTest, ActivationByUseTicksTheClock)
{
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    workingset_activation(p);
    workingset_activation(p);
    EXPECT_EQ(atomic_read(&node_lruvec()->inactive_age), 1002);
    __free_page(p);
}

TEST_F(WorkingsetTest, NodeIsListedExactlyWhileItHoldsShadowsOnly)
{
    long nodes = node_stat(WORKINGSET_NODES);
    store(1, shadow(1));
    radix_tree_node* leaf = leaf_of(1);
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(listed(leaf));
    EXPECT_EQ(node_stat(WORKINGSET_NODES), nodes + 1);

    for (u32 i = 2; i < 64; i++)
        store(i, shadow(i));
    EXPECT_TRUE(listed(leaf));
    EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 1u);

    // One page among the shadows takes the node off; a shadow in its place puts it back.
    store(40, page_entry());
    EXPECT_FALSE(listed(leaf));
    EXPECT_EQ(node_stat(WORKINGSET_NODES), nodes);
    store(40, shadow(40));
    EXPECT_TRUE(listed(leaf));

    // A node holding only a page is never listed.
    store(200, page_entry());
    radix_tree_node* other = leaf_of(200);
    ASSERT_NE(other, leaf);
    EXPECT_FALSE(listed(other));

    // Emptied, the node leaves the list before it is freed.
    for (u32 i = 1; i < 64; i++)
        store(i, nullptr);
    EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 0u);
    EXPECT_EQ(node_stat(WORKINGSET_NODES), nodes);
}

TEST_F(WorkingsetTest, ShrinkerCountsNodesBeyondAnEighthOfThePages)
{
    EXPECT_EQ(count(), SHRINK_EMPTY);
    store(64, shadow(1));   // one leaf
    store(128, shadow(2));  // another
    store(192, shadow(3));  // a third
    ASSERT_EQ(list_lru_count_node(&shadow_nodes, 0), 3u);

    const struct {
        unsigned long present;
        unsigned long want;
    } cases[] = {{8, 2}, {16, 1}, {23, 1}, {24, 0}, {4096, 0}};
    for (const auto& c : cases) {
        node0()->node_pages_present = c.present;
        EXPECT_EQ(count(), c.want) << c.present;
    }
}

TEST_F(WorkingsetTest, ScanFreesShadowOnlyNodesAndLeavesMixedOnes)
{
    for (u32 i = 64; i < 128; i++)
        store(i, shadow(i));
    for (u32 i = 128; i < 131; i++)
        store(i, shadow(i));
    store(131, page_entry());
    ASSERT_EQ(mapping.nr_value_entries, 67u);
    long nodes = node_stat(WORKINGSET_NODES), reclaimed = node_stat(WORKINGSET_NODERECLAIM);
    ASSERT_EQ(list_lru_count_node(&shadow_nodes, 0), 1u);

    EXPECT_EQ(scan(128), 1u);

    EXPECT_EQ(mapping.nr_value_entries, 3u);
    for (u32 i = 64; i < 128; i++)
        EXPECT_EQ(xa_load(&mapping.i_pages, i), nullptr) << i;
    for (u32 i = 128; i < 131; i++)
        EXPECT_EQ(xa_load(&mapping.i_pages, i), shadow(i)) << i;
    EXPECT_EQ(xa_load(&mapping.i_pages, 131), page_entry());
    EXPECT_EQ(node_stat(WORKINGSET_NODES), nodes - 1);
    EXPECT_EQ(node_stat(WORKINGSET_NODERECLAIM), reclaimed + 1);
    EXPECT_EQ(count(), SHRINK_EMPTY);
}

TEST_F(WorkingsetTest, ScanStopsAtItsBudget)
{
    store(64, shadow(1));
    store(128, shadow(2));
    store(192, shadow(3));
    EXPECT_EQ(scan(2), 2u);
    EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 1u);
    EXPECT_EQ(mapping.nr_value_entries, 1u);
}

// The whole round through the page cache: reclaim's removal leaves the shadow in the page's
// slot (and the slot's node on the list), and the page read in again finds it and is
// activated at once; the page in the slot takes the node off the list.
TEST_F(WorkingsetTest, EvictedPageLeavesAShadowItsRefaultFinds)
{
    mapping.gfp_mask = GFP_KERNEL;
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    __SetPageLocked(p);
    ASSERT_EQ(add_to_page_cache_locked(p, &mapping, 70, GFP_KERNEL), 0);
    {
        i_pages_guard lock(&mapping);
        ASSERT_EQ(atomic_cmpxchg(&p->_refcount, 2, 0), 2);  // the cache's and ours
        __delete_from_page_cache(p, workingset_eviction(p));
    }
    set_page_count(p, 1);
    __ClearPageLocked(p);
    __free_page(p);

    void* entry = xa_load(&mapping.i_pages, 70);
    ASSERT_TRUE(xa_is_value(entry));
    EXPECT_EQ(workingset_unpack_shadow(entry).eviction, 1001u);
    EXPECT_EQ(mapping.nr_value_entries, 1u);
    radix_tree_node* leaf = leaf_of(70);
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(listed(leaf));

    long activates = node_stat(WORKINGSET_ACTIVATE);
    page* q = alloc_page(GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(add_to_page_cache_lru(q, &mapping, 70, GFP_KERNEL), 0);
    EXPECT_TRUE(PageActive(q));
    EXPECT_EQ(node_stat(WORKINGSET_ACTIVATE), activates + 1);
    EXPECT_EQ(mapping.nr_value_entries, 0u);
    EXPECT_EQ(list_lru_count_node(&shadow_nodes, 0), 0u);

    lru_add_drain();
    delete_from_page_cache(q);
    __ClearPageLocked(q);
    put_page(q);
}

}  // namespace
