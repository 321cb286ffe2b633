// Lists of reclaimable objects with counts, walked by their shrinkers.
//
// One node on this build. A list_lru's node record holds one spinlock for all of its lists and
// its own list, which takes the root group's objects and those of no group. A group-aware
// list_lru has besides one list per memory-cgroup cache id: an object that lies in a slab of
// a group's child cache goes on that group's list, so that reclaim for the group counts and
// walks exactly its objects. The first object on a group's list sets the group's bit for the
// list's shrinker; a group that goes offline hands its lists to its parent. Items belong to
// their owner; a list_lru only links them and counts them.
//
// Lock order: the memory controller's cache-id lock, then list_lrus_mutex, then a node lock.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/list_lru.h>
#include <varnu/memcontrol.h>
#include <varnu/mutex.h>
#include <varnu/nodemask.h>
#include <varnu/rcupdate.h>
#include <varnu/shrinker.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

#include "memcontrol_internal.h"

namespace varnu {

namespace {

// Every initialised list_lru, for the memory controller's resizing and draining.
DEFINE_MUTEX(list_lrus_mutex);
list_head list_lrus = list_head_init(list_lrus);

size_t memcg_lrus_bytes(int nr_ids)
{
    return sizeof(list_lru_memcg) + size_t(nr_ids) * sizeof(list_lru_one*);
}

void init_one(list_lru_one* l)
{
    list_init(&l->list);
    l->nr_items = 0;
}

// The lists of ids [begin, end) of an array, each allocated; on failure the ones made are
// freed again.
int memcg_lrus_alloc_range(list_lru_memcg* m, int begin, int end)
{
    for (int i = begin; i < end; i++) {
        auto* l = static_cast<list_lru_one*>(kmalloc(sizeof(list_lru_one), GFP_KERNEL));
        if (!l) {
            for (int j = begin; j < i; j++)
                kfree(m->lru[j]);
            return -ENOMEM;
        }
        init_one(l);
        m->lru[i] = l;
    }
    return 0;
}

void memcg_lrus_free(list_lru_memcg* m, int nr_ids)
{
    if (!m)
        return;
    for (int i = 0; i < nr_ids; i++)
        kfree(m->lru[i]);
    kvfree(m);
}

void memcg_lrus_free_rcu(rcu_head* head)
{
    kvfree(container_of(head, &list_lru_memcg::rcu));
}

// The group list of cache id `idx`, or the node's own list without one.
list_lru_one* list_for_id(list_lru_node* nlru, int idx)
{
    list_lru_memcg* m = rcu_dereference(nlru->memcg_lrus);
    if (!m || idx < 0)
        return &nlru->lru;
    return m->lru[idx];
}

// The list an object goes on, and the group it is charged to (none for the node's own list):
// a group's list when the object lies in a slab of the group's child cache and the group
// has a cache id.
list_lru_one* list_lru_from_kmem(list_lru_node* nlru, list_head* item, mem_cgroup** memcg_out)
{
    *memcg_out = nullptr;
    if (!nlru->memcg_lrus || !memcg_kmem_enabled())
        return &nlru->lru;
    mem_cgroup* memcg = mem_cgroup_from_slab_obj(item);
    if (!memcg)
        return &nlru->lru;
    int idx = READ_ONCE(memcg->kmemcg_id);
    if (idx < 0)
        return &nlru->lru;
    *memcg_out = memcg;
    return list_for_id(nlru, idx);
}

// The list a count or a walk of one group sees: the node's own for no group or a group
// without a cache id (the root).
list_lru_one* list_lru_from_memcg(list_lru_node* nlru, mem_cgroup* memcg)
{
    if (!memcg || !nlru->memcg_lrus)
        return &nlru->lru;
    return list_for_id(nlru, READ_ONCE(memcg->kmemcg_id));
}

bool linked(const list_head* item)
{
    return item->next != item;
}

// Walks one list of a node (the caller holds the node lock).
unsigned long __list_lru_walk_one(list_lru_node* nlru, list_lru_one* l, list_lru_walk_cb isolate, void* cb_arg,
                                  unsigned long* nr_to_walk)
{
    unsigned long isolated = 0;
restart:
    for (list_head *item = l->list.next, *next; item != &l->list; item = next) {
        next = item->next;
        if (!*nr_to_walk)
            break;
        // Counted before the call, so that a callback that keeps asking for a retry cannot
        // make the walk go on for ever.
        --*nr_to_walk;
        switch (isolate(item, l, &nlru->lock, cb_arg)) {
        case LRU_REMOVED_RETRY:
            // The lock was dropped: the saved next may be gone.
            isolated++;
            nlru->nr_items--;
            goto restart;
        case LRU_REMOVED:
            isolated++;
            nlru->nr_items--;
            break;
        case LRU_ROTATE:
            list_move_back(item, &l->list);
            break;
        case LRU_SKIP:
            break;
        case LRU_RETRY:
            goto restart;
        default:
            BUG();
        }
    }
    return isolated;
}

}  // namespace

int __list_lru_init(list_lru* lru, bool memcg_aware, void* key, shrinker* shrinker)
{
    lru->shrinker_id = shrinker ? shrinker->id : -1;
    // The number of cache ids may not change while the group arrays are sized to it.
    memcg_get_cache_ids();
    auto* nodes = static_cast<list_lru_node*>(kcalloc(MAX_NUMNODES, sizeof(list_lru_node), GFP_KERNEL));
    if (!nodes) {
        memcg_put_cache_ids();
        lru->node = nullptr;
        return -ENOMEM;
    }
    int nr_ids = memcg_nr_cache_ids;
    for (int i = 0; i < MAX_NUMNODES; i++) {
        spin_lock_init(&nodes[i].lock);
        init_one(&nodes[i].lru);
        nodes[i].memcg_lrus = nullptr;
        nodes[i].nr_items = 0;
        if (!memcg_aware)
            continue;
        auto* m = static_cast<list_lru_memcg*>(kvmalloc(memcg_lrus_bytes(nr_ids), GFP_KERNEL));
        if (!m || memcg_lrus_alloc_range(m, 0, nr_ids)) {
            kvfree(m);
            for (int j = 0; j < i; j++)
                memcg_lrus_free(nodes[j].memcg_lrus, nr_ids);
            kfree(nodes);
            memcg_put_cache_ids();
            lru->node = nullptr;
            return -ENOMEM;
        }
        nodes[i].memcg_lrus = m;
    }
    lru->node = nodes;
    lru->memcg_aware = memcg_aware;
    {
        mutex_guard g(&list_lrus_mutex);
        list_push_back(&lru->list, &list_lrus);
    }
    memcg_put_cache_ids();
    return 0;
}

void list_lru_destroy(list_lru* lru)
{
    if (!lru->node)
        return;
    memcg_get_cache_ids();
    {
        mutex_guard g(&list_lrus_mutex);
        list_unlink(&lru->list);
    }
    for (int i = 0; i < MAX_NUMNODES; i++)
        memcg_lrus_free(lru->node[i].memcg_lrus, memcg_nr_cache_ids);
    kfree(lru->node);
    lru->node = nullptr;
    lru->shrinker_id = -1;
    memcg_put_cache_ids();
}

bool list_lru_add(list_lru* lru, list_head* item)
{
    list_lru_node* nlru = &lru->node[0];
    spin_lock_guard g(&nlru->lock);
    if (linked(item))
        return false;
    mem_cgroup* memcg;
    list_lru_one* l = list_lru_from_kmem(nlru, item, &memcg);
    list_push_back(item, &l->list);
    // The group's first object: reclaim of the group must call this list's shrinker again.
    if (!l->nr_items++)
        memcg_set_shrinker_bit(memcg, 0, lru->shrinker_id);
    nlru->nr_items++;
    return true;
}

bool list_lru_del(list_lru* lru, list_head* item)
{
    list_lru_node* nlru = &lru->node[0];
    spin_lock_guard g(&nlru->lock);
    if (!linked(item))
        return false;
    mem_cgroup* memcg;
    list_lru_one* l = list_lru_from_kmem(nlru, item, &memcg);
    list_unlink_init(item);
    l->nr_items--;
    nlru->nr_items--;
    return true;
}

void list_lru_isolate(list_lru_one* list, list_head* item)
{
    list_unlink_init(item);
    list->nr_items--;
}

void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head)
{
    list_move_back(item, head);
    list->nr_items--;
}

unsigned long list_lru_count_one(list_lru* lru, int nid, mem_cgroup* memcg)
{
    rcu_read_lock();
    list_lru_one* l = list_lru_from_memcg(&lru->node[0], memcg);
    long count = READ_ONCE(l->nr_items);
    rcu_read_unlock();
    // A group's list may go negative while it is drained; the caller sees none.
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

unsigned long list_lru_count_node(list_lru* lru, int nid)
{
    long count = READ_ONCE(lru->node[0].nr_items);
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

unsigned long list_lru_walk_one(list_lru* lru, int nid, mem_cgroup* memcg, list_lru_walk_cb isolate, void* cb_arg,
                                unsigned long* nr_to_walk)
{
    list_lru_node* nlru = &lru->node[0];
    spin_lock_guard g(&nlru->lock);
    return __list_lru_walk_one(nlru, list_lru_from_memcg(nlru, memcg), isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_one_irq(list_lru* lru, int nid, mem_cgroup* memcg, list_lru_walk_cb isolate,
                                    void* cb_arg, unsigned long* nr_to_walk)
{
    list_lru_node* nlru = &lru->node[0];
    spin_lock_irq(&nlru->lock);
    unsigned long isolated = __list_lru_walk_one(nlru, list_lru_from_memcg(nlru, memcg), isolate, cb_arg, nr_to_walk);
    spin_unlock_irq(&nlru->lock);
    return isolated;
}

unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                 unsigned long* nr_to_walk)
{
    list_lru_node* nlru = &lru->node[0];
    unsigned long isolated = list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
    if (!lru->memcg_aware)
        return isolated;
    for (int idx = 0; *nr_to_walk > 0 && idx < memcg_nr_cache_ids; idx++) {
        spin_lock_guard g(&nlru->lock);
        isolated += __list_lru_walk_one(nlru, list_for_id(nlru, idx), isolate, cb_arg, nr_to_walk);
    }
    return isolated;
}

// ---- the memory controller's resizing and draining ----

int memcg_update_all_list_lrus(int new_size)
{
    mutex_guard g(&list_lrus_mutex);
    int old_size = memcg_nr_cache_ids;
    BUG_ON(old_size > new_size);
    // The arrays grown so far, undone on a failure.
    list_lru* failed_at = nullptr;
    for (list_lru* lru : list_entries(&list_lrus, &list_lru::list)) {
        if (!lru->memcg_aware)
            continue;
        list_lru_node* nlru = &lru->node[0];
        auto* m = static_cast<list_lru_memcg*>(kvmalloc(memcg_lrus_bytes(new_size), GFP_KERNEL));
        if (!m || memcg_lrus_alloc_range(m, old_size, new_size)) {
            kvfree(m);
            failed_at = lru;
            break;
        }
        list_lru_memcg* old = nlru->memcg_lrus;
        memcpy(m->lru, old->lru, size_t(old_size) * sizeof(list_lru_one*));
        spin_lock_irq(&nlru->lock);
        rcu_assign_pointer(nlru->memcg_lrus, m);
        spin_unlock_irq(&nlru->lock);
        call_rcu(&old->rcu, memcg_lrus_free_rcu);
    }
    if (!failed_at)
        return 0;
    // Back to the old size: the grown arrays keep working, only the new ids' lists go.
    for (list_lru* lru : list_entries(&list_lrus, &list_lru::list)) {
        if (lru == failed_at)
            break;
        if (!lru->memcg_aware)
            continue;
        list_lru_memcg* m = lru->node[0].memcg_lrus;
        for (int i = old_size; i < new_size; i++) {
            kfree(m->lru[i]);
            m->lru[i] = nullptr;
        }
    }
    return -ENOMEM;
}

void memcg_drain_all_list_lrus(int src_idx, mem_cgroup* dst_memcg)
{
    int dst_idx = dst_memcg ? READ_ONCE(dst_memcg->kmemcg_id) : -1;
    mutex_guard g(&list_lrus_mutex);
    for (list_lru* lru : list_entries(&list_lrus, &list_lru::list)) {
        if (!lru->memcg_aware)
            continue;
        list_lru_node* nlru = &lru->node[0];
        spin_lock_irq(&nlru->lock);
        list_lru_one* src = list_for_id(nlru, src_idx);
        list_lru_one* dst = list_for_id(nlru, dst_idx);
        if (src != dst) {
            bool set = !dst->nr_items && src->nr_items;
            list_join_back_init(&src->list, &dst->list);
            dst->nr_items += src->nr_items;
            src->nr_items = 0;
            if (set)
                memcg_set_shrinker_bit(dst_memcg, 0, lru->shrinker_id);
        }
        spin_unlock_irq(&nlru->lock);
    }
}

}  // namespace varnu
