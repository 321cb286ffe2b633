// Allocation for host tests: the host heap stands in for the kernel's object allocator
// (pages come from the real page allocator over the arena, see pages.cpp), so that ASan
// checks every overflow of a kmalloc'd buffer; "read-only data" means the host binary's
// string literals, found by address range. Zero-byte kmalloc returns the marker address 16,
// which every free ignores, as the kernel's allocator does. The slab tests link the real
// allocator instead (see CMakeLists.txt); the failure knob is in alloc_knob.cpp.
#include <malloc.h>
#include <new>
#include <stdlib.h>
#include <string.h>

#include <asm/pgalloc.h>
#include <host_alloc.h>
#include <host_proc_services.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/memcontrol.h>
#include <varnu/mm.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/sections.h>
#include <varnu/slab.h>
#include <varnu/slab_cpu.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

bool in_rodata(const void* p)
{
    return is_kernel_rodata(reinterpret_cast<unsigned long>(p));
}

// A request that may not fail is no failure point: the knob neither fails it nor counts it.
void* heap_alloc(size_t size, gfp_t flags, size_t align = 0)
{
    if (gfpflags_allow_blocking(flags) && preempt_count())
        host::sleeping_allocs_in_atomic++;
    if (flags & __GFP_ACCOUNT)
        host::last_accounted_memcg = current->active_memcg;
    if (!(flags & __GFP_NOFAIL) && host::take_alloc_failure())
        return nullptr;
    void* p = align ? ::aligned_alloc(align, (size + align - 1) / align * align) : ::malloc(size);
    if (p && (flags & __GFP_ZERO))
        ::memset(p, 0, size);
    if (p)
        host::alloc_live++;
    return p;
}

void heap_free(const void* p)
{
    if (reinterpret_cast<uintptr_t>(p) <= ZERO_SIZE_MARKER)
        return;
    host::alloc_live--;
    ::free(const_cast<void*>(p));
}

}  // namespace

namespace host {
bool heads_in_arena = false;
long sleeping_allocs_in_atomic = 0;
mem_cgroup* last_accounted_memcg = nullptr;
}

// The host heap is always there; tests of boot-time code may pretend it is not up yet.
bool slab_ready()
{
    return host::slab_available;
}

// A page or more comes page-aligned, as from the kernel's allocator, whose caches of such
// sizes hold whole pages: sysfs's show functions format only into a page-aligned buffer.
void* kmalloc(size_t size, gfp_t flags)
{
    if (size == 0)
        return reinterpret_cast<void*>(ZERO_SIZE_MARKER);
    return heap_alloc(size, flags, size >= 4096 ? 4096 : 0);
}

void* kmalloc_with_caller(size_t size, gfp_t flags, unsigned long caller)
{
    return kmalloc(size, flags);
}

void* __kmalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags);
}

// A head of the arena (host::heads_in_arena): whole pages, one block per head, which the
// page allocator's knob covers.
void* kmalloc_sized(size_t size, gfp_t flags, size_t* usable)
{
    if (host::heads_in_arena && size) {
        unsigned order = 0;
        while ((PAGE_SIZE << order) < size)
            order++;
        page* pg = alloc_pages(flags | __GFP_COMP, order);
        *usable = pg ? PAGE_SIZE << order : 0;
        return pg ? page_address(pg) : nullptr;
    }
    void* p = kmalloc(size, flags);
    *usable = ksize(p);
    return p;
}

void kfree(const void* p)
{
    // The heap is never arena memory: what lies there is a head of kmalloc_sized's pages.
    if (!ZERO_OR_NULL_PTR(p) && kernel_linear_address(p)) {
        page* pg = virt_to_page(p);
        __free_pages(pg, compound_order(pg));
        return;
    }
    heap_free(p);
}

size_t ksize(const void* p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    if (kernel_linear_address(p))
        return PAGE_SIZE << compound_order(virt_to_page(p));
    return ::malloc_usable_size(const_cast<void*>(p));
}

void* krealloc(const void* p, size_t new_size, gfp_t flags)
{
    if (!new_size) {
        kfree(p);
        return reinterpret_cast<void*>(ZERO_SIZE_MARKER);
    }
    void* q = kmalloc(new_size, flags);
    if (q && !ZERO_OR_NULL_PTR(p)) {
        size_t old = ::malloc_usable_size(const_cast<void*>(p));
        ::memcpy(q, p, old < new_size ? old : new_size);
        kfree(p);
    }
    return q;
}

void kzfree(const void* p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    ::memset(const_cast<void*>(p), 0, ::malloc_usable_size(const_cast<void*>(p)));
    kfree(p);
}

void* kmemdup(const void* src, size_t len, gfp_t flags)
{
    void* p = kmalloc(len, flags);
    if (p && len)
        ::memcpy(p, src, len);
    return p;
}

void* kvmalloc(size_t size, gfp_t flags)
{
    return kmalloc(size, flags);
}

void* kvmalloc_node(size_t size, gfp_t flags, int)
{
    return kmalloc(size, flags);
}

void kvfree(const void* p)
{
    heap_free(p);
}

void kvfree_sensitive(const void* p, size_t len)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    ::memset(const_cast<void*>(p), 0, len);
    kvfree(p);
}

char* kstrndup(const char* s, size_t max, gfp_t flags)
{
    if (!s)
        return nullptr;
    size_t n = ::strnlen(s, max);
    char* d = static_cast<char*>(kmalloc(n + 1, flags));
    if (d) {
        ::memcpy(d, s, n);
        d[n] = 0;
    }
    return d;
}

char* kstrdup(const char* s, gfp_t flags)
{
    return s ? kstrndup(s, ::strlen(s), flags) : nullptr;
}

const char* kstrdup_const(const char* s, gfp_t flags)
{
    return in_rodata(s) ? s : kstrdup(s, flags);
}

void kfree_const(const void* p)
{
    if (!in_rodata(p))
        kfree(p);
}

// As the kernel's (mm/util.cpp): measured byte by byte, -EFAULT when the string cannot be
// read, -EINVAL when no terminator lies within n bytes.
char* strndup_user(const char __user* s, long n)
{
    long length = 0;
    for (; length < n; length++) {
        char c;
        if (_copy_from_user(&c, s + length, 1))
            return ERR_PTR<char>(-EFAULT);
        if (!c)
            break;
    }
    if (length == n)
        return ERR_PTR<char>(-EINVAL);
    char* p = static_cast<char*>(kmalloc(size_t(length) + 1, GFP_KERNEL));
    if (!p)
        return ERR_PTR<char>(-ENOMEM);
    ::memcpy(p, s, size_t(length));
    p[length] = 0;
    return p;
}

// A cache of the host heap: the kernel's record, for the in-line steps of the packet buffers'
// allocation and release read it (include/varnu/slab_cpu.h), and the count of its live
// objects. Its CPU free list stays empty and no kmalloc class is ever set up, so those steps
// always answer that the long way is to be taken: every request comes here.
struct host_cache {
    kmem_cache record;
    long live;  // objects handed out and not yet freed
};

// No kmalloc class: the allocation's in-line step finds none for any block.
kmem_cache* kmalloc_caches[2][KMALLOC_SHIFT_HIGH + 1];

namespace {
kmem_cache_percpu empty_cpu_list;  // no CPU slab, no free object: never written
long cache_objects_all;  // over every cache

host_cache* host_cache_of(const kmem_cache* cache)
{
    return container_of(const_cast<kmem_cache*>(cache), &host_cache::record);
}
}  // namespace

long host::cache_objects_live(const kmem_cache* cache) { return cache ? host_cache_of(cache)->live : 0; }
long host::cache_objects_total() { return cache_objects_all; }
// The page directories are the objects of their cache.
long host::pgds_live() { return cache_objects_live(pgtable_cache[PGD_INDEX_SIZE]); }

kmem_cache* kmem_cache_create(const char* name, unsigned size, unsigned align, unsigned long flags,
                              void (*ctor)(void*))
{
    auto* c = new (std::nothrow) host_cache{};
    if (!c)
        return nullptr;
    c->record.percpu = &empty_cpu_list;
    c->record.size = size;
    c->record.align = align;
    c->record.ctor = ctor;
    c->record.flags = flags;
    return &c->record;
}

// The user-copy window only guards copies in the real allocator; the host heap ignores it.
kmem_cache* kmem_cache_create_usercopy(const char* name, unsigned size, unsigned align,
                                       unsigned long flags, unsigned user_offset,
                                       unsigned usersize, void (*ctor)(void*))
{
    return kmem_cache_create(name, size, align, flags, ctor);
}

void kmem_cache_destroy(kmem_cache* cache)
{
    if (cache)
        delete host_cache_of(cache);
}

void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags)
{
    if (cache->flags & KMEM_ACCOUNT)
        flags |= __GFP_ACCOUNT;
    void* p = heap_alloc(cache->size, flags, cache->align > alignof(max_align_t) ? cache->align : 0);
    if (p) {
        host_cache_of(cache)->live++;
        cache_objects_all++;
        if (cache->ctor)
            cache->ctor(p);
    }
    return p;
}

void kmem_cache_free(kmem_cache* cache, void* p)
{
    if (p) {
        host_cache_of(cache)->live--;
        cache_objects_all--;
    }
    heap_free(p);
}

// All or nothing, as the real bulk allocation: the count, or 0 with nothing kept.
int kmem_cache_alloc_bulk(kmem_cache* cache, gfp_t flags, size_t count, void** p)
{
    for (size_t i = 0; i < count; i++) {
        p[i] = kmem_cache_alloc(cache, flags);
        if (!p[i]) {
            kmem_cache_free_bulk(cache, i, p);
            return 0;
        }
    }
    return int(count);
}

// As the kernel's: the two calls one after the other.
void* kmem_cache_alloc_with_block_slow(kmem_cache* cache, gfp_t flags, size_t size, gfp_t block_flags, void** block,
                                       size_t* usable)
{
    void* object = kmem_cache_alloc(cache, flags);
    if (object)
        *block = kmalloc_sized(size, block_flags, usable);
    return object;
}

void kfree_with_object_slow(const void* block, kmem_cache* cache, void* object)
{
    kfree(block);
    kmem_cache_free(cache, object);
}

void kmem_cache_free_bulk(kmem_cache* cache, size_t count, void** p)
{
    for (size_t i = 0; i < count; i++)
        kmem_cache_free(cache, p[i]);
}

// The host heap has no per-group child caches: every accounted object comes from its root,
// whichever group the task is in, and there is no array to grow.
void slab_memcg_child_create(mem_cgroup*, kmem_cache*) {}
int slab_memcg_arrays_resize(int) { return 0; }
void slab_memcg_children_deactivate(mem_cgroup*, mem_cgroup*) {}
void slab_shrink_with_children(kmem_cache*) {}
mem_cgroup* mem_cgroup_from_slab_obj(const void*) { return nullptr; }

}  // namespace varnu
