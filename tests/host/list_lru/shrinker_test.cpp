// Shrinkers: how much of a cache each reclaim pass asks for at a priority, how the work a
// shrinker did not do is carried to the next pass, and the registry's life cycle.
#include <gtest/gtest.h>

#include <host_alloc.h>

#include <deque>
#include <vector>

#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/shrinker.h>

using namespace varnu;

namespace {

// A cache of `objects` objects; each scan frees what it is asked for, as far as it has them.
struct fake_cache {
    shrinker s{};
    unsigned long objects = 0;
    bool report_empty = false;
    int stop_after = -1;  // calls after which every scan returns SHRINK_STOP
    int counts = 0;
    std::vector<unsigned long> scans;  // nr_to_scan of each scan call
};

unsigned long fake_count(shrinker* s, shrink_control* sc)
{
    fake_cache* c = container_of(s, &fake_cache::s);
    c->counts++;
    return c->report_empty ? SHRINK_EMPTY : c->objects;
}

unsigned long fake_scan(shrinker* s, shrink_control* sc)
{
    fake_cache* c = container_of(s, &fake_cache::s);
    if (c->stop_after >= 0 && int(c->scans.size()) >= c->stop_after)
        return SHRINK_STOP;
    c->scans.push_back(sc->nr_to_scan);
    unsigned long n = min(sc->nr_to_scan, c->objects);
    c->objects -= n;
    return n;
}

struct ShrinkerTest : ::testing::Test {
    std::deque<fake_cache> caches;  // outlive the case, so that TearDown can unregister them
    std::vector<fake_cache*> registered;
    long live_before = 0;

    // Group-aware shrinkers take ids from an IDR, whose nodes come from the radix-tree cache
    // and go back after a grace period.
    void SetUp() override
    {
        radix_tree_cache_init();
        rcu_barrier();
        live_before = host::alloc_live;
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        for (fake_cache* c : registered)
            unregister_shrinker(&c->s);
        radix_tree_cpu_dead(0);
        rcu_barrier();
        EXPECT_EQ(live_before, host::alloc_live);
    }

    fake_cache* make(unsigned long objects = 0)
    {
        caches.emplace_back();
        caches.back().objects = objects;
        return &caches.back();
    }

    void add(fake_cache* c, int seeks, long batch = 0, u32 flags = 0)
    {
        c->s.count_objects = fake_count;
        c->s.scan_objects = fake_scan;
        c->s.seeks = seeks;
        c->s.batch = batch;
        c->s.flags = flags;
        ASSERT_EQ(0, register_shrinker(&c->s));
        registered.push_back(c);
    }

    static long deferred(fake_cache* c) { return atomic_read(&c->s.nr_deferred[0]); }
};

struct pass_case {
    const char* what;
    unsigned long objects;
    int seeks;
    long batch;
    long deferred_before;
    int priority;
    int stop_after;
    std::vector<unsigned long> scans;
    long deferred_after;
};

TEST_F(ShrinkerTest, OnePassScansInProportionAndDefersTheRest)
{
    const pass_case cases[] = {
        {"low pressure asks for nothing of a small cache", 100, 2, 0, 0, 12, -1, {}, 0},
        // (100 >> 0) * 4 / 2 = 200, capped at twice the cache: one batch, 72 carried over.
        {"full pressure scans a batch and defers the remainder", 100, 2, 0, 0, 0, -1, {128}, 72},
        {"seeks 0 asks for half the cache at any priority", 100, 0, 0, 0, 12, -1, {}, 50},
        {"seeks 0 at full pressure asks for the same half", 100, 0, 0, 0, 0, -1, {}, 50},
        // Deferred work alone is held to half the cache, which is below a batch here.
        {"deferred work alone cannot empty the cache", 100, 2, 0, 300, 12, -1, {}, 300},
        {"a cache smaller than a batch is scanned whole", 10, 2, 0, 0, 0, -1, {20}, 0},
        {"the batch size splits the work", 100, 2, 10, 0, 2, -1, {10, 10, 10, 10, 10}, 0},
        {"a stopping shrinker keeps its work for later", 1000, 2, 0, 0, 0, 1, {128}, 2000 - 128},
        // A count gone negative is reported and the cache's own size used; none is carried.
        {"a negative deferred count is not carried over", 100, 2, 0, -1000, 12, -1, {}, 0},
    };
    for (const pass_case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_cache* cache = make(c.objects);
        cache->stop_after = c.stop_after;
        add(cache, c.seeks, c.batch);
        atomic_set(&cache->s.nr_deferred[0], c.deferred_before);
        unsigned long before = cache->objects;

        unsigned long freed = shrink_slab(GFP_KERNEL, 0, nullptr, c.priority);

        EXPECT_EQ(c.scans, cache->scans);
        EXPECT_EQ(before - cache->objects, freed);
        EXPECT_EQ(c.deferred_after, deferred(cache));
        // One cache per pass: the next case must not see this one.
        unregister_shrinker(&cache->s);
        registered.clear();
    }
}

TEST_F(ShrinkerTest, DeferredWorkAddsToTheNextPass)
{
    fake_cache& cache = *make(1000);
    add(&cache, 2);
    // Priority 4: (1000 >> 4) * 4 / 2 = 124, under a batch and under the cache: deferred.
    EXPECT_EQ(0u, shrink_slab(GFP_KERNEL, 0, nullptr, 4));
    EXPECT_EQ(124, deferred(&cache));
    // The next pass adds its own 124: 248 is worth one batch; 120 stays over.
    EXPECT_EQ(128u, shrink_slab(GFP_KERNEL, 0, nullptr, 4));
    EXPECT_EQ(std::vector<unsigned long>{128}, cache.scans);
    EXPECT_EQ(120, deferred(&cache));
}

TEST_F(ShrinkerTest, EmptyCachesAreNotScanned)
{
    fake_cache& empty = *make(500);
    fake_cache& nothing = *make();
    empty.report_empty = true;
    add(&empty, 2);
    add(&nothing, 2);
    EXPECT_EQ(0u, shrink_slab(GFP_KERNEL, 0, nullptr, 0));
    EXPECT_TRUE(empty.scans.empty());
    EXPECT_TRUE(nothing.scans.empty());
    EXPECT_EQ(1, empty.counts);
    EXPECT_EQ(0, deferred(&empty));
}

TEST_F(ShrinkerTest, DropSlabRepeatsUntilLittleIsFreed)
{
    fake_cache& a = *make(1000);
    fake_cache& b = *make(5);
    add(&a, 2);
    add(&b, 2);
    drop_slab();
    EXPECT_EQ(0u, a.objects);
    EXPECT_EQ(0u, b.objects);
    // One pass freed everything, the second found nothing and ended the loop.
    EXPECT_EQ(2, a.counts);
}

TEST_F(ShrinkerTest, OnlyRegisteredShrinkersAreCalled)
{
    fake_cache& gone = *make(100);
    fake_cache& never = *make(100);
    add(&gone, 0);
    unregister_shrinker(&gone.s);
    registered.clear();
    EXPECT_EQ(nullptr, gone.s.nr_deferred);
    unregister_shrinker(&gone.s);  // a second time: nothing left to undo

    never.s.count_objects = fake_count;
    never.s.scan_objects = fake_scan;
    unregister_shrinker(&never.s);  // never registered: nothing to undo

    (void)shrink_slab(GFP_KERNEL, 0, nullptr, 0);
    EXPECT_EQ(0, gone.counts);
    EXPECT_EQ(0, never.counts);
}

TEST_F(ShrinkerTest, GroupAwareShrinkersGetDistinctIds)
{
    fake_cache& a = *make();
    fake_cache& b = *make();
    fake_cache& c = *make();
    add(&a, 2, 0, SHRINKER_MEMCG_AWARE);
    add(&b, 2, 0, SHRINKER_MEMCG_AWARE);
    EXPECT_NE(a.s.id, b.s.id);
    EXPECT_GT(shrinker_nr_max, a.s.id);
    EXPECT_GT(shrinker_nr_max, b.s.id);
    // A freed id is handed out again.
    int freed_id = a.s.id;
    unregister_shrinker(&a.s);
    registered.erase(registered.begin());
    add(&c, 2, 0, SHRINKER_MEMCG_AWARE);
    EXPECT_EQ(freed_id, c.s.id);
}

TEST_F(ShrinkerTest, FailedPreallocationRegistersNothing)
{
    fake_cache& c = *make(100);
    c.s.count_objects = fake_count;
    c.s.scan_objects = fake_scan;
    c.s.flags = SHRINKER_MEMCG_AWARE;
    for (long fail_after : {0L, 1L}) {
        SCOPED_TRACE(fail_after);
        host::alloc_fail_after = fail_after;
        EXPECT_EQ(-ENOMEM, register_shrinker(&c.s));
        host::alloc_fail_after = -1;
        EXPECT_EQ(nullptr, c.s.nr_deferred);
    }
    (void)shrink_slab(GFP_KERNEL, 0, nullptr, 0);
    EXPECT_EQ(0, c.counts);
    // Preparing and then giving up undoes the preparation.
    ASSERT_EQ(0, prealloc_shrinker(&c.s));
    free_prealloced_shrinker(&c.s);
    EXPECT_EQ(nullptr, c.s.nr_deferred);
}

}  // namespace
