// Scanning the LRU lists: how much of each list a pass scans (the anonymous/file balance by
// swap space, swappiness, priority and recent reuse), when an active list is aged, taking
// pages off the lists (and the cases that must refuse), and the passes that move real
// page-cache pages between the lists, free them and count what they did.
#include <string>

#include <varnu/buffer_head.h>
#include <varnu/errno.h>
#include <varnu/pagevec.h>
#include <varnu/sysctl.h>

#include "../../../mm/internal.h"
#include "vmscan_fixture.h"

namespace varnu::vmscantest {
namespace {

// The list-size counters set to chosen figures (node and Normal zone alike), with swap
// space and the Normal zone's high watermark as a case wants them; all restored afterwards.
class ScanCountTest : public VmscanTest {
protected:
    long added[NR_LRU_LISTS] = {};
    long activations_added = 0;
    u32 high_mark = 0;

    void SetUp() override
    {
        VmscanTest::SetUp();
        high_mark = normal_zone()->_watermark[WMARK_HIGH];
    }
    void TearDown() override
    {
        for (int l = 0; l < NR_LRU_LISTS; l++)
            adjust(l, -added[l]);
        mod_node_page_state(&contig_page_data, WORKINGSET_ACTIVATE, -activations_added);
        activations_added = 0;
        normal_zone()->_watermark[WMARK_HIGH] = high_mark;
        set_swap(0);
        vm_swappiness = 60;
        VmscanTest::TearDown();
    }

    static zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }
    static void adjust(int l, long delta)
    {
        mod_node_page_state(&contig_page_data, node_stat_item(NR_INACTIVE_ANON + l), delta);
        mod_zone_page_state(normal_zone(), zone_stat_item(NR_ZONE_INACTIVE_ANON + l), delta);
    }
    void sizes(unsigned long ia, unsigned long aa, unsigned long inf, unsigned long af)
    {
        const unsigned long want[4] = {ia, aa, inf, af};
        for (int l = 0; l < 4; l++) {
            long delta = long(want[l]) - lru_count(l);
            adjust(l, delta);
            added[l] += delta;
        }
    }
    static void set_swap(long pages)
    {
        total_swap_pages = pages;
        atomic_set(&nr_swap_pages, pages);
    }
    void refault_since_snapshot()
    {
        mod_node_page_state(&contig_page_data, WORKINGSET_ACTIVATE, 1);
        activations_added++;
    }
};

TEST_F(ScanCountTest, get_scan_count_balances_the_lists_by_swap_swappiness_priority_and_reuse)
{
    struct {
        const char* name;
        long swap;
        int swappiness;
        int priority;
        bool may_swap;
        bool file_cache_gone;  // free + file pages below the high watermarks
        unsigned long sizes[4];
        unsigned long scanned[2], rotated[2];
        unsigned long want[4];
        unsigned long want_lru_pages;
    } cases[] = {
        {"no swap space: file lists only, 8191 >> 12 is 1", 0, 60, 12, true, false,
         {40000, 40000, 8191, 0}, {0, 0}, {0, 0}, {0, 0, 1, 0}, 8191},
        {"no swap space at priority 0 still spares anonymous pages", 0, 60, 0, true, false,
         {40000, 40000, 100, 1000}, {0, 0}, {0, 0}, {0, 0, 100, 1000}, 1100},
        {"swap not allowed for this request", 1000, 60, 0, false, false,
         {400, 400, 100, 100}, {0, 0}, {0, 0}, {0, 0, 100, 100}, 200},
        {"priority 0: every list whole", 1000, 60, 0, true, false,
         {400, 300, 200, 100}, {0, 0}, {0, 0}, {400, 300, 200, 100}, 1000},
        {"swappiness 0 at priority 0: not equal, the file lists suffice", 1000, 0, 0, true, false,
         {400, 300, 1000, 1000}, {0, 0}, {0, 0}, {0, 0, 1000, 1000}, 2000},
        {"inactive file not low: file only despite swap", 1000, 60, 12, true, false,
         {40000, 40000, 8192, 4096}, {0, 0}, {0, 0}, {0, 0, 2, 1}, 12288},
        {"file cache nearly gone: anonymous only", 1000, 60, 12, true, true,
         {8192, 0, 10, 10}, {0, 0}, {0, 0}, {2, 0, 0, 0}, 8192},
        {"inactive file low: split 60:140", 1000, 60, 1, true, false,
         {2000, 2000, 100, 1000}, {0, 0}, {0, 0}, {298, 298, 34, 348}, 5100},
        {"anonymous pages rotated back: scanned less", 1000, 60, 1, true, false,
         {2000, 2000, 100, 1000}, {100, 100}, {99, 0}, {4, 4, 49, 497}, 5100},
        {"old figures decay by halving", 1000, 60, 1, true, false,
         {2000, 2000, 100, 1000}, {0, 2000}, {0, 500}, {96, 96, 45, 450}, 5100},
    };
    lruvec* lv = &contig_page_data.node_lruvec;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        set_swap(c.swap);
        vm_swappiness = c.swappiness;
        if (c.file_cache_gone)
            normal_zone()->_watermark[WMARK_HIGH] = 1u << 30;
        sizes(c.sizes[0], c.sizes[1], c.sizes[2], c.sizes[3]);
        for (int i = 0; i < 2; i++) {
            lv->recent_scanned[i] = c.scanned[i];
            lv->recent_rotated[i] = c.rotated[i];
        }
        scan_control sc = request(c.priority);
        sc.may_swap = c.may_swap;
        unsigned long nr[NR_LRU_LISTS] = {};
        unsigned long lru_pages = 0;
        get_scan_count(lv, nullptr, &sc, nr, &lru_pages);
        for (int l = 0; l < 4; l++)
            EXPECT_EQ(nr[l], c.want[l]) << "list " << l;
        EXPECT_EQ(lru_pages, c.want_lru_pages);
    }
    // The decayed figures stay decayed.
    EXPECT_EQ(lv->recent_scanned[1], 1000u);
    EXPECT_EQ(lv->recent_rotated[1], 250u);
}

TEST_F(ScanCountTest, inactive_list_is_low_by_memory_size_refaults_and_swap)
{
    struct {
        const char* name;
        bool file;
        long swap;
        bool refault;
        unsigned long inactive, active;
        bool low;
    } cases[] = {
        {"3 GiB: inactive x 5 equal to active is enough", true, 0, false, 131072, 655360, false},
        {"3 GiB: inactive x 5 below active is low", true, 0, false, 131071, 655361, true},
        {"below 1 GiB: ratio 1, equal is enough", true, 0, false, 1000, 1000, false},
        {"below 1 GiB: ratio 1, one more active is low", true, 0, false, 1000, 1001, true},
        {"refault since the snapshot: any active page", true, 0, true, 100000, 1, true},
        {"refault since the snapshot, no active page", true, 0, true, 100000, 0, false},
        {"anonymous without swap space: never", false, 0, false, 0, 100000, false},
        {"anonymous with swap space", false, 1000, false, 1000, 1001, true},
    };
    lruvec* lv = &contig_page_data.node_lruvec;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        set_swap(c.swap);
        if (c.refault)
            refault_since_snapshot();
        if (c.file)
            sizes(0, 0, c.inactive, c.active);
        else
            sizes(c.inactive, c.active, 0, 0);
        scan_control sc = request();
        EXPECT_EQ(inactive_list_is_low(lv, c.file, &sc, false), c.low);
    }
}

// ---- isolation ----

TEST_F(VmscanTest, isolation_refuses_what_the_mode_or_the_page_state_rules_out)
{
    struct {
        const char* name;
        isolate_mode_t mode;
        bool off_list, unevictable, mapped, writeback, dirty, locked, migrating_mapping, being_freed;
        int result;
    } cases[] = {
        {"plain page", 0, false, false, false, false, false, false, false, false, 0},
        {"not on a list", 0, true, false, false, false, false, false, false, false, -EINVAL},
        {"unevictable", 0, false, true, false, false, false, false, false, false, -EINVAL},
        {"unevictable, asked for", ISOLATE_UNEVICTABLE, false, true, false, false, false, false, false, false, 0},
        {"mapped, unmapped only", ISOLATE_UNMAPPED, false, false, true, false, false, false, false, false, -EBUSY},
        {"mapped", 0, false, false, true, false, false, false, false, false, 0},
        {"writeback, no blocking", ISOLATE_ASYNC_MIGRATE, false, false, false, true, false, false, false, false, -EBUSY},
        {"dirty, mapping cannot migrate", ISOLATE_ASYNC_MIGRATE, false, false, false, false, true, false, false, false, -EBUSY},
        {"dirty, mapping migrates", ISOLATE_ASYNC_MIGRATE, false, false, false, false, true, false, true, false, 0},
        {"dirty and locked", ISOLATE_ASYNC_MIGRATE, false, false, false, false, true, true, true, false, -EBUSY},
        {"dirty, reclaim may block", 0, false, false, false, false, true, false, false, false, 0},
        {"being freed", 0, false, false, false, false, false, false, false, true, -EBUSY},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.migrating_mapping)
            mapping->a_ops = &migrating_aops;
        page* p = cached(0);
        if (c.mapped) {
            vm_area_struct* v = region(&spaces[0], A, A + PG, RW | VM_SHARED | VM_MAYSHARE, file.f(), 0);
            map_file(v, A, p, PAGE_READONLY);
        }
        if (c.dirty)
            (void)set_page_dirty(p);
        if (c.writeback) {
            lock_page(p);
            set_page_writeback(p);
            unlock_page(p);
        }
        if (c.locked)
            ASSERT_TRUE(trylock_page(p));
        if (c.unevictable)
            p->flags |= PG_unevictable;  // as if mlocked after it was listed
        if (c.off_list)
            p->flags &= ~PG_lru;
        int count = page_count(p);
        if (c.being_freed)
            set_page_count(p, 0);

        spin_lock_irq(&contig_page_data.lru_list_lock);
        int r = __isolate_lru_page(p, c.mode);
        spin_unlock_irq(&contig_page_data.lru_list_lock);
        EXPECT_EQ(r, c.result);
        if (c.being_freed)
            set_page_count(p, count);
        EXPECT_EQ(page_count(p), count + (r == 0));
        EXPECT_EQ(PageLRU(p), r != 0 && !c.off_list);
        EXPECT_EQ(PageLocked(p), c.locked);

        // Still linked on its list: undo the isolation in place.
        if (r == 0)
            put_page(p);
        p->flags = (p->flags | PG_lru) & ~PG_unevictable;
        if (c.locked)
            unlock_page(p);
        if (c.writeback)
            end_page_writeback(p);
        if (c.mapped) {
            lock_page(p);
            EXPECT_TRUE(try_to_unmap(p, TTU_IGNORE_ACCESS));
            unlock_page(p);
        }
    }
}

TEST_F(VmscanTest, isolate_lru_page_takes_a_listed_page_once_and_putback_returns_it)
{
    page* p = cached(0);
    long inactive = lru_count(LRU_INACTIVE_FILE);
    int count = page_count(p);

    EXPECT_EQ(isolate_lru_page(p), 0);
    EXPECT_EQ(list_of(p), NR_LRU_LISTS);
    EXPECT_FALSE(PageLRU(p));
    EXPECT_EQ(page_count(p), count + 1);
    EXPECT_EQ(lru_count(LRU_INACTIVE_FILE), inactive - 1);
    EXPECT_EQ(isolate_lru_page(p), -EBUSY);  // on no list now
    EXPECT_EQ(page_count(p), count + 1);

    putback_lru_page(p);
    lru_add_drain();
    EXPECT_EQ(list_of(p), LRU_INACTIVE_FILE);
    EXPECT_EQ(page_count(p), count);
    EXPECT_EQ(lru_count(LRU_INACTIVE_FILE), inactive);
}

TEST_F(VmscanTest, isolate_lru_pages_takes_a_batch_from_the_tail_and_leaves_pages_being_freed)
{
    std::vector<page*> pages;
    for (u32 i = 0; i < 40; i++)
        pages.push_back(cached(i));
    // The oldest page is being freed: the scan passes it by, to the head of the list.
    set_page_count(pages[0], 0);

    list_head taken;
    list_init(&taken);
    scan_control sc = request();
    unsigned long scanned = 0;
    spin_lock_irq(&contig_page_data.lru_list_lock);
    unsigned long n = isolate_lru_pages(SWAP_CLUSTER_MAX, &contig_page_data.node_lruvec, &taken, &scanned, &sc,
                                        LRU_INACTIVE_FILE);
    spin_unlock_irq(&contig_page_data.lru_list_lock);
    set_page_count(pages[0], 1);

    EXPECT_EQ(n, 31u);
    EXPECT_EQ(scanned, 32u);
    EXPECT_EQ(lru_count(LRU_INACTIVE_FILE), 9);
    lruvec* lv = &contig_page_data.node_lruvec;
    EXPECT_EQ(list_first_entry(&lv->lists[LRU_INACTIVE_FILE], &page::lru), pages[0]);
    // Taken oldest first; the oldest taken is last on the private list.
    EXPECT_EQ(list_last_entry(&taken, &page::lru), pages[1]);
    EXPECT_EQ(list_first_entry(&taken, &page::lru), pages[31]);
    for (u32 i = 1; i < 32; i++) {
        EXPECT_FALSE(PageLRU(pages[i]));
        EXPECT_EQ(page_count(pages[i]), 2);
    }
    EXPECT_EQ(list_of(pages[32]), LRU_INACTIVE_FILE);
    put_back(&taken);
    EXPECT_EQ(lru_count(LRU_INACTIVE_FILE), 40);
}

// Pages of a zone the request cannot use (the Movable zone for a kernel allocation) are
// skipped without counting towards the batch: a list of nothing else is walked to its end.
class MovableZoneTest : public VmscanTest {
protected:
    void SetUp() override
    {
        movablecore_percent = 50;
        VmscanTest::SetUp();
    }
    void TearDown() override
    {
        VmscanTest::TearDown();
        movablecore_percent = 0;
    }
};

TEST_F(MovableZoneTest, pages_above_the_reclaim_zone_are_skipped_and_not_counted)
{
    ASSERT_TRUE(managed_zone(&contig_page_data.node_zones[ZONE_MOVABLE]));
    std::vector<page*> pages;
    for (u32 i = 0; i < 40; i++) {
        pages.push_back(cached(i));
        ASSERT_EQ(page_zonenum(pages.back()), unsigned(ZONE_MOVABLE));
    }
    scan_control sc = request();
    sc.reclaim_idx = ZONE_NORMAL;
    lruvec* lv = &contig_page_data.node_lruvec;
    EXPECT_EQ(lruvec_lru_size(lv, LRU_INACTIVE_FILE, ZONE_NORMAL), 0u);
    EXPECT_EQ(lruvec_lru_size(lv, LRU_INACTIVE_FILE, ZONE_MOVABLE), 40u);

    list_head taken;
    list_init(&taken);
    unsigned long scanned = 0;
    unsigned long skip_before = events_since(PGSKIP_MOVABLE);
    spin_lock_irq(&contig_page_data.lru_list_lock);
    unsigned long n = isolate_lru_pages(SWAP_CLUSTER_MAX, lv, &taken, &scanned, &sc, LRU_INACTIVE_FILE);
    spin_unlock_irq(&contig_page_data.lru_list_lock);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(scanned, 40u);  // the whole list
    EXPECT_TRUE(list_empty(&taken));
    EXPECT_EQ(events_since(PGSKIP_MOVABLE) - skip_before, 40u);
    EXPECT_EQ(lru_count(LRU_INACTIVE_FILE), 40);
    for (page* p : pages)
        EXPECT_EQ(list_of(p), LRU_INACTIVE_FILE);
}

// Over the buffer-head limit a request that cannot use high memory still reclaims every
// zone, and gets its own allocation flags back afterwards.
TEST_F(MovableZoneTest, over_the_buffer_head_limit_direct_reclaim_reaches_the_movable_zone)
{
    ASSERT_TRUE(managed_zone(&contig_page_data.node_zones[ZONE_MOVABLE]));
    for (bool over : {false, true}) {
        SCOPED_TRACE(over ? "over the limit" : "under the limit");
        TearDown();
        SetUp();
        for (u32 i = 0; i < 40; i++)
            ASSERT_EQ(page_zonenum(cached(i)), unsigned(ZONE_MOVABLE));
        const gfp_t gfp = GFP_KERNEL | __GFP_MOVABLE;  // no high memory: Normal zone only
        scan_control sc = request();
        sc.gfp_mask = gfp;
        sc.reclaim_idx = s8(gfp_zone(gfp));
        ASSERT_EQ(sc.reclaim_idx, ZONE_NORMAL);
        bh_over_limit = over;
        unsigned long freed = do_try_to_free_pages(&contig_page_data.node_zone_lists[0], &sc);
        bh_over_limit = false;

        EXPECT_EQ(sc.gfp_mask, gfp);
        if (over) {
            EXPECT_GE(freed, SWAP_CLUSTER_MAX);
            EXPECT_EQ(mapping->nr_pages, 40 - freed);
        } else {
            EXPECT_EQ(freed, 0u);
            EXPECT_EQ(mapping->nr_pages, 40u);
        }
    }
}

// So does kswapd: its balancing takes the highest zone as the reclaim zone.
TEST_F(MovableZoneTest, over_the_buffer_head_limit_kswapd_reclaims_the_movable_zone)
{
    ASSERT_TRUE(managed_zone(&contig_page_data.node_zones[ZONE_MOVABLE]));
    for (bool over : {false, true}) {
        SCOPED_TRACE(over ? "over the limit" : "under the limit");
        TearDown();
        SetUp();
        for (u32 i = 0; i < 40; i++)
            ASSERT_EQ(page_zonenum(cached(i)), unsigned(ZONE_MOVABLE));
        // The Normal zone can never be balanced: kswapd reclaims at every priority.
        zone* normal = &contig_page_data.node_zones[ZONE_NORMAL];
        u32 high = normal->_watermark[WMARK_HIGH];
        normal->_watermark[WMARK_HIGH] = 1u << 30;
        become_kswapd();
        bh_over_limit = over;
        (void)balance_pgdat(&contig_page_data, 0, ZONE_NORMAL);
        bh_over_limit = false;
        normal->_watermark[WMARK_HIGH] = high;
        contig_page_data.kswapd_failures = 0;

        // Priority 1 is kswapd's last: it scans in shrinking shares, never the whole list.
        if (over) {
            EXPECT_LT(mapping->nr_pages, 40u);
            EXPECT_GT(events_since(PGSTEAL_KSWAPD), 0u);
        } else {
            EXPECT_EQ(mapping->nr_pages, 40u);
            EXPECT_EQ(events_since(PGSTEAL_KSWAPD), 0u);
        }
    }
}

// ---- the passes over real pages ----

TEST_F(VmscanTest, inactive_pass_frees_clean_pages_and_activates_dirty_ones_with_its_counts)
{
    struct {
        const char* name;
        bool kswapd;
        vm_event_item scan, steal;
    } cases[] = {
        {"direct reclaim", false, PGSCAN_DIRECT, PGSTEAL_DIRECT},
        {"kswapd", true, PGSCAN_KSWAPD, PGSTEAL_KSWAPD},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.kswapd)
            become_kswapd();
        std::vector<page*> pages;
        for (u32 i = 0; i < 40; i++) {
            pages.push_back(cached(i));
            if (i % 4 == 0)
                (void)set_page_dirty(pages.back());
        }
        lruvec* lv = &contig_page_data.node_lruvec;
        unsigned long scanned = lv->recent_scanned[1], rotated = lv->recent_rotated[1];
        scan_control sc = request();
        unsigned long freed = shrink_inactive_list(SWAP_CLUSTER_MAX, lv, &sc, LRU_INACTIVE_FILE);

        // The 32 oldest: 8 of them dirty.
        EXPECT_EQ(freed, 24u);
        EXPECT_EQ(sc.nr_scanned, 32u);
        EXPECT_EQ(events_since(c.scan), 32u);
        EXPECT_EQ(events_since(c.steal), 24u);
        EXPECT_EQ(events_since(c.kswapd ? PGSCAN_DIRECT : PGSCAN_KSWAPD), 0u);
        EXPECT_EQ(events_since(PGACTIVATE), 8u);
        EXPECT_EQ(sc.nr.taken, 32u);
        EXPECT_EQ(sc.nr.file_taken, 32u);
        EXPECT_EQ(sc.nr.dirty, 8u);
        EXPECT_EQ(sc.nr.unqueued_dirty, 8u);
        EXPECT_EQ(lv->recent_scanned[1] - scanned, 32u);
        EXPECT_EQ(lv->recent_rotated[1] - rotated, 8u);
        EXPECT_EQ(lru_count(LRU_INACTIVE_FILE), 8);
        EXPECT_EQ(lru_count(LRU_ACTIVE_FILE), 8);
        EXPECT_EQ(mapping->nr_pages, 16u);
        for (u32 i = 0; i < 32; i += 4) {
            EXPECT_EQ(list_of(pages[i]), LRU_ACTIVE_FILE);
            EXPECT_TRUE(PageReclaim(pages[i]));
        }
    }
}

TEST_F(VmscanTest, active_pass_keeps_used_program_text_and_deactivates_the_rest)
{
    vm_area_struct* text = region(&spaces[0], A, A + PG, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC, file.f(), 0);
    vm_area_struct* data = region(&spaces[1], A, A + 2 * PG, RW | VM_SHARED | VM_MAYSHARE, file.f(), 0);
    page* p[4];
    for (u32 i = 0; i < 4; i++) {
        p[i] = cached(i);
        activate_page(p[i]);
        ASSERT_EQ(list_of(p[i]), LRU_ACTIVE_FILE);
    }
    map_file(text, A, p[0], PAGE_READONLY);      // used program text
    map_file(data, A + PG, p[1], PAGE_READONLY);  // used data
    lruvec* lv = &contig_page_data.node_lruvec;
    unsigned long rotated = lv->recent_rotated[1];

    scan_control sc = request();
    shrink_active_list(SWAP_CLUSTER_MAX, lv, &sc, LRU_ACTIVE_FILE);

    EXPECT_EQ(list_of(p[0]), LRU_ACTIVE_FILE);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(list_of(p[i]), LRU_INACTIVE_FILE) << i;
        EXPECT_TRUE(page_flag_test(p[i], PG_workingset)) << i;
    }
    EXPECT_EQ(lv->recent_rotated[1] - rotated, 2u);  // both used pages
    EXPECT_EQ(events_since(PGREFILL), 4u);
    EXPECT_EQ(events_since(PGDEACTIVATE), 3u);
    EXPECT_EQ(lru_count(LRU_ACTIVE_FILE), 1);
    EXPECT_EQ(lru_count(LRU_INACTIVE_FILE), 3);

    for (page* q : {p[0], p[1]}) {
        lock_page(q);
        EXPECT_TRUE(try_to_unmap(q, TTU_IGNORE_ACCESS));
        unlock_page(q);
    }
}

// Over the buffer-head limit the active pass strips private data from the pages it ages
// (where the page can be locked); under it the data stays.
TEST_F(VmscanTest, active_pass_over_the_buffer_head_limit_releases_private_data)
{
    struct {
        const char* name;
        bool over_limit, locked_elsewhere, release_ok;
        bool want_private;
    } cases[] = {
        {"under the limit: kept", false, false, true, true},
        {"over the limit: released", true, false, true, false},
        {"over the limit, page locked elsewhere: kept", true, true, true, true},
        {"over the limit, file system refuses: kept", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ws.release_ok = c.release_ok;
        page* p = cached(0);
        activate_page(p);
        ASSERT_EQ(list_of(p), LRU_ACTIVE_FILE);
        p->flags |= PG_private;
        if (c.locked_elsewhere)
            ASSERT_TRUE(trylock_page(p));
        bh_over_limit = c.over_limit;

        scan_control sc = request();
        shrink_active_list(SWAP_CLUSTER_MAX, &contig_page_data.node_lruvec, &sc, LRU_ACTIVE_FILE);
        bh_over_limit = false;

        EXPECT_EQ(page_has_private(p), c.want_private);
        EXPECT_EQ(PageLocked(p), c.locked_elsewhere);
        EXPECT_EQ(list_of(p), LRU_INACTIVE_FILE);  // aged either way
        if (c.locked_elsewhere)
            unlock_page(p);
        p->flags &= ~PG_private;
    }
}

TEST_F(VmscanTest, shrink_node_memcg_reclaims_the_file_cache_and_never_touches_anonymous_pages)
{
    std::vector<page*> file_pages;
    for (u32 i = 0; i < 100; i++)
        file_pages.push_back(cached(i));
    // Anonymous pages on their lists, as faults leave them; with no swap space they stay.
    std::vector<page*> anon;
    for (int i = 0; i < 8; i++) {
        page* a = alloc_page(GFP_HIGHUSER_MOVABLE);
        SetPageSwapBacked(a);
        if (i % 2)
            SetPageActive(a);
        lru_cache_add(a);
        anon.push_back(a);
    }
    lru_add_drain();

    scan_control sc = request(0);
    sc.nr_to_reclaim = 1000;
    unsigned long lru_pages = 0;
    shrink_node_memcg(&contig_page_data, nullptr, &sc, &lru_pages);

    EXPECT_EQ(lru_pages, 100u);  // the anonymous lists are not considered
    EXPECT_EQ(sc.nr_reclaimed, 100u);
    EXPECT_EQ(mapping->nr_pages, 0u);
    EXPECT_EQ(lru_count(LRU_INACTIVE_FILE), 0);
    EXPECT_EQ(lru_count(LRU_INACTIVE_ANON), 4);
    EXPECT_EQ(lru_count(LRU_ACTIVE_ANON), 4);
    for (page* a : anon) {
        EXPECT_EQ(page_count(a), 1);
        EXPECT_TRUE(PageLRU(a));
    }
    EXPECT_EQ(events_since(PGREFILL), 0u);  // no list was aged
    for (page* a : anon)
        put_page(a);
}

TEST_F(VmscanTest, shrink_node_memcg_stops_when_enough_was_reclaimed)
{
    for (u32 i = 0; i < 200; i++)
        cached(i);
    scan_control sc = request(0);  // kswapd-like: may stop early
    become_kswapd();
    unsigned long lru_pages = 0;
    shrink_node_memcg(&contig_page_data, nullptr, &sc, &lru_pages);
    // One batch reaches nr_to_reclaim; with no anonymous target the pass ends there.
    EXPECT_EQ(sc.nr_reclaimed, 32u);
    EXPECT_EQ(mapping->nr_pages, 168u);
}

TEST_F(VmscanTest, check_move_unevictable_pages_rescues_pages_that_became_evictable)
{
    mapping->flags |= 1ul << AS_UNEVICTABLE;
    page* p[2];
    for (u32 i = 0; i < 2; i++) {
        p[i] = alloc_page(GFP_HIGHUSER_MOVABLE);
        ASSERT_EQ(add_to_page_cache_lru(p[i], mapping, i, GFP_KERNEL), 0);
        unlock_page(p[i]);
        put_page(p[i]);
    }
    lru_add_drain();
    ASSERT_EQ(list_of(p[0]), LRU_UNEVICTABLE);
    ASSERT_EQ(list_of(p[1]), LRU_UNEVICTABLE);
    p[1]->flags |= PG_mlocked;  // still locked in memory
    mapping->flags &= ~(1ul << AS_UNEVICTABLE);

    pagevec pvec;
    pagevec_init(&pvec);
    pagevec_add(&pvec, p[0]);
    pagevec_add(&pvec, p[1]);
    check_move_unevictable_pages(&pvec);

    EXPECT_EQ(list_of(p[0]), LRU_INACTIVE_FILE);
    EXPECT_FALSE(PageUnevictable(p[0]));
    EXPECT_EQ(list_of(p[1]), LRU_UNEVICTABLE);
    EXPECT_EQ(events_since(UNEVICTABLE_PGRESCUED), 1u);
    EXPECT_EQ(events_since(UNEVICTABLE_PGSCANNED), 2u);
    EXPECT_EQ(lru_count(LRU_UNEVICTABLE), 1);
    p[1]->flags &= ~PG_mlocked;
}

TEST_F(VmscanTest, reclaim_pages_frees_what_it_can_and_puts_the_rest_back)
{
    page* clean = cached(0);
    page* active = cached(1);
    activate_page(active);
    page* dirty = cached(2);
    (void)set_page_dirty(dirty);
    list_head pages;
    list_init(&pages);
    for (page* p : {clean, active, dirty})
        list_push_back(&isolated(p)->lru, &pages);

    EXPECT_EQ(reclaim_pages(&pages), 2u);
    EXPECT_TRUE(list_empty(&pages));
    EXPECT_FALSE(in_cache(0));
    EXPECT_FALSE(in_cache(1));
    lru_add_drain();
    EXPECT_EQ(list_of(dirty), LRU_ACTIVE_FILE);
    EXPECT_EQ(page_count(dirty), 1);
    EXPECT_TRUE(ws.written.empty());  // not written by madvise page-out from direct context
}

TEST(SwappinessSetting, accepts_0_to_100_and_refuses_the_rest)
{
    const sysctl_table* t = nullptr;
    for (const sysctl_table* e = vm_swappiness_table; e->procname; e++)
        if (std::string(e->procname) == "swappiness")
            t = e;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mode, 0644);
    struct {
        const char* text;
        int err;
        int value;
    } cases[] = {{"0", 0, 0}, {"100", 0, 100}, {"101", -EINVAL, 100}, {"-1", -EINVAL, 100}, {"35", 0, 35}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buf = c.text;
        size_t len = buf.size();
        s64 pos = 0;
        EXPECT_EQ(t->proc_handler(t, 1, buf.data(), &len, &pos), c.err);
        EXPECT_EQ(vm_swappiness, c.value);
    }
    vm_swappiness = 60;
}

}  // namespace
}  // namespace varnu::vmscantest
