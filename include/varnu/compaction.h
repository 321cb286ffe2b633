// Memory compaction (mm/compaction.cpp): moving movable pages out of the way so that free
// memory forms large blocks; when it runs and where it looks (mm/compaction_policy.cpp);
// driven by allocating tasks, by the kcompactd thread and by the "compact_memory" setting
// (mm/kcompactd.cpp).
#pragma once

#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/migrate.h>
#include <varnu/mmzone.h>
#include <varnu/sysctl.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct page_alloc_request;
struct task_struct;

// Results, in the order the combination of several zones' results compares them.
enum compact_result {
    COMPACT_NOT_SUITABLE_ZONE,
    COMPACT_SKIPPED,
    COMPACT_DEFERRED,
    COMPACT_NO_SUITABLE_PAGE,
    COMPACT_CONTINUE,
    COMPACT_COMPLETE,
    COMPACT_PARTIAL_SKIPPED,
    COMPACT_CONTENDED,
    COMPACT_SUCCESS,
};

// How hard the allocator asks compaction to try.
enum compact_priority { COMPACT_PRIO_SYNC_FULL, COMPACT_PRIO_SYNC_LIGHT, COMPACT_PRIO_ASYNC };

// A failed order is skipped 1, 2, 4 ... up to 1 << COMPACT_MAX_DEFER_SHIFT times.
constexpr unsigned COMPACT_MAX_DEFER_SHIFT = 6;
// Pages the scanners take per isolation pass; they drop their locks this often too.
constexpr unsigned COMPACT_CLUSTER_MAX = 32;

// One compaction run, on the caller's stack.
struct compact_control {
    list_head freepages;     // isolated free target pages
    list_head migratepages;  // isolated pages to move
    unsigned nr_freepages;
    unsigned nr_migratepages;
    unsigned long free_pfn;        // the free scanner continues here, moving down
    unsigned long migrate_pfn;     // the migration scanner continues here, moving up
    unsigned long fast_start_pfn;  // lowest start the fast migration search found; 0 none, ~0 used up
    ::varnu::zone* zone;
    unsigned long total_migrate_scanned;
    unsigned long total_free_scanned;
    u16 fast_search_fail;  // consecutive failures of the fast free-list searches
    s16 search_order;      // where the next fast free search starts
    gfp_t gfp_mask;
    int order;  // -1: the whole zone, regardless of orders
    int migratetype;
    unsigned alloc_flags;
    int classzone_idx;
    migrate_mode mode;
    bool ignore_skip_hint;
    bool no_set_skip_hint;
    bool ignore_block_suitable;
    bool direct_compaction;
    bool whole_zone;
    bool contended;
    bool rescan;  // the migration scanner is back in the block it last migrated from
};

// A direct compactor's claim on a block freed during its run: the allocator hands a freed
// block of exactly the wanted order to the task instead of merging it further.
struct capture_control {
    compact_control* cc;
    page* captured;
    task_struct* task;
    list_head link;  // on the list of running captures (interrupts off)
};

// ---- the allocator's entry points ----
// The best result over the zones; *captured receives a block of the wanted order when one was
// handed over during the run.
int try_to_compact_pages(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac, int prio,
                         page** captured);
bool compaction_zonelist_suitable(page_alloc_request* ac, int order, unsigned alloc_flags);
void compaction_defer_reset(zone* z, int order, bool alloc_success);
void defer_compaction(zone* z, int order);
bool compaction_deferred(zone* z, int order);
bool compaction_restarting(zone* z, int order);
// Called by the buddy allocator with the zone lock held while it frees a block of `order`
// of pageblock type `migratetype`: true when the block went to the current task's capture.
// The test for a running capture is inline: every free of a page asks at each order.
extern list_head compaction_captures;
bool __compaction_capture(zone* z, page* p, unsigned order, int migratetype);
inline bool compaction_capture(zone* z, page* p, unsigned order, int migratetype)
{
    return !list_empty(&compaction_captures) && __compaction_capture(z, p, order, migratetype);
}

// ---- reclaim's view ----
// COMPACT_SUCCESS, COMPACT_SKIPPED or COMPACT_CONTINUE.
int compaction_suitable(zone* z, int order, unsigned alloc_flags, int classzone_idx);
// The same, assuming `wmark_target` free pages.
int __compaction_suitable(zone* z, int order, unsigned alloc_flags, int classzone_idx,
                          unsigned long wmark_target);
// Clears stale skip hints of the node's zones (kswapd, before it sleeps).
void reset_isolation_suitable(pgdat* node);
void __reset_isolation_suitable(zone* z);
// Asks the node's kcompactd for background compaction of this order.
void wakeup_kcompactd(pgdat* node, int order, int classzone_idx);
[[nodiscard]] int kcompactd_run(int nid);

// ---- the engine ----
int compact_zone(compact_control* cc, capture_control* capc);
// The target allocator and its give-back handed to migrate_pages (priv is the run).
page* compaction_alloc(page* migratepage, unsigned long priv);
void compaction_free(page* p, unsigned long priv);
unsigned long isolate_freepages_block(compact_control* cc, unsigned long* start_pfn, unsigned long end_pfn,
                                      list_head* freelist, unsigned stride, bool strict);
unsigned long isolate_migratepages_block(compact_control* cc, unsigned long low_pfn, unsigned long end_pfn,
                                         isolate_mode_t mode);
// Pageblock skip hints.
bool get_pageblock_skip(page* p);
void set_pageblock_skip(page* p);
void clear_pageblock_skip(page* p);

// ---- settings ----
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
extern sysctl_table vm_compaction_table[];
int sysctl_compaction_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                              s64* ppos);
// What a write of "compact_memory" does: every populated zone of every node, whole.
void compact_nodes();

// ---- what the page allocator exports for compaction ----
// The migrate type whose list of `area` the allocator would take from for `migratetype`,
// or -1; with only_stealable, only a type it would take a whole pageblock from.
int find_suitable_fallback(free_area* area, unsigned order, int migratetype, bool only_stealable,
                           bool* can_steal);

}  // namespace varnu
