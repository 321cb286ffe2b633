// A neighbour table of a test protocol family on a virtual clock: 4-byte keys, the default
// parameters of the address-resolution protocol, and resolver operations that record every
// probe, unreachable report and transmission instead of putting packets on a wire. The
// clock ticks the timer wheel one jiffy at a time; a leak check ends every case.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <varnu/etherdevice.h>
#include <varnu/inet_utils.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/ratelimit.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/err.h>
#include <varnu/timer.h>

namespace neightest {

using namespace varnu;

struct recorded {
    std::vector<unsigned long> solicits;  // jiffies of each probe
    std::vector<bool> solicit_had_packet;
    unsigned unreachable = 0;
    unsigned sent_fast = 0;
    unsigned sent_slow = 0;
};
inline recorded rec;

inline void test_solicit(neighbour*, skbuff* skb)
{
    rec.solicits.push_back(jiffies);
    rec.solicit_had_packet.push_back(skb != nullptr);
}
inline void test_report(neighbour*, skbuff* skb)
{
    rec.unreachable++;
    kfree_skb(skb);
}
// The protocol's outputs: the slow one passes the gate first, as a resolving protocol does.
inline int test_slow_output(neighbour* n, skbuff* skb)
{
    int rc = neigh_output_gate(n, skb);
    if (rc)
        return 0;
    rec.sent_slow++;
    consume_skb(skb);
    return 0;
}
inline int test_fast_output(neighbour*, skbuff* skb)
{
    rec.sent_fast++;
    consume_skb(skb);
    return 0;
}
inline const neigh_resolver_ops test_resolver = {
    .family = 12,
    .solicit = test_solicit,
    .report_unreachable = test_report,
    .slow_output = test_slow_output,
    .fast_output = test_fast_output,
};

inline u32 test_hash(const void* key, const net_device* dev, const u32* rnd)
{
    u32 k;
    memcpy(&k, key, 4);
    return (k ^ u32(reinterpret_cast<uintptr_t>(dev))) * rnd[0];
}
inline bool test_key_equal(const neighbour* n, const void* key)
{
    return memcmp(n->key, key, 4) == 0;
}
inline int test_constructor(neighbour* n)
{
    n->resolver_ops = &test_resolver;
    n->output_fn = test_slow_output;
    return 0;
}
inline int test_is_multicast(const void* key)
{
    return (static_cast<const u8*>(key)[0] & 0xf0) == 0xe0;
}

// Pages, buffers, workqueues and the timer wheel as at boot, an Ethernet device that is never
// registered, the console captured, and a leak check at the end.
struct NetTest : ::testing::Test {
    net_device* dev = nullptr;
    std::string log;
    std::optional<host::console_capture> capture;
    long live_before = 0;
    ratelimit_state saved_ratelimit{};
    static constexpr u8 DEV_MAC[6] = {0x02, 0, 0, 0, 0, 0x10};

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        workqueue_host_setup();
        preempt_count_set(0);
        local_irq_enable();
        set_softirq_pending(0);
        jiffies = 1000000;
        timer_wheel_boot_init();
        rec = recorded{};
        capture.emplace(&log);
        // Messages under the shared network rate limit print in every case.
        saved_ratelimit = net_ratelimit_state;
        net_ratelimit_state.printed = 0;
        net_ratelimit_state.missed = 0;
        net_ratelimit_state.begin = 0;
        // What earlier cases left to a grace period or the workqueue goes first.
        rcu_barrier();
        workqueue_host_run_pending();
        live_before = host::alloc_live;
        dev = alloc_etherdev(0);
        ASSERT_NE(dev, nullptr);
        memcpy(dev->dev_addr, DEV_MAC, 6);
    }

    void TearDown() override
    {
        rcu_barrier();
        if (dev)
            free_netdev(dev);
        rcu_barrier();
        workqueue_host_run_pending();
        host::skb_caches_reset(false);
        capture.reset();
        net_ratelimit_state = saved_ratelimit;
        EXPECT_EQ(host::alloc_live, live_before) << "heap objects or records leaked";
        percpu_test_teardown();
        set_softirq_pending(0);
        preempt_count_set(0);
        local_irq_enable();
    }

    // One jiffy passes and the TIMER softirq runs, `n` times.
    static void tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
            timer_wheel_softirq(nullptr);
            preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
        }
    }
    // A buffer holding `bytes`, `headroom` bytes in.
    static skbuff* buffer_of(const std::vector<uint8_t>& bytes, unsigned headroom = 64)
    {
        skbuff* skb = alloc_skb(unsigned(bytes.size()) + headroom, GFP_KERNEL);
        skb_reserve_room(skb, headroom);
        if (!bytes.empty())
            memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        return skb;
    }
    bool logged(const std::string& s) const { return log.find(s) != std::string::npos; }
};

// The test family's table in registry slot 2, with the address-resolution defaults.
struct NeighTest : NetTest {
    static constexpr int SLOT = NEIGH_DN_TABLE;
    neigh_table tbl{};

    void SetUp() override
    {
        NetTest::SetUp();
        tbl.family = 12;
        tbl.key_len = 4;
        tbl.protocol = cpu_to_be16(0x0800);
        tbl.hash = test_hash;
        tbl.key_equal = test_key_equal;
        tbl.constructor = test_constructor;
        tbl.is_multicast = test_is_multicast;
        tbl.id = "test_cache";
        const int defaults[NEIGH_VAR_COUNT] = {3, 3, 0, 0, 250, 7500, 1250, 15000, 180224, 64, 250, 200, 250};
        memcpy(tbl.params.values, defaults, sizeof(defaults));
        tbl.gc_interval = 7500;
        tbl.gc_thresh1 = 128;
        tbl.gc_thresh2 = 512;
        tbl.gc_thresh3 = 1024;
        neigh_table_init(SLOT, &tbl);
    }

    void TearDown() override
    {
        if (tbl.hash_table)
            neigh_table_clear(SLOT, &tbl);
        NetTest::TearDown();
    }

    static u32 key_of(u32 host_order) { return cpu_to_be32(host_order); }
    neighbour* create(u32 addr, bool want_ref = true)
    {
        u32 k = key_of(addr);
        neighbour* n = __neigh_create(&tbl, &k, dev, want_ref);
        EXPECT_FALSE(IS_ERR(n)) << PTR_ERR(n);
        return IS_ERR(n) ? nullptr : n;
    }
    // A packet of `size` bytes whose network header is at its start.
    static skbuff* packet(unsigned size = 100)
    {
        skbuff* skb = alloc_skb(size + 64, GFP_KERNEL);
        skb_reserve_room(skb, 32);
        memset(skb_put(skb, size), 0x5a, size);
        skb_reset_network_header(skb);
        skb->hdr.proto = cpu_to_be16(0x0800);
        return skb;
    }
    static int send(neighbour* n, skbuff* skb = nullptr) { return n->output_fn(n, skb ? skb : packet()); }
    const neigh_statistics& stats() const { return *this_cpu_ptr(tbl.stats); }
};

}  // namespace neightest
