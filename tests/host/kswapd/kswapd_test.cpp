// The decisions of kswapd and direct reclaim: when direct reclaimers must wait for kswapd,
// when a node counts as balanced, whom an allocation's wake-up reaches, when compaction makes
// reclaim unnecessary; the priority loop, which frees clean file pages, stops once it has
// enough and always ends (0 when every page is pinned); the throttle without the
// file-system flag is bounded; kswapd's higher-order balancing falls back to order 0 and a
// node whose pages cannot be freed is given up after 16 runs until direct reclaim frees
// something again; the task's allocation context narrows requests and the memory-allocator
// scopes nest; group reclaim, with the controller off, frees a batch and restores the task.
#include "reclaim_fixture.h"

namespace varnu::mmtest {
namespace {

// A failing case names itself rather than dumping its bytes.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// ---- allow_direct_reclaim ----

struct throttle_case {
    const char* name;
    long free_beyond_half_min;  // free pages minus half the min watermark
    unsigned long cached;       // reclaimable pages of the zone
    bool hopeless;
    bool ok;
    bool wakes_kswapd;
};

class AllowDirectReclaim : public ReclaimTest, public ::testing::WithParamInterface<throttle_case> {};

TEST_P(AllowDirectReclaim, ComparesFreePagesWithHalfTheMinWatermark)
{
    const throttle_case& c = GetParam();
    take_all();
    cache(c.cached);
    free_scattered(min_wmark_pages(z()) / 2 + c.free_beyond_half_min);
    if (c.hopeless)
        node->kswapd_failures = MAX_RECLAIM_RETRIES;
    no_request();
    kswapd_sleeper.sleep_on(&node->kswapd_wait);

    EXPECT_EQ(allow_direct_reclaim(node), c.ok);
    EXPECT_EQ(kswapd_sleeper.wakes, c.wakes_kswapd ? 1 : 0);
    // A woken kswapd balances at least the Normal zone.
    EXPECT_EQ(node->kswapd_classzone_idx, c.wakes_kswapd ? int(ZONE_NORMAL) : int(ZONE_COUNT));
}

INSTANTIATE_TEST_SUITE_P(Cases, AllowDirectReclaim,
                         ::testing::Values(throttle_case{"half_the_min_watermark_is_too_little", 0, 64, false, false, true},
                                           throttle_case{"one_page_more_is_enough", 1, 64, false, true, false},
                                           throttle_case{"nothing_reclaimable_no_wait", -20, 0, false, true, false},
                                           throttle_case{"hopeless_node_no_wait", -20, 64, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pgdat_balanced ----

struct balance_case {
    const char* name;
    bool scattered;            // free memory only in single pages
    long free_beyond_high;     // free pages minus the high watermark (scattered only)
    int order;
    bool balanced;
};

class PgdatBalanced : public ReclaimTest, public ::testing::WithParamInterface<balance_case> {};

TEST_P(PgdatBalanced, NeedsTheHighWatermarkAtTheOrder)
{
    const balance_case& c = GetParam();
    if (c.scattered) {
        take_all();
        free_scattered(high_wmark_pages(z()) + c.free_beyond_high);
    }
    EXPECT_EQ(pgdat_balanced(node, c.order, ZONE_NORMAL), c.balanced);
}

INSTANTIATE_TEST_SUITE_P(Cases, PgdatBalanced,
                         ::testing::Values(balance_case{"fresh_node_order_3", false, 0, 3, true},
                                           balance_case{"one_page_above_high", true, 1, 0, true},
                                           balance_case{"exactly_high", true, 0, 0, false},
                                           balance_case{"plenty_free_but_no_block_of_8", true, 100, 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- wakeup_kswapd ----

struct wake_case {
    const char* name;
    long free_beyond_high;  // scattered free pages minus the high watermark
    bool hopeless;
    bool kswapd_asleep;
    gfp_t gfp;
    int order;
    bool wakes_kswapd;
    int kcompactd_order;  // what kcompactd is asked for (0: nothing)
};

class WakeupKswapd : public ReclaimTest, public ::testing::WithParamInterface<wake_case> {};

TEST_P(WakeupKswapd, WakesKswapdOnlyWhenReclaimCanHelp)
{
    const wake_case& c = GetParam();
    take_all();
    free_scattered(high_wmark_pages(z()) + c.free_beyond_high);
    if (c.hopeless)
        node->kswapd_failures = MAX_RECLAIM_RETRIES;
    no_request();
    if (c.kswapd_asleep)
        kswapd_sleeper.sleep_on(&node->kswapd_wait);

    wakeup_kswapd(z(), c.gfp, c.order, ZONE_NORMAL);

    EXPECT_EQ(kswapd_sleeper.wakes, c.wakes_kswapd ? 1 : 0);
    EXPECT_EQ(node->kcompactd_max_order, c.kcompactd_order);
    // The request is recorded whatever happens, for kswapd's next round.
    EXPECT_EQ(node->kswapd_order, c.order);
    EXPECT_EQ(node->kswapd_classzone_idx, int(ZONE_NORMAL));
}

constexpr gfp_t NO_DIRECT_RECLAIM = GFP_NOWAIT | __GFP_NOWARN;

INSTANTIATE_TEST_SUITE_P(
    Cases, WakeupKswapd,
    ::testing::Values(wake_case{"order_3_on_a_node_balanced_at_order_0", 100, false, true, GFP_KERNEL, 3, true, 0},
                      wake_case{"balanced_node_kswapd_sleeps_on", 100, false, true, GFP_KERNEL, 0, false, 0},
                      wake_case{"short_of_free_pages", 0, false, true, GFP_KERNEL, 0, true, 0},
                      wake_case{"kswapd_awake_request_only", 0, false, false, GFP_KERNEL, 2, false, 0},
                      wake_case{"hopeless_node_only_kcompactd", 0, true, true, NO_DIRECT_RECLAIM, 3, false, 3},
                      wake_case{"hopeless_node_caller_compacts_itself", 0, true, true, GFP_KERNEL, 3, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

using WakeupRequest = ReclaimTest;

TEST_F(WakeupRequest, KeepsTheHighestZoneAndOrderRequested)
{
    wakeup_kswapd(z(), GFP_KERNEL, 2, ZONE_NORMAL);
    EXPECT_EQ(node->kswapd_classzone_idx, int(ZONE_NORMAL));
    node->kswapd_classzone_idx = ZONE_MOVABLE;
    wakeup_kswapd(z(), GFP_KERNEL, 1, ZONE_NORMAL);
    EXPECT_EQ(node->kswapd_classzone_idx, int(ZONE_MOVABLE));
    EXPECT_EQ(node->kswapd_order, 2);

    // A zone without managed pages asks nothing.
    no_request();
    wakeup_kswapd(movable(), GFP_KERNEL, 3, ZONE_MOVABLE);
    EXPECT_EQ(node->kswapd_order, 0);
    EXPECT_EQ(node->kswapd_classzone_idx, int(ZONE_COUNT));
}

// ---- compaction_ready ----

struct compaction_case {
    const char* name;
    bool scattered;
    long free_beyond_low;  // scattered free pages minus the low watermark
    bool ready;
};

class CompactionReady : public ReclaimTest, public ::testing::WithParamInterface<compaction_case> {};

TEST_P(CompactionReady, NeedsRoomAboveTheHighWatermark)
{
    const compaction_case& c = GetParam();
    if (c.scattered) {
        take_all();
        free_scattered(low_wmark_pages(z()) + c.free_beyond_low);
    }
    scan_control sc = request(4);
    EXPECT_EQ(compaction_ready(z(), &sc), c.ready);
}

// An order-4 request: 2 << 4 = 32 pages of room. Scattered memory needs compaction; it can
// run from low + 32 free pages on, but reclaim stops for it only from high + 32 on.
INSTANTIATE_TEST_SUITE_P(Cases, CompactionReady,
                         ::testing::Values(compaction_case{"free_block_already_there", false, 0, true},
                                           compaction_case{"fragmented_with_plenty_free", true, 2000, true},
                                           compaction_case{"compactable_but_below_high", true, 40, false},
                                           compaction_case{"too_little_to_compact", true, 10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the priority loop ----

using DirectReclaim = ReclaimTest;

TEST_F(DirectReclaim, FreesCleanFilePagesAndStopsOnceItHasEnough)
{
    cache_fresh(512);
    mod_node_page_state(node, WORKINGSET_ACTIVATE, 5);
    scan_control sc = request();
    unsigned long freed = do_try_to_free_pages(zonelist(), &sc);

    EXPECT_GE(freed, SWAP_CLUSTER_MAX);
    EXPECT_EQ(mapping->nr_pages, 512 - freed);
    EXPECT_EQ(event_delta(PGSTEAL_DIRECT), freed);
    EXPECT_EQ(event_delta(PGSTEAL_KSWAPD), 0u);
    EXPECT_EQ(event_delta(ALLOCSTALL_NORMAL), 1u);
    // 512 pages yield 32 well before the last priority, and only after priority 10, from
    // which on dirty pages may be written.
    EXPECT_GT(sc.priority, 0);
    EXPECT_LT(sc.priority, DEF_PRIORITY - 2);
    EXPECT_TRUE(sc.may_writepage);
    // The working-set snapshot follows the activations.
    EXPECT_EQ(node->node_lruvec.refaults, 5u);
}

TEST_F(DirectReclaim, EndsWithZeroWhenEveryPageIsPinned)
{
    take_all();
    cache(2048, true);
    free_scattered(min_wmark_pages(z()) + 10);
    current->flags &= ~PF_KTHREAD;

    unsigned long freed = try_to_free_pages(zonelist(), 0, GFP_KERNEL, nullptr);

    EXPECT_EQ(freed, 0u);
    EXPECT_EQ(mapping->nr_pages, 2048u);
    // Every priority down to 0 was tried: the lists were scanned, nothing was stolen.
    EXPECT_GE(event_delta(PGSCAN_DIRECT), 2048u);
    EXPECT_EQ(event_delta(PGSTEAL_DIRECT), 0u);
    EXPECT_EQ(current->reclaim_state, nullptr);
}

TEST_F(DirectReclaim, StopsWithoutFreeingWhenCompactionCanServeTheOrder)
{
    take_all();
    cache(256);
    free_scattered(2000);
    scan_control sc = request(4);

    EXPECT_EQ(do_try_to_free_pages(zonelist(), &sc), 1u);
    EXPECT_TRUE(sc.compaction_ready);
    EXPECT_EQ(mapping->nr_pages, 256u);
    EXPECT_EQ(event_delta(PGSCAN_DIRECT), 0u);
}

TEST_F(DirectReclaim, MovableRequestsCountAsMovableStalls)
{
    cache_fresh(64);
    EXPECT_GT(try_to_free_pages(zonelist(), 0, GFP_HIGHUSER_MOVABLE, nullptr), 0u);
    EXPECT_EQ(event_delta(ALLOCSTALL_MOVABLE), 1u);
    EXPECT_EQ(event_delta(ALLOCSTALL_NORMAL), 0u);
}

// ---- throttling on low reserves ----

class Throttle : public ReclaimTest {
protected:
    static inline long slept_for;
    static inline int sleeps;
    static inline bool kill_while_asleep;

    static long sleep_hook(long timeout)
    {
        sleeps++;
        slept_for = timeout;
        if (kill_while_asleep) {
            sigaddset(&current->pending.signal, SIGKILL);
            set_tsk_sigpending(current);
        }
        current->state = TASK_RUNNING;
        return 0;  // the time ran out
    }

    // Reserves below half the min watermark, clean pages to reclaim, a user task.
    void low_reserves()
    {
        take_all();
        cache(64);
        free_scattered(min_wmark_pages(z()) / 2);
        current->flags &= ~PF_KTHREAD;
        slept_for = 0;
        sleeps = 0;
        kill_while_asleep = false;
        host_schedule_timeout = sleep_hook;
    }
};

TEST_F(Throttle, WithoutTheFileSystemFlagTheWaitIsBounded)
{
    low_reserves();
    unsigned long freed = try_to_free_pages(zonelist(), 0, GFP_NOFS, nullptr);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(slept_for, 250);
    EXPECT_EQ(event_delta(PGSCAN_DIRECT_THROTTLE), 1u);
    // After the wait the caller reclaims for itself.
    EXPECT_GT(freed, 0u);
    EXPECT_EQ(mapping->nr_pages, 64 - freed);
}

TEST_F(Throttle, KilledWhileWaitingFailsWithoutReclaiming)
{
    low_reserves();
    kill_while_asleep = true;
    EXPECT_EQ(try_to_free_pages(zonelist(), 0, GFP_NOFS, nullptr), 1u);
    EXPECT_EQ(mapping->nr_pages, 64u);
    EXPECT_EQ(event_delta(ALLOCSTALL_NORMAL), 0u);
}

TEST_F(Throttle, KernelThreadsAndHopelessNodesAreNotThrottled)
{
    low_reserves();
    current->flags |= PF_KTHREAD;
    EXPECT_GT(try_to_free_pages(zonelist(), 0, GFP_NOFS, nullptr), 0u);
    current->flags &= ~PF_KTHREAD;
    node->kswapd_failures = MAX_RECLAIM_RETRIES;
    (void)try_to_free_pages(zonelist(), 0, GFP_KERNEL, nullptr);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(event_delta(PGSCAN_DIRECT_THROTTLE), 0u);
}

// ---- kswapd's balancing ----

class Balance : public ReclaimTest {
protected:
    void as_kswapd() { current->flags |= PF_KSWAPD | PF_MEMALLOC; }
};

TEST_F(Balance, HigherOrderFallsBackToOrderZeroOnceCompactionHasRoom)
{
    take_all();
    cache(1000);
    free_scattered(high_wmark_pages(z()) + 100);
    as_kswapd();
    ASSERT_FALSE(pgdat_balanced(node, 3, ZONE_NORMAL));

    EXPECT_EQ(balance_pgdat(node, 3, ZONE_NORMAL), 0);
    // Twice the 8 pages of the order were freed, enough for compaction to build the block.
    EXPECT_GE(event_delta(PGSTEAL_KSWAPD), 16u);
    EXPECT_EQ(event_delta(PGSTEAL_DIRECT), 0u);
    EXPECT_EQ(event_delta(PAGEOUTRUN), 1u);
    EXPECT_EQ(node->kswapd_failures, 0);
    EXPECT_EQ(current->reclaim_state, nullptr);
}

TEST_F(Balance, BalancedNodeNeedsNoReclaim)
{
    cache_fresh(64);
    as_kswapd();
    EXPECT_EQ(balance_pgdat(node, 0, ZONE_NORMAL), 0);
    EXPECT_EQ(event_delta(PGSCAN_KSWAPD), 0u);
    EXPECT_EQ(mapping->nr_pages, 64u);
}

TEST_F(Balance, PinnedNodeIsGivenUpAfterSixteenRunsUntilDirectReclaimFreesSomething)
{
    take_all();
    cache(2048, true);
    free_scattered(min_wmark_pages(z()) + 10);
    as_kswapd();
    for (int run = 1; run <= MAX_RECLAIM_RETRIES; run++) {
        EXPECT_EQ(balance_pgdat(node, 0, ZONE_NORMAL), 0);
        EXPECT_EQ(node->kswapd_failures, run);
    }
    EXPECT_EQ(event_delta(PGSTEAL_KSWAPD), 0u);
    current->flags = saved_flags;

    // Hopeless: kswapd is not woken, and direct reclaimers do not wait for it.
    no_request();
    kswapd_sleeper.sleep_on(&node->kswapd_wait);
    wakeup_kswapd(z(), GFP_KERNEL, 0, ZONE_NORMAL);
    EXPECT_EQ(kswapd_sleeper.wakes, 0);
    EXPECT_TRUE(allow_direct_reclaim(node));

    // Pages become freeable again: the direct reclaim that frees them revives kswapd.
    for (int i = 0; i < 64; i++) {
        put_page(pinned.back());
        pinned.pop_back();
    }
    EXPECT_GT(try_to_free_pages(zonelist(), 0, GFP_KERNEL, nullptr), 0u);
    EXPECT_EQ(node->kswapd_failures, 0);
}


// ---- the task's allocation context ----

struct context_case {
    const char* name;
    unsigned task_flags;
    gfp_t gfp;
    gfp_t expected;
};

class TaskContext : public ReclaimTest, public ::testing::WithParamInterface<context_case> {};

TEST_P(TaskContext, ScopedRestrictionsNarrowTheRequest)
{
    const context_case& c = GetParam();
    current->flags |= c.task_flags;
    EXPECT_EQ(current_gfp_context(c.gfp), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskContext,
                         ::testing::Values(context_case{"unrestricted", 0, GFP_KERNEL, GFP_KERNEL},
                                           context_case{"no_fs", PF_MEMALLOC_NOFS, GFP_KERNEL, GFP_NOFS},
                                           context_case{"no_io", PF_MEMALLOC_NOIO, GFP_KERNEL, GFP_NOIO},
                                           context_case{"no_io_wins_over_no_fs", PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS,
                                                        GFP_HIGHUSER_MOVABLE, GFP_HIGHUSER_MOVABLE & ~(__GFP_IO | __GFP_FS)}),
                         [](const auto& info) { return std::string(info.param.name); });

using MemallocScope = ReclaimTest;

TEST_F(MemallocScope, NestsAndRestores)
{
    current->flags &= ~PF_MEMALLOC;
    unsigned outer = memalloc_noreclaim_save();
    EXPECT_TRUE(current->flags & PF_MEMALLOC);
    unsigned inner = memalloc_noreclaim_save();
    memalloc_noreclaim_restore(inner);
    EXPECT_TRUE(current->flags & PF_MEMALLOC);  // the outer scope still holds
    memalloc_noreclaim_restore(outer);
    EXPECT_FALSE(current->flags & PF_MEMALLOC);
}

// ---- group reclaim with the controller off ----

TEST_F(DirectReclaim, GroupReclaimFreesAtLeastABatchAndRestoresTheTask)
{
    cache_fresh(512);
    current->flags &= ~PF_MEMALLOC;
    unsigned long freed = try_to_free_mem_cgroup_pages(nullptr, 8, GFP_KERNEL, true);
    EXPECT_GE(freed, SWAP_CLUSTER_MAX);
    EXPECT_EQ(mapping->nr_pages, 512 - freed);
    EXPECT_FALSE(current->flags & PF_MEMALLOC);
    EXPECT_EQ(current->reclaim_state, nullptr);
}

TEST_F(DirectReclaim, SoftLimitPassFreesABatchInOnePass)
{
    cache_fresh(100);
    unsigned long slab = 0;
    current->reclaim_state = &slab;
    unsigned long scanned = 0;
    unsigned long freed = mem_cgroup_shrink_node(nullptr, GFP_KERNEL, false, node, &scanned);
    current->reclaim_state = nullptr;
    // At priority 0 one pass reaches the batch (100 >> 12 would find nothing).
    EXPECT_GE(freed, SWAP_CLUSTER_MAX);
    EXPECT_GE(scanned, freed);
    EXPECT_EQ(mapping->nr_pages, 100 - freed);
    EXPECT_EQ(event_delta(ALLOCSTALL_NORMAL), 0u);
}

}  // namespace
}  // namespace varnu::mmtest
