// Shared fixture of the object-allocator tests: the real allocator brought up afresh over a
// freshly booted page allocator for every test, a console that captures what it prints, and
// a checker that walks a cache's slabs and free lists.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <varnu/mmzone.h>
#include <varnu/percpu.h>
#include <varnu/slab.h>
#include <varnu/vmstat.h>

#include "../../../mm/percpu_internal.h"
#include "../../../mm/slab.h"
#include "../mm/mm_fixture.h"

namespace varnu::slabtest {

using mmtest::out;

class SlabTest : public mmtest::PageAllocTest {
protected:
    // The per-CPU allocator's first chunk, set up before the object allocator as at boot: the
    // caches take their per-CPU records from it.
    page* percpu_unit = nullptr;

    void SetUp() override
    {
        PageAllocTest::SetUp();
        percpu_unit = alloc_pages(GFP_KERNEL, 3);
        ASSERT_NE(percpu_unit, nullptr);
        percpu_test_setup(page_address(percpu_unit));
        atomic_set(&init_on_alloc.enabled, 0);
        atomic_set(&init_on_free.enabled, 0);
        slab_state_reset();
        // Bring-up runs under the boot mask, as in the image: no request may reclaim yet.
        gfp_boot_allowed_mask = GFP_BOOT_MASK;
        slub_boot_init();
        gfp_boot_allowed_mask = __GFP_BITS_MASK;
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        atomic_set(&init_on_alloc.enabled, 0);
        atomic_set(&init_on_free.enabled, 0);
        percpu_test_teardown();
        PageAllocTest::TearDown();
    }

    static bool printed(const std::string& text) { return out.find(text) != std::string::npos; }

    static long unreclaimable_slab_pages() { return long(global_node_page_state(NR_SLAB_UNRECLAIMABLE)); }
};

// The slab an object lies in, checked to belong to the cache and to start an object.
inline ::testing::AssertionResult object_of(kmem_cache* s, const void* object)
{
    page* head = compound_head(virt_to_page(object));
    if (!PageSlab(head))
        return ::testing::AssertionFailure() << object << " is not in a slab page";
    if (slab_owner(head) != s)
        return ::testing::AssertionFailure() << object << " belongs to another cache";
    auto off = static_cast<const char*>(object) - static_cast<const char*>(page_address(head));
    unsigned objects = counters_objects(slab_counters(head));
    if (off < 0 || off % s->size || unsigned(off / s->size) >= objects)
        return ::testing::AssertionFailure() << object << " is not an object start (offset " << off << ")";
    return ::testing::AssertionSuccess();
}

// Free objects on a chain, each checked to be an object of the slab; -1 on a bad entry.
inline int chain_length(kmem_cache* s, page* pg, void* object, std::set<void*>* seen)
{
    int n = 0;
    for (; object; object = get_freepointer(s, object)) {
        if (!object_of(s, object) || compound_head(virt_to_page(object)) != pg || !seen->insert(object).second)
            return -1;
        n++;
    }
    return n;
}

// Every slab the cache can reach (the CPU slab and the partial list) has counters that agree
// with its free list, no free object is also live, and the partial list holds only unfrozen
// slabs with free objects (or empty ones).
inline ::testing::AssertionResult cache_consistent(kmem_cache* s, const std::set<void*>& live)
{
    std::set<void*> free_objects;
    kmem_cache_percpu* c = s->percpu;
    if (c->page) {
        if (!counters_frozen(slab_counters(c->page)))
            return ::testing::AssertionFailure() << "CPU slab not frozen";
        int on_slab = chain_length(s, c->page, slab_freelist(c->page), &free_objects);
        int on_cpu = chain_length(s, c->page, c->freelist, &free_objects);
        if (on_slab < 0 || on_cpu < 0)
            return ::testing::AssertionFailure() << "CPU slab free lists corrupt";
        u32 cnt = slab_counters(c->page);
        if (counters_inuse(cnt) != counters_objects(cnt) - unsigned(on_slab))
            return ::testing::AssertionFailure() << "CPU slab inuse " << counters_inuse(cnt) << ", objects "
                                                 << counters_objects(cnt) << ", free on slab " << on_slab;
    } else if (c->freelist) {
        return ::testing::AssertionFailure() << "CPU free list without a CPU slab";
    }
    unsigned long count = 0;
    for (page* pg : list_entries(&s->node[0]->partial, &page::lru)) {
        count++;
        u32 cnt = slab_counters(pg);
        if (counters_frozen(cnt))
            return ::testing::AssertionFailure() << "frozen slab on the partial list";
        int n = chain_length(s, pg, slab_freelist(pg), &free_objects);
        if (n <= 0)
            return ::testing::AssertionFailure() << "partial slab without free objects";
        if (counters_inuse(cnt) != counters_objects(cnt) - unsigned(n))
            return ::testing::AssertionFailure() << "partial slab inuse " << counters_inuse(cnt) << " with " << n
                                                 << " free of " << counters_objects(cnt);
    }
    if (count != s->node[0]->partial_count)
        return ::testing::AssertionFailure() << "partial_count " << s->node[0]->partial_count << ", listed " << count;
    for (void* p : live)
        if (free_objects.count(p))
            return ::testing::AssertionFailure() << p << " is live and free";
    return ::testing::AssertionSuccess();
}

}  // namespace varnu::slabtest
