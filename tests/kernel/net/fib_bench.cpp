// The forwarding table's figures of `make bench` (test image, "ktest.bench"): a route lookup
// that hits, in a table of 10,000 random prefixes, against the target of 300 guest
// instructions, and the same among 100,000, which must stay within 1.3 times the first
// (scripts/bench.sh prints the ratio). Under the emulator's `-icount shift=0` a nanosecond of
// the clock is one guest instruction; many lookups are timed as one so that the clock's own
// cost drops out.
// With random routes added to the main table, /proc/net/route read whole with 100 and with
// 10,000 of them, per route: the second no more than the first.
// The cases past the first run with the last of the benchmark cases, so that the others find
// the memory as before.
#include "../ktest.h"
#include "route_file.h"

#include <net/flow.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <uapi/varnu/netlink.h>
#include <varnu/byteorder.h>
#include <varnu/kernel.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>
#include <varnu/vmalloc.h>

#include "../../../net/ipv4/fib_trie_internal.h"

namespace varnu::ktest {

namespace {

constexpr u32 LOOKUPS = 4096;
constexpr u64 TARGET = 300;
constexpr const char* PROC_DIR = "/ktf4";

u32 next_random(u32* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// Instructions per lookup that hits among `prefixes` random ones, 0 when the table could not
// be made or a lookup missed.
u64 lookup_hit_cost(u32 prefixes)
{
    u64 each = 0;
    fib_trie_caches_init();
    fib_table* tb = fib_trie_table_alloc(RT_TABLE_MAIN, nullptr);
    auto* keys = static_cast<u32*>(kmalloc_array(LOOKUPS, sizeof(u32), GFP_KERNEL));
    auto* hosts = static_cast<u32*>(vmalloc(prefixes * sizeof(u32)));
    auto* lens = static_cast<u8*>(vmalloc(prefixes));
    if (!KTEST_EXPECT(tb && keys && hosts && lens)) {
        kfree(keys);
        vfree(hosts);
        vfree(lens);
        if (tb)
            fib_trie_table_free(tb);
        return 0;
    }
    // Prefixes of /8 to /32 with random addresses; routes through "lo" of host scope.
    static const u8 lengths[] = {8, 12, 16, 16, 20, 24, 24, 24, 28, 32};
    u32 seed = 0x2026;
    u32 added = 0;
    rtnl_lock();
    while (added < prefixes) {
        fib_route_config cfg{};
        u8 len = lengths[next_random(&seed) % ARRAY_SIZE(lengths)];
        u32 host = next_random(&seed) & (~0u << (32 - len));
        cfg.dst = cpu_to_be32(host);
        cfg.dst_len = len;
        cfg.type = RTN_UNICAST;
        cfg.scope = RT_SCOPE_HOST;
        cfg.protocol = RTPROT_BOOT;
        cfg.table = RT_TABLE_MAIN;
        cfg.oif = 1;
        cfg.nlflags = NLM_F_CREATE | NLM_F_EXCL;
        cfg.info.netns = &init_net;
        int err = fib_trie_route_insert(&init_net, tb, &cfg, nullptr);
        if (err == -EEXIST)
            continue;
        if (!KTEST_EXPECT(err == 0))
            break;
        hosts[added] = host;
        lens[added] = len;
        added++;
    }
    rtnl_unlock();
    // Addresses inside randomly chosen prefixes: each hits that prefix or a longer one.
    for (u32 i = 0; i < LOOKUPS; i++) {
        u32 j = next_random(&seed) % added;
        u32 hostbits = lens[j] == 32 ? 0 : next_random(&seed) & ~(~0u << (32 - lens[j]));
        keys[i] = cpu_to_be32(hosts[j] | hostbits);
    }

    ipv4_flow fl4{};
    fib_result res;
    unsigned missed = 0;
    // Warm the caches with one pass, then time the second.
    for (u32 i = 0; i < LOOKUPS; i++) {
        fl4.daddr = keys[i];
        missed += fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF) != 0;
    }
    u64 start = ktime_get_ns();
    for (u32 i = 0; i < LOOKUPS; i++) {
        fl4.daddr = keys[i];
        missed += fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF) != 0;
    }
    u64 total = ktime_get_ns() - start;
    if (KTEST_EXPECT(missed == 0))
        each = total / LOOKUPS;

    // Every route goes, as dead routes do with their devices.
    rtnl_lock();
    fib_trie_node* tn = &tb->tb_trie.kv;
    u32 key = 0;
    for (fib_trie_node* l; (l = fib_trie_leaf_next(&tn, key));) {
        for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list))
            fa->fa_info->flags |= RTNH_F_DEAD;
        key = l->key + 1;
        if (!key)
            break;
    }
    (void)fib_trie_flush_table(&init_net, tb, true);
    rtnl_unlock();
    KTEST_EXPECT(!tb->tb_trie.kv.child0);
    fib_trie_table_free(tb);
    kfree(keys);
    vfree(hosts);
    vfree(lens);
    return each;
}

void route_lookup_hit_cost()
{
    if (u64 each = lookup_hit_cost(10000))
        printk(KERN_INFO "bench: route lookup hit among 10,000 random prefixes: %llu instructions (target %llu: %s)\n",
               (unsigned long long)each, (unsigned long long)TARGET, each <= TARGET ? "met" : "MISSED");
}

// /proc/net/route read whole with `count` random routes added to the namespace's main table
// (of a priority no other route has), per route (the header line's cost spread over the
// routes' lines); they go again after.
u64 route_file_cost(u32 count)
{
    fib_trie_caches_init();
    fib_table* tb = fib_new_table(&init_net, RT_TABLE_MAIN);
    auto* hosts = static_cast<u32*>(vmalloc(count * sizeof(u32)));
    auto* lens = static_cast<u8*>(vmalloc(count));
    u64 each = 0;
    if (!KTEST_EXPECT(tb && hosts && lens)) {
        vfree(hosts);
        vfree(lens);
        return 0;
    }
    static const u8 lengths[] = {8, 12, 16, 16, 20, 24, 24, 24, 28, 32};
    u32 seed = 0x7202;
    u32 added = 0;
    auto config = [](u32 host, u8 len) {
        fib_route_config cfg{};
        cfg.dst = cpu_to_be32(host);
        cfg.dst_len = len;
        cfg.type = RTN_UNICAST;
        cfg.scope = RT_SCOPE_HOST;
        cfg.protocol = RTPROT_BOOT;
        cfg.table = RT_TABLE_MAIN;
        cfg.priority = 4242;
        cfg.oif = 1;
        cfg.info.netns = &init_net;
        return cfg;
    };
    rtnl_lock();
    while (added < count) {
        u8 len = lengths[next_random(&seed) % ARRAY_SIZE(lengths)];
        u32 host = next_random(&seed) & (~0u << (32 - len));
        fib_route_config cfg = config(host, len);
        cfg.nlflags = NLM_F_CREATE | NLM_F_EXCL;
        int err = fib_trie_route_insert(&init_net, tb, &cfg, nullptr);
        if (err == -EEXIST)
            continue;
        if (!KTEST_EXPECT(err == 0))
            break;
        hosts[added] = host;
        lens[added] = len;
        added++;
    }
    rtnl_unlock();
    if (added == count)
        each = proc_net_read_cost(PROC_DIR, "route", 128, 1, count);
    rtnl_lock();
    unsigned removed = 0;
    for (u32 i = 0; i < added; i++) {
        fib_route_config cfg = config(hosts[i], lens[i]);
        removed += fib_trie_route_delete(&init_net, tb, &cfg, nullptr) == 0;
    }
    rtnl_unlock();
    KTEST_EXPECT(removed == added);
    vfree(hosts);
    vfree(lens);
    return each;
}

// Cases of their own, so that adding the routes is no part of a timed window.
void route_file_few_cost()
{
    if (u64 each = route_file_cost(100))
        printk(KERN_INFO "bench: /proc/net/route read whole among 100 routes, per route: %llu instructions\n",
               (unsigned long long)each);
}

void route_file_many_cost()
{
    if (u64 each = route_file_cost(10000))
        printk(KERN_INFO "bench: /proc/net/route read whole among 10,000 routes, per route: %llu instructions\n",
               (unsigned long long)each);
}

void route_lookup_hit_cost_100k()
{
    if (u64 each = lookup_hit_cost(100000))
        printk(KERN_INFO "bench: route lookup hit among 100,000 random prefixes: %llu instructions\n",
               (unsigned long long)each);
}

}  // namespace

extern const test_case fib_bench_cases[] = {
    {"route lookup cost", route_lookup_hit_cost},
};
extern const unsigned fib_bench_case_count = ARRAY_SIZE(fib_bench_cases);

extern const test_case fib_large_bench_cases[] = {
    {"route lookup cost among 100,000", route_lookup_hit_cost_100k},
    {"route file cost among 100", route_file_few_cost},
    {"route file cost among 10,000", route_file_many_cost},
};
extern const unsigned fib_large_bench_case_count = ARRAY_SIZE(fib_large_bench_cases);

}  // namespace varnu::ktest
