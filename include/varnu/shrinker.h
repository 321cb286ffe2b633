// Shrinkers: how caches outside the page LRU take part in reclaim (mm/shrinker.cpp).
//
// count_objects reports how many objects could be freed; scan_objects frees up to nr_to_scan of
// them. shrink_slab calls every registered shrinker in proportion to the reclaim priority and
// carries over the work a shrinker did not do.
#pragma once

#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct mem_cgroup;
struct shrinker;

// Passed to the callbacks.
struct shrink_control {
    gfp_t gfp_mask;
    int nid;
    unsigned long nr_to_scan;
    unsigned long nr_scanned;  // preset to nr_to_scan; the callee may lower it
    mem_cgroup* memcg;         // null for the global walk
};

// count_objects: nothing to free. scan_objects: stop calling me in this pass.
constexpr unsigned long SHRINK_EMPTY = 0xffffffffu - 1;
constexpr unsigned long SHRINK_STOP = 0xffffffffu;

constexpr u32 SHRINKER_NUMA_AWARE = 0x1;
constexpr u32 SHRINKER_MEMCG_AWARE = 0x2;
constexpr u32 SHRINKER_NONSLAB = 0x4;

// Objects per scan call when batch is 0; the usual cost of recreating an object.
constexpr long SHRINK_BATCH = 128;
constexpr int DEFAULT_SEEKS = 2;

// Registered by its owner, which keeps it.
struct shrinker {
    unsigned long (*count_objects)(shrinker* s, shrink_control* sc);
    unsigned long (*scan_objects)(shrinker* s, shrink_control* sc);
    long batch;                 // 0 means SHRINK_BATCH
    int seeks;                  // 0: freed aggressively (half per call)
    u32 flags;                  // SHRINKER_*
    list_head list;             // in the global shrinker list
    int id;                     // in the id map (memory-cgroup-aware shrinkers)
    atomic_long_t* nr_deferred; // one per node
};

[[nodiscard]] int prealloc_shrinker(shrinker* s);
void register_shrinker_prepared(shrinker* s);
void free_prealloced_shrinker(shrinker* s);
[[nodiscard]] int register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);
unsigned long shrink_slab(gfp_t gfp_mask, int nid, mem_cgroup* memcg, int priority);
void drop_slab();

// One above the highest id handed out; the memory controller sizes its bitmaps to it.
extern int shrinker_nr_max;

}  // namespace varnu
