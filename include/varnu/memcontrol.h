// The memory controller: every page a task faults in or the page cache adds for it is charged
// to the task's memory cgroup, which limits, protects and counts it (mm/memcontrol.cpp).
//
// The charge of a new page is a try (reserve in the group's counters; may reclaim or kill
// inside the group), then a commit (bind the page to the group) or a cancel; the page is
// uncharged when it is freed. Counts are pages of 4096 bytes. Every entry point does nothing
// (no charge, no group, success) while the controller is off: before the cgroup core set its
// root up, or with "cgroup_disable=memory".
//
// The group records are the controller's own (mm/memcontrol_internal.h).
//
// Each group has its own LRU lists (its lruvec); the root group's are the node's own, so
// that pages listed before the controller came up stay where they are.
#pragma once

#include <varnu/backing-dev-types.h>
#include <varnu/irqflags.h>
#include <varnu/jump_label.h>
#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/vmstat.h>

namespace varnu {

struct cgroup_subsys_state;
struct mem_cgroup_per_node;
struct mm_struct;
struct mem_cgroup;
struct bdi_writeback;
struct task_struct;
struct kmem_cache;
struct sock;

// Group statistics: the 32 node items, then the controller's own.
enum memcg_stat_item {
    MEMCG_CACHE = NR_VM_NODE_STAT_ITEMS,  // page-cache pages charged
    MEMCG_RSS,                            // anonymous pages
    MEMCG_RSS_HUGE,                       // anonymous huge pages (none on this system)
    MEMCG_SWAP,                           // swap slots
    MEMCG_SOCK,                           // socket buffer pages
    MEMCG_KERNEL_STACK_KB,                // kernel stacks, KiB
    MEMCG_NR_STAT,
};
static_assert(MEMCG_NR_STAT == 38);

// memory.events counters.
enum memcg_event_item {
    MEMCG_LOW,
    MEMCG_HIGH,
    MEMCG_MAX,
    MEMCG_OOM,
    MEMCG_OOM_KILL,
    MEMCG_SWAP_MAX,
    MEMCG_SWAP_FAIL,
    MEMCG_NR_MEMORY_EVENTS,
};

// What reclaim may do with a group (mem_cgroup_protected).
enum mem_cgroup_protection { MEMCG_PROT_NONE, MEMCG_PROT_LOW, MEMCG_PROT_MIN };

constexpr unsigned MEMCG_CHARGE_BATCH = 32;
constexpr int MEM_CGROUP_RECLAIM_RETRIES = 5;
constexpr int MEM_CGROUP_ID_MAX = 65535;  // ids are 1..65534
constexpr int DEF_PRIORITY_COUNT = 13;    // reclaim priorities 0..12

// A reclaimer's share of a walk position (mem_cgroup_iter).
struct mem_cgroup_reclaim_cookie {
    pgdat* node;
    int priority;
    unsigned generation;
};

extern mem_cgroup* root_mem_cgroup;
// The controller's enabled switch: on from boot, off only through "cgroup_disable=memory".
extern static_key memory_cgrp_subsys_enabled_key;

// Nothing is charged before the root group exists either.
inline bool mem_cgroup_disabled() { return !root_mem_cgroup || !static_key_enabled(&memory_cgrp_subsys_enabled_key); }
inline bool mem_cgroup_is_root(const mem_cgroup* memcg) { return memcg == root_mem_cgroup; }
inline mem_cgroup* page_memcg(const page* p) { return static_cast<mem_cgroup*>(p->mem_cgroup); }
// Drops a reference on the group (one from mem_cgroup_get_oom_group, say).
void mem_cgroup_put(mem_cgroup* memcg);

// ---- lookups ----
mem_cgroup* mem_cgroup_from_task(task_struct* task);
[[nodiscard]] mem_cgroup* get_mem_cgroup_from_mm(mm_struct* mm);
[[nodiscard]] mem_cgroup* get_mem_cgroup_from_page(page* p);
mem_cgroup* mem_cgroup_from_id(unsigned short id);
// The group's lruvec on the node (the node's own for the root, or with the controller off).
lruvec* mem_cgroup_lruvec(pgdat* node, mem_cgroup* memcg);
// The lists of a group other than the root, with the controller on.
lruvec* mem_cgroup_own_lruvec(pgdat* node, mem_cgroup* memcg);
// The lists of the page's group on the node. The node's own (the root group's, or with the
// controller off) are found inline: every LRU move of a page looks its lists up.
inline lruvec* mem_cgroup_page_lruvec(page* p, pgdat* node)
{
    mem_cgroup* memcg = page_memcg(p);
    if (mem_cgroup_disabled() || !memcg || mem_cgroup_is_root(memcg))
        return &node->node_lruvec;
    return mem_cgroup_own_lruvec(node, memcg);
}
// The group whose lists these are (the root for the node's own).
mem_cgroup* lruvec_memcg(lruvec* lv);
mem_cgroup* lock_page_memcg(page* p);
void unlock_page_memcg(page* p);
void __unlock_page_memcg(mem_cgroup* memcg);
mem_cgroup* mem_cgroup_iter(mem_cgroup* root, mem_cgroup* prev, mem_cgroup_reclaim_cookie* reclaim);
void mem_cgroup_iter_break(mem_cgroup* root, mem_cgroup* prev);
// Whether `memcg` lies in `root`'s subtree (as charges see it).
bool mem_cgroup_is_descendant(mem_cgroup* memcg, mem_cgroup* root);
// Whether the address space's group lies in `memcg`'s subtree.
bool mm_match_cgroup(mm_struct* mm, mem_cgroup* memcg);

// ---- charging ----
[[nodiscard]] int mem_cgroup_try_charge(page* p, mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp, bool compound);
// The block-group congestion marks in force on any control group (block/blk-cgroup.cpp,
// blkcg_congestion_mark): with none, no task's block group is congested.
extern atomic_t blkcg_congestion_marks;
// For a charge to `memcg` that may do I/O while the current task's block group is congested:
// a throttle on the queue of the first available swap area with a device, paid on the way
// back to user space, unless the task owes one already (mm/swapfile.cpp). Inline up to the
// test for any mark at all, since every anonymous fault's charge comes here.
void __mem_cgroup_throttle_swaprate(mem_cgroup* memcg, int node, gfp_t gfp);
inline void mem_cgroup_throttle_swaprate(mem_cgroup* memcg, int node, gfp_t gfp)
{
    if (atomic_read(&blkcg_congestion_marks))
        __mem_cgroup_throttle_swaprate(memcg, node, gfp);
}
// The charge of a page whose allocation may push others out to swap: the charge, then the
// swap-rate throttle with the group it stored. Inline, since every anonymous fault charges
// through it.
[[nodiscard]] inline int mem_cgroup_try_charge_delay(page* p, mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp,
                                                     bool compound)
{
    int ret = mem_cgroup_try_charge(p, mm, gfp, memcgp, compound);
    mem_cgroup_throttle_swaprate(*memcgp, 0, gfp);
    return ret;
}
void mem_cgroup_commit_charge(page* p, mem_cgroup* memcg, bool lrucare, bool compound);
// The charge of a write fault's fresh anonymous page, which nobody else reaches yet (never in
// the swap cache, not compound, on no list), committed at once: mem_cgroup_try_charge_delay
// then mem_cgroup_commit_charge(p, memcg, false, false) of the page as anonymous, in one
// call. 0 with the page in the group of the address space's owner and counted there as an
// anonymous page, or -ENOMEM with nothing charged. `fault_events` (0 or 1) of the fault's
// PGFAULT event are counted to that group on the same look-up (the fault then counts none).
[[nodiscard]] int mem_cgroup_charge_new_anon(page* p, mm_struct* mm, gfp_t gfp, unsigned fault_events);
// Undoes that charge for a page that was never mapped: the charge, the counts and the group
// go back as mem_cgroup_uncharge takes them from an anonymous page.
void mem_cgroup_uncharge_new_anon(page* p);
void mem_cgroup_cancel_charge(page* p, mem_cgroup* memcg, bool compound);
void mem_cgroup_uncharge(page* p);
void mem_cgroup_uncharge_list(list_head* pages);
void mem_cgroup_migrate(page* oldpage, page* newpage);
// Return to user space after a charge above memory.high: reclaim what the task charged.
void mem_cgroup_handle_over_high();
// The charge core (also for kernel and socket memory): 0 or -ENOMEM.
[[nodiscard]] int try_charge(mem_cgroup* memcg, gfp_t gfp, unsigned long nr_pages);
void cancel_charge(mem_cgroup* memcg, unsigned long nr_pages);
// Gives back every per-CPU stock that holds pages of `root`'s subtree.
void drain_all_stock(mem_cgroup* root);
// The stock's group and its pages (for tests and the drain).
mem_cgroup* memcg_stock_cached(unsigned long* nr_pages);

// ---- statistics and events ----
void __mod_memcg_state(mem_cgroup* memcg, int item, long delta);
void __count_memcg_events(mem_cgroup* memcg, vm_event_item item, unsigned long count);
void __mod_lruvec_state(lruvec* lv, node_stat_item item, long delta);
void mem_cgroup_update_lru_size(lruvec* lv, int lru, int zid, long nr_pages);
void memcg_memory_event(mem_cgroup* memcg, memcg_event_item event);
void memcg_check_events(mem_cgroup* memcg, page* p);
inline void count_memcg_events(mem_cgroup* memcg, vm_event_item item, unsigned long count)
{
    unsigned long flags = local_irq_save();
    __count_memcg_events(memcg, item, count);
    local_irq_restore(flags);
}
inline void count_memcg_page_event(page* p, vm_event_item item)
{
    if (mem_cgroup* memcg = page_memcg(p))
        count_memcg_events(memcg, item, 1);
}
void count_memcg_event_mm(mm_struct* mm, vm_event_item item);
// The group's hierarchical and own values of a statistic, event or LRU item.
unsigned long memcg_page_state(mem_cgroup* memcg, int item);
unsigned long memcg_page_state_local(mem_cgroup* memcg, int item);
unsigned long memcg_events(mem_cgroup* memcg, int event);
unsigned long memcg_events_local(mem_cgroup* memcg, int event);
unsigned long lruvec_page_state_local(lruvec* lv, node_stat_item item);
// Pages on one list of the lruvec in zones up to `zone_idx`.
unsigned long mem_cgroup_get_zone_lru_size(lruvec* lv, int lru, int zone_idx);

// ---- limits, protection, OOM ----
mem_cgroup_protection mem_cgroup_protected(mem_cgroup* root, mem_cgroup* memcg);
unsigned long mem_cgroup_soft_limit_reclaim(pgdat* node, int order, gfp_t gfp, unsigned long* total_scanned);
// The group furthest over its soft limit, taken off the tree with a reference; none if empty.
mem_cgroup_per_node* mem_cgroup_largest_soft_limit_node();
bool mem_cgroup_oom_synchronize(bool handle);
[[nodiscard]] mem_cgroup* mem_cgroup_get_oom_group(task_struct* victim, mem_cgroup* oom_domain);
void mem_cgroup_print_oom_group(mem_cgroup* memcg);
void mem_cgroup_print_oom_context(mem_cgroup* memcg, task_struct* p);
void mem_cgroup_print_oom_meminfo(mem_cgroup* memcg);
unsigned long mem_cgroup_get_max(mem_cgroup* memcg);
unsigned long mem_cgroup_size(mem_cgroup* memcg);
// The effective min and low protection the group's last mem_cgroup_protected left; 0 and 0
// for no group or with the controller off.
void mem_cgroup_effective_protection(mem_cgroup* memcg, unsigned long* emin, unsigned long* elow);
// Whether the group is between its online and offline steps (no group: the root, always).
bool mem_cgroup_online(mem_cgroup* memcg);
inline int mem_cgroup_select_victim_node(mem_cgroup* memcg) { return 0; }
int mem_cgroup_scan_tasks(mem_cgroup* memcg, int (*fn)(task_struct*, void*), void* arg);
[[nodiscard]] int mem_cgroup_resize_max(mem_cgroup* memcg, unsigned long max, bool memsw);
// The swappiness reclaim uses for the group, and the swap slots it may still take.
int mem_cgroup_swappiness(mem_cgroup* memcg);
long mem_cgroup_get_nr_swap_pages(mem_cgroup* memcg);
// ---- swap accounting (mm/memcontrol_swap.cpp) ----
// Charges the slot just allocated for the page to the page's group (cgroup2): 0 or -ENOMEM.
[[nodiscard]] int mem_cgroup_try_charge_swap(page* p, unsigned long entry);
void mem_cgroup_uncharge_swap(unsigned long entry, unsigned nr_pages);
// A page written out leaves its group's memory for the slot (cgroup1); interrupts disabled.
void mem_cgroup_swapout(page* p, unsigned long entry);
// Whether swap should be treated as full for the page (the system's or its group's).
bool mem_cgroup_swap_full(page* p);
// "swapaccount=": 1 keeps swap accounting from start-up on.
int swapaccount_option(char* s);
// Whether the task has a group OOM deferred to the end of its fault.
bool task_in_memcg_oom(task_struct* p);

// ---- what control-group writeback reads (mm/memcontrol_wb.cpp) ----
// The state of the memory group charged for the page: the root's while no group is set.
[[nodiscard]] cgroup_subsys_state* mem_cgroup_css_from_page(page* p);
// The page figures of the memory group a writeback context serves: its file pages, the room
// left under its limits, its dirty and its writeback pages.
void mem_cgroup_wb_stats(bdi_writeback* wb, unsigned long* pfilepages, unsigned long* pheadroom,
                         unsigned long* pdirty, unsigned long* pwriteback);
// The dirty-limit domain of the memory group a writeback context serves; null for the root
// group's contexts, which the global domain alone limits.
struct wb_domain;
wb_domain* mem_cgroup_wb_domain(bdi_writeback* wb);
// A page of one group dirtied on an inode written under another group's context: the page's
// group remembers the context (its device and group) so that its own throttle can have it
// written. Only a page whose group differs from the context's takes the slow path; pages on
// a device's root context are never foreign (the global domain and its flushers have them).
void mem_cgroup_track_foreign_dirty_slowpath(page* p, bdi_writeback* wb);
inline void mem_cgroup_track_foreign_dirty(page* p, bdi_writeback* wb)
{
    if (!wb->memcg_css || mem_cgroup_disabled())
        return;
    // A group's record begins with its state (mm/memcontrol_wb.cpp checks it).
    const void* memcg = page_memcg(p);
    if (unlikely(memcg && memcg != static_cast<const void*>(wb->memcg_css)))
        mem_cgroup_track_foreign_dirty_slowpath(p, wb);
}
// Starts writeback of the contexts the group of `wb` recently dirtied pages under as a
// foreign group (at most one request per record in flight).
void mem_cgroup_flush_foreign(bdi_writeback* wb);

// ---- kernel memory (mm/memcontrol_kmem.cpp; child caches in mm/slab_memcg.cpp) ----
// Above zero while some group accounts kernel memory: only then do the slab and page
// allocators call in.
extern int memcg_kmem_enabled_key;
// The length of every per-group array of the root caches; stable between get and put.
extern int memcg_nr_cache_ids;
void memcg_get_cache_ids();
void memcg_put_cache_ids();
// Boot option "cgroup.memory=" ("nosocket", "nokmem").
extern bool cgroup_memory_nokmem;
extern bool cgroup_memory_nosocket;
int cgroup_memory_option(char* text);
inline bool memcg_kmem_enabled() { return memcg_kmem_enabled_key > 0; }
// The cache an accounted allocation takes its object from: the root, or the current group's
// child with a reference that memcg_kmem_put_cache drops.
kmem_cache* memcg_kmem_get_cache(kmem_cache* cachep);
void memcg_kmem_put_cache(kmem_cache* cachep);
// For the scope's lifetime the current task's accounted kernel allocations (objects and
// pages) are charged to `memcg` instead of its own group, from task context, kernel threads
// included; none keeps the task's own. A scope opened while another is active warns once and
// the outer group is back when it ends. The caller holds a reference on the group.
struct active_memcg_scope {
    explicit active_memcg_scope(mem_cgroup* memcg);
    ~active_memcg_scope();
    active_memcg_scope(const active_memcg_scope&) = delete;
    active_memcg_scope& operator=(const active_memcg_scope&) = delete;

private:
    mem_cgroup* outer;
};
// __GFP_ACCOUNT pages: charged to the current task's active group or else its address
// space's group, and uncharged when freed.
[[nodiscard]] int __memcg_kmem_charge(page* pg, gfp_t gfp, unsigned order);
[[nodiscard]] int __memcg_kmem_charge_memcg(page* pg, gfp_t gfp, unsigned order, mem_cgroup* memcg);
void __memcg_kmem_uncharge(page* pg, unsigned order);
void __memcg_kmem_uncharge_memcg(mem_cgroup* memcg, unsigned long nr_pages);
// The group a kernel object is charged to: a slab object's child cache's, else its page's.
mem_cgroup* mem_cgroup_from_obj(void* p);
// The group whose child cache holds the slab object at `p` (anywhere inside it); none for an
// object of a root cache or memory that is no slab object.
mem_cgroup* mem_cgroup_from_slab_obj(const void* p);
// Shrinker bitmaps: a bit per shrinker that may have objects in a group.
[[nodiscard]] int memcg_expand_shrinker_maps(int new_id);
void memcg_set_shrinker_bit(mem_cgroup* memcg, int nid, int shrinker_id);

// ---- socket memory ----
// Above zero while sockets are charged (a cgroup2 group, or a cgroup1 TCP limit).
extern int memcg_sockets_enabled_key;
inline bool mem_cgroup_sockets_enabled() { return memcg_sockets_enabled_key > 0; }
void mem_cgroup_sk_alloc(sock* sk);
void mem_cgroup_sk_free(sock* sk);
// True when within the limits; false when over them (the pages stay charged regardless).
[[nodiscard]] bool mem_cgroup_charge_skmem(mem_cgroup* memcg, unsigned nr_pages);
void mem_cgroup_uncharge_skmem(mem_cgroup* memcg, unsigned nr_pages);
// The group's socket-memory pressure (cgroup1: its TCP counter; cgroup2: vmpressure's time,
// up the parents).
bool mem_cgroup_under_socket_pressure(mem_cgroup* memcg);

}  // namespace varnu
