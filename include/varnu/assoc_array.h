// Associative arrays.
//
// An RCU-readable radix tree over keys of any length that the caller presents as 32-bit
// chunks. Each level branches on 4 bits of the key (16-way nodes); shortcuts skip runs of
// levels where all keys below agree. Writers never change the tree in place while preparing:
// insertion, deletion and clearing build an edit script holding all new metadata and every
// pointer store, which the caller applies in one short burst under its own lock (or
// cancels). Replaced metadata and dead objects are freed after an RCU grace period.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

// A tagged pointer: a caller's object (bit 0 clear; objects are at least 2-byte aligned), a
// node (bits 1:0 = 01) or a shortcut (bits 1:0 = 11). Never dereferenced as such.
struct assoc_array_ptr;

struct assoc_array {
    assoc_array_ptr* root;
    unsigned long nr_leaves_on_tree;
};

struct assoc_array_key_ops {
    // The 32 bits of the key starting at bit `level` (a multiple of 32).
    u32 (*get_key_chunk)(const void* index_key, int level);
    u32 (*get_object_key_chunk)(const void* object, int level);
    // True when the object has this key.
    bool (*compare_object)(const void* object, const void* index_key);
    // The lowest bit position at which the keys differ, or -1 when they are the same.
    int (*diff_objects)(const void* object, const void* index_key);
    void (*free_object)(void* object);
};

struct assoc_edit;

inline void assoc_array_init(assoc_array* array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

int assoc_array_iterate(const assoc_array* array, int (*iterator)(const void* object, void* iterator_data),
                        void* iterator_data);
// The same, for readers under RCU.
int assoc_array_walk_all(const assoc_array* array, int (*iterator)(const void* object, void* iterator_data),
                         void* iterator_data);
void* assoc_array_find(const assoc_array* array, const assoc_array_key_ops* ops, const void* index_key);
inline void* assoc_array_lookup(const assoc_array* array, const assoc_array_key_ops* ops,
                                const void* index_key)
{
    return assoc_array_find(array, ops, index_key);
}
void assoc_array_destroy(assoc_array* array, const assoc_array_key_ops* ops);
inline void assoc_array_free_all(assoc_array* array, const assoc_array_key_ops* ops)
{
    assoc_array_destroy(array, ops);
}
[[nodiscard]] assoc_edit* assoc_array_insert(assoc_array* array, const assoc_array_key_ops* ops,
                                                   const void* index_key, void* object);
inline assoc_edit* assoc_array_insert_script(assoc_array* array, const assoc_array_key_ops* ops,
                                                   const void* index_key, void* object)
{
    return assoc_array_insert(array, ops, index_key, object);
}
void assoc_array_insert_set_object(assoc_edit* edit, void* object);
inline void assoc_array_edit_set_object(assoc_edit* edit, void* object)
{
    assoc_array_insert_set_object(edit, object);
}
[[nodiscard]] assoc_edit* assoc_array_delete(assoc_array* array, const assoc_array_key_ops* ops,
                                                   const void* index_key);
inline assoc_edit* assoc_array_delete_script(assoc_array* array, const assoc_array_key_ops* ops,
                                                   const void* index_key)
{
    return assoc_array_delete(array, ops, index_key);
}
[[nodiscard]] assoc_edit* assoc_array_clear(assoc_array* array, const assoc_array_key_ops* ops);
inline assoc_edit* assoc_array_clear_script(assoc_array* array, const assoc_array_key_ops* ops)
{
    return assoc_array_clear(array, ops);
}
void assoc_array_apply_edit(assoc_edit* edit);
inline void assoc_array_edit_apply(assoc_edit* edit) { assoc_array_apply_edit(edit); }
void assoc_array_cancel_edit(assoc_edit* edit);
inline void assoc_array_edit_cancel(assoc_edit* edit) { assoc_array_cancel_edit(edit); }
[[nodiscard]] int assoc_array_gc(assoc_array* array, const assoc_array_key_ops* ops,
                                 bool (*iterator)(void* object, void* iterator_data), void* iterator_data);
inline int assoc_array_compact(assoc_array* array, const assoc_array_key_ops* ops,
                               bool (*keep)(void* object, void* data), void* data)
{
    return assoc_array_gc(array, ops, keep, data);
}

}  // namespace varnu
