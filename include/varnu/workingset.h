// Working-set detection (mm/workingset.cpp): the shadow entries reclaim leaves in the page
// cache when it evicts a file page, the refault distance measured when the page comes back,
// and the list of page-cache tree nodes that hold shadows only, trimmed by a shrinker.
//
// A shadow is a value entry of the page tree, 32 bits:
//   bit 0       1 (a value entry)
//   bit 1       the page was in the working set when evicted
//   bits 2..17  the memory cgroup's id (0 with the controller off); node id 0 OR-ed in
//   bits 18..31 the eviction time: the lruvec's clock >> workingset_bucket_order
// The clock (lruvec::inactive_age) advances at every eviction that leaves a shadow, at every
// refault activation and at every activation of a file page by use.
#pragma once

#include <varnu/list_lru.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct radix_tree_node;
struct shrinker;
struct shrink_control;

// Bits of eviction time a shadow keeps.
constexpr unsigned WORKINGSET_TIMESTAMP_BITS = 14;
constexpr unsigned WORKINGSET_EVICTION_SHIFT = 18;
constexpr u32 WORKINGSET_EVICTION_MASK = (u32(1) << WORKINGSET_TIMESTAMP_BITS) - 1;

// Units (as a power of two) of the eviction time kept in shadows, chosen at start-up so that
// the time's 14 bits span all of memory.
extern unsigned workingset_bucket_order;

// The bucket order for a machine of `pages` pages of RAM; *max_order gets the bit length of
// pages - 1.
unsigned workingset_compute_bucket_order(unsigned long pages, unsigned* max_order);

// What a shadow holds: the eviction time is given back in clock units (its low
// bucket-order bits are 0, its bits above the kept ones are lost).
struct workingset_shadow {
    bool workingset;
    unsigned memcgid;
    unsigned long eviction;
};
void* workingset_pack_shadow(unsigned memcgid, unsigned long eviction, bool workingset);
workingset_shadow workingset_unpack_shadow(const void* shadow);

// Reclaim is about to drop a locked file page that is off the LRU with its count frozen at 0:
// advances the clock and returns the shadow to leave in its slot.
void* workingset_eviction(page* p);
// `p` is entering the page cache where `shadow` was: activates it when it was refaulted
// within the active file list's size of evictions and activations.
void workingset_refault(page* p, void* shadow);
// (workingset_activation, which mark_page_accessed calls, is declared in varnu/swap.h.)

// The page tree's node-update callback: keeps `shadow_nodes` holding exactly the nodes whose
// every used slot holds a shadow. Called under the tree lock with interrupts off.
void workingset_update_node(radix_tree_node* node);

// The shadow-only nodes, and the shrinker callbacks that trim them.
extern list_lru shadow_nodes;
unsigned long count_shadow_nodes(shrinker* s, shrink_control* sc);
unsigned long scan_shadow_nodes(shrinker* s, shrink_control* sc);

// Start-up: bucket order, the log line, the list and its shrinker. 0 or a negative error.
int workingset_init();

}  // namespace varnu
