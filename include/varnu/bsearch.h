// Binary search of a sorted array.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Less than, equal to or greater than zero as the key sorts before, at or after elt.
using bsearch_cmp_func_t = int (*)(const void* key, const void* elt);

namespace bsearch_detail {

// The search itself, shared by the untyped function and the typed template so that both
// meet equal elements in the same order.
template <typename Cmp>
inline const char* search(const char* base, size_t num, size_t size, Cmp&& cmp)
{
    while (num > 0) {
        const char* pivot = base + (num >> 1) * size;
        int r = cmp(pivot);
        if (r == 0)
            return pivot;
        if (r > 0) {
            base = pivot + size;
            num--;
        }
        num >>= 1;
    }
    return nullptr;
}

}  // namespace bsearch_detail

// The element that compares equal to key, or null. With several equal elements, whichever
// the halving meets first.
void* bsearch(const void* key, const void* base, size_t num, size_t size, bsearch_cmp_func_t cmp);

// Typed form: cmp(key, const T&) with the same sign convention.
template <typename T, typename K, typename Cmp>
inline T* bsearch(const K& key, T* base, size_t num, Cmp&& cmp)
{
    const char* found = bsearch_detail::search(
        reinterpret_cast<const char*>(base), num, sizeof(T),
        [&](const char* elt) { return cmp(key, *reinterpret_cast<const T*>(elt)); });
    return reinterpret_cast<T*>(const_cast<char*>(found));
}

}  // namespace varnu
