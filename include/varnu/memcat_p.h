// Joining null-terminated arrays of pointers.
#pragma once

#include <varnu/gfp.h>

namespace varnu {

// A new kmalloc'ed array of a's pointers, then b's, then a null terminator; null without
// memory. The caller frees it with kfree.
[[nodiscard]] void** __memcat_p(void** a, void** b);

template <typename T>
[[nodiscard]] inline T** memcat_p(T** a, T** b)
{
    return reinterpret_cast<T**>(__memcat_p(reinterpret_cast<void**>(a), reinterpret_cast<void**>(b)));
}

}  // namespace varnu
