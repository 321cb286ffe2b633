// Page reclaim: scanning the LRU lists and freeing what was isolated from them (mm/vmscan.cpp),
// and its three drivers, kswapd, direct reclaim and memory-cgroup reclaim, with the per-node
// pass they share (mm/vmscan_kswapd.cpp).
#pragma once

#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/mmzone.h>
#include <varnu/nodemask.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct mem_cgroup;
struct page;
struct pagevec;

// A pass at priority p scans list size >> p pages.
constexpr int DEF_PRIORITY = 12;
// A node whose kswapd freed nothing this many runs in a row is left to direct reclaim.
constexpr int MAX_RECLAIM_RETRIES = 16;

// Isolation modes of __isolate_lru_page.
using isolate_mode_t = unsigned;
constexpr isolate_mode_t ISOLATE_UNMAPPED = 0x2;     // only pages no page table maps
constexpr isolate_mode_t ISOLATE_ASYNC_MIGRATE = 0x4;  // only pages movable without blocking
constexpr isolate_mode_t ISOLATE_UNEVICTABLE = 0x8;  // unevictable pages too

// Node flags (pgdat::flags): what the last kswapd pass met.
constexpr unsigned PGDAT_CONGESTED = 0;  // bit numbers: 0x1 congested, 0x2 dirty, 0x4 writeback
constexpr unsigned PGDAT_DIRTY = 1;
constexpr unsigned PGDAT_WRITEBACK = 2;

// One reclaim invocation, on the caller's stack.
struct scan_control {
    unsigned long nr_to_reclaim;
    nodemask_t* nodemask;
    mem_cgroup* target_mem_cgroup;  // null: global reclaim
    unsigned may_writepage : 1;
    unsigned may_unmap : 1;
    unsigned may_swap : 1;
    unsigned memcg_low_reclaim : 1;
    unsigned memcg_low_skipped : 1;
    unsigned hibernation_mode : 1;
    unsigned compaction_ready : 1;
    s8 order;
    s8 priority;
    s8 reclaim_idx;
    gfp_t gfp_mask;
    unsigned long nr_scanned;
    unsigned long nr_reclaimed;
    struct {
        unsigned dirty;
        unsigned unqueued_dirty;
        unsigned congested;
        unsigned writeback;
        unsigned immediate;
        unsigned file_taken;
        unsigned taken;
    } nr;
    // Slab pages freed meanwhile (the task's reclaim state points here).
    unsigned long reclaimed_slab;
};

// What shrink_page_list saw in one batch.
struct reclaim_stat {
    unsigned nr_dirty;
    unsigned nr_unqueued_dirty;
    unsigned nr_congested;
    unsigned nr_writeback;
    unsigned nr_immediate;
    unsigned nr_activate[2];  // [0] anonymous, [1] file
    unsigned nr_ref_keep;
    unsigned nr_unmap_fail;
};

// Global reclaim: no memory cgroup is the target.
inline bool global_reclaim(const scan_control* sc) { return !sc->target_mem_cgroup; }

// ---- swap space ----
// Free and total swap slots of the writable areas (mm/swapfile.cpp). While both are 0 reclaim
// scans only the file lists and an anonymous page never gets a swap slot.
extern atomic_long_t nr_swap_pages;
extern long total_swap_pages;
inline long get_nr_swap_pages() { return atomic_read(&nr_swap_pages); }

// "swappiness" (/proc/sys/vm, 0..100, default 60): the cost of scanning anonymous pages
// against file pages.
extern int vm_swappiness;
struct sysctl_table;
extern sysctl_table vm_swappiness_table[];

// The lruvec's working-set activation count ("workingset_activate"), which `refaults`
// snapshots: a difference means refaults were activated since the last snapshot.
inline unsigned long lruvec_workingset_activations(const lruvec* lv)
{
    return node_page_state(lv->node, WORKINGSET_ACTIVATE);
}
// Takes that snapshot (reclaim drivers, at the end of a reclaim run).
inline void lruvec_snapshot_refaults(lruvec* lv) { lv->refaults = lruvec_workingset_activations(lv); }

// ---- scanning the lists ----
void shrink_node_memcg(pgdat* node, mem_cgroup* memcg, scan_control* sc, unsigned long* lru_pages);
// The four scan targets of one pass (lists 0..3) and the LRU pages considered.
void get_scan_count(lruvec* lv, mem_cgroup* memcg, scan_control* sc, unsigned long* nr, unsigned long* lru_pages);
// Reclaims (inactive list) or ages (active list, when its inactive partner is low) up to
// nr_to_scan pages of one list; returns the pages freed.
unsigned long shrink_list(int lru, unsigned long nr_to_scan, lruvec* lv, scan_control* sc);
unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, int lru);
void shrink_active_list(unsigned long nr_to_scan, lruvec* lv, scan_control* sc, int lru);
bool inactive_list_is_low(lruvec* lv, bool file, scan_control* sc, bool trace);
unsigned long lruvec_lru_size(lruvec* lv, int lru, int zone_idx);
// Takes up to nr_to_scan pages (pages of zones above reclaim_idx skipped, not counted) from
// the tail of list `lru` to `dst`; *nr_scanned gets every page looked at. LRU lock held.
unsigned long isolate_lru_pages(unsigned long nr_to_scan, lruvec* lv, list_head* dst, unsigned long* nr_scanned,
                                scan_control* sc, int lru);
// Puts isolated pages back on the lists their flags choose, dropping the isolation
// reference; pages whose last reference that was stay on `pages` for the caller to free.
// LRU lock held (dropped around the put-back of pages that became unevictable).
unsigned long move_pages_to_lru(lruvec* lv, list_head* pages);
// 0, -EINVAL (not on a list, or unevictable without ISOLATE_UNEVICTABLE) or -EBUSY. Takes a
// reference and clears the page's LRU flag; the caller holds the node's LRU lock and moves it.
int __isolate_lru_page(page* p, isolate_mode_t mode);
// Takes the page off its list with a reference: 0, or -EBUSY when it is on none.
int isolate_lru_page(page* p);
// The same with the node's LRU lock held: true when the page was on a list and now is off it,
// with a reference taken.
bool isolate_lru_page_locked(page* p, pgdat* node);
// Back on the lists (through the per-CPU vector), dropping the isolation reference.
void putback_lru_page(page* p);
// After a mapping stops being unevictable: its pages on the unevictable list go back.
void check_move_unevictable_pages(pagevec* pvec);
// Reclaims a list of isolated pages now (madvise page-out); returns the pages freed.
unsigned long reclaim_pages(list_head* pages);

// ---- freeing isolated pages ----
unsigned long shrink_page_list(list_head* pages, pgdat* node, scan_control* sc, unsigned ttu_flags,
                               reclaim_stat* stat, bool ignore_references);
// Detaches a locked page from its mapping with its count frozen at 0; `reclaimed` leaves a
// working-set shadow. 1 when done.
int __remove_mapping(address_space* mapping, page* p, bool reclaimed);

// ---- the drivers ----
// Direct reclaim for an allocation: the pages freed; 0 when nothing could be freed (the
// allocator then decides about the OOM killer); 1 when compaction can already satisfy the
// caller, or when the caller was throttled and is being killed.
unsigned long try_to_free_pages(zone_list* zonelist, int order, gfp_t gfp, nodemask_t* nodemask);
unsigned long try_to_free_mem_cgroup_pages(mem_cgroup* memcg, unsigned long nr_pages, gfp_t gfp, bool may_swap);
// Soft-limit reclaim of one group on the node, from inside kswapd or direct reclaim.
unsigned long mem_cgroup_shrink_node(mem_cgroup* memcg, gfp_t gfp, bool noswap, pgdat* node, unsigned long* nr_scanned);
// The allocator's request for background reclaim of the zone's node.
void wakeup_kswapd(zone* z, gfp_t gfp, int order, int classzone_idx);
// Starts the node's "kswapd%d" thread unless it runs already: 0 or a negative error.
[[nodiscard]] int kswapd_run(int nid);
// One pass over the node for every group under the target; true when something was freed.
bool shrink_node(pgdat* node, scan_control* sc);
// File pages of the zone's lists, and anonymous ones only while free swap space exists.
unsigned long zone_reclaimable_pages(zone* z);

// The rules the drivers decide by.
// True when the node's Normal zone holds more than half its min watermark in free pages (or
// the node is hopeless): direct reclaimers need not wait for kswapd. Wakes kswapd otherwise.
bool allow_direct_reclaim(pgdat* node);
// True when one managed zone up to classzone_idx meets its high watermark at this order.
bool pgdat_balanced(pgdat* node, int order, int classzone_idx);
// kswapd's reclaim of the node up to the high watermarks; returns the order it finished at
// (0 when enough was freed for compaction to take over a higher-order request).
int balance_pgdat(pgdat* node, int order, int classzone_idx);
// The priority loop of direct and memory-cgroup reclaim over the zone list.
unsigned long do_try_to_free_pages(zone_list* zonelist, scan_control* sc);
// Whether compaction could already serve the request's order in the zone.
bool compaction_ready(zone* z, scan_control* sc);

// ---- the task's allocation context ----
// The task's scoped restrictions applied to gfp: a no-I/O task loses __GFP_IO and __GFP_FS,
// a no-file-system task __GFP_FS.
gfp_t current_gfp_context(gfp_t gfp);
// Sets the current task's memory-allocation flag (PF_MEMALLOC: may use the reserves, never
// recurses into reclaim) and returns what to restore it with.
[[nodiscard]] unsigned memalloc_noreclaim_save();
void memalloc_noreclaim_restore(unsigned saved);

}  // namespace varnu
