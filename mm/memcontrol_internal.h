// The memory controller's state shared between its files (mm/memcontrol*.cpp).
#pragma once

#include <varnu/cgroup.h>
#include <varnu/dirty_limits.h>
#include <varnu/idr.h>
#include <varnu/rwsem.h>
#include <varnu/memcontrol.h>
#include <varnu/mutex.h>
#include <varnu/page_counter.h>
#include <varnu/rbtree.h>
#include <varnu/spinlock.h>
#include <varnu/vmpressure.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>

namespace varnu {

// Per-CPU pending deltas (one processor: one record per group).
struct memcg_vmstats_percpu {
    long stat[MEMCG_NR_STAT];
    unsigned long events[NR_VM_EVENT_ITEMS];
    unsigned long nr_page_events;
    unsigned long targets[3];  // next threshold check, soft-limit update, node info
};

struct mem_cgroup_reclaim_iter {
    mem_cgroup* position;
    unsigned generation;
};


// Which shrinkers may have objects in a group: one bit per shrinker id.
struct memcg_shrinker_map {
    rcu_head rcu;
    u32 map[];
};

// Usage thresholds: the eventfd to signal when usage crosses `threshold` pages either way.
struct mem_cgroup_threshold {
    eventfd_ctx* eventfd;
    unsigned long threshold;
};

// Sorted by threshold; `current_threshold` is the last entry at or below the usage (-1: none).
struct mem_cgroup_threshold_ary {
    int current_threshold;
    unsigned size;
    mem_cgroup_threshold entries[];
};

// The array in use (read under RCU) and the one it replaced, reused by the next removal.
struct mem_cgroup_thresholds {
    mem_cgroup_threshold_ary* primary;
    mem_cgroup_threshold_ary* spare;
};

struct mem_cgroup_per_node {
    memcg_shrinker_map* shrinker_map;  // replaced under memcg_shrinker_map_mutex, read under RCU
    lruvec lruvec_own;  // the group's lists (the root uses the node's own)
    long lruvec_stat_local[NR_VM_NODE_STAT_ITEMS];
    long lruvec_stat_cpu[NR_VM_NODE_STAT_ITEMS];
    atomic_long_t lruvec_stat[NR_VM_NODE_STAT_ITEMS];
    long lru_zone_size[ZONE_COUNT][NR_LRU_LISTS];
    mem_cgroup_reclaim_iter iter[DEF_PRIORITY_COUNT];
    rb_node tree_node;
    unsigned long usage_in_excess;
    bool on_tree;
    mem_cgroup* memcg;
};

enum memcg_kmem_state { KMEM_NONE, KMEM_ALLOCATED, KMEM_ONLINE };

// A writeback context this group recently dirtied pages under as a foreign group: the
// context's device and group, when (64-bit jiffies; 0: nothing to flush), and the count of
// the flush in flight (1 when idle).
struct memcg_cgwb_frn {
    u64 bdi_id;
    int memcg_id;
    u64 at;
    wb_done_count done;
};
constexpr int MEMCG_CGWB_FRN_CNT = 4;

struct mem_cgroup {
    cgroup_subsys_state css;
    int id;             // 1..65534; 0 once removed
    refcount_t id_ref;  // the online group's and every swap entry's
    page_counter memory;
    page_counter swap;
    page_counter memsw;
    page_counter kmem;
    page_counter tcpmem;
    unsigned long high;
    work_item high_work;
    unsigned long soft_limit;
    bool use_hierarchy;
    bool oom_group;
    bool oom_lock;
    int under_oom;
    int swappiness;
    int oom_kill_disable;
    struct cgroup_file events_file;
    struct cgroup_file events_local_file;
    struct cgroup_file swap_events_file;
    list_head oom_notify;
    unsigned long move_charge_at_immigrate;
    spinlock move_lock;
    unsigned long move_lock_flags;
    atomic_t moving_account;
    task_struct* move_lock_task;
    memcg_vmstats_percpu vmstats_local;
    memcg_vmstats_percpu vmstats_percpu;
    atomic_long_t vmstats[MEMCG_NR_STAT];
    atomic_long_t vmevents[NR_VM_EVENT_ITEMS];
    atomic_long_t memory_events[MEMCG_NR_MEMORY_EVENTS];
    atomic_long_t memory_events_local[MEMCG_NR_MEMORY_EVENTS];
    unsigned long socket_pressure;
    bool tcpmem_active;
    int tcpmem_pressure;
    int kmemcg_id;
    memcg_kmem_state kmem_state;
    list_head kmem_caches;
    int last_scanned_node;
    list_head cgwb_list;  // the group's writeback contexts (cgwb_lock); closed (next null) once offline
    wb_domain cgwb_domain;  // the group's dirty limits (unused for the root: the global domain)
    memcg_cgwb_frn cgwb_frn[MEMCG_CGWB_FRN_CNT];
    wait_queue_head cgwb_frn_waitq;  // the flushes' counts wake it
    list_head event_list;
    spinlock event_list_lock;
    mutex thresholds_lock;
    mem_cgroup_thresholds thresholds;        // memory usage
    mem_cgroup_thresholds memsw_thresholds;  // memory+swap usage
    struct vmpressure vmpressure;
    mem_cgroup_per_node* nodeinfo[1];
};



inline mem_cgroup* mem_cgroup_from_css(cgroup_subsys_state* css)
{
    return css ? container_of(css, &mem_cgroup::css) : nullptr;
}
// The parent for charging: the group holding the memory counter's parent.
inline mem_cgroup* parent_mem_cgroup(mem_cgroup* memcg)
{
    return memcg->memory.parent ? container_of(memcg->memory.parent, &mem_cgroup::memory) : nullptr;
}
// `n` references at once (a charge holds one per page).
inline void css_put_many(cgroup_subsys_state* css, unsigned long n)
{
    if (n && !(css->flags & CSS_NO_REF) && refcount_sub_and_test(unsigned(n), &css->refcnt))
        css_release(css);
}
inline void css_get_many(cgroup_subsys_state* css, unsigned long n)
{
    if (!(css->flags & CSS_NO_REF))
        refcount_add(unsigned(n), &css->refcnt);
}

inline unsigned short mem_cgroup_id(const mem_cgroup* memcg) { return memcg ? (unsigned short)memcg->id : 0; }


// The stock of pages charged ahead to one group (one processor: one stock).
struct memcg_stock_pcp {
    mem_cgroup* cached;
    unsigned long nr_pages;
    work_item work;
    unsigned long flags;  // bit 0: a drain is queued
};
extern memcg_stock_pcp memcg_stock;
constexpr unsigned FLUSHING_CACHED_CHARGE = 0;

extern mutex memcg_max_mutex;

// Swap accounting: chosen with "swapaccount=" and set at start-up (mm/memcontrol_swap.cpp).
extern bool do_swap_account;
extern bool really_do_swap_account;
// The controller is on the unified hierarchy.
inline bool on_dfl() { return cgroup_subsys_on_dfl(&memory_cgrp_subsys); }
// The first version counts memory+swap in memsw (the cheap test first: every charge asks).
inline bool do_memsw_account() { return do_swap_account && !cgroup_subsys_on_dfl(&memory_cgrp_subsys); }

// __mod_memcg_state's common case in line, for a group the caller has (the controller on):
// the delta joins the group's per-processor one while that stays within the batch; the fold
// into the group and its ancestors is __mod_memcg_state's.
inline void mod_memcg_state_in_batch(mem_cgroup* memcg, int item, long delta)
{
    long x = delta + memcg->vmstats_percpu.stat[item];
    if (unlikely(x > long(MEMCG_CHARGE_BATCH) || x < -long(MEMCG_CHARGE_BATCH))) {
        __mod_memcg_state(memcg, item, delta);
        return;
    }
    memcg->vmstats_percpu.stat[item] = x;
}
// The same for __count_memcg_events, and that with interrupts masked (count_memcg_events').
inline void count_memcg_events_in_batch(mem_cgroup* memcg, vm_event_item item, unsigned long count)
{
    unsigned long x = count + memcg->vmstats_percpu.events[item];
    if (unlikely(x > MEMCG_CHARGE_BATCH)) {
        __count_memcg_events(memcg, item, count);
        return;
    }
    memcg->vmstats_percpu.events[item] = x;
}
inline void count_memcg_events_in_batch_irqsave(mem_cgroup* memcg, vm_event_item item, unsigned long count)
{
    unsigned long flags = local_irq_save();
    count_memcg_events_in_batch(memcg, item, count);
    local_irq_restore(flags);
}
// The group of a swap slot's owner id with an id reference taken, or the nearest online
// ancestor's when that group has lost its id.
mem_cgroup* mem_cgroup_id_get_online(mem_cgroup* memcg);
void mem_cgroup_id_get_many(mem_cgroup* memcg, unsigned n);
void mem_cgroup_id_put_many(mem_cgroup* memcg, unsigned n);
// The charge statistics of a page for `nr` pages (+1 charge, -1 uncharge).
void mem_cgroup_charge_statistics(mem_cgroup* memcg, page* p, bool compound, long nr);

// ---- events (mm/memcontrol_events.cpp) ----
void mem_cgroup_threshold(mem_cgroup* memcg);
void mem_cgroup_oom_notify(mem_cgroup* memcg);
// Whether the group (under memcg_oom_lock's protection) is under OOM: notifications go at once.
bool memcg_under_oom(mem_cgroup* memcg);
// Group offline: every registration is removed from the system workqueue.
void memcg_event_offline(mem_cgroup* memcg);
ssize_t memcg_write_event_control(kernfs_open_file* of, char* buf, size_t nbytes, s64 off);
// Its registration once the descriptors are resolved: `name` is the control file's name and
// `file_css` the memory state of its directory (referenced; the registration keeps it).
struct filp;
[[nodiscard]] int memcg_event_register(mem_cgroup* memcg, filp* efile, const char* name,
                                       cgroup_subsys_state* file_css, const char* args);
// The usage a threshold is compared with, in pages.
unsigned long mem_cgroup_usage(mem_cgroup* memcg, bool swap);
extern spinlock memcg_oom_lock;

// ---- swap (mm/memcontrol_swap.cpp) ----
void mem_cgroup_swap_files_init();
int mem_cgroup_swap_init();

// ---- moving charges (mm/memcontrol_move.cpp) ----
int mem_cgroup_can_attach(cgroup_taskset* tset);
void mem_cgroup_cancel_attach(cgroup_taskset* tset);
void mem_cgroup_move_task();
// A charger of the groups of a move in progress that ran out of room waits for the move.
bool mem_cgroup_wait_acct_move(mem_cgroup* memcg);

// The limit and usage in pages the margin is taken against.
unsigned long mem_cgroup_margin(mem_cgroup* memcg);
// Reclaims `nr_pages` from the group and each ancestor above memory.high.
void reclaim_high(mem_cgroup* memcg, unsigned long nr_pages, gfp_t gfp);
// The memcg OOM killer for the group: true when a victim was found.
bool mem_cgroup_out_of_memory(mem_cgroup* memcg, gfp_t gfp, int order);
void memcg_oom_recover(mem_cgroup* memcg);
// The cgroup2 memory.stat text into buf (size bytes, NUL-terminated); false on overflow.
bool memory_stat_format(mem_cgroup* memcg, char* buf, size_t size);
// The swappiness the group's cgroup1 files show.
int memcg_swappiness_of(mem_cgroup* memcg);

// Puts pages already charged (with their css references) into the stock.
void refill_stock(mem_cgroup* memcg, unsigned long nr_pages);

// ---- kernel memory and sockets (mm/memcontrol_kmem.cpp) ----
constexpr int MEMCG_CACHES_MIN_SIZE = 4;
constexpr int MEMCG_CACHES_MAX_SIZE = 65535;
extern ida memcg_cache_ida;
extern rw_semaphore memcg_cache_ids_sem;
extern workqueue* memcg_kmem_cache_wq;
extern int memcg_shrinker_map_size;
extern mutex memcg_shrinker_map_mutex;
// The per-group array length that makes room for kmem id `id`.
int memcg_cache_ids_size_for(int id);
// A new group's kmem id (css_alloc), its release at offline, and the state's end at free.
[[nodiscard]] int memcg_online_kmem(mem_cgroup* memcg);
void memcg_offline_kmem(mem_cgroup* memcg);
void memcg_free_kmem(mem_cgroup* memcg);
[[nodiscard]] int memcg_alloc_shrinker_maps(mem_cgroup* memcg);
void memcg_free_shrinker_maps(mem_cgroup* memcg);
void memcg_sockets_group_created(mem_cgroup* memcg);
void memcg_sockets_group_freed(mem_cgroup* memcg);
// The creation work of a child cache, and its queueing by the allocation path.
void memcg_create_kmem_cache(mem_cgroup* memcg, kmem_cache* cachep);
void memcg_schedule_kmem_cache_create(mem_cgroup* memcg, kmem_cache* cachep);
// The group whose child cache an accounted allocation uses; none for the root cache.
mem_cgroup* memcg_kmem_cache_group();
int memcg_kmem_start();

extern cftype memory_files[];
extern cftype mem_cgroup_legacy_files[];
extern cftype memsw_legacy_files[];

}  // namespace varnu
