// The radix tree: the older index-to-pointer interface beside the XArray, on the same root
// record, nodes and entry encoding. Tags 0..2 are the XArray's marks 0..2. It adds its own
// insertion, deletion, tagging and chunked iteration, and a reserve of preallocated nodes
// ("preload") so that a caller can allocate before taking a spin lock and then insert without
// failing. The IDR is built on it. This file also owns the node cache both interfaces use.
//
// Writers hold the owner's lock; lookups and iteration may run under RCU.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/preempt.h>
#include <varnu/types.h>
#include <varnu/xarray.h>

namespace varnu {

struct kmem_cache;

using radix_tree_root = xarray;

constexpr unsigned RADIX_TREE_MAP_SHIFT = XA_CHUNK_SHIFT;
constexpr unsigned RADIX_TREE_MAP_SIZE = XA_CHUNK_SIZE;
constexpr unsigned RADIX_TREE_MAP_MASK = XA_CHUNK_MASK;
constexpr unsigned RADIX_TREE_MAX_TAGS = XA_MAX_MARKS;
// Nodes an insertion can need at most: one per level of a 32-bit index, twice over.
constexpr unsigned RADIX_TREE_PRELOAD_SIZE = 11;

// In the root's flag word: bit 2 marks an IDR (tag 0 then marks free slots), bits 4..22 keep
// the allocation flags for node allocations, bits 23..25 are the root tags.
constexpr u32 ROOT_IS_IDR = XA_FLAGS_TRACK_FREE;
constexpr unsigned ROOT_TAG_SHIFT = XA_FLAGS_MARK_SHIFT;
constexpr u32 RADIX_TREE_GFP_MASK = ((u32(1) << ROOT_TAG_SHIFT) - 1) & ~u32(0xF);
constexpr unsigned IDR_FREE = 0;

inline void INIT_RADIX_TREE(radix_tree_root* root, gfp_t mask)
{
    root->flags = u32(mask);
    root->head = nullptr;
}
#define RADIX_TREE_INIT(mask) {::varnu::u32(mask), nullptr}

inline bool radix_tree_empty(const radix_tree_root* root) { return root->head == nullptr; }
// An entry that marks a node or another internal state; callers never store these.
inline bool radix_tree_is_internal_node(const void* entry) { return xa_is_internal(entry); }

struct radix_tree_iterator {
    u32 index;       // the current index
    u32 next_index;  // the first index after this chunk
    u32 tags;        // tagged slots from the current one on, bit 0 = current
    radix_tree_node* node;  // the chunk's leaf; null for the head
};

constexpr unsigned RADIX_TREE_ITER_TAG_MASK = 0x0f;
constexpr unsigned RADIX_TREE_ITER_TAGGED = 0x10;
constexpr unsigned RADIX_TREE_ITER_CONTIG = 0x20;

// ---- the node cache and its RCU free routine ----

extern kmem_cache* radix_tree_node_cachep;
void radix_tree_cache_init();
// The RCU callback that returns a node to the cache in the state the cache hands it out.
void radix_tree_node_rcu_free(rcu_head* head);
// Frees the nodes left in a removed processor's preload reserve (the teardown of the CPU
// hotplug state "lib/radix:dead").
int radix_tree_cpu_dead(unsigned cpu);

// ---- operations ----

[[nodiscard]] int radix_tree_insert(radix_tree_root* root, u32 index, void* item);
void* __radix_tree_lookup(const radix_tree_root* root, u32 index, radix_tree_node** nodep, void*** slotp);
void* radix_tree_lookup(const radix_tree_root* root, u32 index);
void** radix_tree_lookup_slot(const radix_tree_root* root, u32 index);
void __radix_tree_replace(radix_tree_root* root, radix_tree_node* node, void** slot, void* item);
void radix_tree_replace_slot(radix_tree_root* root, void** slot, void* item);
void radix_tree_iter_store(radix_tree_root* root, radix_tree_iterator* iter, void** slot, void* item);
void* radix_tree_delete_item(radix_tree_root* root, u32 index, void* item);
void* radix_tree_delete(radix_tree_root* root, u32 index);
void radix_tree_iter_delete(radix_tree_root* root, radix_tree_iterator* iter, void** slot);

void* radix_tree_tag_set(radix_tree_root* root, u32 index, unsigned tag);
void* radix_tree_tag_clear(radix_tree_root* root, u32 index, unsigned tag);
int radix_tree_tag_get(const radix_tree_root* root, u32 index, unsigned tag);
int radix_tree_tagged(const radix_tree_root* root, unsigned tag);
void radix_tree_iter_untag(radix_tree_root* root, const radix_tree_iterator* iter, unsigned tag);

void** radix_tree_next_chunk(const radix_tree_root* root, radix_tree_iterator* iter, unsigned flags);
unsigned radix_tree_gang_lookup(const radix_tree_root* root, void** results, u32 first_index,
                                unsigned max_items);
unsigned radix_tree_gang_lookup_tag(const radix_tree_root* root, void** results, u32 first_index,
                                    unsigned max_items, unsigned tag);
unsigned radix_tree_gang_lookup_tag_slot(const radix_tree_root* root, void*** results, u32 first_index,
                                         unsigned max_items, unsigned tag);
void** radix_tree_iter_resume(void** slot, radix_tree_iterator* iter);

// Preloading. Success returns with preemption disabled until radix_tree_preload_end().
[[nodiscard]] int radix_tree_preload(gfp_t gfp);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp);
inline void radix_tree_preload_end() { preempt_enable(); }
// Nodes in the reserve now (there is one reserve: this system has one processor).
unsigned radix_tree_preload_count();

// For the IDR: the first free slot at or after iter->next_index, up to max, creating the path
// to it. Returns the slot, or null with *err set (-ENOSPC, -ENOMEM).
void** idr_get_free(radix_tree_root* root, radix_tree_iterator* iter, gfp_t gfp, u32 max, int* err);
void radix_tree_free_nodes(radix_tree_node* node);

// ---- chunk iteration ----

inline void** radix_tree_iter_init(radix_tree_iterator* iter, u32 start)
{
    // index 0 with next_index = start: the first chunk search begins at start.
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

// Makes the next step search again from the current index (after meeting an internal entry).
inline void** radix_tree_iter_retry(radix_tree_iterator* iter)
{
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

inline unsigned radix_tree_iter_offset(const radix_tree_iterator* iter) { return iter->index & RADIX_TREE_MAP_MASK; }

// The next slot of the current chunk, or null when the chunk is done.
inline void** radix_tree_next_slot(void** slot, radix_tree_iterator* iter, unsigned flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (!iter->tags)
            return nullptr;
        if (iter->tags & 1) {
            iter->index++;
            return slot + 1;
        }
        if (flags & RADIX_TREE_ITER_CONTIG)
            return nullptr;
        unsigned skip = unsigned(__builtin_ctz(iter->tags));
        iter->tags >>= skip;
        iter->index += skip + 1;
        return slot + skip + 1;
    }
    u32 count = iter->next_index - iter->index;
    while (count-- > 1) {
        slot++;
        iter->index++;
        if (*slot)
            return slot;
        if (flags & RADIX_TREE_ITER_CONTIG) {
            iter->next_index = 0;
            break;
        }
    }
    return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                       \
    for ((slot) = ::varnu::radix_tree_iter_init(iter, start);                                  \
         (slot) || ((slot) = ::varnu::radix_tree_next_chunk(root, iter, 0));                   \
         (slot) = ::varnu::radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                \
    for ((slot) = ::varnu::radix_tree_iter_init(iter, start);                                  \
         (slot) || ((slot) = ::varnu::radix_tree_next_chunk(root, iter,                        \
                                                            ::varnu::RADIX_TREE_ITER_TAGGED | (tag))); \
         (slot) = ::varnu::radix_tree_next_slot(slot, iter, ::varnu::RADIX_TREE_ITER_TAGGED))

}  // namespace varnu
