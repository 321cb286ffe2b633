// The XArray (see include/varnu/xarray.h).
//
// Publish order for lockless readers: a node is filled in completely before the slot or head
// that leads to it is written (rcu_assign_pointer), and a node leaves the tree before it is
// handed to call_rcu, so a reader that still holds it sees retry entries, never freed memory.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>
#include <varnu/xarray.h>

namespace varnu {

namespace {

// The head may be null, a single entry for index 0 or a tagged pointer to the top node, so callers
// test the result with xa_is_node before they use it as a tree.
void* xa_head(const xarray* xa) { return rcu_dereference(xa->head); }
void* xa_entry(const radix_tree_node* node, unsigned offset) { return rcu_dereference(node->slots[offset]); }

void xa_mark_set(xarray* xa, xa_mark_t mark) { xa->flags |= XA_FLAGS_MARK(mark); }
void xa_mark_clear(xarray* xa, xa_mark_t mark) { xa->flags &= ~XA_FLAGS_MARK(mark); }

// A zero entry keeps an index occupied while callers of the simple layer see null there.
void* xa_zero_to_null(void* entry) { return xa_is_zero(entry) ? nullptr : entry; }

// The cursor is at the head or in a restart or bounds state.
bool xas_top(const radix_tree_node* node) { return reinterpret_cast<uintptr_t>(node) <= 3; }
// A null cursor node means the entry sits in the head. Low tag bits mean the field holds a state
// or an error, which must not be dereferenced.
bool xas_not_node(const radix_tree_node* node) { return (reinterpret_cast<uintptr_t>(node) & 3) || !node; }
// In a frozen state the cursor has not yet handed out its current index, so __xas_next and
// __xas_prev look that index up first instead of stepping past it.
bool xas_frozen(const radix_tree_node* node) { return reinterpret_cast<uintptr_t>(node) & 2; }

// Returns null so that a walk can record that it left the tree and report "no entry" in one
// return.
void* set_bounds(xa_cursor* xas)
{
    xas->node = XAS_BOUNDS;
    return nullptr;
}

unsigned get_offset(u32 index, const radix_tree_node* node) { return (index >> node->shift) & XA_CHUNK_MASK; }
void xas_set_offset(xa_cursor* xas) { xas->offset = u8(get_offset(xas->index, xas->node)); }

// The index of slot `offset` of the cursor's node.
void xas_move_index(xa_cursor* xas, unsigned offset)
{
    unsigned shift = xas->node->shift;
    // The bits above this node's span are kept and the rest replaced. With 64-slot nodes, index
    // 5000 in a node of shift 6 has base 4096, and offset 3 gives 4288. A top node whose span
    // reaches 32 bits takes base 0, since shifting a u32 by 32 or more is undefined.
    u32 base = shift + XA_CHUNK_SHIFT >= 32 ? 0 : xas->index & (~u32(0) << (shift + XA_CHUNK_SHIFT));
    xas->index = base + (u32(offset) << shift);
}

// The offset may reach XA_CHUNK_SIZE, which is one past the last slot. The index is then the first
// one after this node, or 0 if the node ended at the top of the index space, and callers test for
// both.
void xas_next_offset(xa_cursor* xas)
{
    xas->offset++;
    xas_move_index(xas, xas->offset);
}

// The highest index the head covers.
u32 max_index(const void* entry)
{
    // A head that is not a node can serve index 0 and no other, and an empty head counts the same
    // way.
    if (!xa_is_node(entry))
        return 0;
    return xa_shift_maxindex(xa_to_node(entry)->shift);
}

void xas_update(const xa_cursor* xas, radix_tree_node* node)
{
    if (xas->update)
        xas->update(node);
}

// Leaves the cursor naming the very slot whose entry is returned, which is what later stores, mark
// changes and steps to a neighbour work on.
void* xas_descend(xa_cursor* xas, radix_tree_node* node)
{
    unsigned offset = get_offset(xas->index, node);
    void* entry = xa_entry(node, offset);
    xas->node = node;
    xas->offset = u8(offset);
    return entry;
}

// Gives the entry from which a walk goes down. A cursor still inside the tree resumes at its own
// slot, an error stays in place and yields null, and otherwise the walk begins at the head.
void* xas_start(xa_cursor* xas)
{
    if (xas_valid(xas))
        return xas_reload(xas);
    if (xas_error(xas))
        return nullptr;
    void* entry = xa_head(xas->array);
    if (!xa_is_node(entry)) {
        // A lone entry in the head answers for index 0, so a higher index is out of bounds.
        if (xas->index)
            return set_bounds(xas);
    } else if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
        return set_bounds(xas);
    }
    xas->node = nullptr;
    return entry;
}

// The array field is overwritten to mark the node as dead, but its parent, offset and slots stay
// readable until the grace period ends.
void xa_node_free(radix_tree_node* node)
{
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

// Nodes preallocated by xas_nomem that no store used: never published, so no grace period.
void xas_destroy(xa_cursor* xas)
{
    radix_tree_node* node = xas->alloc;
    xas->alloc = nullptr;
    while (node) {
        // Spare nodes are chained through their parent field. The link is read before the node is
        // freed and cleared so that the node goes back to the cache without it.
        radix_tree_node* next = node->parent;
        node->parent = nullptr;
        kmem_cache_free(radix_tree_node_cachep, node);
        node = next;
    }
}

// Takes a spare node from xas_nomem if there is one, else tries an allocation that does not sleep.
// On failure the error goes into the cursor, which is how the retry loops learn that they must
// supply memory. The cursor's node becomes the parent, and the caller still has to link the new
// node into the slot.
radix_tree_node* xas_alloc(xa_cursor* xas, unsigned shift)
{
    radix_tree_node* parent = xas->node;
    radix_tree_node* node = xas->alloc;
    if (xas_invalid(xas))
        return nullptr;
    if (node) {
        xas->alloc = node->parent;
    } else {
        gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
        if (xas->array->flags & XA_FLAGS_ACCOUNT)
            gfp |= __GFP_ACCOUNT;
        node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        if (!node) {
            xas_set_err(xas, -ENOMEM);
            return nullptr;
        }
    }
    if (parent) {
        node->offset = xas->offset;
        // The parent's count covers child nodes as well as entries, so it goes up here, before the
        // caller fills the slot.
        parent->count++;
        xas_update(xas, parent);
    } else {
        node->offset = 0;
    }
    node->shift = u8(shift);
    node->count = 0;
    node->value_count = 0;
    node->parent = parent;
    node->array = xas->array;
    return node;
}

// Releases a whole subtree that was just replaced: readers still inside it see retry entries.
void xas_free_nodes(const xa_cursor* xas, radix_tree_node* top)
{
    unsigned offset = 0;
    radix_tree_node* node = top;
    for (;;) {
        void* entry = node->slots[offset];
        // Depth-first walk without a stack: it goes down at a child node and finds its way back
        // through parent and offset. At shift 0 a slot is never followed.
        if (node->shift && xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        // Slots leading to child nodes keep their pointers. A reader that follows one reaches a
        // node whose own entries have become retry entries.
        if (entry)
            rcu_assign_pointer(node->slots[offset], XA_RETRY_ENTRY);
        offset++;
        while (offset == XA_CHUNK_SIZE) {
            radix_tree_node* parent = node->parent;
            // When a node is finished, the walk resumes in its parent at the slot after it.
            // Several levels can end at once, hence the inner loop.
            offset = node->offset + 1u;
            node->count = 0;
            node->value_count = 0;
            xas_update(xas, node);
            xa_node_free(node);
            // The parent of the top node belongs to the tree that remains, so the walk must not
            // continue into it.
            if (node == top)
                return;
            node = parent;
        }
    }
}

// Makes the tree tall enough for the cursor's index. Returns the shift of the level above the
// top node (0 when the head can hold the index), or -ENOMEM with the error in the cursor.
int xas_expand(xa_cursor* xas, void* head)
{
    xarray* xa = xas->array;
    radix_tree_node* node = nullptr;
    unsigned shift = 0;
    u32 max = xas->index;

    if (!head) {
        if (max == 0)
            return 0;
        // With 64-slot nodes, index 5000 gives 5000, then 78, then 1, so the loop stops at shift
        // 12 and 18 is returned. The caller subtracts one level before it allocates, so the top
        // node gets shift 12.
        while ((max >> shift) >= XA_CHUNK_SIZE)
            shift += XA_CHUNK_SHIFT;
        return int(shift + XA_CHUNK_SHIFT);
    }
    if (xa_is_node(head)) {
        node = xa_to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    // With no cursor node, xas_alloc makes nodes without a parent, as a new top needs.
    xas->node = nullptr;

    // Each round puts one node above the current head, with the old head in slot 0. If memory runs
    // out midway, the levels already added form a valid tree and the next attempt goes on from
    // there.
    while (max > max_index(head)) {
        node = xas_alloc(xas, shift);
        if (!node)
            return -ENOMEM;
        node->count = 1;
        if (xa_is_value(head))
            node->value_count = 1;
        RCU_INIT_POINTER(node->slots[0], head);

        // The new top inherits the array-level marks for slot 0.
        for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
            if (xa_track_free(xa) && mark == XA_FREE_MARK) {
                // The other slots of the new top are empty and therefore free. If the old tree was
                // full, slot 0 loses the free mark and the array gains it, because there is now
                // room above.
                xa_node_mark_all(node, XA_FREE_MARK);
                if (!xa_marked(xa, XA_FREE_MARK)) {
                    xa_node_mark_clear(node, 0, XA_FREE_MARK);
                    xa_mark_set(xa, XA_FREE_MARK);
                }
            } else if (xa_marked(xa, mark)) {
                xa_node_mark_set(node, 0, mark);
            }
        }

        // The new node is complete: only now does anything lead to it.
        if (xa_is_node(head)) {
            // The old top needs its parent and offset in place before the new head is published,
            // since walks that climb out of it depend on both.
            xa_to_node(head)->offset = 0;
            rcu_assign_pointer(xa_to_node(head)->parent, node);
        }
        head = xa_mk_node(node);
        rcu_assign_pointer(xa->head, head);
        xas_update(xas, node);
        shift += XA_CHUNK_SHIFT;
    }
    xas->node = node;
    return int(shift);
}

// Builds the path to the cursor's index and returns the entry there. allow_root: the entry may
// live in the head when the index is 0.
void* xas_create(xa_cursor* xas, bool allow_root)
{
    xarray* xa = xas->array;
    radix_tree_node* node = xas->node;
    void* entry;
    void** slot;
    int shift;
    const int order = xas->shift;

    if (xas_top(node)) {
        entry = xa->head;
        xas->node = nullptr;
        // In such an array an empty head still means that index 0 is taken. Passing a zero entry
        // to xas_expand makes it keep that reservation in slot 0 when the tree grows.
        if (!entry && xa_zero_busy(xa))
            entry = XA_ZERO_ENTRY;
        shift = xas_expand(xas, entry);
        if (shift < 0)
            return nullptr;
        // The head could hold this index but may not hold this entry, so one level is asked for.
        if (!shift && !allow_root)
            shift = XA_CHUNK_SHIFT;
        // xas_expand may have put new nodes on top, so the head is read again.
        entry = xa->head;
        slot = &xa->head;
    } else if (xas_error(xas)) {
        return nullptr;
    } else if (node) {
        // A cursor already in the tree continues from its slot and does not repeat the walk from
        // the head.
        unsigned offset = xas->offset;
        shift = node->shift;
        entry = node->slots[offset];
        slot = &node->slots[offset];
    } else {
        shift = 0;
        entry = xa->head;
        slot = &xa->head;
    }

    // Each round goes down one level, filling an empty slot with a new node, and ends at the level
    // the cursor asks for. A failed allocation leaves the loop with a null entry and the error in
    // the cursor. Nodes linked so far stay, so a retry needs fewer.
    while (shift > order) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            node = xas_alloc(xas, unsigned(shift));
            if (!node)
                break;
            // A new node is empty, so in an array that tracks free indices its slots must be
            // marked before the node can be found.
            if (xa_track_free(xa))
                xa_node_mark_all(node, XA_FREE_MARK);
            rcu_assign_pointer(*slot, xa_mk_node(node));
        } else if (xa_is_node(entry)) {
            node = xa_to_node(entry);
        } else {
            break;
        }
        entry = xas_descend(xas, node);
        slot = &node->slots[xas->offset];
    }
    return entry;
}

// Collapses the tree from the top while the top node holds only slot 0.
void xas_shrink(xa_cursor* xas)
{
    xarray* xa = xas->array;
    radix_tree_node* node = xas->node;

    for (;;) {
        if (node->count != 1)
            break;
        void* entry = node->slots[0];
        // The single entry lies in another slot, so its index is above 0 and the level is still
        // needed.
        if (!entry)
            break;
        // An entry held above the leaf level covers a range of indices, which the head cannot
        // express.
        if (!xa_is_node(entry) && node->shift)
            break;
        // Undoes what xas_create does when it grows such an array: the reservation of index 0 goes
        // back to being an empty head.
        if (xa_is_zero(entry) && xa_zero_busy(xa))
            entry = nullptr;
        // The cursor's node is about to be freed, so the cursor must stop pointing at it.
        xas->node = XAS_BOUNDS;

        rcu_assign_pointer(xa->head, entry);
        if (xa_track_free(xa) && !xa_node_mark_get(node, 0, XA_FREE_MARK))
            xa_mark_clear(xa, XA_FREE_MARK);

        node->count = 0;
        node->value_count = 0;
        // A reader still in the old node must start over once the entry has moved to the head. If
        // slot 0 leads to a child node, that child stays in the tree and the old pointer remains
        // good.
        if (!xa_is_node(entry))
            RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
        xas_update(xas, node);
        xa_node_free(node);
        if (!xa_is_node(entry))
            break;
        node = xa_to_node(entry);
        node->parent = nullptr;
    }
}

// Frees the cursor's node if it became empty, and its ancestors as they empty in turn.
void xas_delete_node(xa_cursor* xas)
{
    // Called after a count went down. Removing an empty node lowers its parent's count, which may
    // empty that one too. The climb stops at the first node with something left, and if that is
    // the top node, xas_shrink tries to lower the tree.
    radix_tree_node* node = xas->node;

    for (;;) {
        if (node->count)
            break;
        radix_tree_node* parent = node->parent;
        xas->node = parent;
        xas->offset = node->offset;
        xa_node_free(node);

        if (!parent) {
            xas->array->head = nullptr;
            xas->node = XAS_BOUNDS;
            return;
        }
        parent->slots[xas->offset] = nullptr;
        parent->count--;
        node = parent;
        xas_update(xas, node);
    }
    if (!node->parent)
        xas_shrink(xas);
}

// Applies the changes a store made to the counts. A drop in count may free the node and move the
// cursor, so callers must not use the node afterwards.
void update_node(xa_cursor* xas, radix_tree_node* node, int count, int values)
{
    if (!node || (!count && !values))
        return;
    node->count = u8(node->count + count);
    node->value_count = u8(node->value_count + values);
    xas_update(xas, node);
    if (count < 0)
        xas_delete_node(xas);
}

// The first slot at or after the cursor's (+1 when advancing) carrying the mark.
unsigned xas_find_chunk(const xa_cursor* xas, bool advance, xa_mark_t mark)
{
    unsigned offset = xas->offset + (advance ? 1u : 0u);
    return xa_node_mark_next(xas->node, mark, offset);
}

void* xas_result(const xa_cursor* xas, void* curr)
{
    if (xas_error(xas))
        return XA_ERROR(xas_error(xas));
    return curr;
}

// The lock the simple layer takes: interrupts off for an interrupt-type array, nothing else
// is needed on one processor without preemption.
unsigned long xa_lock_simple(xarray* xa)
{
    if ((xa->flags & XA_FLAGS_LOCK_MASK) == XA_FLAGS_LOCK_IRQ)
        return local_irq_save();
    return 0;
}

void xa_unlock_simple(xarray* xa, unsigned long flags)
{
    if ((xa->flags & XA_FLAGS_LOCK_MASK) == XA_FLAGS_LOCK_IRQ)
        local_irq_restore(flags);
}

using xa_lock_guard = lock_guard<xa_lock_simple, xa_unlock_simple>;

// After a store that finally failed for lack of memory: a node it linked in and left empty
// would make an array without entries look non-empty, and no erase would ever free it.
// Non-empty nodes on the path stay for the next store there.
void xas_trim_failed(const xa_cursor* xas)
{
    // A fresh cursor is needed because the failed one holds an error instead of a position.
    // xas_load stops at the lowest node that exists on the path. If that node has a count of 0 it
    // is removed, along with ancestors that become empty.
    xa_cursor c = xa_cursor_at(xas->array, xas->index);
    c.update = xas->update;
    xas_load(&c);
    if (xas_invalid(&c) || !c.node || c.node->count)
        return;
    xas_delete_node(&c);
}

// xas_nomem for callers holding the array's lock: a blocking allocation happens with the
// lock dropped as its type says.
bool __xas_nomem(xa_cursor* xas, gfp_t gfp)
{
    // True asks the caller to repeat its operation. Any state but -ENOMEM means the operation has
    // ended, so spare nodes are released and the loop stops.
    if (xas->node != static_cast<radix_tree_node*>(XA_ERROR(-ENOMEM))) {
        xas_destroy(xas);
        return false;
    }
    if (xas->array->flags & XA_FLAGS_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    radix_tree_node* node;
    bool irq_lock = (xas->array->flags & XA_FLAGS_LOCK_MASK) == XA_FLAGS_LOCK_IRQ;
    if (gfpflags_allow_blocking(gfp) && irq_lock) {
        // A blocking allocation may sleep, so interrupts are on while it runs. The array can
        // change in that time, so nothing learnt from it before this point may be relied on
        // afterwards.
        local_irq_enable();
        node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        local_irq_disable();
    } else {
        node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    }
    if (!node) {
        // The cursor keeps -ENOMEM, so the caller's xas_error or xas_result reports it.
        xas_destroy(xas);
        xas_trim_failed(xas);
        return false;
    }
    node->parent = xas->alloc;
    xas->alloc = node;
    // Drops the error and the old position together, so the retry walks again from the head.
    xas->node = XAS_RESTART;
    return true;
}

}  // namespace

// ---- the cursor layer ----

void* xas_load(xa_cursor* xas)
{
    void* entry = xas_start(xas);
    while (xa_is_node(entry)) {
        radix_tree_node* node = xa_to_node(entry);
        // The cursor asks for a larger span than this node's slots have, so the walk stops and
        // returns the node itself as the entry.
        if (xas->shift > node->shift)
            break;
        entry = xas_descend(xas, node);
        if (node->shift == 0)
            break;
    }
    return entry;
}

// For callers that do not need a lock dropped around the allocation. It adds one node to the
// cursor per call and is meant for the condition of a do-while loop around the operation.
bool xas_nomem(xa_cursor* xas, gfp_t gfp)
{
    if (xas->node != static_cast<radix_tree_node*>(XA_ERROR(-ENOMEM))) {
        xas_destroy(xas);
        return false;
    }
    if (xas->array->flags & XA_FLAGS_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    auto node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    if (!node) {
        xas_destroy(xas);
        xas_trim_failed(xas);
        return false;
    }
    node->parent = xas->alloc;
    xas->alloc = node;
    xas->node = XAS_RESTART;
    return true;
}

// Puts the entry at the cursor and returns what was there. A null entry erases and so allocates
// nothing, while any other may build nodes. On an error or an index outside the tree nothing is
// stored, and callers read the cursor for the outcome.
void* xas_store(xa_cursor* xas, void* entry)
{
    void* first;
    if (entry) {
        // In an empty array such an entry gets a node of its own even at index 0.
        bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
        first = xas_create(xas, allow_root);
    } else {
        first = xas_load(xas);
    }
    if (xas_invalid(xas))
        return first;
    // An unchanged slot keeps its marks and counts.
    if (first == entry)
        return first;

    radix_tree_node* node = xas->node;
    void** slot = node ? &node->slots[xas->offset] : &xas->array->head;

    // A lockless marked search must never find an empty slot that still looks marked.
    if (!entry)
        xas_init_marks(xas);

    rcu_assign_pointer(*slot, entry);
    // Replacing a child node drops the subtree below it. This comes after the slot is written, so
    // new readers can no longer enter that subtree.
    if (xa_is_node(first) && (!node || node->shift))
        xas_free_nodes(xas, xa_to_node(first));
    if (!node)
        return first;
    // Filling an empty slot gives 1 - 0 = +1, erasing gives 0 - 1 = -1 and replacing gives 0. The
    // next line does the same for value entries: a value replaced by a pointer gives -1.
    int count = int(!first) - int(!entry);
    int values = int(!xa_is_value(first)) - int(!xa_is_value(entry));
    update_node(xas, node, count, values);
    return first;
}

namespace {

// Every case of the walk; xas_find below takes the common step itself.
__noinline void* xas_find_walk(xa_cursor* xas, u32 max)
{
    // A finished or failed search stays so, and calling again keeps returning null.
    if (xas_error(xas) || xas->node == XAS_BOUNDS)
        return nullptr;
    if (xas->index > max)
        return set_bounds(xas);

    if (!xas->node) {
        // At the head: index 0 was handed out, and nothing lies above it.
        xas->index = 1;
        return set_bounds(xas);
    }
    if (xas->node == XAS_RESTART) {
        // After a restart the current index has not been handed out yet, so it is tried before the
        // walk moves on.
        void* entry = xas_load(xas);
        if (entry || xas_not_node(xas->node))
            return entry;
    } else if (!xas->node->shift && xas->offset != (xas->index & XA_CHUNK_MASK)) {
        // The index has moved away from the slot, so the offset is worked out from it again. With
        // 64-slot nodes, index 10 gives (9 & 63) + 1 = 10, and the step below then looks at 11.
        xas->offset = u8(((xas->index - 1) & XA_CHUNK_MASK) + 1);
    }

    xas_next_offset(xas);
    if (xas->index == 0)
        return set_bounds(xas);

    while (xas->node && xas->index <= max) {
        if (xas->offset == XA_CHUNK_SIZE) {
            // The node is used up. The walk climbs to the slot after it in the parent, and the
            // index already has the value that belongs to that slot.
            xas->offset = u8(xas->node->offset + 1);
            xas->node = xas->node->parent;
            continue;
        }
        void* entry = xa_entry(xas->node, xas->offset);
        if (xa_is_node(entry)) {
            xas->node = xa_to_node(entry);
            xas->offset = 0;
            continue;
        }
        // A sibling repeats an entry that began at an earlier slot, so it is passed over.
        if (entry && !xa_is_sibling(entry))
            return entry;
        xas_next_offset(xas);
        // Wrapped past the top of the index space: nothing lies beyond.
        if (xas->index == 0)
            break;
    }
    xas->node = XAS_BOUNDS;
    return nullptr;
}

}  // namespace

void* xas_find(xa_cursor* xas, u32 max)
{
    // The step within a leaf needs no register of the full walk.
    if (void* entry = xas_find_in_leaf(xas, max))
        return entry;
    return xas_find_walk(xas, max);
}

// The end state tells two kinds of null apart. XAS_RESTART means the search passed max. XAS_BOUNDS
// means it left the tree with an index still within max. A search for free slots may also return
// null with the cursor on an empty slot. __xa_alloc depends on this difference.
void* xas_find_marked(xa_cursor* xas, u32 max, xa_mark_t mark)
{
    bool advance = true;
    void* entry;

    if (xas_error(xas))
        return nullptr;
    if (xas->index > max)
        goto max;

    // The entry in the head was already handed out. Index 1 is the next candidate and lies outside
    // the tree.
    if (!xas->node) {
        xas->index = 1;
        goto out;
    } else if (xas_top(xas->node)) {
        // This search is just starting, so the slot of the current index is itself a candidate and
        // must not be skipped.
        advance = false;
        entry = xa_head(xas->array);
        xas->node = nullptr;
        if (xas->index > max_index(entry))
            goto out;
        if (!xa_is_node(entry)) {
            if (xa_marked(xas->array, mark))
                return entry;
            xas->index = 1;
            goto out;
        }
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }

    while (xas->index <= max) {
        if (xas->offset == XA_CHUNK_SIZE) {
            xas->offset = u8(xas->node->offset + 1);
            xas->node = xas->node->parent;
            // The top node is used up. If slots 0 to 63 of a single 64-slot node have no mark, the
            // index is now 64, the first beyond the tree.
            if (!xas->node)
                break;
            advance = false;
            continue;
        }

        unsigned offset = xas_find_chunk(xas, advance, mark);
        if (offset > xas->offset) {
            // The search moved, so the slot found has not been examined yet and the next look must
            // include it.
            advance = false;
            xas_move_index(xas, offset);
            // Mind the wrap past the top of the index space.
            if (xas->index - 1 >= max)
                goto max;
            xas->offset = u8(offset);
            // No slot in the rest of this node has the mark, so the next round climbs.
            if (offset == XA_CHUNK_SIZE)
                continue;
        }

        entry = xa_entry(xas->node, xas->offset);
        // When free slots are sought, an empty slot is the answer and is returned as null with the
        // cursor on it.
        if (!entry && !(xa_track_free(xas->array) && mark == XA_FREE_MARK)) {
            // A marked empty slot: step over it rather than find it again.
            advance = true;
            continue;
        }
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }

out:
    if (xas->index > max)
        goto max;
    return set_bounds(xas);
max:
    xas->node = XAS_RESTART;
    return nullptr;
}

void* xas_find_conflict(xa_cursor* xas)
{
    if (xas_error(xas) || xas->node == XAS_BOUNDS)
        return nullptr;
    if (xas_top(xas->node)) {
        void* curr = xas_load(xas);
        if (curr)
            return curr;
        return nullptr;
    }
    // The range is one index here, and its entry was handed out by the first call.
    return set_bounds(xas);
}

void xas_create_range(xa_cursor* xas)
{
    u32 first = xas->index;
    u32 span = u32(xas->sibs + 1) << xas->shift;
    u32 last = first + span - 1;
    // The end of the range wrapped past the top of the index space, so it is held at the last
    // index.
    if (last < first)
        last = XA_INDEX_MAX;
    for (u32 index = first;;) {
        xas->index = index;
        xas->node = XAS_RESTART;
        xas_create(xas, false);
        if (xas_error(xas))
            return;
        // One pass per leaf is enough, so the index jumps to the next one: with 64-slot nodes, 10
        // goes to 64 and then to 128. After the last leaf the sum wraps to 0.
        u32 next = (index | XA_CHUNK_MASK) + 1;
        if (next == 0 || next > last)
            break;
        index = next;
    }
    xas->index = first;
    xas->node = XAS_RESTART;
}

bool xas_get_mark(const xa_cursor* xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return false;
    if (!xas->node)
        return xa_marked(xas->array, mark);
    return xa_node_mark_get(xas->node, xas->offset, mark);
}

// A mark on a slot of an upper node says that something below it has the mark. The climb can stop
// at a slot that already has it, since the levels above must have it too. If the climb passes the
// top node, the array-level mark is set.
void xas_set_mark(const xa_cursor* xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return;
    radix_tree_node* node = xas->node;
    unsigned offset = xas->offset;
    while (node) {
        if (xa_node_mark_set(node, offset, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (!xa_marked(xas->array, mark))
        xa_mark_set(xas->array, mark);
}

void xas_clear_mark(const xa_cursor* xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return;
    radix_tree_node* node = xas->node;
    unsigned offset = xas->offset;
    while (node) {
        if (!xa_node_mark_clear(node, offset, mark))
            return;
        // Another slot of this node still has the mark, so the levels above must keep theirs.
        if (xa_node_mark_any(node, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (xa_marked(xas->array, mark))
        xa_mark_clear(xas->array, mark);
}

// Gives the slot the marks of an empty one: free if the array tracks that, and no others.
void xas_init_marks(const xa_cursor* xas)
{
    for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
        if (xa_track_free(xas->array) && mark == XA_FREE_MARK)
            xas_set_mark(xas, mark);
        else
            xas_clear_mark(xas, mark);
    }
}

// Lets the caller leave its critical section during an iteration. The index moves past the current
// slot and the next step walks from the head, so no node pointer is kept. At shift 6, index 70
// becomes 64 + 64 = 128.
void xas_pause(xa_cursor* xas)
{
    radix_tree_node* node = xas->node;
    if (xas_invalid(xas))
        return;
    xas->node = XAS_RESTART;
    if (node) {
        unsigned shift = node->shift;
        u32 low = shift ? (u32(1) << shift) - 1 : 0;
        xas->index = (xas->index & ~low) + (u32(1) << shift);
        if (xas->index == 0)
            xas->node = XAS_BOUNDS;
    } else {
        xas->index++;
    }
}

void* __xas_next(xa_cursor* xas)
{
    if (!xas_frozen(xas->node)) {
        xas->index++;
        // Ran off the top of the index space.
        if (xas->index == 0)
            return set_bounds(xas);
    }
    if (!xas->node)
        return set_bounds(xas);
    if (xas_not_node(xas->node))
        return xas_load(xas);

    // In an upper node the old slot may cover the new index as well. At shift 6, indices 70 and 71
    // both fall in slot 1, so the offset stays.
    if (xas->offset != get_offset(xas->index, xas->node))
        xas->offset++;
    while (xas->offset == XA_CHUNK_SIZE) {
        xas->offset = u8(xas->node->offset + 1);
        xas->node = xas->node->parent;
        if (!xas->node)
            return set_bounds(xas);
    }
    for (;;) {
        void* entry = xa_entry(xas->node, xas->offset);
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

void* __xas_prev(xa_cursor* xas)
{
    if (!xas_frozen(xas->node)) {
        // Ran off the bottom of the index space.
        if (xas->index == 0)
            return set_bounds(xas);
        xas->index--;
    }
    if (!xas->node)
        return set_bounds(xas);
    if (xas_not_node(xas->node))
        return xas_load(xas);

    if (xas->offset != get_offset(xas->index, xas->node))
        xas->offset--;
    // Stepping below slot 0 wraps the 8-bit offset to 255. With 64-slot nodes, going from 128 to
    // 127 climbs to the parent's slot 1 and comes down at slot 63 of that child.
    while (xas->offset == 255) {
        xas->offset = u8(xas->node->offset - 1);
        xas->node = xas->node->parent;
        if (!xas->node)
            return set_bounds(xas);
    }
    for (;;) {
        void* entry = xa_entry(xas->node, xas->offset);
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

// ---- the simple layer ----

void* xa_load(xarray* xa, u32 index)
{
    xa_cursor xas = xa_cursor_at(xa, index);
    void* entry;
    rcu_read_lock();
    do {
        // A reservation is turned into null before the retry test, so it reads as an empty index.
        // A retry entry means the node was replaced during the walk, and the lookup is repeated.
        entry = xa_zero_to_null(xas_load(&xas));
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();
    return entry;
}

void* __xa_store(xarray* xa, u32 index, void* entry, gfp_t gfp)
{
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return XA_ERROR(-EINVAL);
    // Storing null in an array that tracks free indices keeps the index allocated. Erasing is what
    // gives it back.
    if (xa_track_free(xa) && !entry)
        entry = XA_ZERO_ENTRY;
    xa_cursor xas = xa_cursor_at(xa, index);
    void* curr;
    do {
        curr = xas_store(&xas, entry);
        // The slot is now in use and must not be offered by __xa_alloc. If the store failed, the
        // cursor holds an error and this does nothing.
        if (xa_track_free(xa))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return xas_result(&xas, xa_zero_to_null(curr));
}

void* xa_store(xarray* xa, u32 index, void* entry, gfp_t gfp)
{
    xa_lock_guard lock(xa);
    return __xa_store(xa, index, entry, gfp);
}

void* __xa_erase(xarray* xa, u32 index)
{
    xa_cursor xas = xa_cursor_at(xa, index);
    // Storing null needs no memory, so there is no retry loop. xas_store marks the slot free again
    // where that is tracked.
    return xa_zero_to_null(xas_store(&xas, nullptr));
}

void* xa_erase(xarray* xa, u32 index)
{
    xa_lock_guard lock(xa);
    return __xa_erase(xa, index);
}

void* __xa_cmpxchg(xarray* xa, u32 index, void* old, void* entry, gfp_t gfp)
{
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return XA_ERROR(-EINVAL);
    xa_cursor xas = xa_cursor_at(xa, index);
    void* curr;
    do {
        // The comparison is made again on each round, because the array may have changed while
        // memory was being allocated.
        curr = xas_load(&xas);
        if (curr == old) {
            xas_store(&xas, entry);
            if (xa_track_free(xa) && entry && !curr)
                xas_clear_mark(&xas, XA_FREE_MARK);
        }
    } while (__xas_nomem(&xas, gfp));
    return xas_result(&xas, xa_zero_to_null(curr));
}

void* xa_cmpxchg(xarray* xa, u32 index, void* old, void* entry, gfp_t gfp)
{
    xa_lock_guard lock(xa);
    return __xa_cmpxchg(xa, index, old, entry, gfp);
}

int __xa_insert(xarray* xa, u32 index, void* entry, gfp_t gfp)
{
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    // Inserting null reserves the index, so a later insert there fails with -EBUSY.
    if (!entry)
        entry = XA_ZERO_ENTRY;
    xa_cursor xas = xa_cursor_at(xa, index);
    do {
        void* curr = xas_load(&xas);
        if (!curr) {
            xas_store(&xas, entry);
            if (xa_track_free(xa))
                xas_clear_mark(&xas, XA_FREE_MARK);
        } else {
            // An error other than -ENOMEM makes __xas_nomem end the loop, and it then becomes the
            // return value.
            xas_set_err(&xas, -EBUSY);
        }
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

int xa_insert(xarray* xa, u32 index, void* entry, gfp_t gfp)
{
    xa_lock_guard lock(xa);
    return __xa_insert(xa, index, entry, gfp);
}

int __xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp)
{
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (WARN_ON_ONCE(!xa_track_free(xa)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;
    xa_cursor xas = xa_cursor_at(xa, 0);
    do {
        // The previous round moved the index, so each round searches again from the lower limit.
        xas.index = limit.min;
        xas_find_marked(&xas, limit.max, XA_FREE_MARK);
        // The result of the search is ignored because null is normal for a free slot. Only
        // XAS_RESTART means that no index up to the limit is free. An index beyond the present
        // tree is free too, and the store below makes the tree grow to hold it.
        if (xas.node == XAS_RESTART)
            xas_set_err(&xas, -EBUSY);
        else
            *id = xas.index;
        // With -EBUSY in the cursor, both this call and the next leave the array alone.
        xas_store(&xas, entry);
        xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

int xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp)
{
    xa_lock_guard lock(xa);
    return __xa_alloc(xa, id, entry, limit, gfp);
}

// Looks upwards from *next first and then once more from the lower limit. The result is 1 rather
// than 0 when numbering has gone round, and on failure *next is left as it was.
int __xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp)
{
    u32 min = limit.min;
    limit.min = *next > min ? *next : min;
    int ret = __xa_alloc(xa, id, entry, limit, gfp);
    // The last allocation used the highest index, so *next became 0. This allocation is the first
    // after that and is the one to report the wrap.
    if ((xa->flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
        xa->flags &= ~XA_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }
    // Only a search that found nothing goes round again; a lack of memory is reported.
    if (ret == -EBUSY && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0)
            ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        if (*next == 0)
            xa->flags |= XA_FLAGS_ALLOC_WRAPPED;
    }
    return ret;
}

int xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp)
{
    xa_lock_guard lock(xa);
    return __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
}

namespace {

// The first present (or marked) entry from `start` to `max`; its index goes to *indexp.
void* xa_find_from(xarray* xa, u32 start, u32* indexp, u32 max, xa_mark_t filter)
{
    xa_cursor xas = xa_cursor_at(xa, start);
    void* entry;
    rcu_read_lock();
    do {
        // A filter above XA_MARK_MAX is not a mark and asks for any present entry.
        if (filter <= XA_MARK_MAX)
            entry = xas_find_marked(&xas, max, filter);
        else
            entry = xas_find(&xas, max);
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();
    if (entry)
        *indexp = xas.index;
    return entry;
}

}  // namespace

void* xa_find(xarray* xa, u32* indexp, u32 max, xa_mark_t filter)
{
    return xa_find_from(xa, *indexp, indexp, max, filter);
}

void* xa_find_after(xarray* xa, u32* indexp, u32 max, xa_mark_t filter)
{
    // Adding 1 to the highest index would give 0 and start the search again from the bottom.
    if (*indexp == XA_INDEX_MAX)
        return nullptr;
    return xa_find_from(xa, *indexp + 1, indexp, max, filter);
}

unsigned xa_extract(xarray* xa, void** dst, u32 start, u32 max, unsigned n, xa_mark_t filter)
{
    if (!n)
        return 0;
    xa_cursor xas = xa_cursor_at(xa, start);
    unsigned i = 0;
    rcu_read_lock();
    for (;;) {
        // One cursor serves the whole batch, so each search carries on behind the entry just
        // copied.
        void* entry = filter <= XA_MARK_MAX ? xas_find_marked(&xas, max, filter) : xas_find(&xas, max);
        if (!entry)
            break;
        if (xas_retry(&xas, entry))
            continue;
        dst[i++] = entry;
        if (i == n)
            break;
    }
    rcu_read_unlock();
    return i;
}

bool xa_get_mark(xarray* xa, u32 index, xa_mark_t mark)
{
    xa_cursor xas = xa_cursor_at(xa, index);
    rcu_read_lock();
    void* entry = xas_start(&xas);
    bool marked = false;
    // Goes down only while the mark is set at each level. A clear mark on an upper slot rules out
    // the subtree below it, so the answer can come without reaching the leaf.
    while (xas_get_mark(&xas, mark)) {
        if (!xa_is_node(entry)) {
            marked = true;
            break;
        }
        entry = xas_descend(&xas, xa_to_node(entry));
    }
    rcu_read_unlock();
    return marked;
}

void __xa_set_mark(xarray* xa, u32 index, xa_mark_t mark)
{
    xa_cursor xas = xa_cursor_at(xa, index);
    // An absent entry takes no mark, since a marked search would stop at an empty slot for
    // nothing.
    if (xas_load(&xas))
        xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray* xa, u32 index, xa_mark_t mark)
{
    xa_cursor xas = xa_cursor_at(xa, index);
    if (xas_load(&xas))
        xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray* xa, u32 index, xa_mark_t mark)
{
    xa_lock_guard lock(xa);
    __xa_set_mark(xa, index, mark);
}

void xa_clear_mark(xarray* xa, u32 index, xa_mark_t mark)
{
    xa_lock_guard lock(xa);
    __xa_clear_mark(xa, index, mark);
}

// Empties the array and frees its nodes, leaving it ready for use. The objects the entries point
// to are not touched and remain the caller's to release. Interrupts are off whatever the lock
// type.
void xa_destroy(xarray* xa)
{
    irq_save_guard irq;
    xa_cursor xas = xa_cursor_at(xa, 0);
    void* entry = xa->head;
    // With the cursor at the head, xas_init_marks resets the array-level marks.
    xas.node = nullptr;
    rcu_assign_pointer(xa->head, static_cast<void*>(nullptr));
    xas_init_marks(&xas);
    // Index 0 stays reserved in such an array, so the empty head must not be marked free.
    if (xa_zero_busy(xa))
        xa_mark_clear(xa, XA_FREE_MARK);
    if (xa_is_node(entry))
        xas_free_nodes(&xas, xa_to_node(entry));
}

}  // namespace varnu
