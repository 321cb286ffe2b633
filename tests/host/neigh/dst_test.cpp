// Destination entries: the family's entry count with and without counting, release after a
// grace period and the refusal to free below zero, a full table, copy-on-write metrics with a
// racing writer, detaching from a device, metadata entries, and the per-CPU route cache's
// staleness rules.
#include "neigh_fixture.h"

#include <net/dst.h>
#include <varnu/slab.h>

namespace neightest {
namespace {

int full_table(dst_family_ops*)
{
    return 1;
}

dst* revalidate_never(dst*, u32)
{
    return nullptr;
}

struct DstTest : NetTest {
    dst_family_ops ops{};
    int released = 0;

    void SetUp() override
    {
        NetTest::SetUp();
        ops.family = 2;
        ops.entry_cache = kmem_cache_create("test_dst_cache", sizeof(dst), 8, 0, nullptr);
        ASSERT_NE(ops.entry_cache, nullptr);
    }
    void TearDown() override
    {
        rcu_barrier();
        EXPECT_EQ(ops.entry_count, 0) << "entries left";
        kmem_cache_destroy(ops.entry_cache);
        NetTest::TearDown();
    }
};

TEST_F(DstTest, CountedAndUncountedEntries)
{
    dst* a = dst_alloc(&ops, dev, 1, 0, 0);
    dst* b = dst_alloc(&ops, nullptr, 1, 0, DST_UNCOUNTED);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ops.entry_count, 1);
    EXPECT_EQ(netdev_refcnt_read(dev), 1) << "the entry holds its device";
    EXPECT_TRUE(dst_metrics_read_only(a));
    EXPECT_EQ(dst_metrics_ptr(a), dst_default_metrics.metrics);
    skbuff* skb = buffer_of({1, 2, 3});
    EXPECT_EQ(a->output_fn(&init_net, nullptr, skb), 0) << "a fresh entry discards";
    dst_release(a);
    EXPECT_EQ(ops.entry_count, 1) << "freed only after a grace period";
    rcu_barrier();
    EXPECT_EQ(ops.entry_count, 0);
    EXPECT_EQ(netdev_refcnt_read(dev), 0);
    dst_release_immediate(b);
    EXPECT_EQ(ops.entry_count, 0);
    dst_release(nullptr);
    dst_release_immediate(nullptr);
}

TEST_F(DstTest, ReleaseBelowZeroWarnsAndFreesNothing)
{
    dst* d = dst_alloc(&ops, nullptr, 0, 0, 0);
    ASSERT_NE(d, nullptr);
    dst_release(d);
    rcu_barrier();
    EXPECT_TRUE(logged("dst_release underflow")) << log;
    EXPECT_TRUE(logged("dst_release: dst:")) << log;
    EXPECT_EQ(ops.entry_count, 1) << "not freed";
    atomic_set(&d->refcnt, 1);
    dst_release_immediate(d);
    EXPECT_EQ(ops.entry_count, 0);
}

TEST_F(DstTest, FullTableRefusesWithItsMessage)
{
    ops.collect_garbage = full_table;
    ops.gc_thresh = 0;
    dst* first = dst_alloc(&ops, nullptr, 1, 0, 0);
    ASSERT_NE(first, nullptr) << "at the threshold collection does not run yet";
    EXPECT_EQ(dst_alloc(&ops, nullptr, 1, 0, 0), nullptr);
    EXPECT_TRUE(logged("Route cache is full: consider increasing sysctl net.ipv[4|6].route.max_size.\n")) << log;
    dst_release_immediate(first);
}

TEST_F(DstTest, CopyOnWriteMetricsAgreeOnOneBlock)
{
    dst* d = dst_alloc(&ops, nullptr, 1, 0, 0);
    ASSERT_NE(d, nullptr);
    unsigned long shared = d->metrics_word;
    u32* mine = dst_cow_metrics_generic(d, shared);
    ASSERT_NE(mine, nullptr);
    mine[3] = 1400;
    // A writer that read the word before the first one swapped it: it gets the same block,
    // and its own allocation goes back (the leak check sees it).
    EXPECT_EQ(dst_cow_metrics_generic(d, shared), mine);
    EXPECT_EQ(dst_metrics_ptr(d)[3], 1400u);
    EXPECT_FALSE(dst_metrics_read_only(d));

    // A read-only block installed by someone else meanwhile: nothing writable.
    static dst_metric_block other = {{}, ATOMIC_INIT(1)};
    unsigned long private_word = d->metrics_word;
    d->metrics_word = reinterpret_cast<unsigned long>(&other) | DST_METRICS_READ_ONLY;
    EXPECT_EQ(dst_cow_metrics_generic(d, private_word), nullptr);
    d->metrics_word = private_word;
    __dst_destroy_metrics_generic(d, private_word);
    EXPECT_TRUE(dst_metrics_read_only(d));
    dst_release_immediate(d);
}

TEST_F(DstTest, DetachedEntryDiscardsAndPointsAtTheBlackhole)
{
    // The network start-up makes the blackhole device; here a plain device stands in for it.
    net_device* saved = blackhole_netdev;
    blackhole_netdev = alloc_etherdev(0);
    ASSERT_NE(blackhole_netdev, nullptr);
    dst* d = dst_alloc(&ops, dev, 1, -1, 0);
    ASSERT_NE(d, nullptr);
    dst_dev_put(d);
    EXPECT_EQ(d->staleness, DST_OBSOLETE_DEAD);
    EXPECT_EQ(d->netdev, blackhole_netdev);
    EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), 1);
    EXPECT_EQ(netdev_refcnt_read(dev), 0) << "the old device can go";
    EXPECT_EQ(d->output_fn(&init_net, nullptr, buffer_of({1})), 0);
    EXPECT_EQ(d->input_fn(buffer_of({2})), 0);
    dst_release_immediate(d);
    EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), 0);
    free_netdev(blackhole_netdev);
    blackhole_netdev = saved;
}

TEST_F(DstTest, MetadataEntriesDropPacketsWithAWarning)
{
    metadata_entry* md = metadata_dst_alloc(16, 1, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->dst.flags, DST_UNCOUNTED | DST_IS_METADATA);
    EXPECT_EQ(md->type, 1u);
    EXPECT_EQ(md->options[15], 0);
    EXPECT_EQ(md->dst.output_fn(&init_net, nullptr, buffer_of({1})), 0);
    EXPECT_TRUE(logged("Attempting to call output on metadata dst")) << log;
    dst_release_immediate(&md->dst);  // through the destroy path of metadata entries

    metadata_entry* tun = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(tun, nullptr);
    ASSERT_EQ(dst_cache_init(&tun->u.tun_info.route_cache, GFP_KERNEL), 0);
    dst* route = dst_alloc(&ops, nullptr, 1, 0, 0);
    tick();
    dst_cache_set_ip4(&tun->u.tun_info.route_cache, route, 0x01020304);
    dst_release_immediate(route);  // the cache keeps its own reference
    EXPECT_EQ(ops.entry_count, 1);
    metadata_dst_free(tun);  // its route cache goes with it
    rcu_barrier();
    EXPECT_EQ(ops.entry_count, 0);

    metadata_entry* pc = metadata_dst_alloc_percpu(8, 2, GFP_KERNEL);
    ASSERT_NE(pc, nullptr);
    metadata_dst_free_percpu(pc);
}

TEST_F(DstTest, RouteCacheStalenessRules)
{
    dst_cache cache{};
    u32 saddr = 0;
    EXPECT_EQ(dst_cache_get(&cache), nullptr) << "no slots";
    ASSERT_EQ(dst_cache_init(&cache, GFP_KERNEL), 0);
    EXPECT_EQ(dst_cache_get_ip4(&cache, &saddr), nullptr);

    dst* d = dst_alloc(&ops, nullptr, 1, 0, 0);
    // A slot's stamp is refreshed when it is found empty (or stale), here in the reset's own
    // jiffy: what is stored next is stale.
    dst_cache_set_ip4(&cache, d, 0x0a000001);
    EXPECT_EQ(dst_cache_get_ip4(&cache, &saddr), nullptr);
    EXPECT_EQ(atomic_read(&d->refcnt), 1) << "the stale route's slot reference is gone";

    // One jiffy later the empty slot is refreshed after the reset: now it keeps a route.
    auto refresh_later = [&] {
        tick();
        EXPECT_EQ(dst_cache_get(&cache), nullptr);
    };
    refresh_later();
    dst_cache_set_ip4(&cache, d, 0x0a000001);
    dst* got = dst_cache_get_ip4(&cache, &saddr);
    EXPECT_EQ(got, d);
    EXPECT_EQ(saddr, 0x0a000001u);
    dst_release(got);

    dst_cache_reset(&cache);
    EXPECT_EQ(dst_cache_get(&cache), nullptr) << "a reset makes every slot stale";

    // An entry that must be revalidated and fails it is dropped from the slot.
    refresh_later();
    dst_cache_set_ip4(&cache, d, 0x0a000001);
    ops.revalidate = revalidate_never;
    d->staleness = -1;
    EXPECT_EQ(dst_cache_get(&cache), nullptr);
    EXPECT_EQ(atomic_read(&d->refcnt), 1) << "only the caller's reference is left";

    u8 a6[16] = {0x20, 0x01, 0x0d, 0xb8};
    u8 out6[16] = {};
    d->staleness = 0;
    refresh_later();
    dst_cache_set_ip6(&cache, d, a6, 7);
    got = dst_cache_get_ip6(&cache, out6);
    EXPECT_EQ(got, d);
    EXPECT_EQ(memcmp(out6, a6, 16), 0);
    dst_release(got);
    dst_cache_destroy(&cache);
    dst_release(d);
}

}  // namespace
}  // namespace neightest
