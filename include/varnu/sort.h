// In-place sorting of arrays: a bottom-up heapsort, which needs no memory beyond the array and
// has no quadratic worst case. Not stable.
#pragma once

#include <varnu/types.h>

namespace varnu {

using cmp_func_t = int (*)(const void* a, const void* b);
using cmp_r_func_t = int (*)(const void* a, const void* b, const void* priv);
// Exchanges two elements of the given size; null picks a swap by element size.
using swap_func_t = void (*)(void* a, void* b, int size);

// Sorts num elements of size bytes ascending by cmp (negative, zero, positive).
void sort_r(void* base, size_t num, size_t size, cmp_r_func_t cmp, swap_func_t swap,
            const void* priv);
void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);

}  // namespace varnu
