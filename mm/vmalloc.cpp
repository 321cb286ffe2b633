// Kernel virtual areas: the busy and free trees of vmap_area ranges, lazy freeing with
// batched TLB flushes, the vm_range descriptors; and what is built on them: vmalloc, vmap,
// the mapped-RAM blocks of vm_map_ram, vmalloc_to_page and the /proc/vmallocinfo text.
//
// Locking: vmap_tree_lock guards both trees and lists and the vm word of busy areas. The
// purge list and the lazy page count are lock-free, so that areas can be freed lazily from
// any context; vmap_purge_mutex serialises purges. Page-table work is done only in task
// context: vfree from interrupt context defers to a work item.
#include <varnu/vmalloc.h>

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/mm_insert.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/ratelimit.h>
#include <varnu/rbtree_augmented.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/workqueue.h>

#include "vmalloc_internal.h"

namespace varnu {

// ---- global state ---------------------------------------------------------------------------

rb_root vmap_busy_tree;
// Both list heads start linked to themselves, which is the empty circular list. The busy list
// holds the same areas as the busy tree in address order, so neighbours are found without a tree
// walk.
list_head vmap_busy_list = {&vmap_busy_list, &vmap_busy_list};
rb_root vmap_free_tree;
list_head vmap_free_list = {&vmap_free_list, &vmap_free_list};
// Areas that have left the busy tree but may still have stale TLB entries wait here. Their
// addresses are in neither tree, so they cannot be handed out again until a purge has flushed
// them.
llist_anchor vmap_purge_list;
// Pages covered by lazily freed areas. It is raised before an area is pushed on the purge list and
// lowered as the purge returns the area to the free tree.
atomic_t vmap_lazy_pages;
bool vmap_ready;
atomic_t vmalloc_page_count;
// Singly linked and sorted by address. vm_area_early_add fills it before boot init, which then
// turns each entry into a busy area.
vm_range* vm_early_list;
// Offset from VMALLOC_WINDOW_START at which the next early registered area may begin.
unsigned long vm_init_off;
vmap_ram_block_queue_t vmap_ram_block_queue = {{0}, {&vmap_ram_block_queue.free, &vmap_ram_block_queue.free}};
radix_tree_root vmap_block_index = RADIX_TREE_INIT(GFP_ATOMIC);
// One record kept ready for carve_free, which needs an extra one when a block is cut from the
// middle of a free range. alloc_vmap_area refills it before taking the tree lock, because under
// the spinlock only a non-sleeping allocation is possible.
vmap_area* vmap_split_spare;

namespace {

kmem_cache* vmap_area_cachep;
DEFINE_SPINLOCK(vmap_tree_lock);
DEFINE_MUTEX(vmap_purge_mutex);
BLOCKING_NOTIFIER_HEAD(vmap_purge_notifiers);

// Addresses whose vfree has to wait for task context, with the work item that frees them. The
// links live in the freed memory itself, so queueing needs no allocation.
struct {
    llist_anchor list;
    work_item wq;
} vfree_deferred_list;

// The reclaim-related allocation bits that the records' allocations inherit.
constexpr gfp_t GFP_RECLAIM_MASK = 0xbeee0;
// Above this backlog, 8192 pages or 32 MiB, a lazy free tries to purge. A larger value means fewer
// TLB flushes but more address space held back.
constexpr unsigned LAZY_MAX_PAGES = 8192;
// With 16384 pages or more still lazy, a purge keeps the tree lock and does not offer to
// reschedule, so that returning addresses gets ahead of new lazy frees.
constexpr unsigned RESCHED_PAGES = 2 * LAZY_MAX_PAGES;
constexpr unsigned long PAGE_BYTES = 4096;

inline unsigned long va_size(const vmap_area* va) { return va->range_end - va->range_start; }
inline vmap_area* va_of(rb_node* n) { return rb_entry(n, &vmap_area::rb); }

// Because the lock may be dropped here, a caller must not carry tree positions or neighbour
// pointers across the call.
inline void cond_resched_tree_lock()
{
    // Offers the processor away with the tree lock dropped; without a scheduler nobody wants it.
    if (need_resched()) {
        spin_unlock(&vmap_tree_lock);
        cond_resched();
        spin_lock(&vmap_tree_lock);
    }
}

// ---- the augmented free tree ----

struct free_traits {
    using type = vmap_area;
    static rb_node* node(vmap_area* va) { return &va->rb; }
    static vmap_area* entry(rb_node* n) { return va_of(n); }
    static unsigned long& subtree(vmap_area* va) { return va->subtree_largest_free; }
    static unsigned long own(vmap_area* va) { return va_size(va); }
};

using free_augment = rb_augment_max<free_traits>;

// The largest free range below `n` (0 for none).
inline unsigned long subtree_max(rb_node* n) { return free_augment::subtree_of(n); }

// Recomputes from va upwards, stopping at the first value that does not change.
inline void propagate_from(vmap_area* va) { free_augment::propagate(&va->rb, nullptr); }

// After an insertion: the new node's own value is right only as a leaf's, and its ancestors
// may lack its size; recompute it whatever its old value, then the path above.
inline void propagate_inserted(vmap_area* va)
{
    va->subtree_largest_free = free_augment::compute(va);
    free_augment::propagate(rb_parent(&va->rb), nullptr);
}

// Where va goes in a tree: from the root, or from `from` when va is known to belong below it.
// An overlap with any range on the way is a fatal inconsistency.
rb_node** find_links(const vmap_area* va, rb_root* root, rb_node* from, rb_node** parent)
{
    // Exactly one of root and from is used. With from, link first points at the local parameter,
    // but the loop runs at least once and moves it to a child link inside the tree, so the address
    // of the local is not returned.
    rb_node** link;
    if (root) {
        link = &root->node;
        if (!*link) {
            *parent = nullptr;
            return link;
        }
    } else {
        link = &from;
    }
    vmap_area* tmp;
    do {
        tmp = va_of(*link);
        // Ranges are half open, so touching is not overlapping: [0x1000, 0x2000) goes left of
        // [0x2000, 0x3000). Anything that is neither wholly below nor wholly above reaches BUG().
        if (va->range_start < tmp->range_end && va->range_end <= tmp->range_start)
            link = &(*link)->rb_left;
        else if (va->range_end > tmp->range_start && va->range_start >= tmp->range_end)
            link = &(*link)->rb_right;
        else
            BUG();
    } while (*link);
    *parent = &tmp->rb;
    return link;
}

// The list entry that va goes before.
inline list_head* list_next_of(rb_node* parent, rb_node** link, list_head* head)
{
    // A new leaf is next to its parent in address order. As a right child it comes just after the
    // parent, so it goes before the parent's successor; as a left child it goes before the parent
    // itself. No parent means an empty tree, and the head stands for the end of the list.
    if (!parent)
        return head;
    list_head* l = &va_of(parent)->list;
    return link == &parent->rb_right ? l->next : l;
}

// Links va into the tree at the place find_links gave and into the matching address-ordered list.
// The caller holds vmap_tree_lock, or runs before vmap_ready is set, and must not change the tree
// between the search and this call.
void link_va(vmap_area* va, rb_root* root, rb_node* parent, rb_node** link, list_head* head, bool augment)
{
    rb_link_node(&va->rb, parent, link);
    if (augment) {
        // A leaf's value first, so that the rotations read a sound one.
        va->subtree_largest_free = va_size(va);
        rb_insert_augmented(&va->rb, root, &free_augment::callbacks);
    } else {
        rb_insert_color(&va->rb, root);
    }
    // Rebalancing may already have moved the nodes, but list_next_of only compares the address of
    // the link with the parent's right link and reads the parent's list entry. Rotations change
    // neither, so the answer still holds.
    list_detail::link_between(&va->list, list_next_of(parent, link, head)->prev, list_next_of(parent, link, head));
}

// The augmented erase also repairs the largest-free values of the ancestors; a plain rb_erase
// would leave them too large and send searches into subtrees where nothing fits.
void unlink_free_va(vmap_area* va)
{
    rb_erase_augmented(&va->rb, &vmap_free_tree, &free_augment::callbacks);
    rb_clear_node(&va->rb);
    list_unlink(&va->list);
}

void insert_busy(vmap_area* va)
{
    rb_node* parent;
    rb_node** link = find_links(va, &vmap_busy_tree, nullptr, &parent);
    link_va(va, &vmap_busy_tree, parent, link, &vmap_busy_list, false);
}

// A non-null from saves the walk from the root. It is right only if va belongs somewhere below
// that node, as the lower piece of a split does below the piece it was cut from.
void insert_free(vmap_area* va, rb_node* from)
{
    rb_node* parent;
    rb_node** link = from ? find_links(va, nullptr, from, &parent) : find_links(va, &vmap_free_tree, nullptr, &parent);
    link_va(va, &vmap_free_tree, parent, link, &vmap_free_list, true);
    propagate_inserted(va);
}

// Returns the record to the cache, or merges it into its free neighbours.
void merge_or_add_free(vmap_area* va)
{
    rb_node* parent;
    rb_node** link = find_links(va, &vmap_free_tree, nullptr, &parent);
    // The place where va would be linked also names its two neighbours, next and next->prev, so
    // merging needs no further search. The list head in either position means there is no
    // neighbour on that side.
    list_head* next = list_next_of(parent, link, &vmap_free_list);
    bool merged = false;

    if (next != &vmap_free_list) {
        vmap_area* sibling = list_entry(next, &vmap_area::list);
        if (sibling->range_start == va->range_end) {
            // The upper neighbour grows downwards and keeps its place in the tree, since no other
            // free range lies between the two. Freeing [0x3000, 0x5000) next to [0x5000, 0x9000)
            // leaves one range [0x3000, 0x9000).
            sibling->range_start = va->range_start;
            propagate_from(sibling);
            kmem_cache_free(vmap_area_cachep, va);
            // From here va is the enlarged neighbour, which is already linked, so the lower merge
            // below has to treat it differently from a fresh record.
            va = sibling;
            merged = true;
        }
    }
    if (next->prev != &vmap_free_list) {
        vmap_area* sibling = list_entry(next->prev, &vmap_area::list);
        if (sibling->range_end == va->range_start) {
            // The lower neighbour takes over the whole span. If the upper merge also happened, two
            // linked records overlap for a moment; the one in va is unlinked straight away, before
            // any search can meet them under the lock.
            sibling->range_end = va->range_end;
            propagate_from(sibling);
            if (merged)
                unlink_free_va(va);
            // Either the caller's record, which was never linked, or the upper neighbour just
            // unlinked. The caller's pointer is dead after the call in both merge cases.
            kmem_cache_free(vmap_area_cachep, va);
            return;
        }
    }
    if (!merged) {
        // Only reached when neither neighbour touches va. The tree is unchanged since find_links,
        // so parent and link are still valid.
        link_va(va, &vmap_free_tree, parent, link, &vmap_free_list, true);
        propagate_inserted(va);
    }
}

// ---- lowest-fit search ----

// The start an aligned block would get in va, or false when it does not fit there.
bool fits_in(const vmap_area* va, unsigned long size, unsigned long align, unsigned long vstart,
             unsigned long* start)
{
    // With va [0x1000, 0x9000), align 0x4000, size 0x2000 and vstart 0, the start is rounded up to
    // 0x4000 and the block ends at 0x6000, which fits. The checks below also reject a round_up or
    // an addition that wrapped past the top of the address space.
    unsigned long s = va->range_start > vstart ? round_up(va->range_start, align) : round_up(vstart, align);
    if (s < vstart || s + size < s || s + size > va->range_end)
        return false;
    *start = s;
    return true;
}

// Finds the lowest free range that can take the block, steering by the largest-free value stored
// in each subtree. The result is the free area itself, with the aligned start in *start; nothing
// is carved yet. The caller holds vmap_tree_lock and compares the end with its own upper bound.
vmap_area* find_lowest_match(unsigned long size, unsigned long align, unsigned long vstart, unsigned long* start)
{
    // The worst case for alignment: a range of this length holds an aligned block wherever it
    // begins. For size 0x1000 and align 0x4000 that is 0x4fff. Subtrees are judged by this length,
    // single ranges by the exact test in fits_in, so a shorter range that happens to be well
    // aligned is still taken when the walk meets it.
    unsigned long length = size + align - 1;
    if (length < size)
        return nullptr;
    rb_node* node = vmap_free_tree.node;
    while (node) {
        vmap_area* va = va_of(node);
        // Lower addresses come first, so the left side is preferred when it has a large enough
        // range. If va starts at or below vstart, all of the left subtree lies below vstart and is
        // skipped.
        if (subtree_max(node->rb_left) >= length && vstart < va->range_start) {
            node = node->rb_left;
            continue;
        }
        if (fits_in(va, size, align, vstart, start))
            return va;
        if (subtree_max(node->rb_right) >= length) {
            node = node->rb_right;
            continue;
        }
        // Climb until an ancestor fits, or has a right subtree entirely above vstart that
        // is large enough: something in there fits.
        while ((node = rb_parent(node))) {
            // The climb is needed because the left turn looked only at size: the large range found
            // there may lie below vstart, and then the answer is in an ancestor or to the right of
            // one.
            va = va_of(node);
            if (fits_in(va, size, align, vstart, start))
                return va;
            if (subtree_max(node->rb_right) >= length && vstart <= va->range_start) {
                node = node->rb_right;
                break;
            }
        }
    }
    return nullptr;
}

// Carves [s, s + size) out of the free area f. False when a needed split record cannot be had.
bool carve_free(vmap_area* f, unsigned long s, unsigned long size)
{
    unsigned long e = s + size;
    if (f->range_start == s && f->range_end == e) {
        unlink_free_va(f);
        kmem_cache_free(vmap_area_cachep, f);
        return true;
    }
    // Trimming one end changes f in place. Its order among its neighbours stays the same, so only
    // the largest-free values above it need an update, which propagate_from does at the end.
    if (f->range_start == s) {
        f->range_start = e;
    } else if (f->range_end == e) {
        f->range_end = s;
    } else if (f->range_start < s && e < f->range_end) {
        // A block from the middle leaves two pieces and so needs a second record. Taking [0x3000,
        // 0x5000) out of [0x1000, 0x9000) makes lva [0x1000, 0x3000) and shrinks f to [0x5000,
        // 0x9000).
        vmap_area* lva = vmap_split_spare;
        vmap_split_spare = nullptr;
        if (!lva)
            lva = static_cast<vmap_area*>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT));
        if (!lva)
            return false;
        lva->range_start = f->range_start;
        lva->range_end = s;
        f->range_start = e;
        // f must already have its new start when lva is inserted, or find_links would see the two
        // overlap and stop with BUG(). With f moved up, lva sorts to its left, which is why the
        // search can begin at f.
        propagate_from(f);
        insert_free(lva, &f->rb);
        return true;
    } else {
        WARN_ON_ONCE(1);
        return false;
    }
    propagate_from(f);
    return true;
}

// ---- mapped-RAM blocks ----

constexpr unsigned VMAP_BBMAP_BITS = 1024;  // pages per block
// Requests of up to 32 pages share a block; vm_map_ram and vm_unmap_ram both compare with this
// limit, so a mapping has to be undone with the count it was made with.
constexpr unsigned VMAP_MAX_ALLOC = 32;     // pages per request at most
// 1024 pages of 4096 bytes, 4 MiB. Blocks are also aligned to this size, which lets vb_free
// compute the page offset from the address alone.
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_BYTES;

// The smallest k with 2^k at least pages: 5 pages give 3, and both 0 and 1 give 0. Blocks count
// space in these rounded units, so 5 pages use up 8.
unsigned pages_order(unsigned long pages)
{
    unsigned k = 0;
    while ((1ul << k) < pages)
        k++;
    return k;
}

inline unsigned long block_index(unsigned long addr) { return (addr - VMALLOC_WINDOW_START) / VMAP_BLOCK_SIZE; }

void block_rcu_free(rcu_head* head)
{
    auto vb = reinterpret_cast<vmap_ram_block*>(reinterpret_cast<char*>(head) - offsetof(vmap_ram_block, rcu_head));
    kfree(vb);
}

// Retires a block whose pages are all dirty and which is off the queue. It leaves the index first
// so that no new lookup finds it; its range then goes the lazy way, because its mappings are
// cleared but not yet flushed. The record is freed only after a grace period, since a reader
// walking the queue may still be looking at it.
void free_vmap_block(vmap_ram_block* vb)
{
    void* tmp = radix_tree_delete(&vmap_block_index, u32(block_index(vb->va->range_start)));
    BUG_ON(tmp != vb);
    vmap_area_free_lazy(vb->va);
    call_rcu(&vb->rcu_head, block_rcu_free);
}

// Blocks in which nothing is mapped any more but whose tail was never handed out give their
// whole range back. Called with vmap_purge_mutex held.
void purge_fragmented_blocks()
{
    list_head purge = {&purge, &purge};
    rcu_read_lock();
    for (vmap_ram_block* vb : list_entries_safe(&vmap_ram_block_queue.free, &vmap_ram_block::free_list)) {
        spin_lock(&vb->lock);
        // free counts the tail never handed out and dirty the pages already given back, so a sum
        // of 1024 means no page is in use. With free 1000 and dirty 24 the block qualifies. A
        // block that is wholly dirty is left alone, because the vb_free call that completed it
        // retires it.
        if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
            // Setting free to 0 under the block's lock makes a concurrent vb_alloc that still sees
            // this block pass over it.
            vb->free = 0;
            vb->dirty = VMAP_BBMAP_BITS;
            vb->dirty_min = 0;
            vb->dirty_max = VMAP_BBMAP_BITS;
            // The queue lock nests inside the block's lock, here and in vb_alloc. Taking them the
            // other way round elsewhere could deadlock.
            spin_lock(&vmap_ram_block_queue.lock);
            list_unlink_rcu(&vb->free_list);
            spin_unlock(&vmap_ram_block_queue.lock);
            // Blocks are collected on a private list through their separate purge link, so that
            // free_vmap_block runs after the spinlocks and the RCU read section are left.
            list_push_back(&vb->purge, &purge);
        }
        spin_unlock(&vb->lock);
    }
    rcu_read_unlock();
    for (vmap_ram_block* vb : list_entries_safe(&purge, &vmap_ram_block::purge)) {
        list_unlink(&vb->purge);
        free_vmap_block(vb);
    }
}

// Frees an area that never held mappings at once: out of the busy tree, into the free tree.
void free_vmap_area_now(vmap_area* va)
{
    // No flush is needed because no translation for the range can be cached, so it may skip the
    // purge list and be reused immediately.
    spin_lock_guard g(&vmap_tree_lock);
    rb_erase(&va->rb, &vmap_busy_tree);
    rb_clear_node(&va->rb);
    list_unlink(&va->list);
    merge_or_add_free(va);
}

// Creates a block and hands its first 2^order pages straight to the caller. The result is an
// address or an ERR_PTR, not null, on failure. Each failing step undoes the earlier ones, and the
// block becomes visible to other threads only when it is indexed and queued at the end.
void* new_vmap_block(unsigned order)
{
    auto vb = static_cast<vmap_ram_block*>(kmalloc(sizeof(vmap_ram_block), GFP_KERNEL));
    if (!vb)
        return ERR_PTR<void>(-ENOMEM);
    vmap_area* va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END,
                                    GFP_KERNEL);
    if (IS_ERR(va)) {
        kfree(vb);
        return ERR_PTR<void>(PTR_ERR(va));
    }
    // Preloading reserves the index nodes while sleeping is still allowed, so the insertion below
    // is not expected to fail and a failure there is treated as fatal.
    if (int err = radix_tree_preload(GFP_KERNEL)) {
        kfree(vb);
        free_vmap_area_now(va);
        return ERR_PTR<void>(err);
    }
    BUG_ON((1u << order) >= VMAP_BBMAP_BITS);
    spin_lock_init(&vb->lock);
    vb->va = va;
    vb->free = VMAP_BBMAP_BITS - (1u << order);
    vb->dirty = 0;
    // An empty dirty range is written as min 1024 and max 0, so that the first min and max in
    // vb_free simply take over the freed piece.
    vb->dirty_min = VMAP_BBMAP_BITS;
    vb->dirty_max = 0;
    list_init(&vb->free_list);
    list_init(&vb->purge);
    int err = radix_tree_insert(&vmap_block_index, u32(block_index(va->range_start)), vb);
    radix_tree_preload_end();
    BUG_ON(err);
    spin_lock(&vmap_ram_block_queue.lock);
    list_push_back_rcu(&vb->free_list, &vmap_ram_block_queue.free);
    spin_unlock(&vmap_ram_block_queue.lock);
    return reinterpret_cast<void*>(va->range_start);
}

// Hands out addresses from the untouched tail of a queued block, or from a new block when none has
// room. Pages given back are not reused until the whole block is retired, which is why a small
// unmapping needs no TLB flush of its own. Size 0 gives null after a warning, while a failed new
// block gives an ERR_PTR, so callers test for both.
void* vb_alloc(unsigned long size)
{
    BUG_ON(size & (PAGE_BYTES - 1));
    BUG_ON(size > VMAP_MAX_ALLOC * PAGE_BYTES);
    if (WARN_ON(size == 0))
        return nullptr;
    unsigned order = pages_order(size / PAGE_BYTES);
    void* addr = nullptr;
    rcu_read_lock();
    for (vmap_ram_block* vb : list_entries(&vmap_ram_block_queue.free, &vmap_ram_block::free_list)) {
        spin_lock(&vb->lock);
        if (vb->free < (1u << order)) {
            spin_unlock(&vb->lock);
            continue;
        }
        // The tail begins where earlier requests ended. With free at 1020 the offset is 4; a
        // request for 3 pages is rounded to 4, moving the next offset to 8.
        unsigned off = VMAP_BBMAP_BITS - vb->free;
        addr = reinterpret_cast<void*>(vb->va->range_start + off * PAGE_BYTES);
        vb->free -= 1u << order;
        // A block with no tail left leaves the queue so that later searches do not step over it.
        // It is still found through the index when its pages are freed.
        if (vb->free == 0) {
            spin_lock(&vmap_ram_block_queue.lock);
            list_unlink_rcu(&vb->free_list);
            spin_unlock(&vmap_ram_block_queue.lock);
        }
        spin_unlock(&vb->lock);
        break;
    }
    rcu_read_unlock();
    return addr ? addr : new_vmap_block(order);
}

// Clears the mapping and marks the piece dirty. The size must be the one passed to vb_alloc,
// because the order derived from it decides how many pages are counted. The call that makes the
// last page dirty also retires the block.
void vb_free(unsigned long addr, unsigned long size)
{
    BUG_ON(size & (PAGE_BYTES - 1));
    BUG_ON(size > VMAP_MAX_ALLOC * PAGE_BYTES);
    unsigned order = pages_order(size / PAGE_BYTES);
    rcu_read_lock();
    auto vb = static_cast<vmap_ram_block*>(radix_tree_lookup(&vmap_block_index, u32(block_index(addr))));
    rcu_read_unlock();
    BUG_ON(!vb);
    // The entries are cleared before the piece is counted as dirty; otherwise another thread could
    // complete the count and give the range away while it is still mapped.
    vmap_unmap_range(addr, addr + size);
    unsigned off = unsigned((addr / PAGE_BYTES) % VMAP_BBMAP_BITS);
    spin_lock(&vb->lock);
    vb->dirty_min = min(vb->dirty_min, off);
    vb->dirty_max = max(vb->dirty_max, off + (1u << order));
    // The rounded size is added, matching what vb_alloc took from free. Adding only the mapped
    // pages would keep the sum below 1024, and the block would never be retired.
    vb->dirty += 1u << order;
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

// Flushes every lazily freed range and every dirty block range, over at least [start, end).
void vm_unmap_aliases_range(unsigned long start, unsigned long end, bool flush)
{
    rcu_read_lock();
    for (vmap_ram_block* vb : list_entries(&vmap_ram_block_queue.free, &vmap_ram_block::free_list)) {
        spin_lock(&vb->lock);
        if (vb->dirty) {
            unsigned long s = vb->va->range_start + vb->dirty_min * PAGE_BYTES;
            unsigned long e = vb->va->range_start + vb->dirty_max * PAGE_BYTES;
            // Widening start and end lets a single flush cover the dirty pieces and the caller's
            // range. Callers without a range of their own pass ~0 and 0, which min and max replace
            // at once.
            start = min(start, s);
            end = max(end, e);
            flush = true;
        }
        spin_unlock(&vb->lock);
    }
    rcu_read_unlock();
    mutex_guard m(&vmap_purge_mutex);
    // This comes before the purge because it puts the ranges of retired blocks on the purge list,
    // where the next call collects them.
    purge_fragmented_blocks();
    // The purge flushes the widened range itself whenever it finds areas. The separate flush is
    // for the case where the purge list was empty but something still has to be flushed.
    if (!vmap_purge_lazy_areas(start, end) && flush)
        flush_tlb_kernel_range(start, end);
}

void purge_lazy_all()
{
    mutex_guard m(&vmap_purge_mutex);
    purge_fragmented_blocks();
    vmap_purge_lazy_areas(~0ul, 0);
}

ratelimit_state vmap_warn_rs = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

}  // namespace

// ---- ranges ----------------------------------------------------------------------------------

vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                           gfp_t gfp)
{
    // The size must be a non-zero multiple of the page size and the alignment a power of two; the
    // mask arithmetic in this function depends on both.
    BUG_ON(!size || (size & (PAGE_BYTES - 1)) || !align || (align & (align - 1)));
    // Before vmalloc_boot_init finishes, the free tree is not filled, so early callers get -EBUSY.
    if (!vmap_ready)
        return ERR_PTR<vmap_area>(-EBUSY);

    gfp &= GFP_RECLAIM_MASK;
    auto va = static_cast<vmap_area*>(kmem_cache_alloc(vmap_area_cachep, gfp));
    if (!va)
        return ERR_PTR<vmap_area>(-ENOMEM);

    bool purged = false;
    for (;;) {
        if (!vmap_split_spare) {
            // May sleep, so outside the lock; whoever filled the slot meanwhile wins.
            auto spare = static_cast<vmap_area*>(kmem_cache_alloc(vmap_area_cachep, GFP_KERNEL));
            if (spare && !vmap_split_spare)
                vmap_split_spare = spare;
            else if (spare)
                kmem_cache_free(vmap_area_cachep, spare);
        }

        spin_lock(&vmap_tree_lock);
        unsigned long s = 0;
        vmap_area* f = find_lowest_match(size, align, vstart, &s);
        // The search returns the lowest place, so if that ends above vend no later one is tried. A
        // missing split record takes the same path as a missing range, and the next round tries to
        // fill the spare slot again.
        if (f && s + size <= vend && carve_free(f, s, size)) {
            va->range_start = s;
            va->range_end = s + size;
            // No descriptor yet. vm_area_reserve_node attaches one afterwards, while ranges of
            // vm_map_ram and its blocks keep null here, which is how they are told apart.
            va->vm = nullptr;
            insert_busy(va);
            spin_unlock(&vmap_tree_lock);
            BUG_ON((va->range_start & (align - 1)) || va->range_start < vstart || va->range_end > vend);
            return va;
        }
        spin_unlock(&vmap_tree_lock);

        // The first failure purges, since the missing space may only be waiting for its flush. If
        // that is not enough, registered users are asked to release mappings; when they report any
        // freed, purged is reset so that what they freed lazily is purged too. The loop ends once
        // neither helps.
        if (!purged) {
            purge_lazy_all();
            purged = true;
            continue;
        }
        if (gfp & __GFP_DIRECT_RECLAIM) {
            unsigned long freed = 0;
            blocking_notifier_call_chain(&vmap_purge_notifiers, 0, &freed);
            if (freed > 0) {
                purged = false;
                continue;
            }
        }
        if (!(gfp & __GFP_NOWARN) && ___ratelimit(&vmap_warn_rs, "alloc_vmap_area"))
            pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
        kmem_cache_free(vmap_area_cachep, va);
        return ERR_PTR<vmap_area>(-EBUSY);
    }
}

void vmap_area_free_lazy(vmap_area* va)
{
    {
        spin_lock_guard g(&vmap_tree_lock);
        if (!WARN_ON(rb_empty_node(&va->rb))) {
            rb_erase(&va->rb, &vmap_busy_tree);
            rb_clear_node(&va->rb);
            list_unlink(&va->list);
        }
    }
    // The size is read and counted before the push. After the push, a purge on another processor
    // may take the area and free its record, so va must not be touched any more.
    unsigned nr = unsigned(va_size(va) / PAGE_BYTES);
    unsigned lazy = unsigned(atomic_add_return(int(nr), &vmap_lazy_pages));
    llist_push(&va->purge_list, &vmap_purge_list);
    // A trylock rather than a lock: purge_fragmented_blocks reaches this point with the mutex
    // already held and would deadlock on itself. If someone else is purging, the area simply waits
    // for a later purge.
    if (lazy > LAZY_MAX_PAGES && mutex_trylock(&vmap_purge_mutex)) {
        vmap_purge_lazy_areas(~0ul, 0);
        mutex_unlock(&vmap_purge_mutex);
    }
}

// Takes everything on the purge list, flushes one range that spans it all together with the
// caller's, then returns the areas to the free tree. False means the list was empty and nothing
// was flushed, not even the caller's range. Called with vmap_purge_mutex held.
bool vmap_purge_lazy_areas(unsigned long start, unsigned long end)
{
    llist_link* first = llist_take_all(&vmap_purge_list);
    if (!first)
        return false;
    vmalloc_sync_page_tables();  // the pre-purge synchronisation: nothing to do here
    for (vmap_area* va : llist_entries(first, &vmap_area::purge_list)) {
        start = min(start, va->range_start);
        end = max(end, va->range_end);
    }
    // The flush has to come before the areas enter the free tree. In the other order a new owner
    // could get an address for which a processor still holds the old translation.
    flush_tlb_kernel_range(start, end);

    spin_lock(&vmap_tree_lock);
    for (vmap_area* va : llist_entries_safe(first, &vmap_area::purge_list)) {
        // Read first, because merge_or_add_free may free the record when it joins a neighbour. The
        // safe form of the iteration is needed for the same reason.
        unsigned nr = unsigned(va_size(va) / PAGE_BYTES);
        merge_or_add_free(va);
        if (unsigned(atomic_sub_return(int(nr), &vmap_lazy_pages)) < RESCHED_PAGES)
            cond_resched_tree_lock();
    }
    spin_unlock(&vmap_tree_lock);
    return true;
}

// Finds the busy area that contains addr, at its start or anywhere inside; callers that accept
// only a start compare it themselves. The tree lock must be held.
vmap_area* vmap_busy_find(unsigned long addr)
{
    rb_node* n = vmap_busy_tree.node;
    while (n) {
        vmap_area* va = va_of(n);
        if (addr < va->range_start)
            n = n->rb_left;
        else if (addr >= va->range_end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

// ---- descriptors -----------------------------------------------------------------------------

vm_range* vm_area_reserve_node(unsigned long size, unsigned long align, u32 flags, unsigned long start,
                               unsigned long end, int node, gfp_t gfp, const void* caller)
{
    // Reserves addresses and attaches a descriptor, but maps nothing. A size of 0, or one that
    // wraps to 0 when rounded up, gives null, as does any failed allocation. The descriptor
    // belongs to the caller, who frees it after vm_area_remove has handed it back.
    BUG_ON(in_interrupt());
    size = round_up(size, PAGE_BYTES);
    if (!size)
        return nullptr;
    // I/O areas are aligned to their size rounded up to a power of two, between 4 KiB and 512 KiB.
    // For example 0x5000 bytes give k = 15 and so 32 KiB, while 4 MiB stops at 19.
    if (flags & VMAREA_IOREMAP) {
        unsigned k = 0;
        while ((1ul << k) < size)
            k++;
        align = 1ul << clamp(k, 12u, 19u);
    }
    auto area = static_cast<vm_range*>(kzalloc(sizeof(vm_range), gfp & GFP_RECLAIM_MASK));
    if (!area)
        return nullptr;
    // The extra page is reserved but not mapped, so running off the end of the area faults instead
    // of reaching the next one. area->size below includes it.
    if (!(flags & VMAREA_NO_GUARD))
        size += PAGE_BYTES;
    vmap_area* va = alloc_vmap_area(size, align, start, end, gfp);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    area->flags = flags;
    area->addr = reinterpret_cast<void*>(va->range_start);
    area->size = va->range_end - va->range_start;
    area->caller = caller;
    {
        // The descriptor is filled in completely before it is attached, and attached under the
        // lock, because vm_area_find and vmallocinfo_show follow va->vm as soon as they see it.
        spin_lock_guard g(&vmap_tree_lock);
        va->vm = area;
    }
    return area;
}

vm_range* __get_vm_area(unsigned long size, u32 flags, unsigned long start, unsigned long end)
{
    return vm_area_reserve_node(size, 1, flags, start, end, -1, GFP_KERNEL, __builtin_return_address(0));
}

vm_range* vm_area_get_range_caller(unsigned long size, u32 flags, unsigned long start, unsigned long end,
                                   const void* caller)
{
    return vm_area_reserve_node(size, 1, flags, start, end, -1, GFP_KERNEL, caller);
}

vm_range* vm_area_get(unsigned long size, u32 flags)
{
    return vm_area_reserve_node(size, 1, flags, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, -1, GFP_KERNEL,
                                __builtin_return_address(0));
}

vm_range* vm_area_get_caller(unsigned long size, u32 flags, const void* caller)
{
    return vm_area_reserve_node(size, 1, flags, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, -1, GFP_KERNEL, caller);
}

vm_range* vm_area_find(const void* addr)
{
    spin_lock_guard g(&vmap_tree_lock);
    vmap_area* va = vmap_busy_find(reinterpret_cast<unsigned long>(addr));
    return va ? va->vm : nullptr;
}

// Detaches the descriptor, clears the mappings and frees the range lazily. The address may lie
// anywhere in the area. Null means no area or no descriptor there. The descriptor and any pages
// stay with the caller.
vm_range* vm_area_remove(const void* addr)
{
    vmap_area* va;
    vm_range* vm;
    {
        spin_lock_guard g(&vmap_tree_lock);
        va = vmap_busy_find(reinterpret_cast<unsigned long>(addr));
        if (!va || !va->vm)
            return nullptr;
        vm = va->vm;
        // Clearing the pointer under the lock makes a second removal of the same area return null.
        // The area stays in the busy tree until the lazy free, so its addresses cannot be reused
        // while they are being unmapped.
        va->vm = nullptr;
    }
    vmap_unmap_range(va->range_start, va->range_end);
    vmap_area_free_lazy(va);
    return vm;
}

// For areas without pages of their own, such as those from alloc_vm_area: only the mapping and the
// descriptor are released.
void free_vm_area(vm_range* area)
{
    vm_range* ret = vm_area_remove(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

// Reserves an area and fills in its page tables without mapping anything, so the caller can set
// the entries later. If ptes is given it needs room for one pointer per page of the rounded size;
// the guard page gets no entry.
vm_range* alloc_vm_area(size_t size, kpte_t** ptes)
{
    vm_range* area = vm_area_get_caller(size, VMAREA_IOREMAP, __builtin_return_address(0));
    if (!area)
        return nullptr;
    // The kernel half of apply_to_page_range: tables for the whole area, entries recorded.
    unsigned long start = reinterpret_cast<unsigned long>(area->addr);
    unsigned long end = start + round_up<unsigned long>(size, PAGE_BYTES);
    int err = start < end ? kernel_ptes_fill(start, end, [&](unsigned long, kpte_t* pte) {
        if (ptes)
            *ptes++ = pte;
        return 0;
    }) : 0;
    if (err) {
        free_vm_area(area);
        return nullptr;
    }
    return area;
}

int register_vmap_purge_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&vmap_purge_notifiers, nb);
}

int unregister_vmap_purge_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&vmap_purge_notifiers, nb);
}

void vm_unmap_aliases()
{
    if (vmap_ready)
        vm_unmap_aliases_range(~0ul, 0, false);
}

unsigned long vmalloc_pages_total()
{
    return unsigned(atomic_read(&vmalloc_page_count));
}

void vmalloc_sync_page_tables() {}

// Keeps the early list sorted by address and free of overlaps, which is checked against the
// successor and against each predecessor passed. It is allowed only before boot init, which reads
// the list once; a later entry would not reach the busy tree.
void vm_area_early_add(vm_range* vm)
{
    BUG_ON(vmap_ready);
    auto a = reinterpret_cast<unsigned long>(vm->addr);
    vm_range** p = &vm_early_list;
    for (vm_range* tmp; (tmp = *p); p = &tmp->next) {
        auto t = reinterpret_cast<unsigned long>(tmp->addr);
        if (t >= a) {
            BUG_ON(t < a + vm->size);
            break;
        }
        BUG_ON(t + tmp->size > a);
    }
    vm->next = *p;
    *p = vm;
}

// Chooses an address instead of taking one from the caller. With a page-aligned window start,
// offset 0 and page alignment, an area of 0x2800 bytes lands at the window start and the next
// offset becomes 0x3000.
void vm_area_early_register(vm_range* vm, unsigned long align)
{
    unsigned long addr = round_up(VMALLOC_WINDOW_START + vm_init_off, align);
    vm_init_off = round_up(addr + vm->size, PAGE_BYTES) - VMALLOC_WINDOW_START;
    vm->addr = reinterpret_cast<void*>(addr);
    vm_area_early_add(vm);
}

namespace {

void vfree_deferred_work(work_item*)
{
    vfree_deferred_flush();
}

}  // namespace

__init_text void vmalloc_boot_init()
{
    // The record cache comes first because each step below allocates from it.
    vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(vmap_area), 0, SLAB_PANIC, nullptr);
    if (!vmap_area_cachep)
        panic("Failed to create the vmap_area cache\n");

    spin_lock_init(&vmap_ram_block_queue.lock);
    list_init(&vmap_ram_block_queue.free);
    llist_init(&vfree_deferred_list.list);
    INIT_WORK(&vfree_deferred_list.wq, vfree_deferred_work);

    // Early areas enter the busy tree before the free space is worked out, since the free ranges
    // are the gaps between them. No lock is taken: allocations are refused until vmap_ready is
    // set.
    for (vm_range* vm = vm_early_list; vm; vm = vm->next) {
        auto va = static_cast<vmap_area*>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
        if (WARN_ON_ONCE(!va))
            continue;
        va->range_start = reinterpret_cast<unsigned long>(vm->addr);
        va->range_end = va->range_start + vm->size;
        va->vm = vm;
        insert_busy(va);
    }

    // The free space is everything from 1 to the top less the busy areas; the windows that
    // callers pass do the rest.
    unsigned long vstart = 1;
    list_head* busy_end = &vmap_busy_list;
    // The busy list is in address order, so one pass finds the gaps. A single early area [A, B)
    // gives free ranges [1, A) and [B, ~0). Areas that touch leave a gap of length 0, which the
    // test below skips. Starting at 1 keeps address 0 from being handed out.
    for (list_head* l = vmap_busy_list.next;; l = l->next) {
        unsigned long gap_end = l == busy_end ? ~0ul : list_entry(l, &vmap_area::list)->range_start;
        if (gap_end > vstart) {
            auto f = static_cast<vmap_area*>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
            if (!WARN_ON_ONCE(!f)) {
                f->range_start = vstart;
                f->range_end = gap_end;
                insert_free(f, nullptr);
            }
        }
        if (l == busy_end)
            break;
        vstart = list_entry(l, &vmap_area::list)->range_end;
    }
    // Set last, because it opens alloc_vmap_area to callers, who need both trees complete.
    vmap_ready = true;
}

// ---- page tables -------------------------------------------------------------------------------

int vmap_map_range(unsigned long start, unsigned long end, u32 prot, page** pages)
{
    // Maps pages[0], pages[1] and so on at ascending addresses and returns how many were mapped,
    // or a negative error. An entry already in use or a null page stops it with -ENOMEM. Entries
    // set before the failure stay, so the caller has to unmap the range.
    BUG_ON(start >= end);
    int nr = 0;
    int err = kernel_ptes_fill(start, end, [&](unsigned long addr, kpte_t* pte) {
        page* p = pages[nr];
        if (WARN_ON(*pte != 0) || WARN_ON(!p))
            return -ENOMEM;
        kernel_pte_set(addr, pte, kpte_t(page_to_pfn(p) << 12) | prot);
        nr++;
        return 0;
    });
    return err ? err : nr;
}

void vmap_unmap_range(unsigned long start, unsigned long end)
{
    // Clears the entries of a page-aligned range and flushes nothing; callers flush themselves or
    // free the range lazily. Holes are allowed, so a partly filled mapping or a guard page can be
    // passed over.
    BUG_ON(start >= end);
    unsigned long addr = start;
    do {
        unsigned long next = kpgd_range_end(addr, end);
        kpgd_t* pgd = kernel_pgd_entry(addr);
        // Without a page table there is nothing to clear, so the walk jumps to the end of the span
        // this directory entry covers, or to end if that is nearer.
        if (kpgd_none(*pgd)) {
            addr = next;
            continue;
        }
        if (kpgd_bad(*pgd)) {
            pgd_clear_bad(pgd);
            addr = next;
            continue;
        }
        kpte_t* pte = kpte_offset(*pgd, addr);
        do {
            kpte_t old = *pte;
            if (old) {
                WARN_ON(!(old & KPTE_PRESENT));
                kernel_pte_set(addr, pte, 0);
            }
            pte++;
            addr += PAGE_BYTES;
        } while (addr != next);
        cond_resched();
    } while (addr != end);
}

int map_vm_area(vm_range* area, u32 prot, page** pages)
{
    unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
    int err = vmap_map_range(addr, addr + get_vm_area_size(area), prot, pages);
    // vmap_map_range reports success as a page count, while callers here expect 0 for success.
    return err > 0 ? 0 : err;
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
    vmap_unmap_range(addr, addr + size);
}

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
    vmap_unmap_range(addr, addr + size);
    // The flush follows the clearing; done earlier, a processor could load the old entry again in
    // between.
    flush_tlb_kernel_range(addr, addr + size);
}

// Reads the frame number back out of the entry that vmap_map_range wrote. An address with no table
// or no present entry gives null. Nothing is locked and no reference is taken, so the caller must
// keep the mapping alive.
page* vmalloc_to_page(const void* vaddr)
{
    auto addr = reinterpret_cast<unsigned long>(vaddr);
    kpgd_t* pgd = kernel_pgd_entry(addr);
    kpgd_t e = *pgd;
    if (WARN_ON_ONCE(kpgd_bad(e)) || kpgd_none(e))
        return nullptr;
    kpte_t pte = *kpte_offset(e, addr);
    if (!(pte & KPTE_PRESENT))
        return nullptr;
    return pfn_to_page(pte >> 12);
}

unsigned long vmalloc_to_pfn(const void* addr)
{
    // No page: all ones, which no frame has (frame 0 is a real one).
    page* p = vmalloc_to_page(addr);
    return p ? page_to_pfn(p) : ~0ul;
}

// ---- user mappings of areas ----

int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr, void* kaddr, unsigned long pgoff,
                                unsigned long size)
{
    auto k = reinterpret_cast<unsigned long>(kaddr);
    // The limit on pgoff keeps the shift to bytes below within 32 bits. Both addresses must be
    // page aligned, because whole pages are inserted.
    if (pgoff > (0xffffffffu >> PAGE_SHIFT) || ((uaddr | k) & (PAGE_BYTES - 1)))
        return -EINVAL;
    size = (size + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
    unsigned long off = pgoff << PAGE_SHIFT;
    vm_range* area = vm_area_find(kaddr);
    // Only areas made for user space hand their pages out: others may hold kernel data.
    if (!area || !(area->flags & (VMAREA_USERMAP | VMAREA_DMA_COHERENT)))
        return -EINVAL;
    // The first comparison catches a sum that wrapped around, which would otherwise pass the size
    // check.
    if (size + off < size || size + off > get_vm_area_size(area))
        return -EINVAL;
    // If an insertion fails, the error is returned and the pages already inserted remain in vma;
    // they are not undone here.
    for (k += off; size; size -= PAGE_BYTES, k += PAGE_BYTES, uaddr += PAGE_BYTES) {
        if (int err = vm_insert_page(vma, uaddr, vmalloc_to_page(reinterpret_cast<void*>(k))))
            return err;
    }
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff)
{
    return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff, vma->vm_end - vma->vm_start);
}

// ---- vmalloc ---------------------------------------------------------------------------------

namespace {

// Frees an area's mapping, and with deallocate_pages its pages and page array.
void vunmap_core(const void* addr, bool deallocate_pages)
{
    if (!addr)
        return;
    if (WARN(reinterpret_cast<unsigned long>(addr) & (PAGE_BYTES - 1), "Trying to vfree() bad address (%p)\n",
             addr))
        return;
    vm_range* area = vm_area_find(addr);
    // Only an area's own start frees it: an address inside an area is a caller's mistake,
    // and freeing the area under its owner would lose memory still in use.
    if (!area || area->addr != addr) {
        WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }
    // The mapping goes before the pages do, so that no live entry points at a page the allocator
    // may already have given to someone else. The descriptor stays valid until the kfree at the
    // end.
    vm_area_remove(addr);

    // Areas with this flag do not wait for a lazy purge: their old translations are flushed before
    // the pages are released. The flushed range also spans the pages' own kernel addresses; pages
    // for which page_address returns null have none and are left out.
    if (area->flags & VMAREA_FLUSH_RESET_PERMS) {
        if (!deallocate_pages) {
            vm_unmap_aliases();
        } else if (vmap_ready) {
            unsigned long start = ~0ul, end = 0;
            bool flush = false;
            for (u32 i = 0; i < area->nr_pages; i++) {
                auto a = reinterpret_cast<unsigned long>(page_address(area->pages[i]));
                if (a) {
                    start = min(start, a);
                    end = max(end, a + PAGE_BYTES);
                    flush = true;
                }
            }
            vm_unmap_aliases_range(start, end, flush);
        }
    }

    if (deallocate_pages) {
        for (u32 i = 0; i < area->nr_pages; i++) {
            // Only the first nr_pages entries are used. vmalloc_range_core lowers nr_pages when it
            // stops early, so this loop and the counter below see just the pages that were really
            // allocated.
            BUG_ON(!area->pages[i]);
            __free_page(area->pages[i]);
        }
        atomic_sub(int(area->nr_pages), &vmalloc_page_count);
        // kvfree's rule, applied here so that the array's owner is this file alone.
        if (is_vmalloc_addr(area->pages))
            vunmap_core(area->pages, true);
        else
            kfree(area->pages);
    }
    kfree(area);
}

void vfree_defer(const void* addr)
{
    // The freed memory's first word is the link. A misaligned address cannot be an area's
    // start: refuse it here rather than write through it.
    if (WARN(reinterpret_cast<unsigned long>(addr) & (PAGE_BYTES - 1), "Trying to vfree() bad address (%p)\n",
             addr))
        return;
    // The link is written into the start of the area, so the memory must still be mapped and
    // writable, and its contents are lost at once.
    auto link = static_cast<llist_link*>(const_cast<void*>(addr));
    // llist_push reports whether the list was empty. Only then is the work scheduled; later
    // addresses are picked up by the run already pending.
    if (llist_push(link, &vfree_deferred_list.list))
        schedule_work(&vfree_deferred_list.wq);
}

}  // namespace

void vfree_deferred_flush()
{
    llist_link* t = llist_take_all(&vfree_deferred_list.list);
    while (t) {
        // The next link lies in the memory that vunmap_core is about to unmap, so it has to be
        // read first.
        llist_link* next = t->next;
        vunmap_core(t, true);
        t = next;
    }
}

void* vmalloc_range_core(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                         gfp_t gfp, u32 prot, u32 vm_flags, int node, const void* caller)
{
    unsigned long real_size = size;
    size = round_up(size, PAGE_BYTES);
    // Rounding up can wrap a huge size to 0 or below the original, and more pages than the machine
    // has cannot succeed. Refusing here avoids allocating a long way before failing.
    if (!size || size < real_size || (size >> 12) > totalram_pages()) {
        warn_alloc(gfp, nullptr, "vmalloc: allocation failure: %lu bytes", real_size);
        return nullptr;
    }
    vm_range* area = vm_area_reserve_node(size, align, VMAREA_ALLOC | VMAREA_UNINITIALIZED | vm_flags, start, end,
                                          node, gfp, caller);
    if (!area) {
        warn_alloc(gfp, nullptr, "vmalloc: allocation failure: %lu bytes", real_size);
        return nullptr;
    }

    unsigned long nr_pages = get_vm_area_size(area) >> 12;
    unsigned long array_size = nr_pages * sizeof(page*);
    // The page array is zeroed and inherits only the reclaim-related bits of the request, so zone
    // bits meant for the data pages do not restrict it.
    gfp_t nested_gfp = (gfp & GFP_RECLAIM_MASK) | __GFP_ZERO;
    // Data pages are reached through the new mapping, so they may come from high memory unless the
    // caller asked for a DMA zone.
    gfp_t highmem = (gfp & (GFP_DMA | __GFP_DMA32)) ? 0 : __GFP_HIGHMEM;
    page** pages;
    // An array larger than one page comes from this same function. With 4-byte pointers, 1024
    // pages need exactly 4096 bytes and still use kmalloc; 1025 pages recurse. Each level is far
    // smaller than the one before, so the recursion soon ends.
    if (array_size > PAGE_BYTES)
        pages = static_cast<page**>(vmalloc_range_core(array_size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END,
                                                       nested_gfp | highmem, PAGE_KERNEL, 0, node, caller));
    else
        pages = static_cast<page**>(kmalloc(array_size, nested_gfp));
    if (!pages) {
        // vunmap_core cannot be used yet, because it would free a page array that does not exist.
        // The two remaining pieces are released by hand.
        vm_area_remove(area->addr);
        kfree(area);
        return nullptr;
    }
    area->pages = pages;
    area->nr_pages = u32(nr_pages);

    for (unsigned long i = 0; i < nr_pages; i++) {
        page* p = alloc_page(gfp | highmem | __GFP_NOWARN);
        if (!p) {
            // Records what was obtained and counts it, so that vunmap_core at the fail label frees
            // exactly these pages and subtracts the same number. If 5 of 8 pages were allocated,
            // both values are 5.
            area->nr_pages = u32(i);
            atomic_add(int(i), &vmalloc_page_count);
            goto fail;
        }
        pages[i] = p;
        if (gfp & __GFP_DIRECT_RECLAIM)
            cond_resched();
    }
    atomic_add(int(nr_pages), &vmalloc_page_count);
    if (map_vm_area(area, prot, pages))
        goto fail;

    barrier();  // the mapping is visible before the flag clears
    area->flags &= ~VMAREA_UNINITIALIZED;
    return area->addr;

fail:
    warn_alloc(gfp, nullptr, "vmalloc: allocation failure, allocated %ld of %ld bytes",
               long(area->nr_pages) * long(PAGE_BYTES), long(area->size));
    vunmap_core(area->addr, true);
    return nullptr;
}

void* vmalloc(unsigned long size)
{
    return vmalloc_range_core(size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL, PAGE_KERNEL, 0, -1,
                              __builtin_return_address(0));
}

void* vzalloc(unsigned long size)
{
    return vmalloc_range_core(size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL | __GFP_ZERO,
                              PAGE_KERNEL, 0, -1, __builtin_return_address(0));
}

void* vmalloc_node(unsigned long size, int node)
{
    return vmalloc_range_core(size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL, PAGE_KERNEL, 0, node,
                              __builtin_return_address(0));
}

void* vzalloc_node(unsigned long size, int node)
{
    return vmalloc_range_core(size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL | __GFP_ZERO,
                              PAGE_KERNEL, 0, node, __builtin_return_address(0));
}

void* vmalloc_32(unsigned long size)
{
    return vmalloc_range_core(size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL | __GFP_DMA32,
                              PAGE_KERNEL, 0, -1, __builtin_return_address(0));
}

// The memory is zeroed because user space will see it, and VMAREA_USERMAP is what makes
// remap_vmalloc_range accept the area.
void* vmalloc_user(unsigned long size)
{
    return vmalloc_range_core(size, PAGE_BYTES, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL | __GFP_ZERO,
                              PAGE_KERNEL, VMAREA_USERMAP, -1, __builtin_return_address(0));
}

void* vmalloc_32_user(unsigned long size)
{
    return vmalloc_range_core(size, PAGE_BYTES, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END,
                              GFP_KERNEL | __GFP_DMA32 | __GFP_ZERO, PAGE_KERNEL, VMAREA_USERMAP, -1,
                              __builtin_return_address(0));
}

void* __vmalloc(unsigned long size, gfp_t gfp, u32 prot)
{
    return vmalloc_range_core(size, 1, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, gfp, prot, 0, -1,
                              __builtin_return_address(0));
}

void vfree(const void* addr)
{
    if (!addr)
        return;
    // Unmapping may sleep, so interrupt context only queues the address and the work item frees it
    // later.
    if (in_interrupt())
        vfree_defer(addr);
    else
        vunmap_core(addr, true);
}

// For callers that cannot sleep although in_interrupt() may not show it, for example while holding
// a spinlock. It defers in every case.
void vfree_from_atomic(const void* addr)
{
    if (addr)
        vfree_defer(addr);
}

// Releases the mapping and the descriptor but leaves the pages alone, since vmap was given them by
// its caller.
void vunmap(const void* addr)
{
    BUG_ON(in_interrupt());
    if (addr)
        vunmap_core(addr, false);
}

void* vmap(page** pages, unsigned count, u32 flags, u32 prot)
{
    if (count > totalram_pages())
        return nullptr;
    vm_range* area = vm_area_get_caller(static_cast<unsigned long>(count) * PAGE_BYTES, flags, __builtin_return_address(0));
    if (!area)
        return nullptr;
    if (map_vm_area(area, prot, pages)) {
        // A partly made mapping is torn down through the normal path, which skips empty entries.
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}

// Maps pages without creating a descriptor. Small counts are cut from a shared block; larger ones
// get an area of their own without a guard page. The result has to be released with vm_unmap_ram
// and the same count.
void* vm_map_ram(page** pages, unsigned count, int node, u32 prot)
{
    unsigned long size = static_cast<unsigned long>(count) * PAGE_BYTES;
    unsigned long addr;
    if (count <= VMAP_MAX_ALLOC) {
        void* mem = vb_alloc(size);
        if (!mem || IS_ERR(mem))
            return nullptr;
        addr = reinterpret_cast<unsigned long>(mem);
    } else {
        vmap_area* va = alloc_vmap_area(size, PAGE_BYTES, VMALLOC_WINDOW_START, VMALLOC_WINDOW_END, GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        addr = va->range_start;
    }
    if (vmap_map_range(addr, addr + size, prot, pages) < 0) {
        // The addresses are already taken at this point, so the normal release returns them
        // whichever way they were obtained, along with any entries set before the failure.
        vm_unmap_ram(reinterpret_cast<void*>(addr), count);
        return nullptr;
    }
    return reinterpret_cast<void*>(addr);
}

void vm_unmap_ram(const void* mem, unsigned count)
{
    auto addr = reinterpret_cast<unsigned long>(mem);
    unsigned long size = static_cast<unsigned long>(count) * PAGE_BYTES;
    BUG_ON(!addr || addr < VMALLOC_WINDOW_START || addr > VMALLOC_WINDOW_END || (addr & (PAGE_BYTES - 1)));
    // The count alone selects the path, so it must match the one given to vm_map_ram.
    if (count <= VMAP_MAX_ALLOC) {
        vb_free(addr, size);
        return;
    }
    vmap_area* va;
    {
        spin_lock_guard g(&vmap_tree_lock);
        va = vmap_busy_find(addr);
    }
    // Only a range that vm_map_ram made: one that starts here and has no descriptor.
    BUG_ON(!va || va->range_start != addr || va->vm);
    vmap_unmap_range(va->range_start, va->range_end);
    vmap_area_free_lazy(va);
}

// ---- /proc/vmallocinfo -------------------------------------------------------------------------

void vmallocinfo_show(seq_file* m)
{
    // The lock is held for the whole listing, so descriptors cannot be detached, nor records
    // freed, while they are being printed. The lines come out in address order.
    spin_lock_guard g(&vmap_tree_lock);
    for (vmap_area* va : list_entries(&vmap_busy_list, &vmap_area::list)) {
        vm_range* v = va->vm;
        // Ranges of vm_map_ram and its blocks have no descriptor. An area that is just being set
        // up or taken down can appear this way too, for the moment in which its pointer is null.
        if (!v) {
            seq_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", reinterpret_cast<void*>(va->range_start),
                       reinterpret_cast<void*>(va->range_end), long(va_size(va)));
            continue;
        }
        seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, static_cast<char*>(v->addr) + v->size, long(v->size));
        if (v->caller)
            seq_printf(m, " %pS", v->caller);
        if (v->nr_pages)
            seq_printf(m, " pages=%d", int(v->nr_pages));
        if (v->phys_addr) {
            // %pa takes a pointer to the physical address rather than its value, hence the local
            // copy.
            phys_addr_t pa = v->phys_addr;
            seq_printf(m, " phys=%pa", &pa);
        }
        if (v->flags & VMAREA_IOREMAP)
            seq_puts(m, " ioremap");
        if (v->flags & VMAREA_ALLOC)
            seq_puts(m, " vmalloc");
        if (v->flags & VMAREA_MAP)
            seq_puts(m, " vmap");
        if (v->flags & VMAREA_USERMAP)
            seq_puts(m, " user");
        if (v->flags & VMAREA_DMA_COHERENT)
            seq_puts(m, " dma-coherent");
        if (is_vmalloc_addr(v->pages))
            seq_puts(m, " vpages");
        seq_putc(m, '\n');
    }
    // Pushes to this list do not take the tree lock, so the head is read once and newer entries
    // are missed. The entries reached stay valid, because a purge hands records back only under
    // the lock held here.
    for (llist_link* l = READ_ONCE(vmap_purge_list.first); l; l = l->next) {
        vmap_area* va = container_of(l, &vmap_area::purge_list);
        seq_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n", reinterpret_cast<void*>(va->range_start),
                   reinterpret_cast<void*>(va->range_end), long(va_size(va)));
    }
}

}  // namespace varnu
