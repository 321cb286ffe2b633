// Page reclaim, the scanning half: how many pages of each evictable list one pass looks at,
// taking batches of pages off the list tails, handing inactive batches to the page-list
// reclaimer (mm/vmscan_pageout.cpp), aging active batches, and putting survivors back.
//
// Every list operation works on at most SWAP_CLUSTER_MAX pages under one hold of the node's
// LRU lock (interrupts off); the lock is dropped while pages are reclaimed or aged. An
// isolated page has `lru` clear, one extra reference, and is counted in the node's isolated
// counters until it is put back or freed; it belongs to the isolating task meanwhile.
//
// A page is on the lists of its memory group on its node (the node's own lists for the root
// group, or with the controller off: mem_cgroup_page_lruvec). Without swap
// slots get_scan_count settles on the file lists and the anonymous lists are not scanned or
// aged; with a swap area enabled, anonymous pages are reclaimed through the swap cache.
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/backing-dev.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/math.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rmap.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/sysctl.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>
#include <varnu/writeback.h>

#include "vmscan_internal.h"

namespace varnu {

int vm_swappiness = 60;

namespace {

int zero;
int one_hundred = 100;

// How get_scan_count splits a pass between the anonymous and the file lists.
enum class scan_balance { equal, fract, file, anon };

node_stat_item isolated_item(int file) { return file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON; }

// Lowers the list's zone and node counters by what isolation took from each zone.
void update_lru_sizes(lruvec* lv, int lru, const unsigned long* nr_zone_taken)
{
    for (int zid = 0; zid < ZONE_COUNT; zid++)
        if (nr_zone_taken[zid])
            update_lru_size(lv, lru_list(lru), zid, -long(nr_zone_taken[zid]));
}

// A direct reclaimer that finds more isolated than inactive pages of a kind waits: many
// tasks isolating at once would otherwise empty the lists and declare the node out of
// memory. Callers restricted in I/O or file-system access compare against an eighth of the
// inactive pages, so that they can still isolate where the unrestricted ones stop.
bool too_many_isolated(pgdat* node, int file, scan_control* sc)
{
    if (current_is_kswapd())
        return false;
    if (!sane_reclaim(sc))
        return false;
    unsigned long inactive = node_page_state(node, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
    unsigned long isolated = node_page_state(node, isolated_item(file));
    if ((sc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
        inactive >>= 3;
    return isolated > inactive;
}

}  // namespace

// ---- list sizes ----

unsigned long lruvec_lru_size(lruvec* lv, int lru, int zone_idx)
{
    // A group's lists count their own pages; the node's counters hold every group's.
    if (!mem_cgroup_disabled())
        return mem_cgroup_get_zone_lru_size(lv, lru, zone_idx);
    unsigned long size = node_page_state(lv->node, node_stat_item(int(NR_INACTIVE_ANON) + lru));
    for (int zid = zone_idx + 1; zid < ZONE_COUNT; zid++) {
        zone* z = &lv->node->node_zones[zid];
        if (!managed_zone(z))
            continue;
        unsigned long in_zone = zone_page_state(z, zone_stat_item(int(NR_ZONE_INACTIVE_ANON) + lru));
        size -= min(size, in_zone);
    }
    return size;
}

// The inactive list should hold enough pages that a page has time to be used again before
// it reaches the tail; how many depends on the memory size: with 10 × gb = ratio², 1 GiB of
// a kind keeps inactive:active at 1:3, 10 GiB at 1:10. A refault activated since the last
// snapshot means the working set is changing: then the active file list is not protected.
bool inactive_list_is_low(lruvec* lv, bool file, scan_control* sc, bool trace)
{
    // Without swap space anonymous pages cannot be reclaimed: aging them is wasted work.
    if (!file && !total_swap_pages)
        return false;
    int inactive_lru = file ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
    u64 inactive = lruvec_lru_size(lv, inactive_lru, sc->reclaim_idx);
    u64 active = lruvec_lru_size(lv, inactive_lru + LRU_ACTIVE, sc->reclaim_idx);
    u64 ratio;
    if (file && lruvec_workingset_activations(lv) != lv->refaults) {
        ratio = 0;
    } else {
        u64 gb = (inactive + active) >> (30 - PAGE_SHIFT);
        ratio = gb ? int_sqrt64(10 * gb) : 1;
    }
    return inactive * ratio < active;
}

// ---- how much to scan ----

void get_scan_count(lruvec* lv, mem_cgroup* memcg, scan_control* sc, unsigned long* nr, unsigned long* lru_pages)
{
    int swappiness = mem_cgroup_swappiness(memcg);
    pgdat* node = lv->node;
    u64 fraction[2] = {0, 0};
    u64 denominator = 0;
    scan_balance mode;

    if (!sc->may_swap || mem_cgroup_get_nr_swap_pages(memcg) <= 0) {
        mode = scan_balance::file;
        goto out;
    }
    // A cgroup that set swappiness 0 asked for no anonymous reclaim at all.
    if (!global_reclaim(sc) && !swappiness) {
        mode = scan_balance::file;
        goto out;
    }
    // Near out of memory: scan everything alike, unless anonymous reclaim was ruled out.
    if (!sc->priority && swappiness) {
        mode = scan_balance::equal;
        goto out;
    }
    if (global_reclaim(sc)) {
        // The file cache is nearly gone: reclaiming it would only thrash. Go for the
        // anonymous pages while their inactive list has something to give.
        unsigned long node_free = 0, total_high = 0;
        for (int zid = 0; zid < ZONE_COUNT; zid++) {
            zone* z = &node->node_zones[zid];
            if (!managed_zone(z))
                continue;
            node_free += zone_page_state(z, NR_FREE_PAGES);
            total_high += high_wmark_pages(z);
        }
        unsigned long node_file = node_page_state(node, NR_ACTIVE_FILE) + node_page_state(node, NR_INACTIVE_FILE);
        if (node_file + node_free <= total_high && !inactive_list_is_low(lv, false, sc, false) &&
            lruvec_lru_size(lv, LRU_INACTIVE_ANON, sc->reclaim_idx) >> sc->priority) {
            mode = scan_balance::anon;
            goto out;
        }
    }
    // Enough inactive file pages: use-once cache is the cheapest to reclaim.
    if (!inactive_list_is_low(lv, true, sc, false) && lruvec_lru_size(lv, LRU_INACTIVE_FILE, sc->reclaim_idx) >> sc->priority) {
        mode = scan_balance::file;
        goto out;
    }

    mode = scan_balance::fract;
    {
        // The kind whose scanned pages were rotated back (used again) more often is worth
        // less scanning; the recent figures decay by halving once they pass a quarter of
        // the lists, so the balance follows the current workload.
        u64 anon_prio = u64(swappiness);
        u64 file_prio = 200 - anon_prio;
        unsigned long anon = lruvec_lru_size(lv, LRU_INACTIVE_ANON, ZONE_COUNT) + lruvec_lru_size(lv, LRU_ACTIVE_ANON, ZONE_COUNT);
        unsigned long file = lruvec_lru_size(lv, LRU_INACTIVE_FILE, ZONE_COUNT) + lruvec_lru_size(lv, LRU_ACTIVE_FILE, ZONE_COUNT);
        spin_lock_irq(&node->lru_list_lock);
        if (lv->recent_scanned[0] > anon / 4) {
            lv->recent_scanned[0] /= 2;
            lv->recent_rotated[0] /= 2;
        }
        if (lv->recent_scanned[1] > file / 4) {
            lv->recent_scanned[1] /= 2;
            lv->recent_rotated[1] /= 2;
        }
        u64 ap = anon_prio * (lv->recent_scanned[0] + 1) / (lv->recent_rotated[0] + 1);
        u64 fp = file_prio * (lv->recent_scanned[1] + 1) / (lv->recent_rotated[1] + 1);
        spin_unlock_irq(&node->lru_list_lock);
        fraction[0] = ap;
        fraction[1] = fp;
        denominator = ap + fp + 1;
    }

out:
    *lru_pages = 0;
    // A group that is not the reclaim target keeps the part of its lists its protection
    // covers: the scan shrinks in proportion to the protected share of its usage, so that
    // a group just above its protection is scanned gently and one far above it fully.
    bool memcg_on = !mem_cgroup_disabled();
    unsigned long protection = 0;
    unsigned long cgroup_size = 0;
    if (memcg_on && memcg != sc->target_mem_cgroup) {
        unsigned long emin, elow;
        mem_cgroup_effective_protection(memcg, &emin, &elow);
        if (emin || elow) {
            protection = emin;
            // Low protection holds until the first pass found nothing unprotected.
            if (!sc->memcg_low_reclaim && elow > emin) {
                protection = elow;
                sc->memcg_low_skipped = 1;
            }
            cgroup_size = max(mem_cgroup_size(memcg), protection);
        }
    }
    bool offline = memcg_on && !mem_cgroup_online(memcg);
    for (int lru = 0; lru <= LRU_ACTIVE_FILE; lru++) {
        int file = is_file_lru(lru);
        unsigned long size = lruvec_lru_size(lv, lru, sc->reclaim_idx);
        unsigned long scan = size;
        if (protection) {
            scan = size - static_cast<unsigned long>(u64(size) * protection / (cgroup_size + 1));
            // Protected groups still make some progress at every priority.
            scan = max(scan, SWAP_CLUSTER_MAX);
        }
        scan >>= sc->priority;
        // An offline group's last pages go even when the priority shifts them to nothing.
        if (!scan && offline)
            scan = min(size, SWAP_CLUSTER_MAX);
        switch (mode) {
        case scan_balance::equal:
            break;
        case scan_balance::fract:
            // Rounded up for an offline group, so that its small lists empty too.
            scan = static_cast<unsigned long>(offline ? (u64(scan) * fraction[file] + denominator - 1) / denominator
                                                      : u64(scan) * fraction[file] / denominator);
            break;
        case scan_balance::file:
        case scan_balance::anon:
            if ((mode == scan_balance::file) != bool(file)) {
                size = 0;
                scan = 0;
            }
            break;
        }
        *lru_pages += size;
        nr[lru] = scan;
    }
}

// ---- one node and cgroup ----

void shrink_node_memcg(pgdat* node, mem_cgroup* memcg, scan_control* sc, unsigned long* lru_pages)
{
    lruvec* lv = mem_cgroup_lruvec(node, memcg);
    unsigned long nr[NR_LRU_LISTS] = {};
    unsigned long targets[NR_LRU_LISTS];
    get_scan_count(lv, memcg, sc, nr, lru_pages);
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        targets[lru] = nr[lru];

    // Direct reclaim at the first priority always does its whole batch: stopping early would
    // only bring it back at a lower priority, scanning more.
    bool scan_adjusted = global_reclaim(sc) && !current_is_kswapd() && sc->priority == DEF_PRIORITY;
    unsigned long nr_reclaimed = 0;
    unsigned long nr_to_reclaim = sc->nr_to_reclaim;

    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        for (int lru = 0; lru <= LRU_ACTIVE_FILE; lru++) {
            if (!nr[lru])
                continue;
            unsigned long n = min(nr[lru], SWAP_CLUSTER_MAX);
            nr[lru] -= n;
            nr_reclaimed += shrink_list(lru, n, lv, sc);
        }
        cond_resched();
        if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
            continue;

        // Enough was freed. Stop the kind with less left to scan, and scan of the other only
        // the share that keeps the proportion get_scan_count chose.
        unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
        unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
        if (!nr_file || !nr_anon)
            break;
        int stop, other;
        unsigned long percentage;
        if (nr_file > nr_anon) {
            unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
            percentage = nr_anon * 100 / scan_target;
            stop = LRU_INACTIVE_ANON;
            other = LRU_INACTIVE_FILE;
        } else {
            unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
            percentage = nr_file * 100 / scan_target;
            stop = LRU_INACTIVE_FILE;
            other = LRU_INACTIVE_ANON;
        }
        nr[stop] = 0;
        nr[stop + LRU_ACTIVE] = 0;
        for (int lru = other; lru <= other + LRU_ACTIVE; lru++) {
            unsigned long scanned = targets[lru] - nr[lru];
            nr[lru] = static_cast<unsigned long>(u64(targets[lru]) * (100 - percentage) / 100);
            nr[lru] -= min(nr[lru], scanned);
        }
        scan_adjusted = true;
    }
    sc->nr_reclaimed += nr_reclaimed;

    // Anonymous pages are aged even when none was to be reclaimed, so that the inactive list
    // holds candidates when swap is wanted.
    if (inactive_list_is_low(lv, false, sc, true))
        shrink_active_list(SWAP_CLUSTER_MAX, lv, sc, LRU_ACTIVE_ANON);
}

unsigned long shrink_list(int lru, unsigned long nr_to_scan, lruvec* lv, scan_control* sc)
{
    if (is_active_lru(lru)) {
        if (inactive_list_is_low(lv, is_file_lru(lru), sc, true))
            shrink_active_list(nr_to_scan, lv, sc, lru);
        return 0;
    }
    return shrink_inactive_list(nr_to_scan, lv, sc, lru);
}

// ---- isolation ----

int __isolate_lru_page(page* p, isolate_mode_t mode)
{
    if (!PageLRU(p))
        return -EINVAL;
    if (PageUnevictable(p) && !(mode & ISOLATE_UNEVICTABLE))
        return -EINVAL;

    if (mode & ISOLATE_ASYNC_MIGRATE) {
        // Migration without blocking cannot wait for I/O, nor write a dirty page whose
        // mapping cannot move it as it is.
        if (PageWriteback(p))
            return -EBUSY;
        if (PageDirty(p)) {
            // The lock keeps the mapping from going away while it is looked at.
            if (!trylock_page(p))
                return -EBUSY;
            address_space* mapping = page_mapping(p);
            bool movable = !mapping || (mapping->a_ops && mapping->a_ops->migratepage);
            unlock_page(p);
            if (!movable)
                return -EBUSY;
        }
    }
    if ((mode & ISOLATE_UNMAPPED) && page_mapped(p))
        return -EBUSY;
    // A count of 0: the page is being freed and must not be resurrected.
    if (!atomic_inc_not_zero(&p->_refcount))
        return -EBUSY;
    ClearPageLRU(p);
    return 0;
}

unsigned long isolate_lru_pages(unsigned long nr_to_scan, lruvec* lv, list_head* dst, unsigned long* nr_scanned,
                                scan_control* sc, int lru)
{
    list_head* src = &lv->lists[lru];
    unsigned long nr_taken = 0;
    unsigned long nr_zone_taken[ZONE_COUNT] = {};
    unsigned long nr_skipped[ZONE_COUNT] = {};
    unsigned long scan = 0, total_scan = 0;
    isolate_mode_t mode = sc->may_unmap ? 0 : ISOLATE_UNMAPPED;
    list_head pages_skipped;
    list_init(&pages_skipped);

    while (scan < nr_to_scan && !list_empty(src)) {
        page* p = list_last_entry(src, &page::lru);
        unsigned long nr_pages = hpage_nr_pages(p);
        unsigned zid = page_zonenum(p);
        total_scan += nr_pages;
        // Pages of zones the caller cannot use do not count towards the batch, so a list
        // full of them is walked to its end rather than ending the scan early.
        if (int(zid) > sc->reclaim_idx) {
            list_move_front(&p->lru, &pages_skipped);
            nr_skipped[zid] += nr_pages;
            continue;
        }
        scan += nr_pages;
        switch (__isolate_lru_page(p, mode)) {
        case 0:
            nr_taken += nr_pages;
            nr_zone_taken[zid] += nr_pages;
            list_move_front(&p->lru, dst);
            break;
        case -EBUSY:
            // Being freed (or mapped, for an unmapped-only scan): leave it for later.
            list_move_front(&p->lru, src);
            break;
        default:
            BUG();
        }
    }

    if (!list_empty(&pages_skipped)) {
        list_join_front_init(&pages_skipped, src);
        for (int z = 0; z < ZONE_COUNT; z++)
            if (nr_skipped[z])
                __count_vm_events(vm_event_item(int(PGSKIP_NORMAL) + z), long(nr_skipped[z]));
    }
    *nr_scanned = total_scan;
    update_lru_sizes(lv, lru, nr_zone_taken);
    return nr_taken;
}

bool isolate_lru_page_locked(page* p, pgdat* node)
{
    if (!PageLRU(p))
        return false;
    lruvec* lv = mem_cgroup_page_lruvec(p, node);
    lru_list lru = page_lru(p);
    get_page(p);
    ClearPageLRU(p);
    del_page_from_lru_list(p, lv, lru);
    return true;
}

int isolate_lru_page(page* p)
{
    static ratelimit_state rs = ratelimit_state_of(5 * HZ, 10);
    if (PageTail(p) && ___ratelimit(&rs, "isolate_lru_page"))
        WARN(true, "trying to isolate tail page\n");

    int ret = -EBUSY;
    if (PageLRU(p)) {
        pgdat* node = page_pgdat(p);
        spin_lock_irq(&node->lru_list_lock);
        // Checked again under the lock: the page may have left its list meanwhile.
        if (isolate_lru_page_locked(p, node))
            ret = 0;
        spin_unlock_irq(&node->lru_list_lock);
    }
    return ret;
}

// ---- putting pages back ----

unsigned long move_pages_to_lru(lruvec* lv, list_head* pages)
{
    pgdat* node = lv->node;
    unsigned long nr_moved = 0;
    list_head pages_to_free;
    list_init(&pages_to_free);

    while (!list_empty(pages)) {
        page* p = list_last_entry(pages, &page::lru);
        // It became unevictable while isolated (mlocked, or its mapping was marked): the
        // careful put-back decides its list, and may take locks of its own.
        if (!page_evictable(p)) {
            list_unlink(&p->lru);
            spin_unlock_irq(&node->lru_list_lock);
            putback_lru_page(p);
            spin_lock_irq(&node->lru_list_lock);
            continue;
        }
        lruvec* plv = mem_cgroup_page_lruvec(p, node);
        SetPageLRU(p);
        lru_list lru = page_lru(p);
        long nr_pages = hpage_nr_pages(p);
        update_lru_size(plv, lru, int(page_zonenum(p)), nr_pages);
        list_move_front(&p->lru, &plv->lists[lru]);

        // Ours was the last reference: the page goes to the caller's free list instead.
        if (put_page_testzero(p)) {
            __ClearPageLRU(p);
            __ClearPageActive(p);
            del_page_from_lru_list(p, plv, lru);
            if (PageCompound(p)) {
                spin_unlock_irq(&node->lru_list_lock);
                mem_cgroup_uncharge(p);
                compound_page_free(p);
                spin_lock_irq(&node->lru_list_lock);
            } else {
                list_push_front(&p->lru, &pages_to_free);
            }
        } else {
            nr_moved += nr_pages;
        }
    }
    list_join_front_init(&pages_to_free, pages);
    return nr_moved;
}

void putback_lru_page(page* p)
{
    lru_cache_add(p);
    put_page(p);  // the isolation reference
}

// ---- the inactive and active passes ----

unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, int lru)
{
    pgdat* node = lv->node;
    int file = is_file_lru(lru);
    bool stalled = false;

    while (too_many_isolated(node, file, sc)) {
        if (stalled)
            return 0;
        // Wait once (a tenth of a second, less when a device stops being congested) for
        // the other reclaimers to put their pages back.
        congestion_wait(BLK_RW_ASYNC, long(HZ / 10));
        stalled = true;
        // Being killed: report progress so that the allocation fails quickly.
        if (fatal_signal_pending(current))
            return SWAP_CLUSTER_MAX;
    }

    // Pages still queued in the per-CPU vectors are invisible to isolation.
    lru_add_drain();

    list_head page_list;
    list_init(&page_list);
    unsigned long nr_scanned;
    spin_lock_irq(&node->lru_list_lock);
    unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lv, &page_list, &nr_scanned, sc, lru);
    mod_node_page_state(node, isolated_item(file), long(nr_taken));
    lv->recent_scanned[file] += nr_taken;
    vm_event_item scan_item = current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT;
    if (global_reclaim(sc))
        __count_vm_events(scan_item, long(nr_scanned));
    __count_memcg_events(sc->target_mem_cgroup, scan_item, nr_scanned);
    spin_unlock_irq(&node->lru_list_lock);

    if (!nr_taken)
        return 0;

    reclaim_stat stat;
    unsigned long nr_reclaimed = shrink_page_list(&page_list, node, sc, 0, &stat, false);

    spin_lock_irq(&node->lru_list_lock);
    vm_event_item steal_item = current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT;
    if (global_reclaim(sc))
        __count_vm_events(steal_item, long(nr_reclaimed));
    __count_memcg_events(sc->target_mem_cgroup, steal_item, nr_reclaimed);
    lv->recent_rotated[0] += stat.nr_activate[0];
    lv->recent_rotated[1] += stat.nr_activate[1];
    move_pages_to_lru(lv, &page_list);
    mod_node_page_state(node, isolated_item(file), -long(nr_taken));
    spin_unlock_irq(&node->lru_list_lock);

    mem_cgroup_uncharge_list(&page_list);
    page_list_free_to_pcp(&page_list);

    // Every page taken was dirty with no write started: the flushers are behind, and
    // reclaim does not write file pages itself.
    if (stat.nr_unqueued_dirty == nr_taken)
        wakeup_all_flushers(CAUSE_RECLAIM);

    sc->nr.dirty += stat.nr_dirty;
    sc->nr.congested += stat.nr_congested;
    sc->nr.unqueued_dirty += stat.nr_unqueued_dirty;
    sc->nr.writeback += stat.nr_writeback;
    sc->nr.immediate += stat.nr_immediate;
    sc->nr.taken += nr_taken;
    if (file)
        sc->nr.file_taken += nr_taken;
    return nr_reclaimed;
}

void shrink_active_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, int lru)
{
    pgdat* node = lv->node;
    int file = is_file_lru(lru);
    list_head l_hold, l_active, l_inactive;
    list_init(&l_hold);
    list_init(&l_active);
    list_init(&l_inactive);

    lru_add_drain();

    unsigned long nr_scanned;
    spin_lock_irq(&node->lru_list_lock);
    unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lv, &l_hold, &nr_scanned, sc, lru);
    mod_node_page_state(node, isolated_item(file), long(nr_taken));
    lv->recent_scanned[file] += nr_taken;
    __count_vm_events(PGREFILL, long(nr_scanned));
    __count_memcg_events(sc->target_mem_cgroup, PGREFILL, nr_scanned);
    spin_unlock_irq(&node->lru_list_lock);

    unsigned long nr_rotated = 0;
    while (!list_empty(&l_hold)) {
        cond_resched();
        page* p = list_last_entry(&l_hold, &page::lru);
        list_unlink(&p->lru);
        if (!page_evictable(p)) {
            putback_lru_page(p);
            continue;
        }
        // Too many buffer heads in use: strip them from the pages being aged, whatever list
        // those pages stay on.
        if (bh_over_limit && page_has_private(p) && trylock_page(p)) {
            if (page_has_private(p))
                (void)try_to_release_page(p, 0);
            unlock_page(p);
        }
        unsigned long vm_flags;
        if (page_referenced(p, 0, sc->target_mem_cgroup, &vm_flags)) {
            nr_rotated += hpage_nr_pages(p);
            // Mapped program text of a file stays active: it is what keeps interactive
            // programs responsive, and reading it back costs more than other cache.
            if ((vm_flags & VM_EXEC) && page_is_file_cache(p)) {
                list_push_front(&p->lru, &l_active);
                continue;
            }
        }
        ClearPageActive(p);
        page_flag_set(p, PG_workingset);
        list_push_front(&p->lru, &l_inactive);
    }

    spin_lock_irq(&node->lru_list_lock);
    // Only executable pages count as rotated back: this keeps the balance towards anonymous
    // pages when file pages are used once and dropped.
    lv->recent_rotated[file] += nr_rotated;
    move_pages_to_lru(lv, &l_active);
    unsigned long nr_deactivate = move_pages_to_lru(lv, &l_inactive);
    // What is left on either list lost its last reference meanwhile.
    list_join_front_init(&l_inactive, &l_active);
    __count_vm_events(PGDEACTIVATE, long(nr_deactivate));
    __count_memcg_events(sc->target_mem_cgroup, PGDEACTIVATE, nr_deactivate);
    mod_node_page_state(node, isolated_item(file), -long(nr_taken));
    spin_unlock_irq(&node->lru_list_lock);

    mem_cgroup_uncharge_list(&l_active);
    page_list_free_to_pcp(&l_active);
}

// ---- evictability ----

bool page_evictable(page* p)
{
    address_space* mapping = page_mapping(p);
    if (mapping && (mapping->flags & (1ul << AS_UNEVICTABLE)))
        return false;
    return !PageMlocked(p);
}

void check_move_unevictable_pages(pagevec* pvec)
{
    pgdat* locked = nullptr;
    long pgscanned = 0, pgrescued = 0;

    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        page* p = pvec->pages[i];
        pgdat* node = page_pgdat(p);
        pgscanned++;
        if (node != locked) {
            if (locked)
                spin_unlock_irq(&locked->lru_list_lock);
            locked = node;
            spin_lock_irq(&locked->lru_list_lock);
        }
        if (!PageLRU(p) || !PageUnevictable(p))
            continue;
        if (page_evictable(p)) {
            lruvec* lv = mem_cgroup_page_lruvec(p, node);
            lru_list lru = page_lru_base_type(p);
            ClearPageUnevictable(p);
            del_page_from_lru_list(p, lv, LRU_UNEVICTABLE);
            add_page_to_lru_list(p, lv, lru);
            pgrescued++;
        }
    }
    if (locked) {
        __count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
        __count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
        spin_unlock_irq(&locked->lru_list_lock);
    }
}

// ---- page-out on request ----

unsigned long reclaim_pages(list_head* pages)
{
    scan_control sc = {};
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.gfp_mask = GFP_KERNEL;
    sc.reclaim_idx = ZONE_COUNT - 1;
    sc.priority = DEF_PRIORITY;
    sc.may_writepage = 1;
    sc.may_unmap = 1;
    sc.may_swap = 1;

    // One node: every page goes on one list. Active pages are asked for reclaim as well.
    list_head node_page_list;
    list_init(&node_page_list);
    while (!list_empty(pages)) {
        page* p = list_first_entry(pages, &page::lru);
        ClearPageActive(p);
        list_move_back(&p->lru, &node_page_list);
    }
    if (list_empty(&node_page_list))
        return 0;

    reclaim_stat stat;
    unsigned long nr_reclaimed = shrink_page_list(&node_page_list, NODE_DATA(0), &sc, 0, &stat, false);
    while (!list_empty(&node_page_list)) {
        page* p = list_last_entry(&node_page_list, &page::lru);
        list_unlink(&p->lru);
        putback_lru_page(p);
    }
    return nr_reclaimed;
}

// ---- the setting ----

sysctl_table vm_swappiness_table[] = {
    {"swappiness", &vm_swappiness, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &one_hundred},
    {},
};

}  // namespace varnu
