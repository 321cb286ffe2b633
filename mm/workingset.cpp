// Working-set detection: shadow entries, refault distance and the shadow-node shrinker.
//
// When reclaim evicts a file page it leaves a shadow recording the lruvec's clock. If the page
// is read in again while the shadow is there, the clock ticks since the eviction (the
// refault distance) say how much bigger the inactive list would have had to be for the page
// to stay. When that is no more than the active file list's size, the page would have
// survived had the active list given up that much room: it goes straight to the active list.
//
// With the memory controller on, the clock is the page's memory group's and the shadow keeps the
// group's id: a refault is measured against the group it was evicted from, and a shadow of a
// group removed since is ignored.
#include <varnu/workingset.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_inline.h>
#include <varnu/mmzone.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>
#include <varnu/xarray.h>

#include "memcontrol_internal.h"

namespace varnu {

unsigned workingset_bucket_order;
list_lru shadow_nodes;

namespace {

bool PageWorkingset(const page* p) { return page_flag_test(p, PG_workingset); }
void SetPageWorkingset(page* p) { page_flag_set(p, PG_workingset); }

constexpr unsigned MEMCG_ID_SHIFT = 16;
constexpr u32 MEMCG_ID_MASK = (u32(1) << MEMCG_ID_SHIFT) - 1;
constexpr unsigned WORKINGSET_SHIFT = 1;
constexpr unsigned VALUE_SHIFT = 1;

// The active file list of the lruvec, all zones. With the memory controller off the lruvec is
// the node's and its list sizes are the node's counters.
unsigned long active_file_size(lruvec* lv)
{
    return node_page_state(lv->node, NR_ACTIVE_FILE);
}

}  // namespace

unsigned workingset_compute_bucket_order(unsigned long pages, unsigned* max_order)
{
    unsigned order = pages ? unsigned(fls(unsigned(pages - 1))) : 0;
    if (max_order)
        *max_order = order;
    return order > WORKINGSET_TIMESTAMP_BITS ? order - WORKINGSET_TIMESTAMP_BITS : 0;
}

void* workingset_pack_shadow(unsigned memcgid, unsigned long eviction, bool workingset)
{
    // Computed in 32 bits: the time's bits above the kept ones fall off.
    u32 entry = u32(eviction) >> workingset_bucket_order;
    entry = (entry << MEMCG_ID_SHIFT) | (u32(memcgid) & MEMCG_ID_MASK);  // node id 0
    entry = (entry << (WORKINGSET_SHIFT + VALUE_SHIFT)) | (workingset ? 2u : 0u) | 1u;
    return reinterpret_cast<void*>(uintptr_t(entry));
}

workingset_shadow workingset_unpack_shadow(const void* shadow)
{
    u32 entry = u32(reinterpret_cast<uintptr_t>(shadow));
    workingset_shadow s;
    s.workingset = entry & 2;
    s.memcgid = (entry >> 2) & MEMCG_ID_MASK;
    s.eviction = (unsigned long)(entry >> WORKINGSET_EVICTION_SHIFT) << workingset_bucket_order;
    return s;
}

void* workingset_eviction(page* p)
{
    WARN_ON_ONCE(!PageLocked(p) || page_count(p));
    mem_cgroup* memcg = page_memcg(p);
    if (!memcg && !mem_cgroup_disabled())
        memcg = root_mem_cgroup;
    lruvec* lv = mem_cgroup_lruvec(page_pgdat(p), memcg);
    unsigned long eviction = (unsigned long)atomic_inc_return(&lv->inactive_age);
    return workingset_pack_shadow(mem_cgroup_disabled() ? 0 : mem_cgroup_id(memcg), eviction, PageWorkingset(p));
}

void workingset_refault(page* p, void* shadow)
{
    workingset_shadow s = workingset_unpack_shadow(shadow);
    rcu_read_lock();
    // The group the page was evicted from; with the controller on, one removed since leaves
    // nothing to measure against.
    mem_cgroup* memcg = mem_cgroup_from_id(u16(s.memcgid));
    if (!mem_cgroup_disabled() && !memcg) {
        rcu_read_unlock();
        return;
    }
    lruvec* lv = mem_cgroup_lruvec(page_pgdat(p), memcg);
    unsigned long refault = (unsigned long)atomic_read(&lv->inactive_age);
    unsigned long active_file = active_file_size(lv);
    // The clock may have wrapped around the kept bits: the distance is taken modulo them.
    unsigned long distance = (refault - s.eviction) & WORKINGSET_EVICTION_MASK;
    __mod_lruvec_state(lv, WORKINGSET_REFAULT, 1);
    if (distance <= active_file) {
        SetPageActive(p);
        atomic_inc(&lv->inactive_age);
        __mod_lruvec_state(lv, WORKINGSET_ACTIVATE, 1);
        if (s.workingset) {
            SetPageWorkingset(p);
            __mod_lruvec_state(lv, WORKINGSET_RESTORE, 1);
        }
    }
    rcu_read_unlock();
}

// The working-set clock: a file page was activated by use.
void workingset_activation(page* p)
{
    rcu_read_lock();
    // With the memory controller on, a page outside every group is no group's use.
    if (mem_cgroup_disabled() || page_memcg(p))
        atomic_inc(&mem_cgroup_page_lruvec(p, page_pgdat(p))->inactive_age);
    rcu_read_unlock();
}

// ---- the shadow-only nodes ----

void workingset_update_node(radix_tree_node* node)
{
    // Before start-up set the list up (or when that failed) no node is tracked: the page
    // cache works without refault detection.
    if (!shadow_nodes.node)
        return;
    // Only a node whose every entry is a shadow is worth a place on the list; one that got a
    // page back, or emptied, leaves it.
    if (node->count && node->count == node->value_count) {
        if (list_empty(&node->private_list)) {
            list_lru_add(&shadow_nodes, &node->private_list);
            mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, 1);
        }
    } else if (!list_empty(&node->private_list)) {
        list_lru_del(&shadow_nodes, &node->private_list);
        mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, -1);
    }
}

unsigned long count_shadow_nodes(shrinker* s, shrink_control* sc)
{
    unsigned long nodes = list_lru_count_one(&shadow_nodes, sc->nid, sc->memcg);
    // A group's shadows are measured against the group's own pages on the node (its lists
    // and its slab pages); without a group, against every page of the node.
    unsigned long pages;
    if (sc->memcg && !mem_cgroup_disabled()) {
        lruvec* lv = mem_cgroup_lruvec(NODE_DATA(sc->nid), sc->memcg);
        pages = 0;
        for (int lru = 0; lru < NR_LRU_LISTS; lru++)
            pages += lruvec_page_state_local(lv, node_stat_item(int(NR_INACTIVE_ANON) + lru));
        pages += lruvec_page_state_local(lv, NR_SLAB_RECLAIMABLE);
        pages += lruvec_page_state_local(lv, NR_SLAB_UNRECLAIMABLE);
    } else {
        pages = NODE_DATA(sc->nid)->node_pages_present;
    }
    // A tree node holds 64 slots: one at least an eighth full of shadows earns its keep.
    unsigned long max_nodes = pages >> 3;
    if (!nodes)
        return SHRINK_EMPTY;
    if (nodes <= max_nodes)
        return 0;
    return nodes - max_nodes;
}

namespace {

lru_status shadow_lru_isolate(list_head* item, list_lru_one* lru, spinlock* lru_lock, void* arg)
{
    radix_tree_node* node = container_of(item, &radix_tree_node::private_list);
    // The list lock pins the mapping: a mapping empties its tree before it is freed.
    address_space* mapping = container_of(node->array, &address_space::i_pages);

    // The page-tree lock is the interrupt-off state the list lock was taken with (one
    // processor), so it is always available here.
    list_lru_isolate(lru, item);
    mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, -1);
    spin_unlock(lru_lock);

    if (WARN_ON_ONCE(!node->value_count) || WARN_ON_ONCE(node->count != node->value_count)) {
        // Inconsistent: leave it be.
    } else {
        mapping->nr_value_entries -= node->value_count;
        // One store of nothing at the node's place in its parent erases the node whole.
        xa_cursor xas = xa_cursor_at(node->array, 0);
        xas.node = node->parent;
        xas.offset = node->offset;
        xas.shift = u8(node->shift + XA_CHUNK_SHIFT);
        xas_set_update(&xas, workingset_update_node);
        xas_store(&xas, nullptr);
        mod_node_page_state(NODE_DATA(0), WORKINGSET_NODERECLAIM, 1);
    }

    local_irq_enable();
    cond_resched();
    spin_lock_irq(lru_lock);
    return LRU_REMOVED_RETRY;
}

}  // namespace

unsigned long scan_shadow_nodes(shrinker* s, shrink_control* sc)
{
    return list_lru_walk_one_irq(&shadow_nodes, sc->nid, sc->memcg, shadow_lru_isolate, nullptr,
                                 &sc->nr_to_scan);
}

namespace {

shrinker workingset_shadow_shrinker = {
    .count_objects = count_shadow_nodes,
    .scan_objects = scan_shadow_nodes,
    .batch = 0,
    .seeks = 0,
    .flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE,
};

// The shadow list's lock has a class of its own: it nests inside the page-tree lock.
char shadow_nodes_key;

}  // namespace

int workingset_init()
{
    unsigned max_order;
    workingset_bucket_order = workingset_compute_bucket_order(totalram_pages(), &max_order);
    pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", int(WORKINGSET_TIMESTAMP_BITS),
            int(max_order), workingset_bucket_order);

    int ret = prealloc_shrinker(&workingset_shadow_shrinker);
    if (ret)
        return ret;
    ret = __list_lru_init(&shadow_nodes, true, &shadow_nodes_key, &workingset_shadow_shrinker);
    if (ret) {
        free_prealloced_shrinker(&workingset_shadow_shrinker);
        return ret;
    }
    register_shrinker_prepared(&workingset_shadow_shrinker);
    return 0;
}
device_initcall(workingset_init);

}  // namespace varnu
