// Associative arrays: the tree's records and the edit script, for the implementation and
// its tests.
#pragma once

#include <varnu/assoc_array.h>
#include <varnu/rcupdate.h>

namespace varnu {

constexpr int ASSOC_ARRAY_FAN_OUT = 16;
constexpr int ASSOC_ARRAY_FAN_MASK = ASSOC_ARRAY_FAN_OUT - 1;
constexpr int ASSOC_ARRAY_LEVEL_STEP = 4;
constexpr int ASSOC_ARRAY_LEVEL_STEP_MASK = ASSOC_ARRAY_LEVEL_STEP - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SIZE = 32;
constexpr int ASSOC_ARRAY_KEY_CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_SIZE - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SHIFT = 5;

struct assoc_node {
    assoc_array_ptr* back_pointer;
    u8 parent_slot;
    assoc_array_ptr* slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch;
};

struct assoc_shortcut {
    assoc_array_ptr* back_pointer;
    int parent_slot;
    int skip_to_level;
    assoc_array_ptr* next_node;
    u32 index_key[];
};

struct assoc_edit {
    rcu_head rcu;
    assoc_array* array;
    const assoc_array_key_ops* ops;
    const assoc_array_key_ops* ops_for_excised_subtree;
    assoc_array_ptr* leaf;
    assoc_array_ptr** leaf_p;
    assoc_array_ptr* dead_leaf;
    assoc_array_ptr* new_meta[3];
    assoc_array_ptr* excised_meta[1];
    assoc_array_ptr* excised_subtree;
    assoc_array_ptr** set_backpointers[ASSOC_ARRAY_FAN_OUT];
    assoc_array_ptr* set_backpointers_to;
    assoc_node* adjust_count_on;
    long adjust_count_by;
    struct {
        assoc_array_ptr** ptr;
        assoc_array_ptr* to;
    } set[2];
    struct {
        u8* p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

constexpr uintptr_t ASSOC_ARRAY_PTR_TYPE_MASK = 0x1;
constexpr uintptr_t ASSOC_ARRAY_PTR_LEAF_TYPE = 0x0;
constexpr uintptr_t ASSOC_ARRAY_PTR_META_TYPE = 0x1;
constexpr uintptr_t ASSOC_ARRAY_PTR_SUBTYPE_MASK = 0x2;
constexpr uintptr_t ASSOC_ARRAY_PTR_NODE_SUBTYPE = 0x0;
constexpr uintptr_t ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE = 0x2;

inline bool assoc_array_ptr_is_meta(const assoc_array_ptr* x)
{
    return reinterpret_cast<uintptr_t>(x) & ASSOC_ARRAY_PTR_TYPE_MASK;
}
inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr* x) { return !assoc_array_ptr_is_meta(x); }
inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr* x)
{
    return reinterpret_cast<uintptr_t>(x) & ASSOC_ARRAY_PTR_SUBTYPE_MASK;
}
inline bool assoc_array_ptr_is_node(const assoc_array_ptr* x) { return !assoc_array_ptr_is_shortcut(x); }

inline void* assoc_array_ptr_to_leaf(const assoc_array_ptr* x)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(x));
}
inline assoc_node* assoc_array_ptr_to_node(const assoc_array_ptr* x)
{
    return reinterpret_cast<assoc_node*>(reinterpret_cast<uintptr_t>(x) & ~uintptr_t(3));
}
inline assoc_shortcut* assoc_array_ptr_to_shortcut(const assoc_array_ptr* x)
{
    return reinterpret_cast<assoc_shortcut*>(reinterpret_cast<uintptr_t>(x) & ~uintptr_t(3));
}
inline assoc_array_ptr* assoc_array_leaf_to_ptr(const void* p)
{
    return reinterpret_cast<assoc_array_ptr*>(reinterpret_cast<uintptr_t>(p) | ASSOC_ARRAY_PTR_LEAF_TYPE);
}
inline assoc_array_ptr* assoc_array_node_to_ptr(const assoc_node* p)
{
    return reinterpret_cast<assoc_array_ptr*>(reinterpret_cast<uintptr_t>(p) | ASSOC_ARRAY_PTR_META_TYPE |
                                              ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}
inline assoc_array_ptr* assoc_array_shortcut_to_ptr(const assoc_shortcut* p)
{
    return reinterpret_cast<assoc_array_ptr*>(reinterpret_cast<uintptr_t>(p) | ASSOC_ARRAY_PTR_META_TYPE |
                                              ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}

}  // namespace varnu
