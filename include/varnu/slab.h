// Object allocation: kmalloc and relatives, named object caches, and the memory helpers
// built on them (mm/slub.cpp, mm/slab_common.cpp, mm/util.cpp).
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>


namespace varnu {

// What a zero-byte request returns: never dereferenced; every free and size call treats the
// addresses up to it as no object.
constexpr uintptr_t ZERO_SIZE_MARKER = 16;
inline bool ZERO_OR_NULL_PTR(const void* p) { return reinterpret_cast<uintptr_t>(p) <= ZERO_SIZE_MARKER; }

[[nodiscard]] void* __kmalloc(size_t size, gfp_t flags);
[[nodiscard]] void* kmalloc(size_t size, gfp_t flags);
// As kmalloc, with the allocation recorded as made by `caller`.
[[nodiscard]] void* kmalloc_with_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void* p);
// 2^order pages straight from the page allocator, counted as unreclaimable slab memory.
[[nodiscard]] void* kmalloc_order(size_t size, gfp_t flags, unsigned order);
// As kmalloc, and *usable gets what ksize would say of the result (0 when there is none):
// for callers that size their use of the block by it.
[[nodiscard]] void* kmalloc_sized(size_t size, gfp_t flags, size_t* usable);
// Usable bytes of an object (0 for null, with a warning, and for the zero-size marker).
size_t ksize(const void* p);
size_t __ksize(const void* p);
// The object itself when it is big enough, else a copy of it; 0 bytes free it (krealloc).
// On failure the old object stays valid. __krealloc never frees the old object.
[[nodiscard]] void* krealloc(const void* p, size_t new_size, gfp_t flags);
[[nodiscard]] void* __krealloc(const void* p, size_t new_size, gfp_t flags);
// Zeroes the whole object before freeing it.
void kzfree(const void* p);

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
// len bytes plus a terminating zero byte; null for null.
[[nodiscard]] char* kmemdup_nul(const char* s, size_t len, gfp_t flags);
// Copies from user space: the copy, or ERR_PTR(-ENOMEM / -EFAULT / -EINVAL).
[[nodiscard]] void* memdup_user(const void __user* src, size_t len);
[[nodiscard]] char* memdup_user_nul(const void __user* src, size_t len);
[[nodiscard]] void* vmemdup_user(const void __user* src, size_t len);
[[nodiscard]] char* strndup_user(const char __user* s, long n);

// Large allocations that may come from virtually contiguous memory.
[[nodiscard]] void* kvmalloc_node(size_t size, gfp_t flags, int node);
[[nodiscard]] void* kvmalloc(size_t size, gfp_t flags);
[[nodiscard]] inline void* kvzalloc(size_t size, gfp_t flags) { return kvmalloc(size, flags | __GFP_ZERO); }
void kvfree(const void* p);
// Zeroes len bytes (in a way the compiler keeps) before freeing.
void kvfree_sensitive(const void* p, size_t len);

// Named caches of fixed-size objects.
struct kmem_cache;
constexpr unsigned long KMEM_HWCACHE_ALIGN = 0x2000;   // align to the 32-byte cache line
constexpr unsigned long KMEM_CACHE_DMA = 0x4000;
constexpr unsigned long KMEM_CACHE_DMA32 = 0x8000;
constexpr unsigned long KMEM_RECLAIM_ACCOUNT = 0x20000;
constexpr unsigned long KMEM_PANIC = 0x40000;           // a failing creation panics
constexpr unsigned long KMEM_DESTROY_BY_RCU = 0x80000;  // slab pages freed after a grace period
constexpr unsigned long KMEM_NOLEAKTRACE = 0x800000;
constexpr unsigned long KMEM_ACCOUNT = 0x4000000;
// The names the callers have used so far.
constexpr unsigned long SLAB_HWCACHE_ALIGN = KMEM_HWCACHE_ALIGN;
constexpr unsigned long SLAB_PANIC = KMEM_PANIC;
constexpr unsigned long SLAB_RECLAIM_ACCOUNT = KMEM_RECLAIM_ACCOUNT;
constexpr unsigned long SLAB_ACCOUNT = KMEM_ACCOUNT;
[[nodiscard]] kmem_cache* kmem_cache_create(const char* name, unsigned size, unsigned align,
                                            unsigned long flags, void (*ctor)(void*));
// As kmem_cache_create, with the window of each object that may be copied to or from user
// space (usersize 0: none).
[[nodiscard]] kmem_cache* kmem_cache_create_usercopy(const char* name, unsigned size, unsigned align,
                                                     unsigned long flags, unsigned user_offset,
                                                     unsigned usersize, void (*ctor)(void*));
void kmem_cache_destroy(kmem_cache* cache);
[[nodiscard]] void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags);
inline void* kmem_cache_zalloc(kmem_cache* cache, gfp_t flags) { return kmem_cache_alloc(cache, flags | __GFP_ZERO); }
void kmem_cache_free(kmem_cache* cache, void* p);
// The long ways of kmem_cache_alloc_with_block and kfree_with_object (include/varnu/slab_cpu.h,
// with their CPU free lists' steps in line): the two calls one after the other.
[[nodiscard]] void* kmem_cache_alloc_with_block_slow(kmem_cache* cache, gfp_t flags, size_t size,
                                                     gfp_t block_flags, void** block, size_t* usable);
void kfree_with_object_slow(const void* block, kmem_cache* cache, void* object);
// count objects into p: count, or 0 with nothing left allocated.
[[nodiscard]] int kmem_cache_alloc_bulk(kmem_cache* cache, gfp_t flags, size_t count, void** p);
// Frees and nulls the entries of p; a null cache frees them as kmalloc objects.
void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** p);
unsigned kmem_cache_size(kmem_cache* cache);
// Gives empty slabs back to the page allocator.
int kmem_cache_shrink(kmem_cache* cache);

// Per-group child caches of the accounted root caches, as the memory controller drives them
// (mm/slab_memcg.cpp): the child of `root` for the group (created once; a failure leaves the
// root in use), every root's array grown to `num_ids` entries (0 or -ENOMEM), and the
// group's children deactivated and handed to `parent` when the group goes offline.
struct mem_cgroup;
void slab_memcg_child_create(mem_cgroup* memcg, kmem_cache* root);
[[nodiscard]] int slab_memcg_arrays_resize(int num_ids);
void slab_memcg_children_deactivate(mem_cgroup* memcg, mem_cgroup* parent);
// Shrinks a root cache and its active children (a child: only itself).
void slab_shrink_with_children(kmem_cache* cache);

// True once the object allocator works (before that, boot memory is the only allocator).
bool slab_ready();
// Brings the allocator up; the start routine calls it once the page allocator holds the
// free memory.
void slub_boot_init();

// Boot options: "slub_min_order=", "slub_max_order=" (at most 10), "slub_min_objects=",
// "slub_memcg_sysfs=", and "slab_nomerge" / "slub_nomerge".
int slub_min_order_option(char* text);
int slub_max_order_option(char* text);
int slub_min_objects_option(char* text);
int slub_memcg_sysfs_option(char* text);
int slab_nomerge_option(char* text);

}  // namespace varnu
