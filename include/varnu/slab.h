// Object allocation: kmalloc and relatives.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Allocation flags (the page allocator owns their meaning).
constexpr gfp_t GFP_ATOMIC = 0x820;
constexpr gfp_t GFP_KERNEL = 0xcc0;

[[nodiscard]] void* kmalloc(size_t size, gfp_t flags);
// As kmalloc, with the allocation recorded as made by `caller`.
[[nodiscard]] void* kmalloc_with_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void* p);

[[nodiscard]] char* kstrdup(const char* s, gfp_t flags);
[[nodiscard]] char* kstrndup(const char* s, size_t max, gfp_t flags);
// A string in the kernel's read-only data is returned as is; anything else is copied.
[[nodiscard]] const char* kstrdup_const(const char* s, gfp_t flags);
void kfree_const(const void* p);

}  // namespace varnu
