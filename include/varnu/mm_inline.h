// The LRU state of a page: its list flags, which of the five lists of its lruvec it belongs
// on, and putting it on and taking it off a list with the counters that follow the lists.
//
// The list helpers run under the node's LRU lock with interrupts disabled; every insertion
// and removal moves the node statistic of the list (through the lruvec), the zone counter of
// the same list and the memory controller's per-list size by the page's page count.
#pragma once

#include <varnu/list.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/vmstat.h>

namespace varnu {

// ---- page flags of the LRU world ----
// Set and cleared atomically: other code may change other bits of the same word at any time.
// The double-underscore forms are for pages nobody else can see.
inline bool page_flag_test(const page* p, unsigned long mask) { return READ_ONCE(p->flags) & mask; }
inline void page_flag_set(page* p, unsigned long mask) { __atomic_fetch_or(&p->flags, mask, __ATOMIC_RELAXED); }
inline void page_flag_clear(page* p, unsigned long mask) { __atomic_fetch_and(&p->flags, ~mask, __ATOMIC_RELAXED); }
inline bool page_flag_test_set(page* p, unsigned long mask)
{
    return ordered_op([&] { return __atomic_fetch_or(&p->flags, mask, __ATOMIC_RELAXED); }) & mask;
}
inline bool page_flag_test_clear(page* p, unsigned long mask)
{
    return ordered_op([&] { return __atomic_fetch_and(&p->flags, ~mask, __ATOMIC_RELAXED); }) & mask;
}

inline bool PageReferenced(const page* p) { return page_flag_test(p, PG_referenced); }
inline void SetPageReferenced(page* p) { page_flag_set(p, PG_referenced); }
inline void ClearPageReferenced(page* p) { page_flag_clear(p, PG_referenced); }
inline bool PageDirty(const page* p) { return page_flag_test(p, PG_dirty); }
inline void SetPageLRU(page* p) { page_flag_set(p, PG_lru); }
inline void ClearPageLRU(page* p) { page_flag_clear(p, PG_lru); }
inline void __ClearPageLRU(page* p) { p->flags &= ~PG_lru; }
inline bool PageActive(const page* p) { return page_flag_test(p, PG_active); }
inline void SetPageActive(page* p) { page_flag_set(p, PG_active); }
inline void ClearPageActive(page* p) { page_flag_clear(p, PG_active); }
inline void __ClearPageActive(page* p) { p->flags &= ~PG_active; }
inline bool PageWaiters(const page* p) { return page_flag_test(p, PG_waiters); }
inline void __ClearPageWaiters(page* p) { p->flags &= ~PG_waiters; }
inline void SetPageReclaim(page* p) { page_flag_set(p, PG_reclaim); }
inline bool PageReclaim(const page* p) { return page_flag_test(p, PG_reclaim); }
inline bool PageSwapBacked(const page* p) { return page_flag_test(p, PG_swapbacked); }
inline void SetPageSwapBacked(page* p) { page_flag_set(p, PG_swapbacked); }
inline void ClearPageSwapBacked(page* p) { page_flag_clear(p, PG_swapbacked); }
inline bool PageUnevictable(const page* p) { return page_flag_test(p, PG_unevictable); }
inline void SetPageUnevictable(page* p) { page_flag_set(p, PG_unevictable); }
inline void ClearPageUnevictable(page* p) { page_flag_clear(p, PG_unevictable); }
inline bool TestClearPageUnevictable(page* p) { return page_flag_test_clear(p, PG_unevictable); }
inline bool PageMlocked(const page* p) { return page_flag_test(p, PG_mlocked); }
inline bool TestSetPageMlocked(page* p) { return page_flag_test_set(p, PG_mlocked); }
inline bool TestClearPageMlocked(page* p) { return page_flag_test_clear(p, PG_mlocked); }
// A swap-backed page with owner_priv_1 holds a swap slot in the swap cache.
inline bool PageSwapCache(const page* p)
{
    return (READ_ONCE(p->flags) & (PG_swapbacked | PG_owner_priv_1)) == (PG_swapbacked | PG_owner_priv_1);
}

// Pages a page stands for on the lists: all of a compound page's, counted at its head.
inline int hpage_nr_pages(const page* p) { return PageHead(p) ? 1 << compound_order(p) : 1; }

// One node holds every zone (page_zone's own premise): its record is every page's, found
// without a load through the page's zone.
inline pgdat* page_pgdat(const page* p) { return NODE_DATA(0); }

// ---- list numbers ----
constexpr int LRU_ACTIVE = 1;  // added to an inactive list's number
constexpr int LRU_FILE = 2;    // added to an anonymous list's number
inline bool is_file_lru(int lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
inline bool is_active_lru(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
// Reclaim's statistics index: 0 anonymous (and shmem), 1 file.
inline int page_is_file_cache(const page* p) { return !PageSwapBacked(p); }

// The inactive list of the page's kind.
inline lru_list page_lru_base_type(const page* p)
{
    return PageSwapBacked(p) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
}

// The list the page's flags put it on.
inline lru_list page_lru(const page* p)
{
    if (PageUnevictable(p))
        return LRU_UNEVICTABLE;
    return lru_list(page_lru_base_type(p) + (PageActive(p) ? LRU_ACTIVE : 0));
}

// The list a page leaving the LRU was on, clearing the flag that said so (unevictable or
// active): a page off the lists carries neither.
inline lru_list page_off_lru(page* p)
{
    if (PageUnevictable(p)) {
        ClearPageUnevictable(p);
        return LRU_UNEVICTABLE;
    }
    lru_list lru = page_lru_base_type(p);
    if (PageActive(p)) {
        ClearPageActive(p);
        lru = lru_list(lru + LRU_ACTIVE);
    }
    return lru;
}

// ---- list membership and its counters ----
inline void update_lru_size(lruvec* lv, lru_list lru, int zid, long nr_pages)
{
    __mod_lruvec_state(lv, node_stat_item(int(NR_INACTIVE_ANON) + int(lru)), nr_pages);
    mod_zone_page_state(&lv->node->node_zones[zid], zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + int(lru)), nr_pages);
    mem_cgroup_update_lru_size(lv, lru, zid, nr_pages);
}

// At the head: the most recently added end, which reclaim reaches last.
inline void add_page_to_lru_list(page* p, lruvec* lv, lru_list lru)
{
    update_lru_size(lv, lru, int(page_zonenum(p)), hpage_nr_pages(p));
    list_push_front(&p->lru, &lv->lists[lru]);
}

// At the tail, where reclaim scans next.
inline void add_page_to_lru_list_tail(page* p, lruvec* lv, lru_list lru)
{
    update_lru_size(lv, lru, int(page_zonenum(p)), hpage_nr_pages(p));
    list_push_back(&p->lru, &lv->lists[lru]);
}

inline void del_page_from_lru_list(page* p, lruvec* lv, lru_list lru)
{
    list_unlink(&p->lru);
    update_lru_size(lv, lru, int(page_zonenum(p)), -long(hpage_nr_pages(p)));
}

}  // namespace varnu
