// The radix tree and the node cache (see include/varnu/radix-tree.h).
//
// As in the XArray, a node is complete before anything points to it, and a node leaves the
// tree before it goes to call_rcu; a reader that meets the retry entry in a node that was
// taken out of the tree starts again from the root.
#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

kmem_cache* radix_tree_node_cachep;

namespace {

// The reserve of preallocated nodes, chained through their parent words. There is one: this
// system has a single processor, and preemption stays disabled from the preload to the
// insertion, so nothing else takes from it in between.
struct radix_tree_preload_area {
    unsigned nr;
    radix_tree_node* nodes;
};
radix_tree_preload_area preload_area;

bool is_idr(const radix_tree_root* root) { return root->flags & ROOT_IS_IDR; }
gfp_t root_gfp_mask(const radix_tree_root* root) { return gfp_t(root->flags & RADIX_TREE_GFP_MASK); }

bool root_tag_get(const radix_tree_root* root, unsigned tag) { return root->flags & XA_FLAGS_MARK(tag); }
void root_tag_set(radix_tree_root* root, unsigned tag) { root->flags |= XA_FLAGS_MARK(tag); }
void root_tag_clear(radix_tree_root* root, unsigned tag) { root->flags &= ~XA_FLAGS_MARK(tag); }
void root_tag_clear_all(radix_tree_root* root) { root->flags &= ~XA_FLAGS_MARK_ALL; }

bool tag_get(const radix_tree_node* node, unsigned tag, unsigned offset) { return xa_node_mark_get(node, offset, tag); }
void tag_set(radix_tree_node* node, unsigned tag, unsigned offset) { xa_node_mark_set(node, offset, tag); }
void tag_clear(radix_tree_node* node, unsigned tag, unsigned offset) { xa_node_mark_clear(node, offset, tag); }
bool any_tag_set(const radix_tree_node* node, unsigned tag) { return xa_node_mark_any(node, tag); }

bool node_tag_get(const radix_tree_root* root, const radix_tree_node* node, unsigned tag, unsigned offset)
{
    return node ? tag_get(node, tag, offset) : root_tag_get(root, tag);
}

void* node_to_entry(const radix_tree_node* node) { return xa_mk_node(node); }
radix_tree_node* entry_to_node(const void* entry) { return xa_to_node(entry); }

u32 node_maxindex(const radix_tree_node* node) { return xa_shift_maxindex(node->shift); }

unsigned get_slot_offset(const radix_tree_node* parent, void* const* slot)
{
    return unsigned(slot - parent->slots);
}

// The head entry, the shift of the level above the top node (0 for a head that is no node)
// and the highest index the tree covers.
unsigned load_root(const radix_tree_root* root, void** nodep, u32* maxindex)
{
    void* node = rcu_dereference(root->head);
    *nodep = node;
    if (xa_is_node(node)) {
        radix_tree_node* n = entry_to_node(node);
        *maxindex = node_maxindex(n);
        return n->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    return 0;
}

unsigned descend(const radix_tree_node* parent, void** nodep, u32 index)
{
    unsigned offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    *nodep = rcu_dereference(parent->slots[offset]);
    return offset;
}

radix_tree_node* node_alloc(gfp_t gfp, radix_tree_node* parent, radix_tree_root* root, unsigned shift,
                            unsigned offset, unsigned count, unsigned nr_values)
{
    radix_tree_node* ret = nullptr;

    // A caller that may not block has preloaded; the cache is still tried first so that the
    // reserve stays for when memory is short.
    if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
        ret = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN));
        if (!ret && preload_area.nr) {
            ret = preload_area.nodes;
            preload_area.nodes = ret->parent;
            preload_area.nr--;
        }
    } else {
        ret = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    }
    if (ret) {
        ret->shift = u8(shift);
        ret->offset = u8(offset);
        ret->count = u8(count);
        ret->value_count = u8(nr_values);
        ret->parent = parent;
        ret->array = root;
    }
    return ret;
}

// A node that leaves the tree must not still be on its owner's list: the RCU head shares that
// storage, so the owner's list would be corrupted. Warn, and take it off first.
void node_free(radix_tree_node* node)
{
    if (WARN_ON_ONCE(!list_empty(&node->private_list)))
        list_unlink_init(&node->private_list);
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

void node_ctor(void* arg)
{
    auto node = static_cast<radix_tree_node*>(arg);
    memset(node, 0, sizeof(*node));
    list_init(&node->private_list);
}

int preload_to(gfp_t gfp, unsigned nr)
{
    // Reserve nodes are handed to whichever tree needs them: not accounted to this caller.
    gfp &= ~__GFP_ACCOUNT;
    preempt_disable();
    while (preload_area.nr < nr) {
        preempt_enable();
        auto node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        if (!node)
            return -ENOMEM;
        preempt_disable();
        if (preload_area.nr < nr) {
            node->parent = preload_area.nodes;
            preload_area.nodes = node;
            preload_area.nr++;
        } else {
            kmem_cache_free(radix_tree_node_cachep, node);
        }
    }
    return 0;
}

// Sets the tag on a slot and on every ancestor up to the first one already tagged, then on
// the root.
void node_tag_set(radix_tree_root* root, radix_tree_node* node, unsigned tag, unsigned offset)
{
    while (node) {
        if (tag_get(node, tag, offset))
            return;
        tag_set(node, tag, offset);
        offset = node->offset;
        node = node->parent;
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
}

// Clears the tag on a slot and on every ancestor left without a tagged slot, then on the root.
void node_tag_clear(radix_tree_root* root, radix_tree_node* node, unsigned tag, unsigned offset)
{
    while (node) {
        if (!tag_get(node, tag, offset))
            return;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
}

// Adds top levels until the tree covers `index`. Returns the new shift above the top.
int extend(radix_tree_root* root, gfp_t gfp, u32 index, unsigned shift)
{
    unsigned maxshift = shift;
    while (index > xa_shift_maxindex(maxshift))
        maxshift += RADIX_TREE_MAP_SHIFT;

    void* entry = rcu_dereference_protected(root->head);
    if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
        return int(maxshift + RADIX_TREE_MAP_SHIFT);

    do {
        radix_tree_node* node = node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
        if (!node)
            return -ENOMEM;
        if (is_idr(root)) {
            xa_node_mark_all(node, IDR_FREE);
            if (!root_tag_get(root, IDR_FREE)) {
                tag_clear(node, IDR_FREE, 0);
                root_tag_set(root, IDR_FREE);
            }
        } else {
            for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
                if (root_tag_get(root, tag))
                    tag_set(node, tag, 0);
        }
        if (xa_is_node(entry)) {
            radix_tree_node* child = entry_to_node(entry);
            child->offset = 0;
            rcu_assign_pointer(child->parent, node);
        } else if (xa_is_value(entry)) {
            node->value_count = 1;
        }
        RCU_INIT_POINTER(node->slots[0], entry);
        entry = node_to_entry(node);
        rcu_assign_pointer(root->head, entry);
        shift += RADIX_TREE_MAP_SHIFT;
    } while (shift <= maxshift);
    return int(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Collapses the top while it holds only slot 0. An IDR keeps its leaf: its head never holds
// an ID directly.
bool shrink(radix_tree_root* root)
{
    bool shrunk = false;
    for (;;) {
        void* top = rcu_dereference_protected(root->head);
        if (!xa_is_node(top))
            break;
        radix_tree_node* node = entry_to_node(top);
        if (node->count != 1)
            break;
        void* child = node->slots[0];
        if (!child)
            break;
        if (!xa_is_node(child) && node->shift)
            break;
        if (is_idr(root) && !node->shift)
            break;

        if (xa_is_node(child))
            entry_to_node(child)->parent = nullptr;
        rcu_assign_pointer(root->head, child);
        if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
            root_tag_clear(root, IDR_FREE);

        node->count = 0;
        // A lockless reader still in the old node must start again from the new head.
        if (!xa_is_node(child))
            RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
        node_free(node);
        shrunk = true;
    }
    return shrunk;
}

// Frees `node` if it became empty and each ancestor that empties in turn; shrinks the tree
// when the climb stops at the top. True when any node was freed.
bool delete_node(radix_tree_root* root, radix_tree_node* node)
{
    bool deleted = false;
    do {
        if (node->count) {
            if (node_to_entry(node) == rcu_dereference_protected(root->head))
                deleted |= shrink(root);
            return deleted;
        }
        radix_tree_node* parent = node->parent;
        if (parent) {
            parent->slots[node->offset] = nullptr;
            parent->count--;
        } else {
            // An IDR's root free tag says whether IDs are free, which an empty IDR answers yes.
            if (!is_idr(root))
                root_tag_clear_all(root);
            rcu_assign_pointer(root->head, static_cast<void*>(nullptr));
        }
        node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

void replace_slot(void** slot, void* item, radix_tree_node* node, int count, int values)
{
    if (node && (count || values)) {
        node->count = u8(node->count + count);
        node->value_count = u8(node->value_count + values);
    }
    rcu_assign_pointer(*slot, item);
}

// The change of a node's count when `old` in `slot` becomes `item`. In an IDR the count is
// of allocated IDs: only a free slot (tagged) that changes state counts.
int calculate_count(const radix_tree_root* root, const radix_tree_node* node, void** slot, void* item,
                    void* old)
{
    if (is_idr(root)) {
        unsigned offset = node ? get_slot_offset(node, slot) : 0;
        if (!node_tag_get(root, node, IDR_FREE, offset))
            return 0;
        if (!old)
            return 1;
    }
    return int(!!item) - int(!!old);
}

bool __radix_tree_delete(radix_tree_root* root, radix_tree_node* node, void** slot)
{
    void* old = rcu_dereference_protected(*slot);
    int values = xa_is_value(old) ? -1 : 0;
    unsigned offset = node ? get_slot_offset(node, slot) : 0;

    if (is_idr(root)) {
        node_tag_set(root, node, IDR_FREE, offset);
    } else {
        for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            node_tag_clear(root, node, tag, offset);
    }
    replace_slot(slot, nullptr, node, -1, values);
    return node && delete_node(root, node);
}

// After a node allocation failed on the way down: a node linked in just before and left
// empty would never be freed by a deletion. Nodes holding entries stay.
void trim_failed(radix_tree_root* root, radix_tree_node* node)
{
    if (node && !node->count)
        delete_node(root, node);
}

int create(radix_tree_root* root, u32 index, radix_tree_node** nodep, void*** slotp)
{
    radix_tree_node* node = nullptr;
    void* child;
    void** slot = &root->head;
    u32 maxindex;
    unsigned offset = 0;
    gfp_t gfp = root_gfp_mask(root);

    int shift = int(load_root(root, &child, &maxindex));
    if (index > maxindex) {
        int error = extend(root, gfp, index, unsigned(shift));
        if (error < 0)
            return error;
        shift = error;
        child = rcu_dereference_protected(root->head);
    }

    while (shift > 0) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            radix_tree_node* fresh = node_alloc(gfp, node, root, unsigned(shift), offset, 0, 0);
            if (!fresh) {
                trim_failed(root, node);
                return -ENOMEM;
            }
            child = node_to_entry(fresh);
            rcu_assign_pointer(*slot, child);
            if (node)
                node->count++;
        } else if (!xa_is_node(child)) {
            break;
        }
        node = entry_to_node(child);
        offset = descend(node, &child, index);
        slot = &node->slots[offset];
    }
    *nodep = node;
    *slotp = slot;
    return 0;
}

// The tagged slots from `offset` on, bit 0 = offset. A slot in the lower half of the bitmap
// gets the upper half's bits above its own, and its chunk ends 32 slots on.
void set_iter_tags(radix_tree_iterator* iter, const radix_tree_node* node, unsigned offset, unsigned tag)
{
    if (!node) {
        iter->tags = 1;
        return;
    }
    unsigned word = offset / 32;
    unsigned bit = offset % 32;
    iter->tags = node->marks[tag][word] >> bit;
    if (word < XA_MARK_WORDS - 1) {
        if (bit)
            iter->tags |= node->marks[tag][word + 1] << (32 - bit);
        iter->next_index = iter->index + 32;
    }
}

}  // namespace

// ---- the node cache ----

void radix_tree_node_rcu_free(rcu_head* head)
{
    radix_tree_node* node = container_of(head, &radix_tree_node::rcu);
    // The cache hands nodes out empty: no slots, no marks, an empty list.
    memset(node->slots, 0, sizeof(node->slots));
    memset(node->marks, 0, sizeof(node->marks));
    list_init(&node->private_list);
    kmem_cache_free(radix_tree_node_cachep, node);
}

__init_text void radix_tree_cache_init()
{
    if (radix_tree_node_cachep)
        return;
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                               SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, node_ctor);
    if (__cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", false, nullptr,
                            reinterpret_cast<void*>(radix_tree_cpu_dead), false))
        pr_warn("radix_tree: cannot register the CPU-dead callback\n");
}

int radix_tree_cpu_dead(unsigned cpu)
{
    while (preload_area.nr) {
        radix_tree_node* node = preload_area.nodes;
        preload_area.nodes = node->parent;
        node->parent = nullptr;
        kmem_cache_free(radix_tree_node_cachep, node);
        preload_area.nr--;
    }
    return 0;
}

// ---- preload ----

int radix_tree_preload(gfp_t gfp)
{
    // Preloading exists to allocate where blocking is allowed; without it the reserve fills
    // only as far as atomic allocations go.
    WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
    return preload_to(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp)
{
    if (gfpflags_allow_blocking(gfp))
        return preload_to(gfp, RADIX_TREE_PRELOAD_SIZE);
    preempt_disable();
    return 0;
}

void idr_preload(gfp_t gfp)
{
    if (preload_to(gfp, RADIX_TREE_PRELOAD_SIZE))
        preempt_disable();
}

unsigned radix_tree_preload_count()
{
    return preload_area.nr;
}

// ---- insertion, lookup, replacement, deletion ----

int radix_tree_insert(radix_tree_root* root, u32 index, void* item)
{
    radix_tree_node* node;
    void** slot;

    BUG_ON(radix_tree_is_internal_node(item));

    int error = create(root, index, &node, &slot);
    if (error)
        return error;
    if (*slot)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);
    if (node) {
        unsigned offset = get_slot_offset(node, slot);
        node->count++;
        if (xa_is_value(item))
            node->value_count++;
        BUG_ON(tag_get(node, 0, offset));
        BUG_ON(tag_get(node, 1, offset));
        BUG_ON(tag_get(node, 2, offset));
    } else {
        BUG_ON(root->flags & XA_FLAGS_MARK_ALL);
    }
    return 0;
}

void* __radix_tree_lookup(const radix_tree_root* root, u32 index, radix_tree_node** nodep, void*** slotp)
{
    radix_tree_node* parent;
    void** slot;
    void* node;
    u32 maxindex;

restart:
    parent = nullptr;
    slot = const_cast<void**>(&root->head);
    load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;

    while (xa_is_node(node)) {
        parent = entry_to_node(node);
        unsigned offset = descend(parent, &node, index);
        slot = parent->slots + offset;
        if (xa_is_retry(node))
            goto restart;
        if (parent->shift == 0)
            break;
    }
    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void* radix_tree_lookup(const radix_tree_root* root, u32 index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void** radix_tree_lookup_slot(const radix_tree_root* root, u32 index)
{
    void** slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

void __radix_tree_replace(radix_tree_root* root, radix_tree_node* node, void** slot, void* item)
{
    void* old = rcu_dereference_protected(*slot);
    int values = int(xa_is_value(item)) - int(xa_is_value(old));
    int count = calculate_count(root, node, slot, item, old);

    // Without its node no count can follow the change.
    WARN_ON_ONCE(!node && slot != &root->head && (count || values));
    replace_slot(slot, item, node, count, values);
    // An ID stored leaves every count as high as it was and the tree as shrunk as it was: only
    // a slot emptied can free nodes or let the top collapse.
    if (!node || (item && is_idr(root)))
        return;
    delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root* root, void** slot, void* item)
{
    __radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_store(radix_tree_root* root, radix_tree_iterator* iter, void** slot, void* item)
{
    __radix_tree_replace(root, iter->node, slot, item);
}

void* radix_tree_delete_item(radix_tree_root* root, u32 index, void* item)
{
    radix_tree_node* node = nullptr;
    void** slot = nullptr;

    void* entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!slot)
        return nullptr;
    // A slot above the leaves means the index has no leaf: nothing is there.
    if (node && node->shift)
        return nullptr;
    if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
        return nullptr;
    if (item && entry != item)
        return nullptr;
    __radix_tree_delete(root, node, slot);
    return entry;
}

void* radix_tree_delete(radix_tree_root* root, u32 index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_iter_delete(radix_tree_root* root, radix_tree_iterator* iter, void** slot)
{
    if (__radix_tree_delete(root, iter->node, slot))
        iter->index = iter->next_index;
}

// ---- tags ----

void* radix_tree_tag_set(radix_tree_root* root, u32 index, unsigned tag)
{
    void* node;
    u32 maxindex;
    load_root(root, &node, &maxindex);
    BUG_ON(index > maxindex);

    // Also at the head: a root tag without an entry would outlive it.
    BUG_ON(!node);
    while (xa_is_node(node)) {
        radix_tree_node* parent = entry_to_node(node);
        unsigned offset = descend(parent, &node, index);
        BUG_ON(!node);
        if (!tag_get(parent, tag, offset))
            tag_set(parent, tag, offset);
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return node;
}

void* radix_tree_tag_clear(radix_tree_root* root, u32 index, unsigned tag)
{
    void* node;
    radix_tree_node* parent = nullptr;
    unsigned offset = 0;
    u32 maxindex;

    load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;
    while (xa_is_node(node)) {
        parent = entry_to_node(node);
        offset = descend(parent, &node, index);
    }
    if (node)
        node_tag_clear(root, parent, tag, offset);
    return node;
}

int radix_tree_tag_get(const radix_tree_root* root, u32 index, unsigned tag)
{
    void* node;
    u32 maxindex;

    if (!root_tag_get(root, tag))
        return 0;
    load_root(root, &node, &maxindex);
    if (index > maxindex)
        return 0;
    while (xa_is_node(node)) {
        radix_tree_node* parent = entry_to_node(node);
        unsigned offset = descend(parent, &node, index);
        if (!tag_get(parent, tag, offset))
            return 0;
        if (xa_is_retry(node))
            break;
    }
    return 1;
}

int radix_tree_tagged(const radix_tree_root* root, unsigned tag)
{
    return root_tag_get(root, tag);
}

void radix_tree_iter_untag(radix_tree_root* root, const radix_tree_iterator* iter, unsigned tag)
{
    node_tag_clear(root, iter->node, tag, radix_tree_iter_offset(iter));
}

// ---- iteration ----

void** radix_tree_next_chunk(const radix_tree_root* root, radix_tree_iterator* iter, unsigned flags)
{
    unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
    radix_tree_node* node;
    void* child;
    u32 index, maxindex;
    unsigned offset;

    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;

    // The previous chunk ended at the top of the index space.
    index = iter->next_index;
    if (!index && iter->index)
        return nullptr;

restart:
    load_root(root, &child, &maxindex);
    if (index > maxindex)
        return nullptr;
    if (!child)
        return nullptr;

    if (!xa_is_node(child)) {
        // A single-slot tree: the head holds index 0.
        iter->index = index;
        iter->next_index = maxindex + 1;
        iter->tags = 1;
        iter->node = nullptr;
        return const_cast<void**>(&root->head);
    }

    do {
        node = entry_to_node(child);
        offset = descend(node, &child, index);

        // A tagged slot with nothing in it (an IDR's free tag) is a hole too: restarting on
        // it would find it again for ever.
        if (!child || ((flags & RADIX_TREE_ITER_TAGGED) && !tag_get(node, tag, offset))) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                do
                    offset = xa_node_mark_next(node, tag, offset + 1);
                while (offset < RADIX_TREE_MAP_SIZE && !node->slots[offset]);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (node->slots[offset])
                        break;
            }
            index &= ~node_maxindex(node);
            index += u32(offset) << node->shift;
            // Ran past the top of the index space.
            if (!index)
                return nullptr;
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
            child = rcu_dereference(node->slots[offset]);
        }
        if (!child)
            goto restart;
        if (xa_is_retry(child))
            break;
    } while (node->shift && xa_is_node(child));

    iter->index = (index & ~node_maxindex(node)) | offset;
    iter->next_index = (index | node_maxindex(node)) + 1;
    iter->node = node;
    if (flags & RADIX_TREE_ITER_TAGGED)
        set_iter_tags(iter, node, offset, tag);
    return node->slots + offset;
}

void** radix_tree_iter_resume(void** slot, radix_tree_iterator* iter)
{
    iter->index++;
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

unsigned radix_tree_gang_lookup(const radix_tree_root* root, void** results, u32 first_index,
                                unsigned max_items)
{
    radix_tree_iterator iter;
    void** slot;
    unsigned ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        void* entry = rcu_dereference(*slot);
        if (!entry)
            continue;
        if (radix_tree_is_internal_node(entry)) {
            // Only the retry entry of a node being taken out means "look again"; any other
            // internal entry is no item and is passed over.
            if (xa_is_retry(entry))
                slot = radix_tree_iter_retry(&iter);
            continue;
        }
        results[ret] = entry;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned radix_tree_gang_lookup_tag(const radix_tree_root* root, void** results, u32 first_index,
                                    unsigned max_items, unsigned tag)
{
    radix_tree_iterator iter;
    void** slot;
    unsigned ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        void* entry = rcu_dereference(*slot);
        if (!entry)
            continue;
        if (radix_tree_is_internal_node(entry)) {
            if (xa_is_retry(entry))
                slot = radix_tree_iter_retry(&iter);
            continue;
        }
        results[ret] = entry;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned radix_tree_gang_lookup_tag_slot(const radix_tree_root* root, void*** results, u32 first_index,
                                         unsigned max_items, unsigned tag)
{
    radix_tree_iterator iter;
    void** slot;
    unsigned ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

// ---- for the IDR ----

void** idr_get_free(radix_tree_root* root, radix_tree_iterator* iter, gfp_t gfp, u32 max, int* err)
{
    radix_tree_node* node = nullptr;
    void* child;
    void** slot = &root->head;
    u32 maxindex;
    u32 start = iter->next_index;
    unsigned offset = 0;
    int shift;

grow:
    shift = int(load_root(root, &child, &maxindex));
    // Nothing inside the tree is free: look above it.
    if (!root_tag_get(root, IDR_FREE) && start <= maxindex) {
        if (maxindex == XA_INDEX_MAX) {
            *err = -ENOSPC;
            return nullptr;
        }
        start = maxindex + 1;
    }
    if (start > max) {
        *err = -ENOSPC;
        return nullptr;
    }
    if (start > maxindex) {
        int error = extend(root, gfp, start, unsigned(shift));
        if (error < 0) {
            *err = error;
            return nullptr;
        }
        shift = error;
        child = rcu_dereference_protected(root->head);
    }
    // IDs always live in nodes, even ID 0 alone.
    if (start == 0 && shift == 0)
        shift = RADIX_TREE_MAP_SHIFT;

    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            radix_tree_node* fresh = node_alloc(gfp, node, root, unsigned(shift), offset, 0, 0);
            if (!fresh) {
                trim_failed(root, node);
                *err = -ENOMEM;
                return nullptr;
            }
            xa_node_mark_all(fresh, IDR_FREE);
            child = node_to_entry(fresh);
            rcu_assign_pointer(*slot, child);
            if (node)
                node->count++;
        } else if (!xa_is_node(child)) {
            break;
        }

        node = entry_to_node(child);
        offset = descend(node, &child, start);
        if (!tag_get(node, IDR_FREE, offset)) {
            offset = xa_node_mark_next(node, IDR_FREE, offset + 1);
            start = (start & ~node_maxindex(node)) + (u32(offset) << node->shift);
            if (start > max || start == 0) {
                *err = -ENOSPC;
                return nullptr;
            }
            while (offset == RADIX_TREE_MAP_SIZE) {
                offset = node->offset + 1u;
                node = node->parent;
                if (!node)
                    goto grow;
                shift = node->shift;
            }
            child = rcu_dereference_protected(node->slots[offset]);
        }
        slot = &node->slots[offset];
    }

    iter->index = start;
    if (node) {
        u32 end = start | node_maxindex(node);
        iter->next_index = 1 + (end < max ? end : max);
    } else {
        iter->next_index = 1;
    }
    iter->node = node;
    // The caller stores into the slot and clears its free tag: no tagged walk follows, and
    // the iterator's tag bits are left as they were.
    *err = 0;
    return slot;
}

void radix_tree_free_nodes(radix_tree_node* top)
{
    unsigned offset = 0;
    radix_tree_node* child = top;
    for (;;) {
        void* entry = child->slots[offset];
        if (child->shift && xa_is_node(entry)) {
            child = entry_to_node(entry);
            offset = 0;
            continue;
        }
        offset++;
        while (offset == RADIX_TREE_MAP_SIZE) {
            radix_tree_node* old = child;
            offset = child->offset + 1u;
            child = child->parent;
            node_free(old);
            if (old == top)
                return;
        }
    }
}

}  // namespace varnu
