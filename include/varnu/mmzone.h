// Zones, the memory node and the buddy free lists.
//
// One memory node (`contig_page_data`) with two zones: "Normal" (index 0) and "Movable"
// (index 1). Free memory of each zone is kept as blocks of 2^order pages (orders 0 to 10)
// on per-order lists, one list per migrate type, plus one per-CPU list set of single pages.
#pragma once

#include <varnu/atomic.h>
#include <varnu/jump_label.h>
#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/nodemask.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/vmstat.h>
#include <varnu/wait.h>

namespace varnu {

struct task_struct;

constexpr unsigned BUDDY_ORDERS = 11;  // block orders 0 to 10
constexpr unsigned MAX_ORDER = BUDDY_ORDERS;
constexpr unsigned PAGEBLOCK_ORDER = 10;
constexpr unsigned long PAGEBLOCK_PAGES = 1UL << PAGEBLOCK_ORDER;
constexpr unsigned PAGEBLOCK_BITS = 4;
constexpr unsigned PAGE_COSTLY_ORDER = 3;

enum migratetype : int {
    MIGRATE_UNMOVABLE,
    MIGRATE_MOVABLE,
    MIGRATE_RECLAIMABLE,
    MIGRATE_HIGHATOMIC,
    MIGRATETYPE_COUNT
};
constexpr int MIGRATETYPE_PCP_COUNT = 3;
extern const char* const migratetype_names[MIGRATETYPE_COUNT];

enum zone_type : int { ZONE_NORMAL, ZONE_MOVABLE, ZONE_COUNT };

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

struct free_area {
    list_head free_list[MIGRATETYPE_COUNT];
    u32 free_count;
};

// The per-CPU list set of one zone (one CPU on this system): order-0 pages only.
struct pcp_lists {
    s32 count;
    s32 high;
    s32 batch;
    list_head lists[MIGRATETYPE_PCP_COUNT];
};

// Zone state bits.
constexpr u32 ZONE_BOOSTED_WATERMARK = 0x1;
constexpr u32 ZONE_RECLAIM_ACTIVE = 0x2;

struct pgdat;

struct zone {
    u32 _watermark[NR_WMARK];
    u32 mark_boost;
    u32 highatomic_reserved;
    s32 lowmem_reserve[ZONE_COUNT];
    pgdat* zone_node;
    pcp_lists* pageset;
    u32* pageblock_bits;
    u32 zone_first_pfn;
    atomic_t pages_managed;
    u32 span_pages;
    u32 pages_present;
    const char* name;
    int initialized;
    free_area buddy_free_area[BUDDY_ORDERS];  // per order
    u32 flags;
    spinlock lock;
    u32 drift_mark;
    // Compaction's cached scanner positions and deferral state.
    u32 compact_cached_free_pfn;
    u32 compact_cached_migrate_pfn[2];
    u32 compact_init_migrate_pfn;
    u32 compact_init_free_pfn;
    u32 compact_considered;
    u32 compact_defer_shift;
    int compact_order_failed;
    bool compact_blockskip_flush;
    bool contiguous;
    atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zone_list_ref {
    zone* zone_ptr;
    int zone_idx;
};

struct zone_list {
    zone_list_ref _zonerefs[ZONE_COUNT + 1];  // ends with a null zone
};

// The node's LRU lists (include/varnu/mm_inline.h moves pages between them). The list
// number is the node statistic's and the zone counter's offset from their inactive-anonymous
// entries.
enum lru_list { LRU_INACTIVE_ANON, LRU_ACTIVE_ANON, LRU_INACTIVE_FILE, LRU_ACTIVE_FILE, LRU_UNEVICTABLE, NR_LRU_LISTS };
struct lruvec {
    list_head lists[NR_LRU_LISTS];
    unsigned long recent_rotated[2];  // [0] anonymous, [1] file
    unsigned long recent_scanned[2];
    atomic_long_t inactive_age;  // working-set clock: evictions and activations
    unsigned long refaults;      // "workingset_activate" at reclaim's last snapshot
    pgdat* node;
};
static_assert(int(NR_INACTIVE_ANON) + int(LRU_UNEVICTABLE) == int(NR_UNEVICTABLE));
static_assert(int(NR_ZONE_INACTIVE_ANON) + int(LRU_UNEVICTABLE) == int(NR_ZONE_UNEVICTABLE));

// The node's per-CPU statistics record: a threshold and one difference per node counter.
struct node_stats_record {
    s8 stat_threshold;
    s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

struct pgdat {
    zone node_zones[ZONE_COUNT];
    zone_list node_zone_lists[1];
    int nr_zones;
    page* node_page_map;
    unsigned long node_first_pfn;
    unsigned long node_pages_present;
    unsigned long node_span_pages;
    int node_id;
    wait_queue_head kswapd_wait;
    wait_queue_head pfmemalloc_wait;
    task_struct* kswapd;
    int kswapd_order;           // highest order asked of kswapd since it last looked
    int kswapd_classzone_idx;   // highest zone index asked; ZONE_COUNT: none
    int kswapd_failures;        // kswapd runs in a row that freed nothing
    int kcompactd_max_order;    // highest order asked of kcompactd since its last run
    int kcompactd_classzone_idx;
    wait_queue_head kcompactd_wait;
    task_struct* kcompactd;
    unsigned long reserve_pages_total;
    spinlock lru_list_lock;
    lruvec node_lruvec;
    unsigned long flags;
    node_stats_record* node_stats_percpu;
    atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
};

// The zone and node counters, with the system-wide sums beside them (on the fault and
// allocation paths: inline).
inline void mod_zone_page_state(zone* z, zone_stat_item item, long delta)
{
    atomic_add(delta, &z->vm_stat[item]);
    atomic_add(delta, &vm_zone_stat[item]);
}

inline void mod_node_page_state(pgdat* node, node_stat_item item, long delta)
{
    atomic_add(delta, &node->vm_stat[item]);
    atomic_add(delta, &vm_node_stat[item]);
}

// Counters may go transiently negative between paired updates; readers see 0 then.
inline unsigned long zone_page_state(const zone* z, zone_stat_item item)
{
    long v = atomic_read(&z->vm_stat[item]);
    return v < 0 ? 0 : static_cast<unsigned long>(v);
}

// The counter without its (absent) per-CPU differences: the same on this system.
inline unsigned long zone_page_state_snapshot(const zone* z, zone_stat_item item) { return zone_page_state(z, item); }

inline unsigned long node_page_state(const pgdat* node, node_stat_item item)
{
    long v = atomic_read(&node->vm_stat[item]);
    return v < 0 ? 0 : static_cast<unsigned long>(v);
}

// The system's single node.
extern pgdat contig_page_data;
inline pgdat* NODE_DATA(int nid) { return &contig_page_data; }

extern int movable_zone;
extern atomic_long_t _totalram_pages;
inline unsigned long totalram_pages() { return atomic_read(&_totalram_pages); }
inline void totalram_pages_add(long n) { atomic_add(n, &_totalram_pages); }
extern unsigned long reserve_pages_total;
extern unsigned long pages_total_vm;
extern bool mobility_grouping_off;
extern int watermark_boost_factor;
extern int watermark_scale_factor;
extern int min_free_kbytes;
extern int percpu_pagelist_fraction;
extern int lowmem_reserve_ratios[ZONE_COUNT];
// The two zeroing switches ("init_on_alloc", "init_on_free").
extern static_key init_on_alloc;
extern static_key init_on_free;

inline int zone_idx(const zone* z) { return int(z - z->zone_node->node_zones); }
inline bool populated_zone(const zone* z) { return z->pages_present != 0; }
inline bool managed_zone(const zone* z) { return atomic_read(&z->pages_managed) > 0; }
inline unsigned long zone_managed_pages(const zone* z) { return unsigned(atomic_read(&z->pages_managed)); }
inline unsigned long zone_end_pfn(const zone* z) { return z->zone_first_pfn + z->span_pages; }
inline bool zone_spans_pfn(const zone* z, unsigned long pfn)
{
    return pfn >= z->zone_first_pfn && pfn < zone_end_pfn(z);
}
inline u32 wmark_pages(const zone* z, zone_watermarks w) { return z->_watermark[w] + z->mark_boost; }
inline u32 min_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_MIN); }
inline u32 low_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_LOW); }
inline u32 high_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_HIGH); }
inline zone* page_zone(const page* p) { return &contig_page_data.node_zones[page_zonenum(p)]; }

// Iteration over the node and its zones.
pgdat* pgdat_first_online();
pgdat* pgdat_next_online(pgdat* node);
zone* zone_iter_next(zone* z);

// ---- zone set-up at boot ----
void zone_ranges_setup(unsigned long max_zone_pfn[ZONE_COUNT]);
void node_zones_init(int nid, unsigned long node_first_pfn);
void zone_sizes_boot_init(unsigned long* zone_sizes);
void zone_lists_build(pgdat* node);
void pcp_boot_setup();
void page_alloc_boot_init();
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
void zone_memmap_init(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn, int context);
int pfn_node_early(unsigned long pfn);
void lruvec_lists_init(lruvec* lv);
// The first reference from `z` on whose zone the request may use (every allocation's first
// look: inline). One node: the node mask picks nothing.
inline zone_list_ref* zone_list_next_ref(zone_list_ref* z, int highest_zone_index, const nodemask_t* nodes)
{
    while (z->zone_ptr && z->zone_idx > highest_zone_index)
        z++;
    return z;
}
unsigned long memblock_lowest_pfn();
unsigned long range_absent_pages(unsigned long start_pfn, unsigned long end_pfn);
unsigned long node_map_pfn_alignment();
// Gives back to boot memory what is reserved inside the memory ranges below the frame limit.
void memblock_release_active_regions(int nid, unsigned long low_pfn_limit);
void dma_reserve_set(unsigned long pages);
void mem_init_print_info(const char* str);
void page_alloc_late_init();
int kernelcore_option(char* text);
int movablecore_option(char* text);

// Boot-time large hash tables.
constexpr int HASH_EARLY = 1;
constexpr int HASH_SMALL = 2;
constexpr int HASH_ZERO = 4;
void* boot_hash_table_alloc(const char* tablename, unsigned long bucketsize, unsigned long numentries,
                            int scale, int flags, unsigned* hash_shift, unsigned* hash_mask,
                            unsigned long low_limit, unsigned long high_limit);

// ---- pageblock flags ----
int pageblock_migratetype_of(const page* p);
unsigned long pageblock_flags_get(const page* p, unsigned long pfn, unsigned long mask);
void pageblock_flags_set(page* p, unsigned long flags, unsigned long pfn, unsigned long mask);
void pageblock_set_migratetype(page* p, int type);

// ---- freeing, per-CPU lists ----
// The boot hand-over of a block of 2^order pages (boot memory calls it for every free range).
void free_pages_boot_core(page* p, unsigned order);
// The names the boot-memory allocator uses for the same step.
void __free_pages_core(page* p, unsigned order);
void memblock_free_pages(page* p, unsigned long pfn, unsigned order);
void page_free_to_pcp(page* p);
void page_list_free_to_pcp(list_head* list);
void free_pages_to_buddy(page* p, unsigned order);
void compound_page_free(page* p);
void pcp_drain_local(zone* z);
void pcp_drain_all(zone* z);
// The workqueue of the per-CPU drains ("mm_percpu_wq"), made by the first process.
struct workqueue;
extern workqueue* mm_percpu_wq;
int page_alloc_cpu_gone(unsigned cpu);
unsigned long pageblock_move_free_pages(zone* z, page* p, int type, int* num_movable);
unsigned long buddy_isolate_free_page(page* p, unsigned order);
int zone_pcp_batch_size(zone* z);
void zone_pcp_setup(zone* z);
void zone_pcp_limits_update(zone* z);
void zone_contiguity_check(zone* z);

// ---- allocation ----
page* __alloc_pages_nodemask(gfp_t gfp, unsigned order, int preferred_nid, nodemask_t* nodemask);
bool zone_watermark_check(zone* z, unsigned order, unsigned long mark, int class_zone_index,
                          unsigned alloc_flags, long free_pages);
bool zone_watermark_passes(zone* z, unsigned order, unsigned long mark, int class_zone_index,
                           unsigned alloc_flags);
bool zone_watermark_passes_exact(zone* z, unsigned order, unsigned long mark, int class_zone_index);
bool gfp_reserve_access_allowed(gfp_t gfp);
void warn_alloc(gfp_t gfp, nodemask_t* nodemask, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void split_page(page* p, unsigned order);
// What every block taken off the free lists needs before use, compaction's isolated blocks
// included: no private word (a free block kept its order there) and one reference.
inline void page_post_alloc(page* p, unsigned order, gfp_t gfp)
{
    p->private_data = 0;
    set_page_count(p, 1);
}
void adjust_managed_page_count(page* p, long count);
unsigned long reserved_area_release(void* start, void* end, int poison, const char* name);
unsigned long nr_free_buffer_pages();
unsigned long pagecache_free_pages();
long si_mem_available();
bool pageblock_has_unmovable(zone* z, page* p, int count, int migratetype, int flags);
void free_pfn_range(unsigned long pfn, unsigned nr_pages);

// ---- settings ----
void min_free_kbytes_init();
void zone_watermarks_setup();
void zone_lowmem_reserve_setup();
void zone_reserve_total_update();
int min_free_kbytes_write(int value);
int watermark_scale_factor_write(int value);
int lowmem_reserve_ratio_write(const int* ratios, int count);
int percpu_pagelist_fraction_write(int value);
int init_on_alloc_option(char* text);
int init_on_free_option(char* text);

// ---- reports ----
void dump_page_reason(page* p, const char* reason);
// The same dump under the name other code calls.
void dump_page(page* p, const char* reason);
void page_report_bad(page* p, const char* reason, unsigned long bad_flags);
constexpr unsigned SHOW_MEM_FILTER_NODES = 0x1;
void memory_free_areas_show(unsigned filter, nodemask_t* nodemask);
bool memory_node_skip(unsigned filter, int nid, const nodemask_t* nodemask);

// Page fragments for small buffers carved out of shared pages.
struct page_frag_pool {
    void* va;
    u16 offset;
    u16 size;
    u32 page_ref_bias;
    bool pfmemalloc;
};
void* page_frag_alloc(page_frag_pool* cache, unsigned fragsz, gfp_t gfp);
void __page_frag_cache_drain(page* p, unsigned count);
void page_frag_free(void* addr);

// The totals of the sysinfo record.
struct sysinfo_totals {
    unsigned long totalram;
    unsigned long sharedram;
    unsigned long freeram;
    unsigned long bufferram;
    unsigned long totalhigh;
    unsigned long freehigh;
    u32 mem_unit;
    unsigned long totalswap;  // si_swapinfo (pages)
    unsigned long freeswap;
};
void si_meminfo(sysinfo_totals* info);

}  // namespace varnu
