// kmalloc and the cache lifecycle: the size class of every size up to 8192, large requests
// served by the page allocator, ksize and resizing, creation flags and alignment, merging
// rules, destruction, per-CPU records, and the bring-up at boot.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "slab_fixture.h"
#include <host_hooks.h>

namespace varnu::slabtest {
namespace {

using KmallocTest = SlabTest;

const unsigned class_sizes[] = {8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048, 4096, 8192};

// Every cache's per-CPU record is an area of the per-CPU allocator's first chunk.
bool in_first_percpu_chunk(const void* p)
{
    auto* base = static_cast<const char*>(pcpu_base_addr);
    return p >= base && p < base + PCPU_MIN_UNIT_SIZE;
}

// What a per-CPU record takes from a chunk: three words, whole 4-byte granules.
constexpr int PERCPU_RECORD_BYTES = int(sizeof(kmem_cache_percpu) + 3) / 4 * 4;

unsigned smallest_class(size_t size)
{
    for (unsigned c : class_sizes)
        if (c >= size)
            return c;
    return 0;
}

TEST_F(KmallocTest, EverySizeTakesTheSmallestClassThatHoldsIt)
{
    for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE; size++) {
        for (gfp_t kind : {gfp_t(0), __GFP_RECLAIMABLE}) {
            void* p = kmalloc(size, GFP_KERNEL | kind);
            ASSERT_NE(p, nullptr) << size;
            page* head = compound_head(virt_to_page(p));
            ASSERT_TRUE(PageSlab(head)) << size;
            kmem_cache* s = slab_owner(head);
            ASSERT_EQ(s, kmalloc_size_class(size, kind)) << size;
            ASSERT_TRUE(object_of(s, p)) << size;
            ASSERT_EQ(s->object_size, smallest_class(size)) << size;
            ASSERT_EQ(bool(s->flags & KMEM_RECLAIM_ACCOUNT), kind != 0) << size;
            ASSERT_EQ(ksize(p), smallest_class(size)) << size;
            size_t usable = 0;
            void* q = kmalloc_sized(size, GFP_KERNEL | kind, &usable);
            ASSERT_NE(q, nullptr) << size;
            ASSERT_EQ(slab_owner(compound_head(virt_to_page(q))), s) << size;
            ASSERT_EQ(usable, ksize(q)) << size;
            kfree(q);
            kfree(p);
        }
    }
}

TEST_F(KmallocTest, ClassesAreNamedForTheirSizesAndKinds)
{
    const struct {
        int kind;
        unsigned index;
        const char* name;
    } cases[] = {
        {0, 3, "kmalloc-8"},         {0, 1, "kmalloc-96"},      {0, 2, "kmalloc-192"},
        {0, 10, "kmalloc-1k"},       {0, 13, "kmalloc-8k"},     {1, 3, "kmalloc-rcl-8"},
        {1, 1, "kmalloc-rcl-96"},    {1, 10, "kmalloc-rcl-1k"}, {1, 13, "kmalloc-rcl-8k"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(kmalloc_caches[c.kind][c.index], nullptr) << c.name;
        EXPECT_STREQ(kmalloc_caches[c.kind][c.index]->name, c.name);
    }
    EXPECT_EQ(kmalloc_caches[0][0], nullptr);
    EXPECT_EQ(kmalloc_caches[1][0], nullptr);
}

TEST_F(KmallocTest, ZeroBytesGiveTheMarkerThatEveryFreeIgnores)
{
    void* p = kmalloc(0, GFP_KERNEL);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), ZERO_SIZE_MARKER);
    EXPECT_EQ(ksize(p), 0u);
    size_t usable = 1;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kmalloc_sized(0, GFP_KERNEL, &usable)), ZERO_SIZE_MARKER);
    EXPECT_EQ(usable, 0u);
    long pages = host::pages_live();
    kfree(p);
    kfree(nullptr);
    EXPECT_EQ(host::pages_live(), pages);
}

// An object with a kmalloc block in one call, and both freed in one call, must give what the
// calls one by one give: the object from its cache, the block from the class of its size with
// ksize's room, zeroed when asked or when init_on_alloc is on, wiped on free under
// init_on_free, and both back on their CPU free lists (the next allocations return them).
// Covered: the usual path, each switch that sends it the long way, a block of the object's
// own cache, no bytes and a large block.
TEST_F(KmallocTest, ObjectWithBlockIsTheTwoCallsInOne)
{
    const struct {
        const char* what;
        size_t size;
        gfp_t block_extra;
        bool init_alloc, init_free, own_cache;
    } cases[] = {
        {"usual", 300, 0, false, false, false},
        {"zeroed block asked", 300, __GFP_ZERO, false, false, false},
        {"init_on_alloc", 100, 0, true, false, false},
        {"init_on_free", 100, 0, false, true, false},
        {"block of the object's own cache", 512, 0, false, false, true},
        {"no bytes", 0, 0, false, false, false},
        {"large block", 3 * PAGE_SIZE, 0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        atomic_set(&init_on_alloc.enabled, c.init_alloc);
        atomic_set(&init_on_free.enabled, c.init_free);
        kmem_cache* cache = c.own_cache ? kmalloc_class_of(c.size, GFP_KERNEL)
                                        : kmem_cache_create("with_block", 200, 0, 0, nullptr);
        ASSERT_NE(cache, nullptr);
        const bool slab_block = c.size && c.size <= KMALLOC_MAX_CACHE_SIZE;
        // A block of the size dirtied and freed: on the CPU list, the next one handed out.
        if (slab_block) {
            void* dirty = kmalloc(c.size, GFP_KERNEL);
            memset(dirty, 0xaa, c.size);
            kfree(dirty);
        }
        void* block = nullptr;
        size_t usable = 1;
        void* object = kmem_cache_alloc_with_block(cache, GFP_KERNEL, c.size, GFP_KERNEL | c.block_extra, &block, &usable);
        ASSERT_NE(object, nullptr);
        EXPECT_TRUE(object_of(cache, object));
        if (!c.size) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block), ZERO_SIZE_MARKER);
            EXPECT_EQ(usable, 0u);
        } else {
            ASSERT_NE(block, nullptr);
            EXPECT_NE(block, object);
            EXPECT_EQ(usable, ksize(block));
            EXPECT_GE(usable, c.size);
            if (slab_block)
                EXPECT_TRUE(object_of(kmalloc_class_of(c.size, GFP_KERNEL), block));
        }
        if (slab_block && ((c.block_extra & __GFP_ZERO) || c.init_alloc)) {
            const auto* b = static_cast<const u8*>(block);
            EXPECT_TRUE(std::all_of(b, b + c.size, [](u8 v) { return v == 0; }));
        }
        if (slab_block)
            memset(block, 0x55, c.size);
        kfree_with_object(block, cache, object);
        if (slab_block && c.init_free) {
            // Wiped but for the free pointer's word.
            kmem_cache* bc = kmalloc_class_of(c.size, GFP_KERNEL);
            const auto* b = static_cast<const u8*>(block);
            for (size_t i = 0; i < c.size; i++)
                if (i < bc->offset || i >= bc->offset + sizeof(void*))
                    ASSERT_EQ(b[i], 0) << "byte " << i;
        }
        // The block went back first, the object last: in their CPU lists' order.
        void* again = kmem_cache_alloc(cache, GFP_KERNEL);
        EXPECT_EQ(again, object);
        if (slab_block) {
            void* block_again = kmalloc(c.size, GFP_KERNEL);
            EXPECT_EQ(block_again, block);
            kfree(block_again);
        }
        kmem_cache_free(cache, again);
        if (!c.own_cache)
            kmem_cache_destroy(cache);
    }
    atomic_set(&init_on_alloc.enabled, 0);
    atomic_set(&init_on_free.enabled, 0);
}

// Pairs whose slabs are no longer the CPU slabs (taken three slabs' worth ago) go back to
// their own slabs, and those of the CPU slabs onto their lists, in any mix: both caches stay
// consistent with what is still held, freed in allocation order and then in the reverse. The
// two shapes turn over the object's slabs and then the block's faster, so that either one can
// be off its CPU slab while the other is on it (and the allocation finds the block's CPU list
// empty after the object's pop, which it takes back to go the long way).
TEST_F(KmallocTest, PairsOffTheirCpuSlabsGoBackToTheirOwnSlabs)
{
    const struct {
        size_t object, block;
    } shapes[] = {{200, 300}, {600, 100}};
    for (const auto& shape : shapes) {
        kmem_cache* cache = kmem_cache_create("with_block", unsigned(shape.object), 0, 0, nullptr);
        ASSERT_NE(cache, nullptr);
        kmem_cache* blocks = kmalloc_class_of(shape.block, GFP_KERNEL);
        const size_t pairs = 3 * (PAGE_SIZE / std::min(shape.object, shape.block)) + 5;
        for (bool forward : {true, false}) {
            SCOPED_TRACE(::testing::Message() << shape.object << "-byte objects, " << shape.block << "-byte blocks, "
                                              << (forward ? "allocation order" : "reverse order"));
            std::vector<std::pair<void*, void*>> held;
            std::set<void*> objects, heads;
            for (size_t i = 0; i < pairs; i++) {
                void* block = nullptr;
                size_t usable = 0;
                void* object = kmem_cache_alloc_with_block(cache, GFP_KERNEL, shape.block, GFP_KERNEL, &block, &usable);
                ASSERT_TRUE(object && block);
                held.emplace_back(object, block);
                // A pop taken back when the block's CPU list was empty leaves the object at its
                // list's head: handed out once, never twice.
                ASSERT_TRUE(objects.insert(object).second) << "pair " << i;
                ASSERT_TRUE(heads.insert(block).second) << "pair " << i;
            }
            if (!forward)
                std::reverse(held.begin(), held.end());
            for (size_t i = 0; i < held.size(); i++) {
                kfree_with_object(held[i].second, cache, held[i].first);
                objects.erase(held[i].first);
                heads.erase(held[i].second);
                ASSERT_TRUE(cache_consistent(cache, objects)) << "after " << i + 1;
                ASSERT_TRUE(cache_consistent(blocks, heads)) << "after " << i + 1;
            }
        }
        kmem_cache_destroy(cache);
    }
}

TEST_F(KmallocTest, LargeRequestsTakeCompoundBlocksCountedAsSlabMemory)
{
    const struct {
        size_t size;
        unsigned pages;
    } cases[] = {{8193, 4}, {16384, 4}, {16385, 8}, {100000, 32}};
    for (const auto& c : cases) {
        long before = unreclaimable_slab_pages();
        long live = host::pages_live();
        void* p = kmalloc(c.size, GFP_KERNEL);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_FALSE(PageSlab(virt_to_page(p)));
        EXPECT_EQ(host::pages_live(), live + long(c.pages)) << c.size;
        EXPECT_EQ(unreclaimable_slab_pages(), before + long(c.pages)) << c.size;
        EXPECT_EQ(ksize(p), c.pages * PAGE_SIZE) << c.size;
        size_t usable = 0;
        void* q = kmalloc_sized(c.size, GFP_KERNEL, &usable);
        ASSERT_NE(q, nullptr) << c.size;
        EXPECT_EQ(usable, c.pages * PAGE_SIZE) << c.size;
        kfree(q);
        memset(p, 1, c.size);
        kfree(p);
        EXPECT_EQ(unreclaimable_slab_pages(), before) << c.size;
        EXPECT_EQ(host::pages_live(), live) << c.size;
    }
}

TEST_F(KmallocTest, RequestsBeyondTheLargestBlockFail)
{
    long pages = host::pages_live();
    for (size_t size : {size_t(PAGE_SIZE) << BUDDY_ORDERS, size_t(0x80000000u), size_t(0xffffffffu), ~size_t(0)}) {
        EXPECT_EQ(kmalloc(size, GFP_KERNEL | __GFP_NOWARN), nullptr) << size;
        size_t usable = 1;
        EXPECT_EQ(kmalloc_sized(size, GFP_KERNEL | __GFP_NOWARN, &usable), nullptr) << size;
        EXPECT_EQ(usable, 0u) << size;
    }
    EXPECT_EQ(host::pages_live(), pages);
    EXPECT_EQ(kmem_cache_create("wraps", 0xfffffffcu, 0, 0, nullptr), nullptr);
    EXPECT_TRUE(printed("kmem_cache_create(wraps) failed with error -22"));
}

TEST_F(KmallocTest, ReallocKeepsWhatFitsAndMovesWhatDoesNot)
{
    auto p = static_cast<char*>(kmalloc(50, GFP_KERNEL));
    ASSERT_EQ(ksize(p), 64u);
    strcpy(p, "contents survive");
    EXPECT_EQ(krealloc(p, 60, GFP_KERNEL), p);

    auto q = static_cast<char*>(krealloc(p, 65, GFP_KERNEL));
    ASSERT_NE(q, p);
    EXPECT_EQ(slab_owner(compound_head(virt_to_page(q))), kmalloc_caches[0][1]);
    EXPECT_STREQ(q, "contents survive");

    // A failed move keeps the old object.
    host::alloc_fail_after = 0;
    kmem_cache* s96 = kmalloc_caches[0][1];
    slub_flush_cpu_slab(kmalloc_caches[0][8]);
    kmem_cache_shrink(kmalloc_caches[0][8]);
    EXPECT_EQ(krealloc(q, 200, GFP_KERNEL), nullptr);
    host::alloc_fail_after = -1;
    EXPECT_STREQ(q, "contents survive");
    EXPECT_TRUE(object_of(s96, q));

    // __krealloc never frees; 0 bytes give the marker (krealloc frees the old object).
    auto r = static_cast<char*>(__krealloc(q, 300, GFP_KERNEL));
    EXPECT_STREQ(r, "contents survive");
    EXPECT_STREQ(q, "contents survive");
    kfree(r);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(krealloc(q, 0, GFP_KERNEL)), ZERO_SIZE_MARKER);
    // The freed object is the next one handed out.
    EXPECT_EQ(kmalloc(70, GFP_KERNEL), q);
}

TEST_F(KmallocTest, KzfreeWipesTheWholeObject)
{
    auto p = static_cast<unsigned char*>(kmalloc(100, GFP_KERNEL));
    size_t n = ksize(p);
    memset(p, 0xab, n);
    kzfree(p);
    // The first word now links the free list; everything after it is zero.
    EXPECT_EQ(size_t(std::count(p + FREEPTR_SIZE, p + n, 0)), n - FREEPTR_SIZE);
    kzfree(nullptr);
}

TEST_F(KmallocTest, CreationAlignsObjectsAndRejectsUnknownFlags)
{
    slab_nomerge = true;
    const struct {
        unsigned size, align;
        unsigned long flags;
        unsigned want_align;
    } cases[] = {
        {12, 0, KMEM_HWCACHE_ALIGN, 16}, {40, 0, KMEM_HWCACHE_ALIGN, 32}, {3, 0, KMEM_HWCACHE_ALIGN, 8},
        {12, 0, 0, 8},                   {100, 64, 0, 64},                {20, 12, 0, 12},
    };
    for (const auto& c : cases) {
        kmem_cache* s = kmem_cache_create("aligned", c.size, c.align, c.flags, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->align, c.want_align) << c.size << "/" << c.align;
        EXPECT_EQ(s->size % c.want_align, 0u);
        void* p = kmem_cache_alloc(s, GFP_KERNEL);
        // Slabs start on pages: addresses are aligned when the alignment divides a page.
        if (!(c.want_align & (c.want_align - 1)))
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.want_align, 0u);
        kmem_cache_free(s, p);
        kmem_cache_destroy(s);
    }

    out.clear();
    EXPECT_EQ(kmem_cache_create("badflag", 32, 0, 0x1, nullptr), nullptr);
    EXPECT_TRUE(printed("kmem_cache_create(badflag) failed with error -22"));
    // Accepted debugging flags are dropped, not kept.
    kmem_cache* s = kmem_cache_create("debug", 32, 0, KMEM_POISON | KMEM_RED_ZONE | KMEM_HWCACHE_ALIGN, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, KMEM_HWCACHE_ALIGN);
}

TEST_F(KmallocTest, CompatibleRequestsShareACache)
{
    kmem_cache* a = kmem_cache_create("base-104", 104, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    kmem_cache* b = kmem_cache_create("alias-100", 100, 0, 0, nullptr);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_GE(a->object_size, 100u);

    auto ctor = [](void*) {};
    const struct {
        const char* what;
        unsigned size;
        unsigned long flags;
        void (*ctor)(void*);
        unsigned usersize;
    } distinct[] = {
        {"constructor", 104, 0, ctor, 0},
        {"user window", 104, 0, nullptr, 8},
        {"reclaim accounting", 104, KMEM_RECLAIM_ACCOUNT, nullptr, 0},
        {"never merged", 104, KMEM_NOLEAKTRACE, nullptr, 0},
        {"bigger object", 112, 0, nullptr, 0},
        {"smaller stride", 96, 0, nullptr, 0},
    };
    for (const auto& d : distinct) {
        kmem_cache* s = kmem_cache_create_usercopy(d.what, d.size, 0, d.flags, 0, d.usersize, d.ctor);
        ASSERT_NE(s, nullptr) << d.what;
        EXPECT_NE(s, a) << d.what;
        if (d.size == 96)
            EXPECT_NE(s->size, a->size);
    }
    slab_nomerge = true;
    EXPECT_NE(kmem_cache_create("nomerge", 104, 0, 0, nullptr), a);
    slab_nomerge = false;
    // kmalloc caches carry a user window, so they are never merge targets.
    kmem_cache* k = kmem_cache_create("like-kmalloc-256", 256, 0, 0, nullptr);
    EXPECT_NE(k, kmalloc_caches[0][8]);
}

bool on_cache_list(kmem_cache* s)
{
    for (kmem_cache* c : list_entries(&slab_cache_list, &kmem_cache::list))
        if (c == s)
            return true;
    return false;
}

TEST_F(KmallocTest, ACacheWithoutAPerCpuRecordIsNotCreatedAndKeepsNothing)
{
    const int free_before = percpu_first_chunk->free_bytes;
    kmem_cache* s = kmem_cache_create("per-cpu", 40, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(in_first_percpu_chunk(s->percpu));
    EXPECT_EQ(percpu_first_chunk->free_bytes, free_before - PERCPU_RECORD_BYTES);
    kmem_cache_free(s, kmem_cache_alloc(s, GFP_KERNEL));
    kmem_cache_destroy(s);
    EXPECT_EQ(percpu_first_chunk->free_bytes, free_before);

    // The first chunk filled by atomic requests, which never make a chunk of their own; the
    // next record then needs a new chunk, whose pages the failure knob refuses.
    std::vector<void*> filler;
    while (int run = percpu_first_chunk->chunk_hint.contig_free_hint) {
        void* p = __alloc_percpu_gfp(size_t(run) * 4, 4, GFP_NOWAIT);
        ASSERT_NE(p, nullptr);
        filler.push_back(p);
    }
    // The name (copied: it is not read-only data), the cache record and the node record come
    // from the CPU slabs' free lists without a page request; each list's head is the object
    // its cache hands out next, and a record kept by the failed creation would stay off it.
    char name[] = "no-per-cpu";
    kmem_cache* const sources[] = {kmalloc_size_class(sizeof(name), GFP_KERNEL), kmem_cache_cachep,
                                   kmem_cache_node_cachep};
    void* next_out[3];
    for (int i = 0; i < 3; i++) {
        kmem_cache_free(sources[i], kmem_cache_alloc(sources[i], GFP_KERNEL));
        next_out[i] = sources[i]->percpu->freelist;
        ASSERT_NE(next_out[i], nullptr) << sources[i]->name;
    }
    out.clear();
    host::alloc_fail_after = 0;
    EXPECT_EQ(kmem_cache_create(name, 40, 0, KMEM_NOLEAKTRACE, nullptr), nullptr);
    host::alloc_fail_after = -1;
    EXPECT_TRUE(printed("percpu: allocation failed, size=" + std::to_string(PERCPU_RECORD_BYTES) +
                        " align=8 atomic=0, failed to allocate new chunk"))
        << out;
    EXPECT_TRUE(printed("kmem_cache_create(no-per-cpu) failed with error -22")) << out;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sources[i]->percpu->freelist, next_out[i]) << sources[i]->name;
    for (kmem_cache* c : list_entries(&slab_cache_list, &kmem_cache::list))
        EXPECT_STRNE(c->name, "no-per-cpu");
    for (void* p : filler)
        free_percpu(p);
    EXPECT_EQ(percpu_first_chunk->free_bytes, free_before);
}

TEST_F(KmallocTest, DestroyDropsOneCreatorAndKeepsACacheThatStillHasObjects)
{
    kmem_cache* a = kmem_cache_create("twice", 72, 0, 0, nullptr);
    ASSERT_EQ(kmem_cache_create("twice-again", 72, 0, 0, nullptr), a);
    kmem_cache_destroy(a);
    ASSERT_TRUE(on_cache_list(a));
    void* p = kmem_cache_alloc(a, GFP_KERNEL);
    ASSERT_NE(p, nullptr);

    out.clear();
    kmem_cache_destroy(a);
    EXPECT_TRUE(printed("kmem_cache_destroy twice: Slab cache still has objects"));
    EXPECT_TRUE(on_cache_list(a));

    // Objects in a full slab, which is on no list, keep the cache too.
    kmem_cache* f = kmem_cache_create("full", 1024, 0, KMEM_NOLEAKTRACE, nullptr);
    std::vector<void*> full;
    for (unsigned i = 0; i < oo_objects(f->geometry); i++)
        full.push_back(kmem_cache_alloc(f, GFP_KERNEL));
    kmem_cache_free(f, kmem_cache_alloc(f, GFP_KERNEL));  // a second slab, empty again
    ASSERT_EQ(f->node[0]->partial_count, 0u);
    out.clear();
    kmem_cache_destroy(f);
    EXPECT_TRUE(printed("kmem_cache_destroy full: Slab cache still has objects"));
    EXPECT_TRUE(on_cache_list(f));
    EXPECT_TRUE(object_of(f, full[0]));

    kmem_cache* b = kmem_cache_create("once", 80, 0, KMEM_NOLEAKTRACE, nullptr);
    long pages = host::pages_live();
    void* q = kmem_cache_alloc(b, GFP_KERNEL);
    kmem_cache_free(b, q);
    kmem_cache_destroy(b);
    EXPECT_FALSE(on_cache_list(b));
    // Its slab went back to the page allocator.
    EXPECT_FALSE(PageSlab(virt_to_page(q)));
    EXPECT_LE(host::pages_live(), pages);
    kmem_cache_destroy(nullptr);
}

TEST_F(KmallocTest, BootBringsTheAllocatorUpOnItsOwnRecords)
{
    EXPECT_TRUE(slab_ready());
    EXPECT_TRUE(printed("SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\n")) << out;
    for (kmem_cache* s : {kmem_cache_cachep, kmem_cache_node_cachep}) {
        ASSERT_TRUE(on_cache_list(s)) << s->name;
        // The slabs made while the static boot records served moved over to the copies.
        for (page* pg : list_entries(&s->node[0]->partial, &page::lru))
            EXPECT_EQ(slab_owner(pg), s) << s->name;
        if (s->percpu->page)
            EXPECT_EQ(slab_owner(s->percpu->page), s);
        EXPECT_EQ(slab_owner(compound_head(virt_to_page(s))), kmem_cache_cachep);
        EXPECT_EQ(s->refcount, -1);
    }
    EXPECT_STREQ(kmem_cache_cachep->name, "kmem_cache");
    EXPECT_STREQ(kmem_cache_node_cachep->name, "kmem_cache_node");
    int count = 0;
    for (kmem_cache* s : list_entries(&slab_cache_list, &kmem_cache::list)) {
        (void)s;
        count++;
    }
    EXPECT_EQ(count, 2 + 2 * 13);
    // One per-CPU record per cache, all from the first per-CPU chunk: the allocated copies
    // of the boot records took over the records the static ones were opened with.
    std::set<void*> records;
    for (kmem_cache* s : list_entries(&slab_cache_list, &kmem_cache::list)) {
        EXPECT_TRUE(in_first_percpu_chunk(s->percpu)) << s->name;
        records.insert(s->percpu);
    }
    EXPECT_EQ(records.size(), size_t(count));
    EXPECT_EQ(percpu_first_chunk->free_bytes, int(PCPU_MIN_UNIT_SIZE) - count * PERCPU_RECORD_BYTES);

    slab_state_reset();
    EXPECT_FALSE(slab_ready());
}

}  // namespace
}  // namespace varnu::slabtest
