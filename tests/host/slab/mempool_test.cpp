// Memory pools over the real allocator: the reserve fills at creation, serves only when the
// allocator fails, refills before anything goes back, waits (blocking callers) for a
// returned element, and resizes in both directions.
#include <vector>

#include <varnu/mempool.h>

#include "slab_fixture.h"

#include <host_waits.h>

namespace varnu::slabtest {
namespace {

// An allocator that fails on demand and counts what it hands out and takes back.
struct counted_allocator {
    bool failing = false;
    int fail_after = -1;  // when not negative: that many more succeed, then it fails
    int live = 0;
    int frees = 0;
};
counted_allocator alloc_state;

void* counted_alloc(gfp_t gfp, void* pool_data)
{
    if (alloc_state.failing || alloc_state.fail_after == 0)
        return nullptr;
    if (alloc_state.fail_after > 0)
        alloc_state.fail_after--;
    void* p = kmalloc(64, gfp);
    if (p)
        alloc_state.live++;
    return p;
}

void counted_free(void* element, void* pool_data)
{
    alloc_state.live--;
    alloc_state.frees++;
    kfree(element);
}

}  // namespace

// What "another task" does while a blocking allocation sleeps: returns an element.
mempool* sleeping_pool;
void* element_to_return;
int sleeps;

}  // namespace varnu::slabtest

namespace varnu::slabtest {
namespace {

// The timed sleep (host_schedule_timeout), for these tests: each sleep lets the other task
// run once.
long other_task_runs(long timeout)
{
    EXPECT_EQ(timeout, 1250);
    sleeps++;
    if (element_to_return) {
        void* e = element_to_return;
        element_to_return = nullptr;
        mempool_free(e, sleeping_pool);
    } else if (sleeps > 3) {
        alloc_state.failing = false;  // the allocator recovers on a later retry
    }
    return 0;
}

class MempoolTest : public SlabTest {
protected:
    void SetUp() override
    {
        SlabTest::SetUp();
        alloc_state = {};
        sleeping_pool = nullptr;
        element_to_return = nullptr;
        sleeps = 0;
        host_schedule_timeout = other_task_runs;
    }

    void TearDown() override
    {
        host_schedule_timeout = nullptr;
        SlabTest::TearDown();
    }
};

TEST_F(MempoolTest, ReserveServesOnlyWhenTheAllocatorFailsAndRefillsFirst)
{
    mempool* pool = mempool_create(3, counted_alloc, counted_free, nullptr);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->reserve_count, 3);
    EXPECT_EQ(alloc_state.live, 3);

    void* a = mempool_alloc(pool, GFP_KERNEL);
    EXPECT_EQ(pool->reserve_count, 3) << "the allocator still works";
    alloc_state.failing = true;
    std::vector<void*> from_reserve;
    for (int i = 0; i < 3; i++)
        from_reserve.push_back(mempool_alloc(pool, GFP_ATOMIC));
    EXPECT_EQ(pool->reserve_count, 0);
    EXPECT_EQ(std::count(from_reserve.begin(), from_reserve.end(), nullptr), 0);
    EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr) << "no reclaim allowed: may fail";
    alloc_state.failing = false;

    // Frees refill the reserve before anything goes back to the allocator.
    for (void* e : from_reserve)
        mempool_free(e, pool);
    EXPECT_EQ(pool->reserve_count, 3);
    EXPECT_EQ(alloc_state.frees, 0);
    mempool_free(a, pool);
    EXPECT_EQ(alloc_state.frees, 1);
    mempool_free(nullptr, pool);

    mempool_destroy(pool);
    EXPECT_EQ(alloc_state.live, 0);
    mempool_destroy(nullptr);
}

TEST_F(MempoolTest, BlockingAllocationWaitsForAReturnedElement)
{
    mempool* pool = mempool_create(1, counted_alloc, counted_free, nullptr);
    ASSERT_NE(pool, nullptr);
    void* held = mempool_alloc(pool, GFP_KERNEL);
    alloc_state.failing = true;
    void* last = mempool_alloc(pool, GFP_KERNEL);  // the reserve
    ASSERT_NE(last, nullptr);
    sleeping_pool = pool;
    element_to_return = held;
    void* got = mempool_alloc(pool, GFP_KERNEL);
    EXPECT_EQ(got, held);
    EXPECT_EQ(sleeps, 1);
    EXPECT_TRUE(list_empty(&pool->wait.head)) << "the waiter left the queue";
    alloc_state.failing = false;
    mempool_free(got, pool);
    mempool_free(last, pool);
    mempool_destroy(pool);
    EXPECT_EQ(alloc_state.live, 0);
}

TEST_F(MempoolTest, EmptyReserveRetriesTheAllocatorAfterEachTimeout)
{
    mempool* pool = mempool_create(0, counted_alloc, counted_free, nullptr);
    ASSERT_NE(pool, nullptr);
    alloc_state.failing = true;
    void* e = mempool_alloc(pool, GFP_KERNEL);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(sleeps, 4);
    mempool_free(e, pool);  // a zero-size reserve takes nothing
    EXPECT_EQ(alloc_state.frees, 1);
    mempool_destroy(pool);
}

TEST_F(MempoolTest, CreationFailureLeavesNothingBehind)
{
    alloc_state.fail_after = 2;
    EXPECT_EQ(mempool_create(4, counted_alloc, counted_free, nullptr), nullptr);
    EXPECT_EQ(alloc_state.live, 0);
    EXPECT_EQ(alloc_state.frees, 2);

    mempool embedded = {};
    alloc_state = {};
    alloc_state.fail_after = 1;
    EXPECT_EQ(mempool_init(&embedded, 3, counted_alloc, counted_free, nullptr), -ENOMEM);
    EXPECT_EQ(embedded.reserve, nullptr);
    EXPECT_EQ(embedded.reserve_count, 0);
    EXPECT_EQ(alloc_state.live, 0);
    mempool_exit(&embedded);  // safe after a failed init

    // An element array whose byte size does not fit 32 bits is refused before any element.
    alloc_state = {};
    EXPECT_EQ(mempool_init(&embedded, 0x40000001, counted_alloc, counted_free, nullptr), -ENOMEM);
    EXPECT_EQ(alloc_state.live, 0);
}

TEST_F(MempoolTest, ResizeFreesTheSurplusAndGrowsAsFarAsTheAllocatorLets)
{
    mempool* pool = mempool_create(4, counted_alloc, counted_free, nullptr);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(mempool_resize(pool, 2), 0);
    EXPECT_EQ(pool->reserve_min, 2);
    EXPECT_EQ(pool->reserve_count, 2);
    EXPECT_EQ(alloc_state.live, 2);

    EXPECT_EQ(mempool_resize(pool, 6), 0);
    EXPECT_EQ(pool->reserve_count, 6);
    EXPECT_EQ(alloc_state.live, 6);

    alloc_state.failing = true;
    EXPECT_EQ(mempool_resize(pool, 9), 0);
    EXPECT_EQ(pool->reserve_min, 9);
    EXPECT_EQ(pool->reserve_count, 6) << "short until frees refill it";
    alloc_state.failing = false;
    mempool_destroy(pool);
    EXPECT_EQ(alloc_state.live, 0);
}

TEST_F(MempoolTest, SlabAndPagePoolsUseTheirBackends)
{
    kmem_cache* s = kmem_cache_create("pool-objects", 96, 0, KMEM_NOLEAKTRACE, nullptr);
    mempool* objects = mempool_create(2, mempool_alloc_slab, mempool_free_slab, s);
    ASSERT_NE(objects, nullptr);
    void* o = mempool_alloc(objects, GFP_KERNEL);
    EXPECT_TRUE(object_of(s, o));
    mempool_free(o, objects);
    mempool_destroy(objects);

    long pages = host::pages_live();
    mempool* blocks = mempool_create(2, mempool_alloc_pages, mempool_free_pages, reinterpret_cast<void*>(2));
    ASSERT_NE(blocks, nullptr);
    EXPECT_EQ(host::pages_live(), pages + 8);
    auto pg = static_cast<page*>(mempool_alloc(blocks, GFP_KERNEL));
    EXPECT_EQ(host::pages_live(), pages + 12);
    mempool_free(pg, blocks);
    mempool_destroy(blocks);
    EXPECT_EQ(host::pages_live(), pages);
}

}  // namespace
}  // namespace varnu::slabtest
