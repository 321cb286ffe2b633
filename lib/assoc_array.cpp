// Associative arrays: descent, edit scripts and their application, freeing and compaction.
#include <varnu/assoc_array_priv.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Where a key comes from: an index key given by the caller, or an object already in a tree
// (compaction re-inserts objects without index keys).
struct key_source {
    // The index key is used when it is set; otherwise the key is read out of `object` through the
    // object callbacks.
    const assoc_array_key_ops* ops;
    const void* index_key;
    const void* object;

    u32 chunk(int level) const
    {
        // The callbacks are asked for whole chunks, so the level is rounded down to the start of
        // its chunk.
        level &= ~ASSOC_ARRAY_KEY_CHUNK_MASK;
        return index_key ? ops->get_key_chunk(index_key, level) : ops->get_object_key_chunk(object, level);
    }
};

// The slot number a key selects at a level: the 4 bits of its chunk that start there. Chunk 0xa53
// at level 4 gives (0xa53 >> 4) & 0xf = 5. The chunk must be the one that contains `level`.
inline int segment_of(u32 chunk, int level)
{
    return int((chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
}

int leaf_segment(const assoc_array_key_ops* ops, const assoc_array_ptr* leaf, int level)
{
    u32 chunk = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(leaf), level & ~ASSOC_ARRAY_KEY_CHUNK_MASK);
    return segment_of(chunk, level);
}

// The lowest bit at which a leaf's key differs from the key; -1 when equal.
int key_difference(const key_source& key, const assoc_array_ptr* leaf)
{
    const void* obj = assoc_array_ptr_to_leaf(leaf);
    if (key.index_key)
        return key.ops->diff_objects(obj, key.index_key);
    // Two objects: compare chunk by chunk. Keys in one tree are distinct, so this ends; the
    // cap keeps a broken key function from looping for ever.
    for (int level = 0; level < (1 << 20); level += ASSOC_ARRAY_KEY_CHUNK_SIZE) {
        u32 d = key.ops->get_object_key_chunk(obj, level) ^ key.ops->get_object_key_chunk(key.object, level);
        // The lowest set bit is the first difference: at level 0, d = 0x50 gives bit 4.
        if (d)
            return level + __builtin_ctz(d);
    }
    return -1;
}

// A terminal node means that the slot selected by the key is empty or holds a leaf. It does not
// mean that the key is present; callers still have to compare the leaves.
enum walk_status {
    walk_tree_empty,
    walk_found_terminal_node,
    walk_found_wrong_shortcut,
};

// Only the part that belongs to the returned status is filled in, and neither part is for an empty
// tree.
struct walk_result {
    struct {
        assoc_node* node;
        int level;
        int slot;
    } terminal_node;
    struct {
        assoc_shortcut* shortcut;
        int level;     // where the shortcut's levels begin
        int sc_level;  // the start of the chunk that differs
        u32 sc_segments;
        u32 dissimilarity;
    } wrong_shortcut;
};

// Descends as far as the key leads. A node sitting in a slot starts 4 bits below its
// parent's level; a shortcut there covers the levels from that point to its skip-to level.
walk_status assoc_array_walk(const assoc_array* array, const key_source& key, walk_result* result)
{
    // Links are read with READ_ONCE because assoc_array_apply_edit may replace them while a reader
    // descends. The reader then follows either the old or the new records, and both stay allocated
    // until its RCU section ends.
    assoc_array_ptr* cursor = READ_ONCE(array->root);
    if (!cursor)
        return walk_tree_empty;

    int level = 0;
    // Caches the key chunk for the current level. It has to be fetched again whenever the level
    // reaches a chunk boundary, and every step below keeps to that.
    u32 segments = key.chunk(level);

    for (;;) {
        if (assoc_array_ptr_is_shortcut(cursor)) {
            assoc_shortcut* shortcut = assoc_array_ptr_to_shortcut(cursor);
            int sc_level = level;
            while (sc_level < shortcut->skip_to_level) {
                // When the shortcut starts inside a chunk, `segments` already holds that chunk.
                // The bits below the starting level are compared as well, but they agree, since
                // shortcuts store the key from bit 0 and the walk came along those bits.
                if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
                    segments = key.chunk(sc_level);
                u32 sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
                u32 dissimilarity = segments ^ sc_segments;
                int next_sc_level;
                if ((sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK) ==
                    (shortcut->skip_to_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK)) {
                    // The last word: bits from the skip-to level on belong to the next node.
                    int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
                    // With a skip-to level of 8 the mask is 0xff, so a difference at bit 9 is left
                    // for the node behind the shortcut to sort out.
                    if (shift)
                        dissimilarity &= ~(~0u << shift);
                    next_sc_level = shortcut->skip_to_level;
                } else {
                    next_sc_level = (sc_level + ASSOC_ARRAY_KEY_CHUNK_SIZE) & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
                }
                if (dissimilarity) {
                    result->wrong_shortcut.shortcut = shortcut;
                    result->wrong_shortcut.level = level;
                    result->wrong_shortcut.sc_level = sc_level;
                    result->wrong_shortcut.sc_segments = sc_segments;
                    result->wrong_shortcut.dissimilarity = dissimilarity;
                    return walk_found_wrong_shortcut;
                }
                sc_level = next_sc_level;
            }
            level = shortcut->skip_to_level;
            // If the skip-to level lies inside a chunk, the loop above has already loaded that
            // chunk.
            if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
                segments = key.chunk(level);
            cursor = READ_ONCE(shortcut->next_node);
        }

        assoc_node* node = assoc_array_ptr_to_node(cursor);
        int slot = segment_of(segments, level);
        assoc_array_ptr* ptr = READ_ONCE(node->slots[slot]);
        // The segment leads no deeper. The slot's leaf may belong to another key, and the wanted
        // leaf may sit in another slot of this node.
        if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
            result->terminal_node.node = node;
            result->terminal_node.level = level;
            result->terminal_node.slot = slot;
            return walk_found_terminal_node;
        }
        cursor = ptr;
        level += ASSOC_ARRAY_LEVEL_STEP;
        if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
            segments = key.chunk(level);
    }
}

// Visits every leaf below `root`, depth first in slot order, climbing back through the back
// pointers; stops at the first non-zero result.
template <typename F>
int subtree_for_each_leaf(assoc_array_ptr* root, F&& visit)
{
    if (!root)
        return 0;
    assoc_array_ptr* cursor = root;
    int slot;
    assoc_node* node;

// No stack is needed: the way back up is read from the back pointers and parent slots, so the
// depth of the tree costs no memory.
descend:
    if (assoc_array_ptr_is_shortcut(cursor))
        cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
    node = assoc_array_ptr_to_node(cursor);
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr* ptr = READ_ONCE(node->slots[slot]);
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto descend;
        }
        if (int ret = visit(ptr))
            return ret;
    }
    {
        // The walk ends at `root` even if that record has a parent, which lets assoc_array_delete
        // visit just one branch of a tree.
        assoc_array_ptr* leaving = assoc_array_node_to_ptr(node);
        if (leaving == root)
            return 0;
        assoc_array_ptr* parent = READ_ONCE(node->back_pointer);
        slot = node->parent_slot;
        // A node below a shortcut does not say which slot of the upper node it hangs from; the
        // shortcut's own parent_slot does.
        if (assoc_array_ptr_is_shortcut(parent)) {
            assoc_shortcut* shortcut = assoc_array_ptr_to_shortcut(parent);
            if (parent == root)
                return 0;
            slot = shortcut->parent_slot;
            parent = READ_ONCE(shortcut->back_pointer);
        }
        node = assoc_array_ptr_to_node(parent);
        // The slot just left held the finished child, so the scan goes on behind it.
        slot++;
        goto continue_node;
    }
}

// Frees a subtree bottom-up, objects too when `ops` is given. Every child must point back at
// the slot that holds it: anything else means the tree is corrupt.
void assoc_array_destroy_subtree(assoc_array_ptr* root, const assoc_array_key_ops* ops)
{
    if (!root)
        return;
    // A bare leaf cannot be a root: even a tree with one object has a node.
    BUG_ON(assoc_array_ptr_is_leaf(root));
    assoc_array_ptr* cursor = root;
    assoc_node* node;
    int slot;

descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        assoc_shortcut* shortcut = assoc_array_ptr_to_shortcut(cursor);
        assoc_array_ptr* next = shortcut->next_node;
        BUG_ON(!next || !assoc_array_ptr_is_meta(next) || !assoc_array_ptr_is_node(next));
        BUG_ON(assoc_array_ptr_to_node(next)->back_pointer != cursor);
        cursor = next;
    }
    node = assoc_array_ptr_to_node(cursor);
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr* ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            if (assoc_array_ptr_is_shortcut(ptr)) {
                assoc_shortcut* s = assoc_array_ptr_to_shortcut(ptr);
                BUG_ON(s->back_pointer != assoc_array_node_to_ptr(node) || s->parent_slot != slot);
            } else {
                assoc_node* n = assoc_array_ptr_to_node(ptr);
                BUG_ON(n->back_pointer != assoc_array_node_to_ptr(node) || n->parent_slot != slot);
            }
            cursor = ptr;
            goto descend;
        }
        // Without `ops` the records go but the objects stay, as needed when the leaves have moved
        // to another node.
        if (ops)
            ops->free_object(assoc_array_ptr_to_leaf(ptr));
    }

    {
        assoc_array_ptr* leaving = assoc_array_node_to_ptr(node);
        // The links upwards are read before the node is freed; `leaving` is used afterwards only
        // as a value to compare.
        assoc_array_ptr* parent = node->back_pointer;
        slot = node->parent_slot;
        kfree(node);
        if (leaving == root)
            return;
        if (assoc_array_ptr_is_shortcut(parent)) {
            assoc_shortcut* shortcut = assoc_array_ptr_to_shortcut(parent);
            slot = shortcut->parent_slot;
            assoc_array_ptr* up = shortcut->back_pointer;
            // Freed before the test against `root`, because a shortcut at the top belongs to the
            // subtree too.
            kfree(shortcut);
            if (parent == root)
                return;
            parent = up;
        }
        node = assoc_array_ptr_to_node(parent);
        slot++;
        goto continue_node;
    }
}

// Where the pointer to a node or shortcut is kept: the root, a parent node's slot or a
// shortcut's next link.
assoc_array_ptr** parent_link(assoc_array* array, assoc_array_ptr* back_pointer, int parent_slot)
{
    if (!back_pointer)
        return &array->root;
    if (assoc_array_ptr_is_shortcut(back_pointer))
        return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
    return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
}

// Starts an empty edit script. The zeroed memory matters: applying, cancelling and cleanup all
// take a null entry as nothing to do, so each builder fills in just the entries it needs.
assoc_edit* new_edit(assoc_array* array, const assoc_array_key_ops* ops)
{
    auto* edit = static_cast<assoc_edit*>(kzalloc(sizeof(assoc_edit), GFP_KERNEL));
    if (!edit)
        return nullptr;
    edit->array = array;
    edit->ops = ops;
    edit->leaf_p = nullptr;
    return edit;
}

// Zeroed, so the slots are empty, the leaf count is 0 and a missing back pointer marks the top of
// the tree.
assoc_node* new_node()
{
    return static_cast<assoc_node*>(kzalloc(sizeof(assoc_node), GFP_KERNEL));
}

// A shortcut from the start of the key to `skip_to_level`, holding the key's chunks with the
// bits from the skip-to level on cleared.
assoc_shortcut* new_shortcut(int skip_to_level)
{
    // Rounded up to whole chunks: with 32-bit chunks, level 36 takes (36 + 31) >> 5 = 2 words.
    int keylen = (skip_to_level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
    size_t size = sizeof(assoc_shortcut) + size_t(keylen) * sizeof(u32);
    auto* s = static_cast<assoc_shortcut*>(kzalloc(size, GFP_KERNEL));
    if (s)
        s->skip_to_level = skip_to_level;
    return s;
}

// Clears the bits of the last word that lie at or above the skip-to level: with a shift of 4 only
// the low 4 bits stay. A shift of 0 means that the last word is used in full, and the mask would
// wipe it out, so it is left alone.
void mask_shortcut_key(assoc_shortcut* s)
{
    int keylen = (s->skip_to_level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
    int shift = s->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
    if (keylen && shift)
        s->index_key[keylen - 1] &= ~(~0u << shift);
}

// Plans a single node that becomes the root. Slot 0 will do for any key, because lookups compare
// every leaf of the terminal node.
assoc_edit* insert_in_empty_tree(assoc_edit* edit)
{
    assoc_node* node = new_node();
    if (!node)
        return nullptr;
    edit->new_meta[0] = assoc_array_node_to_ptr(node);
    edit->leaf_p = &node->slots[0];
    edit->adjust_count_on = node;
    edit->set[0].ptr = &edit->array->root;
    edit->set[0].to = assoc_array_node_to_ptr(node);
    return edit;
}

// Real segments run from 0 to 15, so this value cannot collide with one.
constexpr u8 SEGMENT_FIXED = 0xff;  // a metadata slot: its segment is its slot number

// The terminal node is full: split it in two (after a shortcut when all keys agree at this
// level).
assoc_edit* insert_into_full_node(assoc_edit* edit, const key_source& key, walk_result* result)
{
    // The old node is never changed in place. Its entries are copied into n0 and, for the shared
    // segment, n1 below it; a single link then switches readers from the old node to the new ones.
    const assoc_array_key_ops* ops = edit->ops;
    assoc_array* array = edit->array;
    assoc_node* node = result->terminal_node.node;
    int level = result->terminal_node.level;
    u8* seg = edit->segment_cache;
    bool has_meta = false;

    // No slot is empty here, since the caller has looked for a free one, so each pointer can be
    // taken as a leaf or metadata.
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr* ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr)) {
            seg[i] = SEGMENT_FIXED;
            has_meta = true;
        } else {
            seg[i] = u8(leaf_segment(ops, ptr, level));
        }
    }
    // The extra entry behind the slots stands for the key being inserted.
    seg[ASSOC_ARRAY_FAN_OUT] = u8(segment_of(key.chunk(level), level));

    assoc_array_ptr* back = node->back_pointer;
    int parent_slot = node->parent_slot;
    assoc_shortcut* new_s0 = nullptr;

    // With metadata in the node its level cannot change, because metadata is found by slot number
    // at exactly this level.
    bool all_same = !has_meta;
    for (int i = 0; all_same && i < ASSOC_ARRAY_FAN_OUT; i++)
        all_same = seg[i] == seg[ASSOC_ARRAY_FAN_OUT];
    if (all_same) {
        // The keys share more levels: skip them with a shortcut.
        int diff = 0x7fffffff;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            int x = key_difference(key, node->slots[i]);
            // Equal keys would have been replaced, and all agree at this level.
            BUG_ON(x < level + ASSOC_ARRAY_LEVEL_STEP);
            diff = min(diff, x);
        }
        // Rounded down to the start of a segment: a first difference at bit 22 gives level 20,
        // where bits 20 to 23 separate at least two of the keys.
        int skip_to = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
        new_s0 = new_shortcut(skip_to);
        if (!new_s0)
            return nullptr;
        // New records are entered in new_meta as soon as they exist, so that
        // assoc_array_cancel_edit can free them if a later allocation fails.
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);
        int keylen = (skip_to + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        for (int i = 0; i < keylen; i++)
            new_s0->index_key[i] = key.chunk(i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
        mask_shortcut_key(new_s0);
        new_s0->back_pointer = back;
        new_s0->parent_slot = parent_slot;
        level = skip_to;
        // The cached segments belonged to the old level, where all were equal; the split needs
        // those of the new one.
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            seg[i] = u8(leaf_segment(ops, node->slots[i], level));
        seg[ASSOC_ARRAY_FAN_OUT] = u8(segment_of(key.chunk(level), level));
    }

    // The segment that two entries share goes one level down.
    int shared = -1;
    // Two entries must share a segment. Leaves never select a slot that holds metadata, so with m
    // metadata slots there are 17 - m keys for 16 - m segments.
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT + 1 && shared < 0; i++) {
        if (seg[i] == SEGMENT_FIXED)
            continue;
        for (int j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++) {
            if (seg[j] == seg[i]) {
                shared = seg[i];
                break;
            }
        }
    }
    BUG_ON(shared < 0);

    assoc_node* n0 = new_node();
    if (!n0)
        return nullptr;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    assoc_node* n1 = new_node();
    if (!n1)
        return nullptr;
    edit->new_meta[1] = assoc_array_node_to_ptr(n1);

    if (new_s0) {
        new_s0->next_node = assoc_array_node_to_ptr(n0);
        n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
        n0->parent_slot = 0;
    } else {
        n0->back_pointer = back;
        n0->parent_slot = u8(parent_slot);
    }
    // The new leaf is not counted yet. Applying the edit adds it from adjust_count_on upwards,
    // which reaches n0 from n1 as well.
    n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    n1->back_pointer = assoc_array_node_to_ptr(n0);
    n1->parent_slot = u8(shared);
    n0->slots[shared] = assoc_array_node_to_ptr(n1);

    // Metadata keeps its slot; its back pointer moves to the new node when applied.
    int nbp = 0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr* ptr = node->slots[i];
        if (!assoc_array_ptr_is_meta(ptr))
            continue;
        // The children are still part of the live tree, so their back pointers are only noted here
        // and written when the edit is applied.
        n0->slots[i] = ptr;
        if (assoc_array_ptr_is_shortcut(ptr))
            edit->set_backpointers[nbp++] = &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
        else
            edit->set_backpointers[nbp++] = &assoc_array_ptr_to_node(ptr)->back_pointer;
    }
    edit->set_backpointers_to = assoc_array_node_to_ptr(n0);

    // Leaves are placed after n1 and the metadata, whose slots are fixed, and may take whatever is
    // left. They fit: at least two of the 17 entries go to n1, which itself takes one slot, so n0
    // holds at most 17 - 2 + 1 = 16.
    int next1 = 0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr* ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr))
            continue;
        if (seg[i] == shared) {
            n1->slots[next1++] = ptr;
            n1->nr_leaves_on_branch++;
        } else {
            int j = 0;
            while (n0->slots[j])
                j++;
            n0->slots[j] = ptr;
        }
    }
    // The slot for the new leaf stays empty until the edit is applied, because the object may
    // still be exchanged by assoc_array_insert_set_object.
    if (seg[ASSOC_ARRAY_FAN_OUT] == shared) {
        edit->leaf_p = &n1->slots[next1++];
        edit->adjust_count_on = n1;
    } else {
        int j = 0;
        while (n0->slots[j])
            j++;
        edit->leaf_p = &n0->slots[j];
        edit->adjust_count_on = n0;
    }
    BUG_ON(next1 < 2);

    // Readers may still be inside the old node, so it is handed to the RCU cleanup. It is freed
    // alone: everything below it lives on under the new nodes.
    edit->excised_meta[0] = assoc_array_node_to_ptr(node);
    edit->set[0].ptr = parent_link(array, back, parent_slot);
    edit->set[0].to = new_s0 ? assoc_array_shortcut_to_ptr(new_s0) : assoc_array_node_to_ptr(n0);
    return edit;
}

// Replaces the object with an equal key, else fills a free slot, else splits the node.
assoc_edit* insert_into_terminal_node(assoc_edit* edit, const key_source& key, walk_result* result)
{
    assoc_node* node = result->terminal_node.node;
    int free_slot = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr* ptr = node->slots[i];
        if (!ptr) {
            // The scan goes on after a free slot is found, since a leaf with the same key may
            // follow and must be replaced rather than doubled.
            free_slot = i;
            continue;
        }
        if (key.index_key && assoc_array_ptr_is_leaf(ptr) &&
            edit->ops->compare_object(assoc_array_ptr_to_leaf(ptr), key.index_key)) {
            // Same key: the object is replaced; counts stay.
            edit->leaf_p = &node->slots[i];
            // Readers may still use the old object, so it is released after the grace period.
            edit->dead_leaf = ptr;
            return edit;
        }
    }
    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        return edit;
    }
    return insert_into_full_node(edit, key, result);
}

// The key leaves a shortcut early: put a node where they part.
assoc_edit* insert_mid_shortcut(assoc_edit* edit, walk_result* result)
{
    assoc_array* array = edit->array;
    assoc_shortcut* shortcut = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    int sc_level = result->wrong_shortcut.sc_level;
    u32 sc_segments = result->wrong_shortcut.sc_segments;
    u32 dissimilarity = result->wrong_shortcut.dissimilarity;

    // Turns the differing bit into a level: with sc_level 0 and dissimilarity 0x200, bit 9 rounds
    // down to level 8, where the new node goes.
    int diff = __builtin_ctz(dissimilarity) + (sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK);
    diff &= ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    BUG_ON(diff < level || diff >= shortcut->skip_to_level);

    assoc_node* n0 = new_node();
    if (!n0)
        return nullptr;
    edit->new_meta[0] = assoc_array_node_to_ptr(n0);
    edit->adjust_count_on = n0;

    assoc_shortcut* new_s0 = nullptr;
    if (diff > level) {
        // The levels before the parting point still agree: keep a shortcut for them.
        new_s0 = new_shortcut(diff);
        if (!new_s0)
            return nullptr;
        edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
        int keylen = (diff + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        memcpy(new_s0->index_key, shortcut->index_key, size_t(keylen) * sizeof(u32));
        // The copied last word may still hold key bits from the parting level on, which are no
        // longer the shortcut's to compare.
        mask_shortcut_key(new_s0);
        new_s0->back_pointer = shortcut->back_pointer;
        new_s0->parent_slot = shortcut->parent_slot;
        new_s0->next_node = assoc_array_node_to_ptr(n0);
        n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
        n0->parent_slot = 0;
    } else {
        n0->back_pointer = shortcut->back_pointer;
        n0->parent_slot = u8(shortcut->parent_slot);
    }
    edit->set[0].ptr = parent_link(array, shortcut->back_pointer, shortcut->parent_slot);
    edit->set[0].to = new_s0 ? assoc_array_shortcut_to_ptr(new_s0) : assoc_array_node_to_ptr(n0);

    // The old keys' segment at the parting level takes what followed the shortcut.
    int sc_slot = int((sc_segments >> (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
    assoc_node* side = assoc_array_ptr_to_node(shortcut->next_node);
    // The new node uses up one segment. If a shortcut from level 4 to 20 is left at level 8, one
    // shortcut covers 4 to 8, the node sits at 8 and a second shortcut covers 12 to 20. Parting at
    // level 16 gives next_level 20, so no second shortcut is needed.
    int next_level = diff + ASSOC_ARRAY_LEVEL_STEP;
    if (next_level < shortcut->skip_to_level) {
        assoc_shortcut* new_s1 = new_shortcut(shortcut->skip_to_level);
        if (!new_s1)
            return nullptr;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
        int keylen = (shortcut->skip_to_level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        // The whole key is copied, not just the part from next_level on, because the walk indexes
        // shortcut words by absolute level.
        memcpy(new_s1->index_key, shortcut->index_key, size_t(keylen) * sizeof(u32));
        new_s1->back_pointer = assoc_array_node_to_ptr(n0);
        new_s1->parent_slot = sc_slot;
        new_s1->next_node = shortcut->next_node;
        n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
    } else {
        n0->slots[sc_slot] = shortcut->next_node;
        // The node moves from below a shortcut into a slot of n0, so its parent slot starts to
        // matter and has to change along with its back pointer.
        edit->set_parent_slot[0].p = &side->parent_slot;
        edit->set_parent_slot[0].to = u8(sc_slot);
        edit->set_backpointers[0] = &side->back_pointer;
        edit->set_backpointers_to = assoc_array_node_to_ptr(n0);
    }

    // Any slot but the one just taken will do, since lookups scan the whole node.
    edit->leaf_p = &n0->slots[sc_slot == 0 ? 1 : 0];
    n0->nr_leaves_on_branch = side->nr_leaves_on_branch;
    edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);
    return edit;
}

// Builds the script without touching the tree; nothing is visible to readers before
// assoc_array_apply_edit. Running out of memory comes back as an error pointer, never as null.
assoc_edit* insert_script(assoc_array* array, const key_source& key, void* object)
{
    // Bit 0 of a slot says "metadata": an odd object address cannot be stored.
    BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));

    assoc_edit* edit = new_edit(array, key.ops);
    if (!edit)
        return static_cast<assoc_edit*>(ERR_PTR(-ENOMEM));
    edit->leaf = assoc_array_leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    walk_result result;
    assoc_edit* done = nullptr;
    switch (assoc_array_walk(array, key, &result)) {
    case walk_tree_empty:
        done = insert_in_empty_tree(edit);
        break;
    case walk_found_terminal_node:
        done = insert_into_terminal_node(edit, key, &result);
        break;
    case walk_found_wrong_shortcut:
        done = insert_mid_shortcut(edit, &result);
        break;
    }
    // The builders return null only when an allocation fails. The script still lists what they did
    // allocate, so cancelling it frees everything.
    if (!done) {
        assoc_array_cancel_edit(edit);
        return static_cast<assoc_edit*>(ERR_PTR(-ENOMEM));
    }
    return edit;
}

// Runs after a grace period, when no reader can still hold a pointer to the replaced object or
// records.
void assoc_array_rcu_cleanup(rcu_head* head)
{
    assoc_edit* edit = container_of(head, &assoc_edit::rcu);
    if (edit->dead_leaf)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
    for (assoc_array_ptr* meta : edit->excised_meta) {
        if (meta)
            kfree(assoc_array_ptr_to_node(meta));  // nodes and shortcuts alike
    }
    if (edit->excised_subtree) {
        assoc_array_ptr* top = edit->excised_subtree;
        if (assoc_array_ptr_is_node(top))
            assoc_array_ptr_to_node(top)->back_pointer = nullptr;
        else
            assoc_array_ptr_to_shortcut(top)->back_pointer = nullptr;
        // The script decides whether the objects go too: clearing and compaction pass the
        // callbacks, deletion passes null.
        assoc_array_destroy_subtree(top, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

}  // namespace

// Calls `iterator` for each object until it returns non-zero, and returns that value. It takes no
// lock itself, so the caller must keep the tree from being freed, by an RCU read section or by
// shutting out writers.
int assoc_array_iterate(const assoc_array* array, int (*iterator)(const void* object, void* iterator_data),
                        void* iterator_data)
{
    return subtree_for_each_leaf(READ_ONCE(array->root), [&](assoc_array_ptr* leaf) {
        return iterator(assoc_array_ptr_to_leaf(leaf), iterator_data);
    });
}

int assoc_array_walk_all(const assoc_array* array, int (*iterator)(const void* object, void* iterator_data),
                         void* iterator_data)
{
    rcu_read_lock();
    int ret = assoc_array_iterate(array, iterator, iterator_data);
    rcu_read_unlock();
    return ret;
}

void* assoc_array_find(const assoc_array* array, const assoc_array_key_ops* ops, const void* index_key)
{
    key_source key = {ops, index_key, nullptr};
    walk_result result;
    // A key that leaves a shortcut early cannot be in the tree, as every key behind the shortcut
    // shares its bits.
    if (assoc_array_walk(array, key, &result) != walk_found_terminal_node)
        return nullptr;
    // A leaf may sit in any slot of the node where its key's path ends.
    assoc_node* node = result.terminal_node.node;
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr* ptr = READ_ONCE(node->slots[slot]);
        if (!ptr || assoc_array_ptr_is_meta(ptr))
            continue;
        void* leaf = assoc_array_ptr_to_leaf(ptr);
        if (ops->compare_object(leaf, index_key))
            return leaf;
    }
    return nullptr;
}

// Frees everything at once without waiting for a grace period, so no reader may still be using the
// tree.
void assoc_array_destroy(assoc_array* array, const assoc_array_key_ops* ops)
{
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

assoc_edit* assoc_array_insert(assoc_array* array, const assoc_array_key_ops* ops, const void* index_key,
                                     void* object)
{
    key_source key = {ops, index_key, nullptr};
    return insert_script(array, key, object);
}

// Exchanges the object of an insertion script before it is applied. The place was chosen by the
// index key, so the new object must carry that same key.
void assoc_array_insert_set_object(assoc_edit* edit, void* object)
{
    BUG_ON(!object);
    BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
    edit->leaf = assoc_array_leaf_to_ptr(object);
}

// Returns null when the key is absent, an error pointer when memory runs out, and otherwise a
// script to apply or cancel.
assoc_edit* assoc_array_delete(assoc_array* array, const assoc_array_key_ops* ops, const void* index_key)
{
    key_source key = {ops, index_key, nullptr};
    walk_result result;
    if (assoc_array_walk(array, key, &result) != walk_found_terminal_node)
        return nullptr;

    assoc_node* node = result.terminal_node.node;
    int slot;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr* ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            break;
    }
    if (slot >= ASSOC_ARRAY_FAN_OUT)
        return nullptr;

    assoc_edit* edit = new_edit(array, ops);
    if (!edit)
        return static_cast<assoc_edit*>(ERR_PTR(-ENOMEM));
    edit->dead_leaf = node->slots[slot];
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;
    edit->adjust_count_by = -1;

    // Emptying the slot alone would leave an empty node behind, whereas an empty tree is expected
    // to have a null root.
    if (array->nr_leaves_on_tree == 1) {
        // The last leaf: the whole tree goes.
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        edit->excised_subtree = array->root;
        edit->ops_for_excised_subtree = nullptr;
        return edit;
    }

    // The count still includes the leaf being deleted: a branch with 17 leaves will have 16, which
    // just fill one node.
    if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
        // Climb while the whole branch above still fits in one node once this leaf is gone.
        assoc_node* top = node;
        bool has_meta = false;
        for (assoc_array_ptr* p : node->slots)
            has_meta |= p && assoc_array_ptr_is_meta(p);
        for (;;) {
            assoc_array_ptr* parent = top->back_pointer;
            if (parent && assoc_array_ptr_is_shortcut(parent))
                parent = assoc_array_ptr_to_shortcut(parent)->back_pointer;
            if (!parent)
                break;
            assoc_node* pn = assoc_array_ptr_to_node(parent);
            if (pn->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
                break;
            top = pn;
        }
        // A lone node without metadata is already as compact as it can be, so emptying the slot is
        // enough.
        if (has_meta || top != node) {
            assoc_node* n = new_node();
            if (!n) {
                assoc_array_cancel_edit(edit);
                return static_cast<assoc_edit*>(ERR_PTR(-ENOMEM));
            }
            edit->new_meta[0] = assoc_array_node_to_ptr(n);
            int count = 0;
            assoc_array_ptr* dead = edit->dead_leaf;
            subtree_for_each_leaf(assoc_array_node_to_ptr(top), [&](assoc_array_ptr* leaf) {
                if (leaf != dead) {
                    BUG_ON(count >= ASSOC_ARRAY_FAN_OUT);
                    n->slots[count++] = leaf;
                }
                return 0;
            });
            BUG_ON((unsigned long)count != top->nr_leaves_on_branch - 1);
            // Already the count after the deletion. Applying the edit climbs from the old node
            // through the old back pointers: it lowers the ancestors above `top` but never passes
            // through n.
            n->nr_leaves_on_branch = unsigned(count);
            n->back_pointer = top->back_pointer;
            n->parent_slot = top->parent_slot;
            edit->set[1].ptr = parent_link(array, top->back_pointer, top->parent_slot);
            edit->set[1].to = assoc_array_node_to_ptr(n);
            edit->excised_subtree = assoc_array_node_to_ptr(top);
            // The leaves live on in the new node, so only the old records may be freed; the
            // deleted object is released through dead_leaf.
            edit->ops_for_excised_subtree = nullptr;
        }
    }
    return edit;
}

// Returns null for an empty tree. Unlike assoc_array_destroy, it lets readers finish: the old tree
// and its objects are freed after the grace period.
assoc_edit* assoc_array_clear(assoc_array* array, const assoc_array_key_ops* ops)
{
    if (!array->root)
        return nullptr;
    assoc_edit* edit = new_edit(array, ops);
    if (!edit)
        return static_cast<assoc_edit*>(ERR_PTR(-ENOMEM));
    edit->set[0].ptr = &array->root;
    edit->set[0].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}

// Carries out a script and takes ownership of it; the caller must not touch or cancel it
// afterwards. The script points into the tree as it was when built, so writers must be kept out
// from the building of a script until it has been applied.
void assoc_array_apply_edit(assoc_edit* edit)
{
    // Each group is visible only after the one before: new records are complete before
    // anything points at them.
    smp_wmb();
    if (edit->leaf_p)
        WRITE_ONCE(*edit->leaf_p, edit->leaf);
    smp_wmb();
    // Parent slots go before back pointers. A reader climbing by the old back pointer reaches a
    // shortcut and uses that shortcut's slot; one that sees the new back pointer must find the new
    // slot.
    for (auto& s : edit->set_parent_slot) {
        if (s.p)
            WRITE_ONCE(*s.p, s.to);
    }
    smp_wmb();
    for (assoc_array_ptr** bp : edit->set_backpointers) {
        if (bp)
            WRITE_ONCE(*bp, edit->set_backpointers_to);
    }
    smp_wmb();
    // Switching these links retires the old records. Readers already inside can still leave
    // through the old back pointers, which is why freeing waits for RCU.
    for (auto& s : edit->set) {
        if (s.ptr)
            WRITE_ONCE(*s.ptr, s.to);
    }

    assoc_array* array = edit->array;
    if (!array->root) {
        array->nr_leaves_on_tree = 0;
    } else if (edit->adjust_count_on) {
        // Every node on the way to the root counts the leaves below it. Shortcuts keep no count
        // and are passed over.
        assoc_node* node = edit->adjust_count_on;
        for (;;) {
            node->nr_leaves_on_branch += edit->adjust_count_by;
            assoc_array_ptr* ptr = node->back_pointer;
            if (ptr && assoc_array_ptr_is_shortcut(ptr))
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
            if (!ptr)
                break;
            node = assoc_array_ptr_to_node(ptr);
        }
        array->nr_leaves_on_tree += edit->adjust_count_by;
    }
    call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

// Drops a script that was not applied. The tree is unchanged and the object to be inserted remains
// the caller's. Null and error pointers are accepted, so the result of a builder can be passed
// unchecked.
void assoc_array_cancel_edit(assoc_edit* edit)
{
    if (IS_ERR_OR_NULL(edit))
        return;
    for (assoc_array_ptr* meta : edit->new_meta) {
        if (meta)
            kfree(assoc_array_ptr_to_node(meta));
    }
    kfree(edit);
}

// Rebuilds the tree with the objects for which `iterator` returns true, then replaces the old tree
// in a single step. Readers see either the complete old tree or the complete new one; writers must
// be kept out throughout.
int assoc_array_gc(assoc_array* array, const assoc_array_key_ops* ops,
                   bool (*iterator)(void* object, void* iterator_data), void* iterator_data)
{
    if (!array->root)
        return 0;

    // The new tree is private until the switch, so its scripts apply at once; their
    // cleanup (all empty) still waits for the grace period like any other.
    assoc_array new_array;
    assoc_array_init(&new_array);
    int err = subtree_for_each_leaf(array->root, [&](assoc_array_ptr* leaf) {
        void* obj = assoc_array_ptr_to_leaf(leaf);
        if (!iterator(obj, iterator_data))
            return 0;
        key_source key = {ops, nullptr, obj};
        assoc_edit* e = insert_script(&new_array, key, obj);
        if (IS_ERR(e))
            return int(PTR_ERR(e));
        // The script refers to new_array, which lives on this stack, and its cleanup may run after
        // the function has returned. That works because assoc_array_rcu_cleanup never reads
        // edit->array.
        assoc_array_apply_edit(e);
        return 0;
    });

    assoc_edit* edit = err ? nullptr : new_edit(array, ops);
    if (!edit) {
        // Drop the references that keep took on the copies; the old tree is untouched.
        assoc_array_destroy(&new_array, ops);
        return -ENOMEM;
    }
    edit->set[0].ptr = &array->root;
    // The root can simply be taken over: the topmost record has a null back pointer and does not
    // refer to new_array. If nothing was kept, this is null and the tree becomes empty.
    edit->set[0].to = new_array.root;
    edit->excised_subtree = array->root;
    // The old tree gives up its hold on all its objects, kept ones included; those live on through
    // what `iterator` took for the new tree.
    edit->ops_for_excised_subtree = ops;
    assoc_array_apply_edit(edit);
    // The script has no adjust_count_on, so applying it does not set the number of leaves of the
    // new tree.
    array->nr_leaves_on_tree = new_array.nr_leaves_on_tree;
    return 0;
}

}  // namespace varnu
