// Slabs of the object allocator: layout and order of a cache, objects that never overlap and
// always lie in a slab of their cache, free lists that stay consistent under random
// sequences, partial-list movement and slab release, bulk calls, shrinking, type-stable
// caches, constructors, zeroing and failures of the page allocator.
#include <map>
#include <random>
#include <set>
#include <vector>

#include <varnu/rcupdate.h>

#include "slab_fixture.h"

namespace varnu::slabtest {
namespace {

using SlubTest = SlabTest;

struct LayoutCase {
    unsigned object_size;
    unsigned stride;
    unsigned order;
    unsigned objects;
};

TEST_F(SlubTest, LayoutAndOrderFollowTheObjectSize)
{
    slab_nomerge = true;
    const LayoutCase cases[] = {
        {1, 8, 0, 512},     {64, 64, 0, 64},      {96, 96, 0, 42},     {700, 704, 1, 11},
        {2048, 2048, 2, 8}, {4096, 4096, 3, 8},   {8192, 8192, 3, 4},  {40000, 40000, 4, 1},
    };
    for (const auto& c : cases) {
        kmem_cache* s = kmem_cache_create("layout", c.object_size, 0, 0, nullptr);
        ASSERT_NE(s, nullptr) << c.object_size;
        EXPECT_EQ(s->size, c.stride) << c.object_size;
        EXPECT_EQ(s->offset, 0u) << c.object_size;
        EXPECT_EQ(oo_order(s->geometry), c.order) << c.object_size;
        EXPECT_EQ(oo_objects(s->geometry), c.objects) << c.object_size;
        EXPECT_EQ(s->page_gfp, c.order ? __GFP_COMP : 0) << c.object_size;
        EXPECT_GE(s->min_partial, 5u);
        EXPECT_LE(s->min_partial, 10u);
        void* p = kmem_cache_alloc(s, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(object_of(s, p));
        EXPECT_EQ(compound_order(compound_head(virt_to_page(p))), c.order);
        kmem_cache_free(s, p);
        kmem_cache_destroy(s);
    }
}

TEST_F(SlubTest, ObjectThatNeedsTheLargestOrderCannotMakeACache)
{
    EXPECT_EQ(kmem_cache_create("huge", (4u << 20) + 8, 0, 0, nullptr), nullptr);
    EXPECT_TRUE(printed("kmem_cache_create(huge) failed with error -22"));
}

int constructed;
void pattern_ctor(void* p)
{
    constructed++;
    *static_cast<u64*>(p) = 0x5a5a5a5a5a5a5a5aull;
}

TEST_F(SlubTest, ConstructorRunsOncePerObjectAndItsWordsSurviveFreeing)
{
    constructed = 0;
    kmem_cache* s = kmem_cache_create("ctor", 20, 0, 0, pattern_ctor);
    ASSERT_NE(s, nullptr);
    // The free pointer moves behind the object, so it never overwrites constructed data.
    EXPECT_EQ(s->offset, round_up(20u, FREEPTR_SIZE));
    EXPECT_EQ(s->size, round_up(round_up(20u, FREEPTR_SIZE) + FREEPTR_SIZE, 8u));

    std::vector<void*> objs;
    for (int i = 0; i < 10; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(constructed, int(oo_objects(s->geometry)));
    for (void* p : objs)
        kmem_cache_free(s, p);
    for (int i = 0; i < 10; i++) {
        void* p = kmem_cache_alloc(s, GFP_KERNEL);
        EXPECT_EQ(*static_cast<u64*>(p), 0x5a5a5a5a5a5a5a5aull);
        kmem_cache_free(s, p);
    }
    EXPECT_EQ(constructed, int(oo_objects(s->geometry)));
    kmem_cache_destroy(s);
}

TEST_F(SlubTest, ZeroFlagZeroesConstructedObjectsAndWarnsWhenASlabIsNeeded)
{
    kmem_cache* s = kmem_cache_create("ctor-zero", 32, 0, 0, pattern_ctor);
    ASSERT_NE(s, nullptr);
    out.clear();
    void* p = kmem_cache_alloc(s, GFP_KERNEL | __GFP_ZERO);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*static_cast<u64*>(p), 0u);
    EXPECT_TRUE(printed("WARNING"));
    kmem_cache_free(s, p);
    kmem_cache_destroy(s);
}

// A zeroed request is served by the per-CPU pop as well as by the refill of an empty CPU
// slab: either way the whole object reads zero, even when it was dirtied before its free.
TEST_F(SlubTest, ZeroFlagZeroesRecycledObjectsOnTheFastPathAndTheRefill)
{
    constexpr unsigned SIZE = 100;
    kmem_cache* s = kmem_cache_create("zero", SIZE, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    auto zero = [&](const void* p) {
        for (unsigned i = 0; i < SIZE; i++)
            if (static_cast<const u8*>(p)[i])
                return false;
        return true;
    };
    // Fill a slab, dirty every object and free them all back into the CPU slab and its page.
    std::vector<void*> objs;
    for (unsigned i = 0; i < 3 * oo_objects(s->geometry); i++) {
        void* p = kmem_cache_alloc(s, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        memset(p, 0xa5, SIZE);
        objs.push_back(p);
    }
    for (void* p : objs)
        kmem_cache_free(s, p);
    // The first pops come off the CPU free list; once it runs dry the refill takes the
    // partial slabs, whose objects were freed dirty too.
    std::set<page*> cpu_slabs;
    for (size_t i = 0; i < objs.size(); i++) {
        void* p = kmem_cache_zalloc(s, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(zero(p)) << "object " << i;
        objs[i] = p;
        cpu_slabs.insert(s->percpu->page);
    }
    EXPECT_GE(cpu_slabs.size(), 3u);  // the refills happened
    for (void* p : objs)
        kmem_cache_free(s, p);
    // kzalloc goes through its size class the same way.
    void* a = kmalloc(SIZE, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    memset(a, 0x5a, SIZE);
    kfree(a);
    void* b = kzalloc(SIZE, GFP_KERNEL);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(zero(b));
    kfree(b);
    kmem_cache_destroy(s);
}

TEST_F(SlubTest, FirstAllocationFormatsASlabAndTheNextWalksItUpwards)
{
    kmem_cache* s = kmem_cache_create("walk", 48, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->percpu->page, nullptr);
    long pages = host::pages_live();
    char* a = static_cast<char*>(kmem_cache_alloc(s, GFP_KERNEL));
    ASSERT_NE(s->percpu->page, nullptr);
    EXPECT_EQ(host::pages_live(), pages + 1);
    EXPECT_EQ(a, page_address(s->percpu->page));
    unsigned long tid = s->percpu->tid;
    char* b = static_cast<char*>(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_EQ(b, a + s->size);
    EXPECT_EQ(s->percpu->tid, tid + 1);
    EXPECT_EQ(host::pages_live(), pages + 1);
    kmem_cache_free(s, a);
    kmem_cache_free(s, b);
    kmem_cache_destroy(s);
}

// Random allocations and frees on one cache: every object lies in a slab of the cache,
// no two live objects overlap, and the free lists agree with the counters throughout.
TEST_F(SlubTest, RandomSequencesKeepObjectsDisjointAndFreeListsConsistent)
{
    kmem_cache* s = kmem_cache_create("random", 200, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    std::mt19937 rng(7);
    std::vector<void*> live;
    std::map<uintptr_t, int> owner;  // object start -> the marker written into it
    int marker = 0;
    for (int step = 0; step < 6000; step++) {
        bool alloc = live.empty() || (rng() % 100) < (step < 3000 ? 60u : 35u);
        if (alloc) {
            void* p = kmem_cache_alloc(s, GFP_KERNEL);
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(object_of(s, p));
            auto a = reinterpret_cast<uintptr_t>(p);
            auto next = owner.lower_bound(a);
            ASSERT_TRUE(next == owner.end() || next->first >= a + s->object_size) << "overlaps the next object";
            if (next != owner.begin())
                ASSERT_LE(std::prev(next)->first + s->object_size, a) << "overlaps the previous object";
            memset(p, marker & 0xff, s->object_size);
            owner[a] = marker++;
            live.push_back(p);
        } else {
            size_t i = rng() % live.size();
            void* p = live[i];
            auto a = reinterpret_cast<uintptr_t>(p);
            // Nobody wrote into a live object behind our back.
            auto bytes = static_cast<unsigned char*>(p);
            for (unsigned k = 0; k < s->object_size; k++)
                ASSERT_EQ(bytes[k], owner[a] & 0xff);
            owner.erase(a);
            live[i] = live.back();
            live.pop_back();
            kmem_cache_free(s, p);
        }
        if (step % 500 == 0)
            ASSERT_TRUE(cache_consistent(s, std::set<void*>(live.begin(), live.end())));
    }
    ASSERT_TRUE(cache_consistent(s, std::set<void*>(live.begin(), live.end())));
    for (void* p : live)
        kmem_cache_free(s, p);
    kmem_cache_shrink(s);
    EXPECT_EQ(s->node[0]->partial_count, 0u);
    kmem_cache_destroy(s);
}

// A cache of 1024-byte objects: 8 per order-1 slab, min_partial 5.
class PartialListTest : public SlabTest {
protected:
    kmem_cache* s = nullptr;
    std::vector<std::vector<void*>> slabs;  // objects grouped by slab, allocation order

    void SetUp() override
    {
        SlabTest::SetUp();
        s = kmem_cache_create("partial", 1024, 0, KMEM_NOLEAKTRACE, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(oo_objects(s->geometry), 8u);
        ASSERT_EQ(s->min_partial, 5u);
    }

    // n full slabs plus one more object, so that none of the full ones is the CPU slab.
    void fill(int n)
    {
        for (int i = 0; i < n; i++) {
            slabs.emplace_back();
            for (int k = 0; k < 8; k++)
                slabs.back().push_back(kmem_cache_alloc(s, GFP_KERNEL));
        }
        slabs.emplace_back();
        slabs.back().push_back(kmem_cache_alloc(s, GFP_KERNEL));
        for (auto& group : slabs)
            for (void* p : group)
                ASSERT_EQ(compound_head(virt_to_page(p)), compound_head(virt_to_page(group[0])));
    }

    page* slab_of(int i) { return compound_head(virt_to_page(slabs[size_t(i)][0])); }

    std::vector<page*> partial_order()
    {
        std::vector<page*> v;
        for (page* pg : list_entries(&s->node[0]->partial, &page::lru))
            v.push_back(pg);
        return v;
    }
};

TEST_F(PartialListTest, FirstFreeIntoAFullSlabQueuesItAtTheTail)
{
    fill(3);
    EXPECT_EQ(s->node[0]->partial_count, 0u);
    kmem_cache_free(s, slabs[1][3]);
    kmem_cache_free(s, slabs[0][5]);
    kmem_cache_free(s, slabs[1][4]);  // already partial: stays where it is
    EXPECT_EQ(partial_order(), (std::vector<page*>{slab_of(1), slab_of(0)}));
    EXPECT_TRUE(cache_consistent(s, {}));
}

TEST_F(PartialListTest, EmptySlabIsKeptBelowMinPartialAndReleasedFromIt)
{
    fill(7);
    for (int i = 0; i < 6; i++)
        kmem_cache_free(s, slabs[size_t(i)][7]);
    ASSERT_EQ(s->node[0]->partial_count, 6u);
    long pages = host::pages_live();

    // partial_count 6 and then 5 are not below min_partial: the emptied slabs go back.
    for (int i = 0; i < 2; i++) {
        for (int k = 0; k < 7; k++)
            kmem_cache_free(s, slabs[size_t(i)][size_t(k)]);
        EXPECT_EQ(host::pages_live(), pages - 2 * (i + 1));
    }
    EXPECT_EQ(s->node[0]->partial_count, 4u);

    // Now below min_partial: the empty slab stays listed with no object in use.
    for (int k = 0; k < 7; k++)
        kmem_cache_free(s, slabs[2][size_t(k)]);
    EXPECT_EQ(host::pages_live(), pages - 4);
    EXPECT_EQ(s->node[0]->partial_count, 4u);
    EXPECT_EQ(counters_inuse(slab_counters(slab_of(2))), 0u);
    EXPECT_TRUE(PageSlab(slab_of(2)));
    EXPECT_TRUE(cache_consistent(s, {}));

    // Shrinking gives it back.
    kmem_cache_shrink(s);
    EXPECT_EQ(host::pages_live(), pages - 6);
}

// Every kind of free hands interrupts back as the caller had them, on or off: into the CPU
// slab, into a full slab (queued), into a partial one, and emptying a slab that is given back
// (with five or more partial slabs) and one that is kept (with four).
TEST_F(PartialListTest, EveryFreeLeavesInterruptsAsTheCallerHadThem)
{
    fill(7);
    for (int i = 0; i < 6; i++)
        kmem_cache_free(s, slabs[size_t(i)][7]);
    ASSERT_EQ(s->node[0]->partial_count, 6u);
    std::vector<std::pair<const char*, void*>> frees = {
        {"cpu slab", slabs[7][0]},      {"full slab", slabs[6][0]},     {"partial slab", slabs[6][1]},
    };
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 7; k++)
            frees.push_back({i < 3 ? "slab given back" : "slab kept", slabs[size_t(i)][size_t(k)]});
    long pages = host::pages_live();
    bool off = false;
    for (auto& [what, object] : frees) {
        SCOPED_TRACE(what);
        off = !off;
        if (off)
            local_irq_disable();
        kmem_cache_free(s, object);
        EXPECT_EQ(irqs_disabled(), off);
        if (off)
            local_irq_enable();
    }
    EXPECT_EQ(host::pages_live(), pages - 6) << "the three slabs emptied at min_partial or above went back";
    EXPECT_EQ(s->node[0]->partial_count, 4u);
    EXPECT_TRUE(cache_consistent(s, {}));
}

TEST_F(PartialListTest, DeactivatedCpuSlabGoesToTheHeadUnlessFreedIntoMeanwhile)
{
    fill(2);
    kmem_cache_free(s, slabs[0][0]);
    page* cpu = s->percpu->page;
    ASSERT_EQ(cpu, slab_of(2));
    slub_flush_cpu_slab(s);
    EXPECT_EQ(s->percpu->page, nullptr);
    EXPECT_EQ(partial_order(), (std::vector<page*>{cpu, slab_of(0)}));

    // Take slab 1's list over as the CPU's, then free into it behind the CPU's back.
    kmem_cache_free(s, slabs[1][0]);
    ASSERT_EQ(partial_order().back(), slab_of(1));
    void* taken = kmem_cache_alloc(s, GFP_KERNEL);  // the head of the list, the old CPU slab
    ASSERT_EQ(s->percpu->page, cpu);
    kmem_cache_free(s, taken);
    // A free into the CPU slab that does not come through the per-CPU list (an interrupt
    // between the fast path's read and its store): the slow path puts it on the slab.
    s->percpu->tid++;
    page* pg = cpu;
    void* other = slabs[2][0];
    kmem_cache_percpu saved = *s->percpu;
    s->percpu->page = nullptr;
    kmem_cache_free(s, other);
    *s->percpu = saved;
    ASSERT_NE(slab_freelist(pg), nullptr);
    slub_flush_cpu_slab(s);
    EXPECT_EQ(partial_order().back(), pg);
    EXPECT_TRUE(cache_consistent(s, {}));
}

TEST_F(SlubTest, ShrinkingOrdersPartialSlabsFullestFirstAndReleasesEmptyOnes)
{
    kmem_cache* s = kmem_cache_create("shrink", 64, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(oo_objects(s->geometry), 64u);
    std::vector<void*> objs;
    for (int i = 0; i < 3 * 64 + 1; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    auto slab = [&](int i) { return compound_head(virt_to_page(objs[size_t(i) * 64])); };
    // Free counts 1, 40 and 3, queued in that order.
    kmem_cache_free(s, objs[0]);
    for (int k = 0; k < 40; k++)
        kmem_cache_free(s, objs[64 + size_t(k)]);
    for (int k = 0; k < 3; k++)
        kmem_cache_free(s, objs[128 + size_t(k)]);
    kmem_cache_free(s, objs[192]);  // the CPU slab is empty now
    long pages = host::pages_live();

    EXPECT_EQ(kmem_cache_shrink(s), 0);
    std::vector<page*> order;
    for (page* pg : list_entries(&s->node[0]->partial, &page::lru))
        order.push_back(pg);
    EXPECT_EQ(order, (std::vector<page*>{slab(0), slab(2), slab(1)}));
    EXPECT_EQ(s->node[0]->partial_count, 3u);
    EXPECT_EQ(host::pages_live(), pages - 1);
    EXPECT_TRUE(cache_consistent(s, {}));
}

TEST_F(SlubTest, BulkAllocationAndFreeAcrossSlabs)
{
    kmem_cache* s = kmem_cache_create("bulk", 512, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    long pages = host::pages_live();
    void* objs[100];
    ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, 100, objs), 100);
    std::set<void*> seen(objs, objs + 100);
    EXPECT_EQ(seen.size(), 100u);
    for (void* p : objs) {
        EXPECT_TRUE(object_of(s, p));
        auto bytes = static_cast<unsigned char*>(p);
        EXPECT_EQ(std::count(bytes, bytes + 512, 0), 512);
    }
    EXPECT_TRUE(cache_consistent(s, seen));

    // Interleave two halves so that the look-ahead meets misses.
    void* mixed[100];
    for (int i = 0; i < 50; i++) {
        mixed[2 * i] = objs[i];
        mixed[2 * i + 1] = objs[99 - i];
    }
    kmem_cache_free_bulk(s, 100, mixed);
    EXPECT_EQ(std::count(mixed, mixed + 100, nullptr), 100);
    EXPECT_TRUE(cache_consistent(s, {}));
    kmem_cache_shrink(s);
    EXPECT_EQ(host::pages_live(), pages);
    kmem_cache_destroy(s);
}

TEST_F(SlubTest, FailedBulkAllocationLeavesNothingAllocated)
{
    kmem_cache* s = kmem_cache_create("bulk-fail", 1024, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    long pages = host::pages_live();
    void* objs[40] = {};
    host::alloc_fail_after = 2;  // two slabs of eight, then nothing
    EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 40, objs), 0);
    host::alloc_fail_after = -1;
    EXPECT_EQ(std::count(objs, objs + 40, nullptr), 40);
    kmem_cache_shrink(s);
    EXPECT_EQ(host::pages_live(), pages);
    kmem_cache_destroy(s);
}

TEST_F(SlubTest, BulkFreeOfKmallocObjectsReturnsEachToItsOwnCacheOrThePageAllocator)
{
    long pages = host::pages_live();
    long slab_pages = unreclaimable_slab_pages();
    const size_t sizes[] = {8, 100, 3000, 20000, 8, 64, 100, 9000};
    void* objs[8];
    for (size_t i = 0; i < 8; i++)
        objs[i] = kmalloc(sizes[i], GFP_KERNEL);
    kfree(objs[2]);
    objs[2] = nullptr;  // a hole the bulk free skips
    kmem_cache_free_bulk(nullptr, 8, objs);
    EXPECT_EQ(std::count(objs, objs + 8, nullptr), 8);
    for (auto& kind : kmalloc_caches)
        for (kmem_cache* c : kind)
            if (c) {
                ASSERT_TRUE(cache_consistent(c, {})) << c->name;
                kmem_cache_shrink(c);
            }
    EXPECT_EQ(unreclaimable_slab_pages(), slab_pages);
    EXPECT_EQ(host::pages_live(), pages);
}

TEST_F(SlubTest, FailingPageAllocatorMakesAllocationsFailQuietly)
{
    kmem_cache* s = kmem_cache_create("nomem", 128, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    host::alloc_fail_after = 0;
    out.clear();
    EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmalloc(20000, GFP_KERNEL), nullptr);
    EXPECT_FALSE(printed("SLUB"));
    host::alloc_fail_after = -1;
    EXPECT_NE(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
}

TEST_F(SlubTest, OutOfRangeFlagsInASlabRequestAreReportedAndRemoved)
{
    kmem_cache* s = kmem_cache_create("badgfp", 128, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    out.clear();
    void* p = kmem_cache_alloc(s, GFP_KERNEL | __GFP_HIGHMEM);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(printed("Unexpected gfp: 0x2 (__GFP_HIGHMEM). Fixing up to gfp: 0xcc0 (GFP_KERNEL). Fix your code!"))
        << out;
    // Served from the CPU slab now: no new slab, no second report.
    out.clear();
    void* q = kmem_cache_alloc(s, GFP_KERNEL | __GFP_HIGHMEM);
    EXPECT_NE(q, nullptr);
    EXPECT_FALSE(printed("Unexpected gfp"));
}

struct ZeroCase {
    unsigned long flags;
    gfp_t gfp;
    bool zeroed;
};

TEST_F(SlubTest, InitOnAllocZeroesUnlessTheCacheIsTypeStable)
{
    atomic_set(&init_on_alloc.enabled, 1);
    const ZeroCase cases[] = {
        {0, GFP_KERNEL, true},
        {KMEM_DESTROY_BY_RCU, GFP_KERNEL, false},
        {KMEM_DESTROY_BY_RCU, GFP_KERNEL | __GFP_ZERO, true},
    };
    for (const auto& c : cases) {
        kmem_cache* s = kmem_cache_create("zeroing", 64, 0, c.flags | KMEM_NOLEAKTRACE, nullptr);
        ASSERT_NE(s, nullptr);
        auto p = static_cast<unsigned char*>(kmem_cache_alloc(s, GFP_KERNEL));
        memset(p, 0xee, 64);
        kmem_cache_free(s, p);
        auto q = static_cast<unsigned char*>(kmem_cache_alloc(s, c.gfp));
        ASSERT_EQ(q, p) << "the free object is handed out again first";
        EXPECT_EQ(std::count(q + FREEPTR_SIZE, q + 64, 0) == 64 - long(FREEPTR_SIZE), c.zeroed) << c.flags;
        kmem_cache_free(s, q);
    }
}

TEST_F(SlubTest, InitOnFreeWipesFreedObjects)
{
    atomic_set(&init_on_free.enabled, 1);
    kmem_cache* s = kmem_cache_create("wipe", 64, 0, KMEM_NOLEAKTRACE, nullptr);
    auto p = static_cast<unsigned char*>(kmem_cache_alloc(s, GFP_KERNEL));
    memset(p, 0xee, 64);
    kmem_cache_free(s, p);
    EXPECT_EQ(std::count(p + FREEPTR_SIZE, p + 64, 0), 64 - long(FREEPTR_SIZE));
}

TEST_F(SlubTest, TypeStableCacheReleasesSlabPagesOnlyAfterAGracePeriod)
{
    kmem_cache* s = kmem_cache_create("stable", 100, 0, KMEM_DESTROY_BY_RCU, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->offset, round_up(100u, FREEPTR_SIZE));
    long pages = host::pages_live();
    void* p = kmem_cache_alloc(s, GFP_KERNEL);
    ASSERT_EQ(host::pages_live(), pages + 1);
    kmem_cache_free(s, p);
    kmem_cache_shrink(s);
    EXPECT_EQ(host::pages_live(), pages + 1);
    EXPECT_EQ(ksize(p), s->inuse);
    rcu_barrier();
    EXPECT_EQ(host::pages_live(), pages);
    kmem_cache_destroy(s);
}

}  // namespace
}  // namespace varnu::slabtest
