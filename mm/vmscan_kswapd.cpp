// The drivers of reclaim: kswapd, direct reclaim and memory-cgroup reclaim, and the per-node
// pass they all run (shrink_node).
//
// kswapd (one thread, "kswapd0", for the one node) keeps the node's zones above their high
// watermarks; it learns what to aim for only through the node's kswapd_order and
// kswapd_classzone_idx, which allocating tasks raise without a lock (a lost update only
// delays a wake-up), and sleeps on kswapd_wait. An allocation the free lists cannot serve
// reclaims directly; while the Normal zone's free pages are below half its min watermark,
// direct reclaimers wait on pfmemalloc_wait for kswapd to restore them.
//
// Every loop here ends: the priority loops count down, kswapd gives up a node after
// MAX_RECLAIM_RETRIES runs that freed nothing (the node is then "hopeless": nobody waits for
// kswapd there and only direct reclaim touches it until that frees something again), the
// throttle of a caller that may not enter file systems is bounded, and direct reclaim that
// freed nothing returns 0 so that the allocator can go on to the OOM killer.
//
// Anonymous pages count as reclaimable only while free swap slots exist. Every pass walks the
// groups under its target (every group for global reclaim): a group within its memory.min is
// skipped, one within its memory.low only in the first pass, and the scan of the others
// shrinks with their protection (get_scan_count); global reclaim takes from the groups over
// their soft limit first.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/compaction.h>
#include <varnu/cpuhotplug.h>
#include <varnu/dirty_limits.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/kthread.h>
#include <varnu/memcontrol.h>
#include <varnu/math.h>
#include <varnu/mmzone.h>
#include <varnu/backing-dev.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/start.h>
#include <varnu/swap.h>
#include <varnu/timer.h>
#include <varnu/vmscan.h>
#include <varnu/vmpressure.h>
#include <varnu/vmstat.h>
#include <varnu/wait.h>

#include "internal.h"

namespace varnu {

namespace {

constexpr int NO_CLASSZONE = ZONE_COUNT;  // kswapd_classzone_idx: no request pending
// A tenth of a second: kswapd's short sleep and the congestion waits.
constexpr long SHORT_WAIT = long(HZ) / 10;

// The bits of a caller's flags that matter to reclaim; group reclaim takes the rest from an
// ordinary movable user allocation.
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_ATOMIC |
                                   __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                   __GFP_NOMEMALLOC;
static_assert(GFP_RECLAIM_MASK == 0xbeee0);
static_assert((GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK) == 0x10000a);

bool current_is_kswapd() { return current->flags & PF_KSWAPD; }

bool pgdat_hopeless(const pgdat* node) { return node->kswapd_failures >= MAX_RECLAIM_RETRIES; }

// Enough free pages beyond the watermark for compaction to build a block of this order.
unsigned long compact_gap(int order) { return 2UL << order; }

// Reclaim for compaction: a higher-order request keeps freeing until compaction can run.
bool in_reclaim_compaction(const scan_control* sc)
{
    return sc->order && (sc->order > int(PAGE_COSTLY_ORDER) || sc->priority < DEF_PRIORITY - 2);
}

// The pending request's zone index, or `classzone_idx` when none is pending.
int pending_classzone(const pgdat* node, int classzone_idx)
{
    int pending = READ_ONCE(node->kswapd_classzone_idx);
    return pending == NO_CLASSZONE ? classzone_idx : pending;
}

// Points the task's reclaim state at the count freed slab pages go to, or clears it. A
// second set or clear means two reclaim passes nested: warn once and go on.
void set_task_reclaim_state(task_struct* t, unsigned long* rs)
{
    if (rs)
        WARN_ON_ONCE(t->reclaim_state);
    else
        WARN_ON_ONCE(!t->reclaim_state);
    t->reclaim_state = rs;
}

// Working-set detection compares later activations with this snapshot: refaults since the
// last reclaim pass mean the active file list may not protect itself.
void snapshot_refaults(mem_cgroup* target, pgdat* node)
{
    // Every group under the target (the node's own lruvec with the controller off).
    mem_cgroup* memcg = mem_cgroup_iter(target, nullptr, nullptr);
    do {
        lruvec* lv = mem_cgroup_lruvec(node, memcg);
        lv->refaults = lruvec_workingset_activations(lv);
    } while (memcg && (memcg = mem_cgroup_iter(target, memcg, nullptr)));
}

void clear_pgdat_congested(pgdat* node)
{
    clear_bit(PGDAT_CONGESTED, &node->flags);
    clear_bit(PGDAT_DIRTY, &node->flags);
    clear_bit(PGDAT_WRITEBACK, &node->flags);
}

}  // namespace

// A task may be throttled for congestion unless it cleans pages itself (less-throttle) and
// its own device (none outside a write) is not congested.
bool current_may_throttle()
{
    if (!(current->flags & PF_LESS_THROTTLE))
        return true;
    backing_dev_info* own = current->own_bdi;
    return own && bdi_write_congested(own);
}

namespace {

// Continue a reclaim-for-compaction pass while it still frees pages, compaction cannot run
// yet and the inactive lists hold more than compaction needs.
bool should_continue_reclaim(pgdat* node, unsigned long nr_reclaimed, scan_control* sc)
{
    if (!in_reclaim_compaction(sc) || !nr_reclaimed)
        return false;
    for (int z = 0; z <= sc->reclaim_idx; z++) {
        zone* zp = &node->node_zones[z];
        if (!managed_zone(zp))
            continue;
        int r = compaction_suitable(zp, sc->order, 0, sc->reclaim_idx);
        if (r == COMPACT_SUCCESS || r == COMPACT_CONTINUE)
            return false;
    }
    unsigned long inactive = node_page_state(node, NR_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        inactive += node_page_state(node, NR_INACTIVE_ANON);
    return inactive > compact_gap(sc->order);
}

void shrink_zones(zone_list* zonelist, scan_control* sc)
{
    pgdat* last = nullptr;
    // Too many buffer heads: their pages may lie in any zone, so this call reclaims as if
    // the caller could use high memory too.
    gfp_t orig_mask = sc->gfp_mask;
    if (bh_over_limit) {
        sc->gfp_mask |= __GFP_HIGHMEM;
        sc->reclaim_idx = s8(gfp_zone(sc->gfp_mask));
    }
    for (zone_list_ref* r = zonelist->_zonerefs; r->zone_ptr; r++) {
        zone* z = r->zone_ptr;
        if (r->zone_idx > sc->reclaim_idx)
            continue;
        if (sc->nodemask && !node_isset(z->zone_node->node_id, sc->nodemask))
            continue;
        if (global_reclaim(sc) && sc->order > int(PAGE_COSTLY_ORDER) && compaction_ready(z, sc)) {
            // Compaction can serve the request: reclaiming more would only waste pages.
            sc->compaction_ready = 1;
            continue;
        }
        if (z->zone_node == last)
            continue;
        last = z->zone_node;
        // Global reclaim takes from the groups over their soft limit first.
        if (global_reclaim(sc)) {
            unsigned long soft_scanned = 0;
            sc->nr_reclaimed += mem_cgroup_soft_limit_reclaim(z->zone_node, sc->order, sc->gfp_mask, &soft_scanned);
            sc->nr_scanned += soft_scanned;
        }
        shrink_node(z->zone_node, sc);
    }
    sc->gfp_mask = orig_mask;
}

// Waits while the reserves of the first usable Normal zone's node are low, so that kswapd
// can restore them before direct reclaimers deplete them. True when the caller received a
// fatal signal meanwhile: its allocation then fails without the OOM killer.
bool throttle_direct_reclaim(gfp_t gfp, zone_list* zonelist, nodemask_t* nodemask)
{
    // Kernel threads may be needed to free memory; a dying task must get out quickly.
    if (current->flags & PF_KTHREAD)
        return false;
    if (fatal_signal_pending(current))
        return false;
    pgdat* node = nullptr;
    int highest = gfp_zone(gfp);
    for (zone_list_ref* r = zonelist->_zonerefs; r->zone_ptr; r++) {
        zone* z = r->zone_ptr;
        if (r->zone_idx > highest || (nodemask && !node_isset(z->zone_node->node_id, nodemask)))
            continue;
        if (r->zone_idx > ZONE_NORMAL)
            continue;
        node = z->zone_node;
        if (allow_direct_reclaim(node))
            return false;
        break;
    }
    if (!node)
        return false;
    count_vm_event(PGSCAN_DIRECT_THROTTLE);
    if (!(gfp & __GFP_FS)) {
        // The caller may hold file-system locks kswapd needs: never wait for it unbounded.
        (void)wait_event_interruptible_timeout(&node->pfmemalloc_wait, [node] { return allow_direct_reclaim(node); },
                                               long(HZ));
    } else {
        (void)wait_event_killable(&node->pfmemalloc_wait, [node] { return allow_direct_reclaim(node); });
    }
    return fatal_signal_pending(current);
}

// Some managed zone up to classzone_idx has its watermarks raised after fragmentation.
bool pgdat_watermark_boosted(pgdat* node, int classzone_idx)
{
    for (int i = classzone_idx; i >= 0; i--) {
        zone* z = &node->node_zones[i];
        if (managed_zone(z) && z->mark_boost)
            return true;
    }
    return false;
}

// Wakes the throttled direct reclaimers; true when kswapd may sleep: the node is balanced
// (its congestion flags then no longer apply) or hopeless.
bool prepare_kswapd_sleep(pgdat* node, int order, int classzone_idx)
{
    if (waitqueue_active(&node->pfmemalloc_wait))
        wake_up_all(&node->pfmemalloc_wait);
    if (pgdat_hopeless(node))
        return true;
    if (pgdat_balanced(node, order, classzone_idx)) {
        clear_pgdat_congested(node);
        return true;
    }
    return false;
}

// With swap space, the anonymous lists age in the background so that their inactive list
// holds the next victims.
void age_active_anon(pgdat* node, scan_control* sc)
{
    if (total_swap_pages <= 0)
        return;
    mem_cgroup* memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
    do {
        lruvec* lv = mem_cgroup_lruvec(node, memcg);
        if (inactive_list_is_low(lv, false, sc, true))
            shrink_active_list(SWAP_CLUSTER_MAX, lv, sc, LRU_ACTIVE_ANON);
    } while (memcg && (memcg = mem_cgroup_iter(nullptr, memcg, nullptr)));
}

// One kswapd pass over the node, aiming at the zones' high watermarks. True when it scanned
// as much as it aimed to free: the priority then need not rise.
bool kswapd_shrink_node(pgdat* node, scan_control* sc)
{
    sc->nr_to_reclaim = 0;
    for (int z = 0; z <= sc->reclaim_idx; z++) {
        zone* zp = &node->node_zones[z];
        if (!managed_zone(zp))
            continue;
        sc->nr_to_reclaim += max<unsigned long>(high_wmark_pages(zp), SWAP_CLUSTER_MAX);
    }
    shrink_node(node, sc);
    // Enough is free for compaction to build the block: balance for order 0 from here on.
    if (sc->order && sc->nr_reclaimed >= compact_gap(sc->order))
        sc->order = 0;
    return sc->nr_scanned >= sc->nr_to_reclaim;
}

void kswapd_try_to_sleep(pgdat* node, int alloc_order, int reclaim_order, int classzone_idx)
{
    if (kthread_should_stop())
        return;
    long remaining = 0;
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&node->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    if (prepare_kswapd_sleep(node, reclaim_order, classzone_idx)) {
        // About to sleep: compaction may now use what was freed, and its skip hints, gathered
        // while memory was short, are stale.
        reset_isolation_suitable(node);
        wakeup_kcompactd(node, alloc_order, classzone_idx);
        remaining = schedule_timeout(SHORT_WAIT);
        if (remaining) {
            // Woken early: keep the orders of this round in the request for the next one.
            WRITE_ONCE(node->kswapd_classzone_idx, pending_classzone(node, classzone_idx));
            if (READ_ONCE(node->kswapd_order) < reclaim_order)
                WRITE_ONCE(node->kswapd_order, reclaim_order);
        }
        finish_wait(&node->kswapd_wait, &wait);
        prepare_to_wait(&node->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    }
    if (!remaining && prepare_kswapd_sleep(node, reclaim_order, classzone_idx)) {
        if (!kthread_should_stop())
            schedule();
    } else {
        count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&node->kswapd_wait, &wait);
}

int kswapd(void* data)
{
    pgdat* node = static_cast<pgdat*>(data);
    int classzone_idx = ZONE_COUNT - 1;
    current->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
    WRITE_ONCE(node->kswapd_order, 0);
    WRITE_ONCE(node->kswapd_classzone_idx, NO_CLASSZONE);
    int alloc_order = 0, reclaim_order = 0;
    bool fell_back = false;
    for (;;) {
        if (!fell_back) {
            alloc_order = reclaim_order = READ_ONCE(node->kswapd_order);
            classzone_idx = pending_classzone(node, classzone_idx);
        }
        kswapd_try_to_sleep(node, alloc_order, reclaim_order, classzone_idx);
        // Read the request again: the wake-up may have raised it.
        alloc_order = reclaim_order = READ_ONCE(node->kswapd_order);
        classzone_idx = pending_classzone(node, classzone_idx);
        WRITE_ONCE(node->kswapd_order, 0);
        WRITE_ONCE(node->kswapd_classzone_idx, NO_CLASSZONE);
        if (kthread_should_stop())
            break;
        reclaim_order = balance_pgdat(node, alloc_order, classzone_idx);
        // Fell back to order 0: compaction takes the request over; try to sleep right away.
        fell_back = reclaim_order < alloc_order;
    }
    current->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
    return 0;
}

int kswapd_cpu_online(unsigned cpu)
{
    // One processor: kswapd's thread never needs moving to another.
    return 0;
}

}  // namespace

gfp_t current_gfp_context(gfp_t gfp)
{
    unsigned flags = current->flags;
    if (flags & PF_MEMALLOC_NOIO)
        gfp &= ~(__GFP_IO | __GFP_FS);
    else if (flags & PF_MEMALLOC_NOFS)
        gfp &= ~__GFP_FS;
    return gfp;
}

unsigned memalloc_noreclaim_save()
{
    unsigned old = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    return old;
}

void memalloc_noreclaim_restore(unsigned saved)
{
    current->flags = (current->flags & ~PF_MEMALLOC) | saved;
}

unsigned long zone_reclaimable_pages(zone* z)
{
    unsigned long nr = zone_page_state_snapshot(z, NR_ZONE_INACTIVE_FILE) +
                       zone_page_state_snapshot(z, NR_ZONE_ACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        nr += zone_page_state_snapshot(z, NR_ZONE_INACTIVE_ANON) + zone_page_state_snapshot(z, NR_ZONE_ACTIVE_ANON);
    return nr;
}

bool allow_direct_reclaim(pgdat* node)
{
    if (pgdat_hopeless(node))
        return true;
    unsigned long reserve = 0, free = 0;
    for (int i = 0; i <= ZONE_NORMAL; i++) {
        zone* z = &node->node_zones[i];
        if (!managed_zone(z) || !zone_reclaimable_pages(z))
            continue;
        reserve += min_wmark_pages(z);
        free += zone_page_state(z, NR_FREE_PAGES);
    }
    // Nothing reclaimable: waiting for kswapd would not help.
    if (!reserve)
        return true;
    bool ok = free > reserve / 2;
    if (!ok && waitqueue_active(&node->kswapd_wait)) {
        if (READ_ONCE(node->kswapd_classzone_idx) > ZONE_NORMAL)
            WRITE_ONCE(node->kswapd_classzone_idx, int(ZONE_NORMAL));
        wake_up_interruptible(&node->kswapd_wait);
    }
    return ok;
}

bool pgdat_balanced(pgdat* node, int order, int classzone_idx)
{
    bool any = false;
    for (int i = 0; i <= classzone_idx; i++) {
        zone* z = &node->node_zones[i];
        if (!managed_zone(z))
            continue;
        any = true;
        if (zone_watermark_passes_exact(z, unsigned(order), high_wmark_pages(z), classzone_idx))
            return true;
    }
    // No managed zone to balance: kswapd has nothing to do.
    return !any;
}

bool compaction_ready(zone* z, scan_control* sc)
{
    int suitable = compaction_suitable(z, sc->order, 0, sc->reclaim_idx);
    if (suitable == COMPACT_SUCCESS)
        return true;
    if (suitable == COMPACT_SKIPPED)
        return false;
    // Compaction could run: let it when the zone is comfortably above its high watermark,
    // so that the pages compaction isolates do not push it under.
    unsigned long watermark = high_wmark_pages(z) + compact_gap(sc->order);
    return zone_watermark_passes_exact(z, 0, watermark, sc->reclaim_idx);
}

bool shrink_node(pgdat* node, scan_control* sc)
{
    bool reclaimable = false;
    unsigned long pass_reclaimed;
    do {
        mem_cgroup* target = sc->target_mem_cgroup;
        sc->nr = {};
        unsigned long nr_reclaimed = sc->nr_reclaimed;
        unsigned long nr_scanned = sc->nr_scanned;
        // Every group under the target that its protection leaves to reclaim (with the
        // controller off, the target itself).
        mem_cgroup* memcg = mem_cgroup_iter(target, nullptr, nullptr);
        do {
            switch (mem_cgroup_protected(target, memcg)) {
            case MEMCG_PROT_MIN:
                continue;
            case MEMCG_PROT_LOW:
                // Low protection gives way only when nothing unprotected was left.
                if (!sc->memcg_low_reclaim) {
                    sc->memcg_low_skipped = 1;
                    continue;
                }
                memcg_memory_event(memcg, MEMCG_LOW);
                break;
            case MEMCG_PROT_NONE:
                break;
            }
            unsigned long lru_pages;
            unsigned long reclaimed = sc->nr_reclaimed;
            unsigned long scanned = sc->nr_scanned;
            shrink_node_memcg(node, memcg, sc, &lru_pages);
            (void)shrink_slab(sc->gfp_mask, node->node_id, memcg, sc->priority);
            // The group's own pressure: what this pass got back of what it scanned there.
            vmpressure(sc->gfp_mask, memcg, false, sc->nr_scanned - scanned, sc->nr_reclaimed - reclaimed);
        } while (memcg && (memcg = mem_cgroup_iter(target, memcg, nullptr)));

        // Slab pages the shrinkers freed meanwhile count as reclaimed.
        sc->nr_reclaimed += sc->reclaimed_slab;
        sc->reclaimed_slab = 0;

        pass_reclaimed = sc->nr_reclaimed - nr_reclaimed;
        // The pressure of the whole subtree the reclaim was for.
        vmpressure(sc->gfp_mask, target, true, sc->nr_scanned - nr_scanned, pass_reclaimed);
        if (pass_reclaimed)
            reclaimable = true;

        if (current_is_kswapd()) {
            // Everything taken was under writeback: the node writes back faster than it can
            // be reclaimed.
            if (sc->nr.writeback && sc->nr.writeback == sc->nr.taken)
                set_bit(PGDAT_WRITEBACK, &node->flags);
            if (sc->nr.dirty && sc->nr.dirty == sc->nr.congested)
                set_bit(PGDAT_CONGESTED, &node->flags);
            // Only dirty pages no flusher had queued: kswapd writes them itself.
            if (sc->nr.unqueued_dirty == sc->nr.file_taken)
                set_bit(PGDAT_DIRTY, &node->flags);
            // Pages marked for immediate reclaim came round again still under writeback.
            if (sc->nr.immediate)
                (void)congestion_wait(BLK_RW_ASYNC, SHORT_WAIT);
        }

        if (!sc->hibernation_mode && !current_is_kswapd() && current_may_throttle() &&
            test_bit(PGDAT_CONGESTED, &node->flags))
            (void)wait_iff_congested(BLK_RW_ASYNC, SHORT_WAIT);
    } while (should_continue_reclaim(node, pass_reclaimed, sc));

    // A reclaimer that freed something revives a kswapd that had given the node up.
    if (reclaimable)
        node->kswapd_failures = 0;
    return reclaimable;
}

unsigned long do_try_to_free_pages(zone_list* zonelist, scan_control* sc)
{
    int initial_priority = sc->priority;
    for (;;) {
        if (global_reclaim(sc))
            count_vm_event(sc->reclaim_idx == ZONE_MOVABLE ? ALLOCSTALL_MOVABLE : ALLOCSTALL_NORMAL);
        do {
            vmpressure_prio(sc->gfp_mask, sc->target_mem_cgroup, sc->priority);
            sc->nr_scanned = 0;
            shrink_zones(zonelist, sc);
            if (sc->nr_reclaimed >= sc->nr_to_reclaim || sc->compaction_ready)
                break;
            // Low priority means clean pages are scarce: dirty ones may be written now.
            if (sc->priority < DEF_PRIORITY - 2)
                sc->may_writepage = 1;
        } while (--sc->priority >= 0);

        pgdat* last = nullptr;
        for (zone_list_ref* r = zonelist->_zonerefs; r->zone_ptr; r++) {
            zone* z = r->zone_ptr;
            if (r->zone_idx > sc->reclaim_idx || z->zone_node == last)
                continue;
            if (sc->nodemask && !node_isset(z->zone_node->node_id, sc->nodemask))
                continue;
            last = z->zone_node;
            snapshot_refaults(sc->target_mem_cgroup, last);
        }

        if (sc->nr_reclaimed)
            return sc->nr_reclaimed;
        // Compaction will serve the caller: no OOM kill.
        if (sc->compaction_ready)
            return 1;
        // Groups under their low protection were skipped: go again, reclaiming them too.
        if (!sc->memcg_low_skipped)
            return 0;
        sc->priority = s8(initial_priority);
        sc->memcg_low_reclaim = 1;
        sc->memcg_low_skipped = 0;
    }
}

unsigned long try_to_free_pages(zone_list* zonelist, int order, gfp_t gfp, nodemask_t* nodemask)
{
    scan_control sc = {};
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.gfp_mask = current_gfp_context(gfp);
    sc.reclaim_idx = s8(gfp_zone(gfp));
    sc.order = s8(order);
    sc.nodemask = nodemask;
    sc.priority = DEF_PRIORITY;
    sc.may_writepage = !laptop_mode;
    sc.may_unmap = 1;
    sc.may_swap = 1;

    // A task killed while throttled fails its allocation at once; the OOM killer need not
    // choose a victim for it.
    if (throttle_direct_reclaim(sc.gfp_mask, zonelist, nodemask))
        return 1;

    set_task_reclaim_state(current, &sc.reclaimed_slab);
    unsigned long nr = do_try_to_free_pages(zonelist, &sc);
    set_task_reclaim_state(current, nullptr);
    return nr;
}

unsigned long mem_cgroup_shrink_node(mem_cgroup* memcg, gfp_t gfp, bool noswap, pgdat* node, unsigned long* nr_scanned)
{
    scan_control sc = {};
    sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
    sc.target_mem_cgroup = memcg;
    sc.may_writepage = !laptop_mode;
    sc.may_unmap = 1;
    sc.may_swap = !noswap;
    sc.reclaim_idx = ZONE_COUNT - 1;
    sc.priority = 0;
    // The caller (kswapd or direct reclaim) already counts freed slab pages.
    WARN_ON_ONCE(!current->reclaim_state);
    sc.gfp_mask = (current_gfp_context(gfp) & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK);
    unsigned long lru_pages;
    shrink_node_memcg(node, memcg, &sc, &lru_pages);
    *nr_scanned = sc.nr_scanned;
    return sc.nr_reclaimed;
}

unsigned long try_to_free_mem_cgroup_pages(mem_cgroup* memcg, unsigned long nr_pages, gfp_t gfp, bool may_swap)
{
    scan_control sc = {};
    sc.nr_to_reclaim = max<unsigned long>(nr_pages, SWAP_CLUSTER_MAX);
    sc.gfp_mask = (current_gfp_context(gfp) & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK);
    sc.reclaim_idx = ZONE_COUNT - 1;
    sc.target_mem_cgroup = memcg;
    sc.priority = DEF_PRIORITY;
    sc.may_writepage = !laptop_mode;
    sc.may_unmap = 1;
    sc.may_swap = may_swap;

    set_task_reclaim_state(current, &sc.reclaimed_slab);
    // The group's pages may lie anywhere: reclaim from the node the group would pick, over its
    // fallback zone list. One node here.
    zone_list* zonelist = &NODE_DATA(0)->node_zone_lists[0];
    // Allocations made while reclaiming for the group must not recurse into reclaim.
    unsigned saved = memalloc_noreclaim_save();
    unsigned long nr = do_try_to_free_pages(zonelist, &sc);
    memalloc_noreclaim_restore(saved);
    set_task_reclaim_state(current, nullptr);
    return nr;
}

void wakeup_kswapd(zone* z, gfp_t gfp, int order, int classzone_idx)
{
    if (!managed_zone(z))
        return;
    pgdat* node = z->zone_node;
    int pending = READ_ONCE(node->kswapd_classzone_idx);
    WRITE_ONCE(node->kswapd_classzone_idx, pending == NO_CLASSZONE ? classzone_idx : max(pending, classzone_idx));
    if (READ_ONCE(node->kswapd_order) < order)
        WRITE_ONCE(node->kswapd_order, order);
    // kswapd is awake already and will see the request.
    if (!waitqueue_active(&node->kswapd_wait))
        return;
    if (pgdat_hopeless(node) || (pgdat_balanced(node, order, classzone_idx) && !pgdat_watermark_boosted(node, classzone_idx))) {
        // Reclaim would not help (nothing to free, or enough is free), but the free memory
        // may be fragmented: a caller that cannot compact itself gets kcompactd to.
        if (!(gfp & __GFP_DIRECT_RECLAIM))
            wakeup_kcompactd(node, order, classzone_idx);
        return;
    }
    wake_up_interruptible(&node->kswapd_wait);
}

int balance_pgdat(pgdat* node, int order, int classzone_idx)
{
    scan_control sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.order = s8(order);
    sc.may_unmap = 1;
    set_task_reclaim_state(current, &sc.reclaimed_slab);
    count_vm_event(PAGEOUTRUN);

    // Watermarks raised after fragmentation events: reclaim the boost without writing or
    // swapping, and give it up as soon as that frees nothing.
    unsigned long boost = 0;
    u32 zone_boosts[ZONE_COUNT] = {};
    for (int i = 0; i <= classzone_idx; i++) {
        zone* z = &node->node_zones[i];
        if (!managed_zone(z))
            continue;
        boost += z->mark_boost;
        zone_boosts[i] = z->mark_boost;
    }
    bool boosted = boost != 0;

restart:
    sc.priority = DEF_PRIORITY;
    do {
        unsigned long nr_reclaimed = sc.nr_reclaimed;
        bool raise_priority = true;
        sc.reclaim_idx = s8(classzone_idx);
        // Too many buffer heads: reclaim from every zone, wherever their pages lie.
        if (bh_over_limit) {
            for (int i = ZONE_COUNT - 1; i >= 0; i--) {
                if (managed_zone(&node->node_zones[i])) {
                    sc.reclaim_idx = s8(i);
                    break;
                }
            }
        }

        bool balanced = pgdat_balanced(node, sc.order, classzone_idx);
        if (!balanced && boost) {
            // Short of memory for real: balance normally and keep the boost for later.
            boost = 0;
            goto restart;
        }
        if (!boost && balanced)
            goto out;

        // Boosted reclaim should not push the priority up; the boost is no emergency.
        if (boost && sc.priority == DEF_PRIORITY - 2)
            raise_priority = false;
        sc.may_writepage = !laptop_mode && !boost;
        sc.may_swap = !boost;

        age_active_anon(node, &sc);
        if (sc.priority < DEF_PRIORITY - 2)
            sc.may_writepage = 1;
        sc.nr_scanned = 0;
        // Groups over their soft limit give back first.
        {
            unsigned long soft_scanned = 0;
            sc.nr_reclaimed += mem_cgroup_soft_limit_reclaim(node, sc.order, sc.gfp_mask, &soft_scanned);
        }
        if (kswapd_shrink_node(node, &sc))
            raise_priority = false;

        // Direct reclaimers waiting for the reserves may go once they are back.
        if (waitqueue_active(&node->pfmemalloc_wait) && allow_direct_reclaim(node))
            wake_up_all(&node->pfmemalloc_wait);

        if (kthread_should_stop())
            break;

        nr_reclaimed = sc.nr_reclaimed - nr_reclaimed;
        boost -= min(boost, nr_reclaimed);
        // Boosted reclaim may not write: if it freed nothing it never will.
        if (boost && !nr_reclaimed)
            break;
        if (raise_priority || !nr_reclaimed)
            sc.priority--;
    } while (sc.priority >= 1);

    if (!sc.nr_reclaimed)
        node->kswapd_failures++;

out:
    if (boosted) {
        for (int i = 0; i <= classzone_idx; i++) {
            if (!zone_boosts[i])
                continue;
            zone* z = &node->node_zones[i];
            unsigned long flags = spin_lock_irqsave(&z->lock);
            z->mark_boost -= min(z->mark_boost, zone_boosts[i]);
            spin_unlock_irqrestore(&z->lock, flags);
        }
        // Fragmentation raised the boost: compact whole page blocks now.
        wakeup_kcompactd(node, int(PAGEBLOCK_ORDER), classzone_idx);
    }
    snapshot_refaults(nullptr, node);
    set_task_reclaim_state(current, nullptr);
    // The order balanced for: 0 when it fell back so that compaction takes over.
    return sc.order;
}

int kswapd_run(int nid)
{
    pgdat* node = NODE_DATA(nid);
    if (node->kswapd)
        return 0;
    task_struct* t = kthread_create_on_node(kswapd, node, nid, "kswapd%d", nid);
    if (IS_ERR(t)) {
        // Without kswapd at boot the system would live from direct reclaim alone.
        BUG_ON(system_state < SYSTEM_RUNNING);
        pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
        node->kswapd = nullptr;
        return int(PTR_ERR(t));
    }
    node->kswapd = t;
    wake_up_process(t);
    return 0;
}

__init_text int kswapd_init()
{
    swap_setup();
    (void)kswapd_run(0);
    int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/vmscan:online", false,
                                  reinterpret_cast<void*>(kswapd_cpu_online), nullptr, false);
    WARN_ON(ret < 0);
    return 0;
}
device_initcall(kswapd_init);

}  // namespace varnu
