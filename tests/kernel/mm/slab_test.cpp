// The object allocator on the running e500: it is up after boot, every kmalloc class hands
// out aligned objects of its size inside slabs of its cache that keep what is written to
// them, large requests come from the page allocator, a dedicated cache runs its constructor
// on every object, everything freed and shrunk returns its pages, and a type-stable cache is
// released after a grace period.
#include <varnu/kernel.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/percpu.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>
#include <varnu/workqueue.h>

#include "../../../mm/percpu_internal.h"
#include "../../../mm/slab.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

void allocator_is_up_after_boot()
{
    KTEST_EXPECT(slab_ready());
    KTEST_EXPECT(slab_boot_state >= SLAB_BOOT_UP);
    KTEST_EXPECT(kmem_cache_cachep && kmem_cache_node_cachep);
    // The cache records live in slabs of "kmem_cache" in the linear map, not in boot data.
    KTEST_EXPECT(slab_owner(compound_head(virt_to_page(kmem_cache_cachep))) == kmem_cache_cachep);
    KTEST_EXPECT(slab_owner(compound_head(virt_to_page(kmem_cache_node_cachep))) == kmem_cache_cachep);
    KTEST_EXPECT(sizeof(void*) == 4 && FREEPTR_SIZE == 4);
    // Their per-CPU records, and the kmalloc classes', are areas of the per-CPU allocator's
    // first chunk, which served before the object allocator was up.
    const kmem_cache* const boot_caches[] = {kmem_cache_cachep, kmem_cache_node_cachep, kmalloc_caches[0][3],
                                             kmalloc_caches[1][13]};
    auto* unit = static_cast<const char*>(pcpu_base_addr);
    for (const kmem_cache* s : boot_caches) {
        auto* record = reinterpret_cast<const char*>(s->percpu);
        KTEST_EXPECT(record >= unit && record + sizeof(kmem_cache_percpu) <= unit + PCPU_MIN_UNIT_SIZE);
    }
    // The start routine's first cache user made its cache right after the bring-up.
    KTEST_EXPECT(radix_tree_node_cachep && strcmp(radix_tree_node_cachep->name, "radix_tree_node") == 0);
}

const unsigned class_sizes[] = {8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192};

void every_class_round_trips()
{
    unsigned prev = 0;
    for (unsigned size : class_sizes) {
        const unsigned requests[] = {prev + 1, size};
        const gfp_t kinds[] = {0, __GFP_RECLAIMABLE};
        for (unsigned request : requests) {
            for (gfp_t kind : kinds) {
                auto p = static_cast<u8*>(kmalloc(request, GFP_KERNEL | kind));
                if (!KTEST_EXPECT(p != nullptr))
                    continue;
                page* head = compound_head(virt_to_page(p));
                kmem_cache* s = slab_owner(head);
                KTEST_EXPECT(PageSlab(head));
                KTEST_EXPECT(s->object_size == size);
                KTEST_EXPECT(ksize(p) == size);
                KTEST_EXPECT(bool(s->flags & KMEM_RECLAIM_ACCOUNT) == (kind != 0));
                unsigned align = (size & (size - 1)) ? 8 : size;
                KTEST_EXPECT(reinterpret_cast<unsigned long>(p) % align == 0);
                for (unsigned i = 0; i < request; i++)
                    p[i] = u8(i * 7 + request);
                auto q = static_cast<u8*>(kmalloc(request, GFP_KERNEL | kind));
                KTEST_EXPECT(q && (q + request <= p || p + request <= q));
                bool kept = true;
                for (unsigned i = 0; i < request; i++)
                    kept &= p[i] == u8(i * 7 + request);
                KTEST_EXPECT(kept);
                kfree(q);
                kfree(p);
            }
        }
        prev = size;
    }
    KTEST_EXPECT(reinterpret_cast<uintptr_t>(kmalloc(0, GFP_KERNEL)) == ZERO_SIZE_MARKER);
}

void large_requests_use_the_page_allocator()
{
    unsigned long slab_pages = global_node_page_state(NR_SLAB_UNRECLAIMABLE);
    void* p = kmalloc(16384, GFP_KERNEL);
    if (!KTEST_EXPECT(p != nullptr))
        return;
    KTEST_EXPECT(!PageSlab(virt_to_page(p)) && compound_order(virt_to_page(p)) == 2);
    KTEST_EXPECT(global_node_page_state(NR_SLAB_UNRECLAIMABLE) == slab_pages + 4);
    KTEST_EXPECT(ksize(p) == 16384);
    memset(p, 0x5a, 16384);
    kfree(p);
    KTEST_EXPECT(global_node_page_state(NR_SLAB_UNRECLAIMABLE) == slab_pages);
    // Sizes near the top of the 32-bit space fail at once (the block shift must not wrap).
    KTEST_EXPECT(kmalloc(0xffffffffu, GFP_KERNEL | __GFP_NOWARN) == nullptr);
    KTEST_EXPECT(kmalloc(0x80000001u, GFP_KERNEL | __GFP_NOWARN) == nullptr);
}

unsigned constructed;
void marker_ctor(void* p)
{
    constructed++;
    *static_cast<u32*>(p) = 0xc0ffee00u;
}

void dedicated_cache_with_constructor()
{
    constructed = 0;
    kmem_cache* s = kmem_cache_create("ktest_ctor", 44, 0, KMEM_HWCACHE_ALIGN, marker_ctor);
    if (!KTEST_EXPECT(s != nullptr))
        return;
    KTEST_EXPECT(s->align == 32 && s->size == 64 && s->offset == 44);
    void* objs[100];
    KTEST_EXPECT(kmem_cache_alloc_bulk(s, GFP_KERNEL, 100, objs) == 100);
    unsigned per_slab = oo_objects(s->geometry);
    KTEST_EXPECT(constructed == (100 + per_slab - 1) / per_slab * per_slab);
    bool marked = true;
    for (void* o : objs)
        marked &= *static_cast<u32*>(o) == 0xc0ffee00u && reinterpret_cast<unsigned long>(o) % 32 == 0;
    KTEST_EXPECT(marked);
    kmem_cache_free_bulk(s, 100, objs);
    void* again = kmem_cache_alloc(s, GFP_KERNEL);
    KTEST_EXPECT(again && *static_cast<u32*>(again) == 0xc0ffee00u);
    kmem_cache_free(s, again);
    unsigned long free_before = global_free_pages();
    kmem_cache_destroy(s);
    pcp_drain_local(nullptr);
    KTEST_EXPECT(global_free_pages() >= free_before + (100 / per_slab));
}

// A type-stable cache whose last slab still waits for its grace period when it is destroyed:
// the system workqueue releases the record after that wait, and the slab is no longer the
// cache's.
void type_stable_cache_goes_after_a_grace_period()
{
    kmem_cache* s = kmem_cache_create("ktest_rcu", 200, 0, KMEM_DESTROY_BY_RCU, nullptr);
    if (!KTEST_EXPECT(s != nullptr))
        return;
    void* objs[4];
    if (!KTEST_EXPECT(kmem_cache_alloc_bulk(s, GFP_KERNEL, 4, objs) == 4))
        return;
    page* slab = compound_head(virt_to_page(objs[0]));
    KTEST_EXPECT(PageSlab(slab) && slab_owner(slab) == s);
    kmem_cache_free_bulk(s, 4, objs);
    kmem_cache_destroy(s);
    bool listed = false;
    for (kmem_cache* c : list_entries(&slab_cache_list, &kmem_cache::list))
        listed |= c == s;
    KTEST_EXPECT(!listed);
    flush_workqueue(system_wq);
    // The page went back to the page allocator; work the flush ran may already have taken it
    // for a slab of another cache, but never again for this one.
    KTEST_EXPECT(!PageSlab(slab) || slab_owner(slab) != s);
}

}  // namespace

extern const test_case slab_cases[] = {
    {"slab: allocator is up after boot", allocator_is_up_after_boot},
    {"slab: every kmalloc class round-trips", every_class_round_trips},
    {"slab: large kmalloc uses the page allocator", large_requests_use_the_page_allocator},
    {"slab: dedicated cache with a constructor", dedicated_cache_with_constructor},
    {"slab: a type-stable cache goes after a grace period", type_stable_cache_goes_after_a_grace_period},
};
extern const unsigned slab_case_count = ARRAY_SIZE(slab_cases);

}  // namespace varnu::ktest
