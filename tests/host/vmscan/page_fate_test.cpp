// What the page-list reclaimer does with one isolated page-cache page: clean unused pages
// are detached and freed, used and mapped ones kept or activated, dirty ones written only by
// kswapd on a node flagged dirty (direct reclaim leaves them to the flushers, marked for
// immediate reclaim), pages under writeback never waited for, and pages the write did not
// clean never freed. Detaching from the mapping succeeds only while the cache and the caller
// hold the only references.
#include "vmscan_fixture.h"

namespace varnu::vmscantest {
namespace {

struct fate_case {
    const char* name;
    // the page
    unsigned long flags;  // extra page flags (referenced, reclaim, mlocked)
    bool dirty;
    bool writeback;
    bool mapped;  // mapped once, its entry young
    bool extra_ref;
    bool locked_elsewhere;
    bool unevictable_mapping;
    // the reclaimer
    bool kswapd;
    bool node_dirty;
    writer mode;
    // outcome
    bool freed;
    bool active;
    bool reclaim;
    unsigned written;
    long immediate;     // "nr_vmscan_immediate_reclaim"
    long vmscan_write;  // "nr_vmscan_write"
    unsigned nr_dirty, nr_unqueued_dirty, nr_writeback, nr_ref_keep;
};

TEST_F(VmscanTest, shrink_page_list_decides_each_page_by_its_state)
{
    const unsigned long REF = PG_referenced, RCL = PG_reclaim, MLK = PG_mlocked;
    using enum writer;
    const fate_case cases[] = {
        // name                                 flags dirty  wb     mapped ref    locked unev   kswapd ndirty writer      freed  active reclaim wr imm wr  d  ud wb keep
        {"clean, unused: freed",                0,    false, false, false, false, false, false, false, false, sync_clean, true,  false, false,  0, 0, 0, 0, 0, 0, 0},
        {"clean, read once: freed",             REF,  false, false, false, false, false, false, false, false, sync_clean, true,  false, false,  0, 0, 0, 0, 0, 0, 0},
        {"mapped, used once: kept",             0,    false, false, true,  false, false, false, false, false, sync_clean, false, false, false,  0, 0, 0, 0, 0, 0, 1},
        {"mapped, used again: activated",       REF,  false, false, true,  false, false, false, false, false, sync_clean, false, true,  false,  0, 0, 0, 0, 0, 0, 0},
        {"held by someone else: kept",          0,    false, false, false, true,  false, false, false, false, sync_clean, false, false, false,  0, 0, 0, 0, 0, 0, 0},
        {"locked elsewhere: kept",              0,    false, false, false, false, true,  false, false, false, sync_clean, false, false, false,  0, 0, 0, 0, 0, 0, 0},
        {"mlocked: kept, not activated",        MLK,  false, false, false, false, false, false, false, false, sync_clean, false, false, false,  0, 0, 0, 0, 0, 0, 0},
        {"unevictable mapping: activated",      0,    false, false, false, false, false, true,  false, false, sync_clean, false, true,  false,  0, 0, 0, 0, 0, 0, 0},
        {"dirty, direct reclaim: not written",  0,    true,  false, false, false, false, false, false, false, sync_clean, false, true,  true,   0, 1, 0, 1, 1, 0, 0},
        {"dirty, kswapd first meeting",         0,    true,  false, false, false, false, false, true,  true,  sync_clean, false, true,  true,   0, 1, 0, 1, 1, 0, 0},
        {"dirty, kswapd, node not dirty",       RCL,  true,  false, false, false, false, false, true,  false, sync_clean, false, true,  true,   0, 1, 0, 1, 1, 0, 0},
        {"dirty, kswapd again: written, freed", RCL,  true,  false, false, false, false, false, true,  true,  sync_clean, true,  false, false,  1, 0, 1, 1, 1, 0, 0},
        {"written asynchronously: kept",        RCL,  true,  false, false, false, false, false, true,  true,  async,      false, false, true,   1, 0, 1, 1, 1, 0, 0},
        {"writer says activate",                RCL,  true,  false, false, false, false, false, true,  true,  activate,   false, true,  false,  1, 0, 0, 1, 1, 0, 0},
        {"write failed: kept dirty",            RCL,  true,  false, false, false, false, false, true,  true,  error,      false, false, false,  1, 0, 1, 1, 1, 0, 0},
        {"under writeback: marked, activated",  0,    false, true,  false, false, false, false, false, false, sync_clean, false, true,  true,   0, 0, 0, 1, 0, 1, 0},
    };
    for (const fate_case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ws.mode = c.mode;
        if (c.kswapd)
            become_kswapd();
        if (c.node_dirty)
            contig_page_data.flags |= 1ul << PGDAT_DIRTY;

        page* p = cached(0);
        if (c.mapped) {
            vm_area_struct* v = region(&spaces[0], A, A + PG, RW | VM_SHARED | VM_MAYSHARE, file.f(), 0);
            map_file(v, A, p, PAGE_READONLY);
        }
        if (c.dirty)
            EXPECT_EQ(set_page_dirty(p), 1);
        if (c.writeback) {
            lock_page(p);
            set_page_writeback(p);
            unlock_page(p);
        }
        p->flags |= c.flags;
        if (c.unevictable_mapping)
            mapping->flags |= 1ul << AS_UNEVICTABLE;
        if (c.extra_ref)
            get_page(p);
        if (c.locked_elsewhere)
            ASSERT_TRUE(trylock_page(p));
        isolated(p);

        long immediate = long(node_page_state(&contig_page_data, NR_VMSCAN_IMMEDIATE));
        long vmscan_write = long(node_page_state(&contig_page_data, NR_VMSCAN_WRITE));
        list_head pages;
        list_init(&pages);
        list_push_back(&p->lru, &pages);
        scan_control sc = request();
        reclaim_stat st;
        unsigned long freed = shrink_page_list(&pages, &contig_page_data, &sc, 0, &st, false);

        EXPECT_EQ(freed, c.freed ? 1u : 0u);
        EXPECT_EQ(ws.written.size(), c.written);
        EXPECT_EQ(long(node_page_state(&contig_page_data, NR_VMSCAN_IMMEDIATE)) - immediate, c.immediate);
        EXPECT_EQ(long(node_page_state(&contig_page_data, NR_VMSCAN_WRITE)) - vmscan_write, c.vmscan_write);
        EXPECT_EQ(st.nr_dirty, c.nr_dirty);
        EXPECT_EQ(st.nr_unqueued_dirty, c.nr_unqueued_dirty);
        EXPECT_EQ(st.nr_writeback, c.nr_writeback);
        EXPECT_EQ(st.nr_ref_keep, c.nr_ref_keep);
        EXPECT_EQ(sc.nr_scanned, c.locked_elsewhere ? 0u : 1u);
        if (c.freed) {
            EXPECT_TRUE(list_empty(&pages));
            EXPECT_FALSE(in_cache(0));
            EXPECT_EQ(ws.freed.size(), 1u);  // the mapping's freepage ran
            EXPECT_EQ(events_since(PGACTIVATE), 0u);
            continue;
        }
        ASSERT_FALSE(list_empty(&pages));
        EXPECT_EQ(list_first_entry(&pages, &page::lru), p);
        EXPECT_TRUE(in_cache(0));
        EXPECT_EQ(PageLocked(p), c.locked_elsewhere);
        EXPECT_EQ(PageActive(p), c.active);
        EXPECT_EQ(PageReclaim(p), c.reclaim);
        EXPECT_EQ(st.nr_activate[1], c.active ? 1u : 0u);
        EXPECT_EQ(events_since(PGACTIVATE), c.active ? 1u : 0u);
        if (c.mapped)
            EXPECT_TRUE(PageReferenced(p));  // remembered for the next scan
        if (c.mode == writer::error) {
            EXPECT_TRUE(PageDirty(p));
            EXPECT_EQ(filemap_check_errors(mapping), -EIO);
        }

        // Back to a state the truncation at the end accepts.
        if (c.locked_elsewhere)
            unlock_page(p);
        if (PageWriteback(p))
            end_page_writeback(p);
        if (c.extra_ref)
            put_page(p);
        p->flags &= ~PG_mlocked;
        mapping->flags &= ~(1ul << AS_UNEVICTABLE);
        if (c.mapped) {
            lock_page(p);
            EXPECT_TRUE(try_to_unmap(p, TTU_IGNORE_ACCESS));
            unlock_page(p);
        }
        put_back(&pages);
    }
}

// The two-step aging of mapped file pages: a page used through one mapping survives its first
// trip to the inactive tail (remembered with `referenced`) and is activated when it is found
// used again; a page nobody used since is unmapped and freed.
TEST_F(VmscanTest, mapped_file_page_is_activated_on_its_second_use_and_freed_when_unused)
{
    vm_area_struct* v = region(&spaces[0], A, A + 2 * PG, RW | VM_SHARED | VM_MAYSHARE, file.f(), 0);
    page* used = cached(0);
    page* idle = cached(1);
    map_file(v, A, used, PAGE_READONLY);
    map_file(v, A + PG, idle, PAGE_READONLY & ~PTE_ACCESSED);

    auto scan = [&](page* p) {
        list_head pages;
        list_init(&pages);
        list_push_back(&isolated(p)->lru, &pages);
        scan_control sc = request();
        reclaim_stat st;
        unsigned long freed = shrink_page_list(&pages, &contig_page_data, &sc, 0, &st, false);
        put_back(&pages);
        return freed;
    };

    EXPECT_EQ(scan(used), 0u);
    EXPECT_FALSE(PageActive(used));
    EXPECT_TRUE(PageReferenced(used));
    EXPECT_EQ(list_of(used), LRU_INACTIVE_FILE);

    pte_t* e = entry(&spaces[0], A);
    *e |= PTE_ACCESSED;  // touched again
    EXPECT_EQ(scan(used), 0u);
    EXPECT_EQ(list_of(used), LRU_ACTIVE_FILE);

    EXPECT_EQ(scan(idle), 1u);
    EXPECT_FALSE(in_cache(1));
    EXPECT_EQ(pte_at(v, A + PG), pte_t(0));
    EXPECT_EQ(file_mapped(), 1);

    lock_page(used);
    EXPECT_TRUE(try_to_unmap(used, TTU_IGNORE_ACCESS));
    unlock_page(used);
}

// Detaching a page from its mapping: only with exactly the cache's and the caller's
// references, never while dirty; remove_mapping leaves the caller's reference.
TEST_F(VmscanTest, remove_mapping_detaches_only_an_unshared_clean_page)
{
    struct {
        const char* name;
        bool extra_ref;
        bool dirty;
        int result;
    } cases[] = {
        {"clean, unshared", false, false, 1},
        {"another reference", true, false, 0},
        {"dirty", false, true, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        page* p = cached(3);
        get_page(p);  // the caller's
        if (c.extra_ref)
            get_page(p);
        if (c.dirty)
            (void)set_page_dirty(p);
        lock_page(p);
        int before = page_count(p);
        EXPECT_EQ(remove_mapping(mapping, p), c.result);
        EXPECT_EQ(in_cache(3), !c.result);
        EXPECT_EQ(page_count(p), c.result ? 1 : before);
        unlock_page(p);
        if (c.extra_ref)
            put_page(p);
        if (c.result) {
            // Off the cache but still on the LRU list: the last reference takes it off.
            put_page(p);
            continue;
        }
        put_page(p);
    }
}

}  // namespace
}  // namespace varnu::vmscantest

namespace varnu::vmscantest {
namespace {

// Reclaim leaves a working-set shadow where it evicted a file page, carrying whether the page
// was in the working set; invalidation's remove_mapping and a mapping being torn down leave
// none.
TEST_F(VmscanTest, eviction_by_reclaim_leaves_a_shadow_entry_and_nothing_else_does)
{
    struct {
        const char* name;
        bool by_reclaim;
        bool exiting;
        bool workingset;
        bool shadow;
    } cases[] = {
        {"reclaim", true, false, false, true},
        {"reclaim of a working-set page", true, false, true, true},
        {"reclaim while the mapping is torn down", true, true, false, false},
        {"invalidation", false, false, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        page* p = cached(5);
        if (c.workingset)
            p->flags |= PG_workingset;
        if (c.exiting)
            mapping->flags |= 1ul << AS_EXITING;
        unsigned long clock = atomic_read(&contig_page_data.node_lruvec.inactive_age);
        if (c.by_reclaim) {
            list_head pages;
            list_init(&pages);
            list_push_back(&isolated(p)->lru, &pages);
            scan_control sc = request();
            reclaim_stat st;
            EXPECT_EQ(shrink_page_list(&pages, &contig_page_data, &sc, 0, &st, false), 1u);
        } else {
            get_page(p);
            lock_page(p);
            EXPECT_EQ(remove_mapping(mapping, p), 1);
            unlock_page(p);
            put_page(p);
        }
        void* e = xa_load(&mapping->i_pages, 5);
        EXPECT_EQ(e != nullptr, c.shadow);
        EXPECT_EQ(mapping->nr_value_entries, c.shadow ? 1u : 0u);
        EXPECT_EQ(atomic_read(&contig_page_data.node_lruvec.inactive_age) - clock, c.shadow ? 1u : 0u);
        if (c.shadow) {
            ASSERT_TRUE(xa_is_value(e));
            EXPECT_EQ(workingset_unpack_shadow(e).workingset, c.workingset);
        }
        mapping->flags &= ~(1ul << AS_EXITING);
    }
}

}  // namespace
}  // namespace varnu::vmscantest
