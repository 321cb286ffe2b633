// The memory controller's state shared between its files (mm/memcontrol*.cpp).
#pragma once

#include <varnu/cgroup.h>
#include <varnu/idr.h>
#include <varnu/rwsem.h>
#include <varnu/memcontrol.h>
#include <varnu/mutex.h>
#include <varnu/page_counter.h>
#include <varnu/rbtree.h>
#include <varnu/spinlock.h>
#include <varnu/workqueue.h>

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
    list_head event_list;
    spinlock event_list_lock;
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

// Swap accounting is not built: no memory+swap counting.
inline bool do_memsw_account() { return false; }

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
void memcg_wb_domain_size_changed(mem_cgroup* memcg);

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

}  // namespace varnu
