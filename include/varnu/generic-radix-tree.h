// Generic radix trees: a sparse array of objects in zero-filled pages, indexed by byte offset.
//
// The root word holds the top page's address with the depth (0..3) in its low two bits. A
// depth-0 node is a leaf page of data; an interior node is a page of child pointers, so a
// tree of depth d covers byte offsets below 2^(PAGE_SHIFT + GENRADIX_ARY_SHIFT * d).
// Lookups and allocating lookups run without a lock: pages are published by
// compare-and-exchange and stay until __genradix_free, which must not race with other users.
#pragma once

#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/types.h>
#include <varnu/ktl/bit.h>
#include <varnu/ktl/limits.h>

namespace varnu {

// Child pointers per interior page: 1024 on the 32-bit kernel.
constexpr size_t GENRADIX_ARY = PAGE_SIZE / sizeof(void*);
constexpr unsigned GENRADIX_ARY_SHIFT = unsigned(ktl::countr_zero(GENRADIX_ARY));
constexpr unsigned GENRADIX_MAX_DEPTH = 3;

struct __genradix {
    unsigned long root;
};

struct genradix_iter {
    size_t offset;
    size_t pos;
};

// The byte's address, or null when its page does not exist.
void* __genradix_ptr(__genradix* radix, size_t offset);
// The same, creating missing (zero-filled) pages; null without memory or beyond the largest
// tree.
void* __genradix_ptr_alloc(__genradix* radix, size_t offset, gfp_t gfp);
// The object at or after the iterator's offset, skipping absent pages; null at the end.
void* __genradix_iter_peek(genradix_iter* iter, __genradix* radix, size_t objs_per_page);
// Creates the pages for offsets 0..size-1; 0 or -ENOMEM.
[[nodiscard]] int __genradix_prealloc(__genradix* radix, size_t size, gfp_t gfp);
// Empties the tree and frees every page.
void __genradix_free(__genradix* radix);

// The typed front end: objects of T never straddle a page, so a size that does not divide
// the page leaves a gap at each page's end.
template <typename T>
struct genradix {
    static_assert(sizeof(T) <= PAGE_SIZE);
    static constexpr size_t obj_size = sizeof(T);
    static constexpr size_t objs_per_page = PAGE_SIZE / sizeof(T);
    __genradix tree;
};

template <typename T>
inline void genradix_init(genradix<T>* r) { r->tree.root = 0; }

namespace genradix_detail {

// False when the index has no byte offset (it would overflow the offset word).
template <typename T>
inline bool idx_to_offset(size_t idx, size_t* offset)
{
    constexpr size_t per = genradix<T>::objs_per_page;
    if constexpr (ktl::has_single_bit(sizeof(T))) {
        return !__builtin_mul_overflow(idx, sizeof(T), offset);
    } else {
        size_t page;
        if (__builtin_mul_overflow(idx / per, PAGE_SIZE, &page))
            return false;
        return !__builtin_add_overflow(page, (idx % per) * sizeof(T), offset);
    }
}

}  // namespace genradix_detail

template <typename T>
inline T* genradix_ptr(genradix<T>* r, size_t idx)
{
    size_t off;
    if (!genradix_detail::idx_to_offset<T>(idx, &off))
        return nullptr;
    return static_cast<T*>(__genradix_ptr(&r->tree, off));
}

template <typename T>
inline T* genradix_ptr_alloc(genradix<T>* r, size_t idx, gfp_t gfp)
{
    size_t off;
    if (!genradix_detail::idx_to_offset<T>(idx, &off))
        return nullptr;
    return static_cast<T*>(__genradix_ptr_alloc(&r->tree, off, gfp));
}

// Pages for objects 0..nr-1.
template <typename T>
[[nodiscard]] inline int genradix_prealloc(genradix<T>* r, size_t nr, gfp_t gfp)
{
    size_t off;
    if (nr == 0)
        return 0;
    if (!genradix_detail::idx_to_offset<T>(nr - 1, &off) || off > ktl::numeric_limits<size_t>::max() - sizeof(T))
        return -ENOMEM;  // no tree can hold it
    return __genradix_prealloc(&r->tree, off + sizeof(T), gfp);
}

template <typename T>
inline void genradix_free(genradix<T>* r) { __genradix_free(&r->tree); }

template <typename T>
inline genradix_iter genradix_iter_init(genradix<T>* r, size_t idx)
{
    genradix_iter it = {0, idx};
    if (!genradix_detail::idx_to_offset<T>(idx, &it.offset))
        it.offset = ktl::numeric_limits<size_t>::max();
    return it;
}

// The largest offset marks an iterator that has run off the end of the offset space.
template <typename T>
inline T* genradix_iter_peek(genradix_iter* iter, genradix<T>* r)
{
    if (iter->offset == ktl::numeric_limits<size_t>::max())
        return nullptr;
    return static_cast<T*>(__genradix_iter_peek(iter, &r->tree, genradix<T>::objs_per_page));
}

template <typename T>
inline void genradix_iter_advance(genradix_iter* iter, genradix<T>* r)
{
    size_t next;
    if (__builtin_add_overflow(iter->offset, sizeof(T), &next)) {
        iter->offset = ktl::numeric_limits<size_t>::max();
        return;
    }
    // An object that would cross into the next page starts at that page instead.
    if (!ktl::has_single_bit(sizeof(T)) && (next & (PAGE_SIZE - 1)) + sizeof(T) > PAGE_SIZE) {
        if (__builtin_add_overflow(next | (PAGE_SIZE - 1), size_t(1), &next)) {
            iter->offset = ktl::numeric_limits<size_t>::max();
            return;
        }
    }
    iter->offset = next;
    iter->pos++;
}

}  // namespace varnu
