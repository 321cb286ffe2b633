// Generic radix trees.
#include <varnu/atomic.h>
#include <varnu/errno.h>
#include <varnu/generic-radix-tree.h>

namespace varnu {

namespace {

constexpr unsigned long DEPTH_MASK = 3;

inline unsigned long* children(unsigned long node) { return reinterpret_cast<unsigned long*>(node); }

// Shift of the child index at a node of this depth (depth >= 1).
inline unsigned child_shift(unsigned depth) { return PAGE_SHIFT + GENRADIX_ARY_SHIFT * (depth - 1); }

// Computed in 64 bits: the deepest tree covers more than a 32-bit offset.
inline bool fits(size_t offset, unsigned depth)
{
    return (u64(offset) >> (PAGE_SHIFT + GENRADIX_ARY_SHIFT * depth)) == 0;
}

inline unsigned long load_child(unsigned long* slot) { return smp_load_acquire(slot); }
inline unsigned long load_root(__genradix* radix) { return smp_load_acquire(&radix->root); }

void free_nodes(unsigned long node, unsigned depth)
{
    if (depth) {
        // Depth is at most three, so the recursion is bounded.
        for (size_t i = 0; i < GENRADIX_ARY; i++)
            if (children(node)[i])
                free_nodes(children(node)[i], depth - 1);
    }
    free_page(node);
}

}  // namespace

void* __genradix_ptr(__genradix* radix, size_t offset)
{
    unsigned long v = load_root(radix);
    unsigned long n = v & ~DEPTH_MASK;
    unsigned depth = unsigned(v & DEPTH_MASK);

    if (!n || !fits(offset, depth))
        return nullptr;
    while (depth) {
        unsigned shift = child_shift(depth);
        n = load_child(&children(n)[offset >> shift]);
        offset &= (size_t(1) << shift) - 1;
        if (!n)
            return nullptr;
        depth--;
    }
    return reinterpret_cast<void*>(n + offset);
}

void* __genradix_ptr_alloc(__genradix* radix, size_t offset, gfp_t gfp)
{
    unsigned long v = load_root(radix);
    unsigned long spare = 0;  // an allocated page not yet installed
    void* ret = nullptr;
    unsigned long n;
    unsigned depth;

    // Grow at the top until the tree covers the offset: the old top becomes slot 0 of a new
    // root page.
    for (;;) {
        n = v & ~DEPTH_MASK;
        depth = unsigned(v & DEPTH_MASK);
        if (n && fits(offset, depth))
            break;
        if (n && depth == GENRADIX_MAX_DEPTH)
            goto out;
        if (!spare) {
            spare = get_zeroed_page(gfp);
            if (!spare)
                goto out;
        }
        children(spare)[0] = n;
        unsigned long nv = spare | (n ? depth + 1 : 0);
        unsigned long cur = cmpxchg(&radix->root, v, nv);
        if (cur == v) {
            v = nv;
            spare = 0;
        } else {
            // Someone else grew the tree: our page is spare again and must be all zeroes.
            children(spare)[0] = 0;
            v = cur;
        }
    }

    while (depth) {
        unsigned shift = child_shift(depth);
        unsigned long* slot = &children(n)[offset >> shift];
        offset &= (size_t(1) << shift) - 1;
        unsigned long child = load_child(slot);
        if (!child) {
            if (!spare) {
                spare = get_zeroed_page(gfp);
                if (!spare)
                    goto out;
            }
            unsigned long cur = cmpxchg(slot, 0UL, spare);
            if (cur == 0) {
                child = spare;
                spare = 0;
            } else {
                child = cur;
            }
        }
        n = child;
        depth--;
    }
    ret = reinterpret_cast<void*>(n + offset);
out:
    if (spare)
        free_page(spare);
    return ret;
}

void* __genradix_iter_peek(genradix_iter* iter, __genradix* radix, size_t objs_per_page)
{
restart:
    unsigned long v = load_root(radix);
    unsigned long n = v & ~DEPTH_MASK;
    unsigned depth = unsigned(v & DEPTH_MASK);

    if (!n || !fits(iter->offset, depth))
        return nullptr;
    while (depth) {
        unsigned shift = child_shift(depth);
        size_t idx = (iter->offset >> shift) & (GENRADIX_ARY - 1);
        unsigned long child;
        while (!(child = load_child(&children(n)[idx]))) {
            // Skip to the start of the next child's range.
            u64 next = (u64(iter->offset) | ((u64(1) << shift) - 1)) + 1;
            if (next > u64(ktl::numeric_limits<size_t>::max()))
                return nullptr;
            iter->offset = size_t(next);
            iter->pos = (iter->offset >> PAGE_SHIFT) * objs_per_page;
            if (++idx == GENRADIX_ARY)
                goto restart;
        }
        n = child;
        depth--;
    }
    return reinterpret_cast<void*>(n + (iter->offset & (PAGE_SIZE - 1)));
}

int __genradix_prealloc(__genradix* radix, size_t size, gfp_t gfp)
{
    for (u64 offset = 0; offset < size; offset += PAGE_SIZE)
        if (!__genradix_ptr_alloc(radix, size_t(offset), gfp))
            return -ENOMEM;
    return 0;
}

void __genradix_free(__genradix* radix)
{
    unsigned long v = xchg(&radix->root, 0UL);
    unsigned long n = v & ~DEPTH_MASK;
    if (n)
        free_nodes(n, unsigned(v & DEPTH_MASK));
}

}  // namespace varnu
