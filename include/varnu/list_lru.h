// Lists of reclaimable objects with counts, one per node and, for memory-cgroup-aware lists,
// per memory cgroup, so that reclaim can ask for and walk exactly the objects charged to one
// cgroup on one node (mm/list_lru.cpp). The objects belong to the owner; they are only linked
// here.
#pragma once

#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct mem_cgroup;
struct shrinker;

// Results of a walk callback.
enum lru_status : int {
    LRU_REMOVED = 0,        // removed from the list
    LRU_REMOVED_RETRY = 1,  // removed after the lock was dropped and retaken: restart
    LRU_ROTATE = 2,         // move to the tail
    LRU_SKIP = 3,
    LRU_RETRY = 4,          // the lock was dropped: restart without removing
};

struct list_lru_one {
    list_head list;
    s32 nr_items;  // may go negative while a cgroup is being drained
};

// Replaced under RCU when the number of cgroup cache ids grows.
struct list_lru_memcg {
    rcu_head rcu;
    list_lru_one* lru[];  // one per memory-cgroup cache id
};

struct list_lru_node {
    spinlock lock;
    list_lru_one lru;              // the root cgroup and objects without one
    list_lru_memcg* memcg_lrus;    // null when not memory-cgroup aware; replaced under lock, read under RCU
    s32 nr_items;                  // all objects of the node
};

struct list_lru {
    list_lru_node* node;  // one per node (one here)
    list_head list;       // in the global list of list_lrus
    int shrinker_id;      // -1 when no shrinker
    bool memcg_aware;
};

using list_lru_walk_cb = lru_status (*)(list_head* item, list_lru_one* list, spinlock* lock,
                                        void* arg);

[[nodiscard]] int __list_lru_init(list_lru* lru, bool memcg_aware, void* key, shrinker* s);
[[nodiscard]] inline int list_lru_init(list_lru* lru)
{
    return __list_lru_init(lru, false, nullptr, nullptr);
}
[[nodiscard]] inline int list_lru_init_memcg(list_lru* lru, shrinker* s)
{
    return __list_lru_init(lru, true, nullptr, s);
}
void list_lru_destroy(list_lru* lru);
bool list_lru_add(list_lru* lru, list_head* item);
bool list_lru_del(list_lru* lru, list_head* item);
void list_lru_isolate(list_lru_one* list, list_head* item);
void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head);
unsigned long list_lru_count_one(list_lru* lru, int nid, mem_cgroup* memcg);
unsigned long list_lru_count_node(list_lru* lru, int nid);
unsigned long list_lru_walk_one(list_lru* lru, int nid, mem_cgroup* memcg,
                                list_lru_walk_cb isolate, void* cb_arg,
                                unsigned long* nr_to_walk);
unsigned long list_lru_walk_one_irq(list_lru* lru, int nid, mem_cgroup* memcg,
                                    list_lru_walk_cb isolate, void* cb_arg,
                                    unsigned long* nr_to_walk);
unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                 unsigned long* nr_to_walk);
[[nodiscard]] int memcg_update_all_list_lrus(int num_memcgs);
void memcg_drain_all_list_lrus(int src_idx, mem_cgroup* dst_memcg);

}  // namespace varnu
