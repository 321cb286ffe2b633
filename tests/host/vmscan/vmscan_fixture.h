// Fixture of the reclaim tests: real page-cache pages of one file on the node's LRU lists
// (added through the page cache and the per-CPU vectors, as reads add them), address spaces
// that can map them (../rmap/rmap_fixture.h), a writer whose behaviour each case chooses, and
// the counters reclaim moves. Each case starts from a freshly booted page allocator; whatever
// a case leaves in the cache is truncated at its end, and no freed page may be reported bad.
#pragma once

#include <vector>

#include <varnu/filemap.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>
#include <varnu/workingset.h>
#include <varnu/writeback.h>

#include "../rmap/rmap_fixture.h"

namespace varnu::vmscantest {

using namespace rmaptest;

// What the writer of the test file does with a page handed to it.
enum class writer { none, sync_clean, async, activate, error };

struct writer_state {
    writer mode = writer::sync_clean;
    std::vector<page*> written;
    std::vector<page*> freed;
};
inline writer_state* wstate;

inline int test_writepage(page* p, writeback_control* wbc)
{
    wstate->written.push_back(p);
    switch (wstate->mode) {
    case writer::activate:
        return AOP_WRITEPAGE_ACTIVATE;  // left locked, not written
    case writer::async:
        set_page_writeback(p);
        unlock_page(p);
        return 0;
    case writer::error:
        unlock_page(p);
        return -EIO;
    default:
        unlock_page(p);
        return 0;
    }
}
inline void test_freepage(page* p) { wstate->freed.push_back(p); }
inline int test_migratepage(address_space*, page*, page*, int) { return 0; }

inline const address_space_operations writing_aops = {
    .writepage = test_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .freepage = test_freepage,
};
inline const address_space_operations migrating_aops = {
    .set_page_dirty = __set_page_dirty_nobuffers,
    .migratepage = test_migratepage,
};

// Counters of the five lists at one moment (node counters; the zone counters must agree).
inline long lru_count(int lru)
{
    long node = long(node_page_state(&contig_page_data, node_stat_item(NR_INACTIVE_ANON + lru)));
    long zones = 0;
    for (zone& z : contig_page_data.node_zones)
        zones += long(zone_page_state(&z, zone_stat_item(NR_ZONE_INACTIVE_ANON + lru)));
    EXPECT_EQ(node, zones) << "list " << lru;
    return node;
}

inline unsigned long event(vm_event_item item)
{
    unsigned long all[NR_VM_EVENT_ITEMS];
    all_vm_events(all);
    return all[item];
}

// Which list a page is linked on (NR_LRU_LISTS: none of them).
inline int list_of(page* p)
{
    lruvec* lv = &contig_page_data.node_lruvec;
    for (int l = 0; l < NR_LRU_LISTS; l++)
        for (page* q : list_entries(&lv->lists[l], &page::lru))
            if (q == p)
                return l;
    return NR_LRU_LISTS;
}

class VmscanTest : public RmapTest {
protected:
    file_fixture file{file_word};
    address_space* mapping = &file.mapping;
    writer_state ws;
    unsigned long events_base[NR_VM_EVENT_ITEMS];
    unsigned saved_task_flags = 0;

    void SetUp() override
    {
        RmapTest::SetUp();
        radix_tree_cache_init();
        pagecache_init();
        mapping->a_ops = &writing_aops;
        mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
        mapping->flags = 0;
        ws = writer_state{};
        wstate = &ws;
        saved_task_flags = current->flags;
        all_vm_events(events_base);
        lruvec* lv = &contig_page_data.node_lruvec;
        for (int i = 0; i < 2; i++)
            lv->recent_scanned[i] = lv->recent_rotated[i] = 0;
        lv->refaults = lruvec_workingset_activations(lv);
    }

    void TearDown() override
    {
        current->flags = saved_task_flags;
        contig_page_data.flags &= ~((1ul << PGDAT_CONGESTED) | (1ul << PGDAT_DIRTY) | (1ul << PGDAT_WRITEBACK));
        lru_add_drain();
        truncate_inode_pages_final(mapping);
        lru_add_drain();
        EXPECT_EQ(mapping->nr_pages, 0u);
        EXPECT_EQ(node_page_state(&contig_page_data, NR_ISOLATED_FILE), 0u);
        EXPECT_FALSE(contains("Bad page")) << out;
        xa_destroy(&mapping->i_pages);
        wstate = nullptr;
        RmapTest::TearDown();
    }

    unsigned long events_since(vm_event_item item) { return event(item) - events_base[item]; }

    // A clean, up-to-date page of the file at `index`, on the inactive file list, held by
    // the cache alone.
    page* cached(u32 index)
    {
        page* p = alloc_page(GFP_HIGHUSER_MOVABLE);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL), 0);
        SetPageUptodate(p);
        unlock_page(p);
        put_page(p);
        lru_add_drain();
        EXPECT_EQ(list_of(p), LRU_INACTIVE_FILE);
        return p;
    }

    // The page taken off its list as a scan takes it: one more reference, `lru` clear.
    static page* isolated(page* p)
    {
        EXPECT_EQ(isolate_lru_page(p), 0);
        return p;
    }

    // A request of the given kind for the whole node at `priority`.
    static scan_control request(int priority = DEF_PRIORITY)
    {
        scan_control sc = {};
        sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
        sc.gfp_mask = GFP_KERNEL;
        sc.reclaim_idx = ZONE_MOVABLE;
        sc.priority = s8(priority);
        sc.may_writepage = 1;
        sc.may_unmap = 1;
        sc.may_swap = 1;
        return sc;
    }

    static void become_kswapd() { current->flags |= PF_KSWAPD | PF_SWAPWRITE; }

    bool in_cache(u32 index)
    {
        void* e = xa_load(&mapping->i_pages, index);
        return e && !xa_is_value(e);
    }

    // Puts back what a case left isolated on a private list.
    static void put_back(list_head* pages)
    {
        while (!list_empty(pages)) {
            page* p = list_last_entry(pages, &page::lru);
            list_unlink(&p->lru);
            putback_lru_page(p);
        }
        lru_add_drain();
    }
};

}  // namespace varnu::vmscantest
