// Lists of reclaimable objects with counts, walked by their shrinkers.
//
// One node on this build. A list_lru's node record holds one spinlock for all of its lists and
// its own list, which takes every object: with no control groups built, kernel-memory
// accounting is never active, so no object is ever charged to a group and no per-group list
// is created (a group-aware list_lru keeps its flag for the shrinker's sake only). Items
// belong to their owner; a list_lru only links them and counts them.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/list_lru.h>
#include <varnu/mutex.h>
#include <varnu/nodemask.h>
#include <varnu/shrinker.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

// Every initialised list_lru, for the memory controller's resizing and draining.
DEFINE_MUTEX(list_lrus_mutex);
list_head list_lrus = list_head_init(list_lrus);

// The list an object goes on: the node's own, since no object lies in a group's cache.
list_lru_one* list_lru_from_kmem(list_lru_node* nlru, list_head* item)
{
    return &nlru->lru;
}

// The list a count or a walk of one group sees: the node's own for no group (or a group
// without a cache id, which is every group here).
list_lru_one* list_lru_from_memcg(list_lru_node* nlru, mem_cgroup* memcg)
{
    return &nlru->lru;
}

bool linked(const list_head* item)
{
    return item->next != item;
}

// Walks the list of one group of a node (the caller holds the node lock): the group's cache
// id picks the list as counting does.
unsigned long __list_lru_walk_one(list_lru_node* nlru, mem_cgroup* memcg, list_lru_walk_cb isolate, void* cb_arg,
                                  unsigned long* nr_to_walk)
{
    list_lru_one* l = list_lru_from_memcg(nlru, memcg);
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
    auto* nodes = static_cast<list_lru_node*>(kcalloc(MAX_NUMNODES, sizeof(list_lru_node), GFP_KERNEL));
    if (!nodes) {
        lru->node = nullptr;
        return -ENOMEM;
    }
    for (int i = 0; i < MAX_NUMNODES; i++) {
        spin_lock_init(&nodes[i].lock);
        list_init(&nodes[i].lru.list);
        nodes[i].lru.nr_items = 0;
        // No group has a cache id, so a group-aware list needs no per-group array yet.
        nodes[i].memcg_lrus = nullptr;
        nodes[i].nr_items = 0;
    }
    lru->node = nodes;
    lru->memcg_aware = memcg_aware;
    mutex_guard g(&list_lrus_mutex);
    list_push_back(&lru->list, &list_lrus);
    return 0;
}

void list_lru_destroy(list_lru* lru)
{
    if (!lru->node)
        return;
    {
        mutex_guard g(&list_lrus_mutex);
        list_unlink(&lru->list);
    }
    kfree(lru->node);
    lru->node = nullptr;
    lru->shrinker_id = -1;
}

bool list_lru_add(list_lru* lru, list_head* item)
{
    list_lru_node* nlru = &lru->node[0];
    spin_lock_guard g(&nlru->lock);
    if (linked(item))
        return false;
    list_lru_one* l = list_lru_from_kmem(nlru, item);
    list_push_back(item, &l->list);
    // The first object of a group's list would set the group's shrinker bit here; objects
    // without a group need none, since the global walk calls every shrinker.
    l->nr_items++;
    nlru->nr_items++;
    return true;
}

bool list_lru_del(list_lru* lru, list_head* item)
{
    list_lru_node* nlru = &lru->node[0];
    spin_lock_guard g(&nlru->lock);
    if (!linked(item))
        return false;
    list_lru_one* l = list_lru_from_kmem(nlru, item);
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
    list_lru_one* l = list_lru_from_memcg(&lru->node[0], memcg);
    long count = READ_ONCE(l->nr_items);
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
    return __list_lru_walk_one(nlru, memcg, isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_one_irq(list_lru* lru, int nid, mem_cgroup* memcg, list_lru_walk_cb isolate,
                                    void* cb_arg, unsigned long* nr_to_walk)
{
    list_lru_node* nlru = &lru->node[0];
    spin_lock_irq(&nlru->lock);
    unsigned long isolated = __list_lru_walk_one(nlru, memcg, isolate, cb_arg, nr_to_walk);
    spin_unlock_irq(&nlru->lock);
    return isolated;
}

unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                 unsigned long* nr_to_walk)
{
    // The node's own list; the groups' lists follow it once groups have cache ids.
    return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

}  // namespace varnu
