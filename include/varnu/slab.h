// Object allocation: kmalloc and relatives.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

[[nodiscard]] void* kmalloc(size_t size, gfp_t flags);
// As kmalloc, with the allocation recorded as made by `caller`.
[[nodiscard]] void* kmalloc_with_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void* p);

[[nodiscard]] char* kstrdup(const char* s, gfp_t flags);
[[nodiscard]] char* kstrndup(const char* s, size_t max, gfp_t flags);
// A string in the kernel's read-only data is returned as is; anything else is copied.
[[nodiscard]] const char* kstrdup_const(const char* s, gfp_t flags);
void kfree_const(const void* p);

[[nodiscard]] inline void* kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
// n * size bytes, or null when that overflows.
[[nodiscard]] inline void* kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kmalloc(bytes, flags);
}
[[nodiscard]] inline void* kcalloc(size_t n, size_t size, gfp_t flags)
{
    return kmalloc_array(n, size, flags | __GFP_ZERO);
}
[[nodiscard]] void* kmemdup(const void* src, size_t len, gfp_t flags);

// Large allocations that may come from virtually contiguous memory.
[[nodiscard]] void* kvmalloc(size_t size, gfp_t flags);
[[nodiscard]] inline void* kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }
void kvfree(const void* p);

// Named caches of fixed-size objects.
struct kmem_cache;
constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000;
constexpr unsigned long SLAB_PANIC = 0x40000;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x20000;
constexpr unsigned long SLAB_ACCOUNT = 0x4000000;
[[nodiscard]] kmem_cache* kmem_cache_create(const char* name, unsigned size, unsigned align,
                                            unsigned long flags, void (*ctor)(void*));
void kmem_cache_destroy(kmem_cache* cache);
[[nodiscard]] void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags);
inline void* kmem_cache_zalloc(kmem_cache* cache, gfp_t flags) { return kmem_cache_alloc(cache, flags | __GFP_ZERO); }
void kmem_cache_free(kmem_cache* cache, void* p);

// True once the object allocator works (before that, boot memory is the only allocator).
bool slab_is_available();

}  // namespace varnu
