// The IPv6 forwarding table's figure of `make bench` (test image, "ktest.bench"): a route
// lookup (the per-table lookup with its per-CPU copy, without a reference) that hits, in a
// table of 10,000 random /48 to /64 prefixes, against the target of 500 guest instructions.
// Under the emulator's `-icount shift=0` a nanosecond of the clock is one guest instruction;
// many lookups are timed as one so that the clock's own cost drops out. With the same table,
// /proc/net/ipv6_route read whole in 4 KiB reads (on a scratch mount of /proc), per line,
// against a target that a reader walking the tree once meets and one that walks it again for
// every line misses by far; and the file read whole with 100 routes in the table, per line,
// which the 10,000 routes' figure must not exceed (scripts/bench.sh prints the ratio).
#include "../ktest.h"
#include "route_file.h"

#include <net/flow.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/kernel.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/read_write.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

namespace {

constexpr u32 PREFIXES = 10000;
constexpr u32 LOOKUPS = 4096;
constexpr u64 TARGET = 500;
constexpr u32 BENCH_TABLE = 100;
constexpr u64 FILE_TARGET = 6000;
constexpr const char* PROC_DIR = "/ktf6";

u32 next_random(u32* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// A random address under 2001:db8::/32 with the bits past `plen` cleared.
void random_prefix(u32* seed, int plen, in6_addr* a)
{
    memset(a, 0, sizeof(*a));
    a->s6_addr[0] = 0x20;
    a->s6_addr[1] = 0x01;
    a->s6_addr[2] = 0x0d;
    a->s6_addr[3] = 0xb8;
    for (int i = 4; i < 16; i += 4) {
        u32 r = next_random(seed);
        memcpy(&a->s6_addr[i], &r, 4);
    }
    for (int i = plen; i < 128; i++)
        a->s6_addr[i >> 3] &= u8(~(0x80 >> (i & 7)));
}

// Adds `count` random /48 to /64 routes to `tb`, noting their prefixes and lengths where
// `prefixes` is not null: the number added.
u32 fill_table(fib6_route_table* tb, u32 count, u32* seed, in6_addr* prefixes, u8* lens)
{
    u32 added = 0;
    fib6_request_info info{};
    info.nl_net = &init_net;
    info.skip_notify = 1;
    info.skip_notify_kernel = 1;
    rtnl_lock();
    while (added < count) {
        int plen = 48 + int(next_random(seed) % 17);
        fib6_info* f6i = fib6_info_new(GFP_KERNEL, true);
        if (!KTEST_EXPECT(f6i))
            break;
        random_prefix(seed, plen, &f6i->fib6_dst.addr);
        f6i->fib6_dst.plen = plen;
        f6i->fib6_table = tb;
        f6i->fib6_metric = 1024;
        f6i->fib6_flags = RTF_UP;
        f6i->fib6_type = RTN_UNICAST;
        f6i->fib6_protocol = RTPROT_BOOT;
        f6i->fib6_nh[0].nh_common.family = AF_INET6;
        f6i->fib6_nh[0].nh_common.weight = 1;
        int err = fib6_insert_locked(f6i, &info, nullptr);
        if (!err) {
            if (prefixes) {
                prefixes[added] = f6i->fib6_dst.addr;
                lens[added] = u8(plen);
            }
            added++;
        }
        fib6_info_release(f6i);
        if (err && !KTEST_EXPECT(err == -EEXIST))
            break;
    }
    rtnl_unlock();
    return added;
}

// The bench table's entries only: the namespace's own routes stay.
int remove_bench_entry(fib6_info* rt, void* tb) { return rt->fib6_table == tb ? -1 : 0; }

void route_lookup_hit_cost()
{
    if (!ip6_route_ready(&init_net) && !KTEST_EXPECT(ip6_route_init() == 0))
        return;
    fib6_route_table* tb = fib6_new_table(&init_net, BENCH_TABLE);
    auto* keys = static_cast<in6_addr*>(kmalloc_array(LOOKUPS, sizeof(in6_addr), GFP_KERNEL));
    auto* prefixes = static_cast<in6_addr*>(kmalloc_array(PREFIXES, sizeof(in6_addr), GFP_KERNEL));
    auto* lens = static_cast<u8*>(kmalloc(PREFIXES, GFP_KERNEL));
    if (!KTEST_EXPECT(tb && keys && prefixes && lens)) {
        kfree(keys);
        kfree(prefixes);
        kfree(lens);
        return;
    }
    u32 seed = 0x2026;
    u32 added = fill_table(tb, PREFIXES, &seed, prefixes, lens);
    // Addresses inside randomly chosen prefixes: each hits that prefix or a longer one.
    for (u32 i = 0; i < LOOKUPS; i++) {
        u32 j = next_random(&seed) % added;
        in6_addr a;
        random_prefix(&seed, 128, &a);
        for (int b = 0; b < lens[j]; b++) {
            u8 mask = u8(0x80 >> (b & 7));
            a.s6_addr[b >> 3] = u8((a.s6_addr[b >> 3] & ~mask) | (prefixes[j].s6_addr[b >> 3] & mask));
        }
        keys[i] = a;
    }

    ipv6_flow fl6{};
    fl6.iif = 1;
    unsigned missed = 0;
    fib6_net_state* st = fib6_net(&init_net);
    // One pass makes the per-CPU copies and warms the caches; the second is timed.
    for (int pass = 0; pass < 2; pass++) {
        u64 start = ktime_get_ns();
        for (u32 i = 0; i < LOOKUPS; i++) {
            memcpy(fl6.daddr, &keys[i], 16);
            ipv6_route* rt = ip6_pol_route(&init_net, tb, 0, &fl6, nullptr, lookup_flag_noref);
            missed += rt == st->ip6_route_unreachable;
        }
        u64 total = ktime_get_ns() - start;
        if (pass == 1 && KTEST_EXPECT(missed == 0)) {
            u64 each = total / LOOKUPS;
            printk(KERN_INFO "bench: IPv6 route lookup hit among 10,000 random /48 to /64 prefixes: %llu instructions "
                             "(target %llu: %s)\n",
                   (unsigned long long)each, (unsigned long long)TARGET, each <= TARGET ? "met" : "MISSED");
        }
    }

    if (u64 each = proc_net_read_cost(PROC_DIR, "ipv6_route", 150, 0, added))
        printk(KERN_INFO "bench: /proc/net/ipv6_route read whole among 10,000 routes, per line: %llu instructions "
                         "(target %llu: %s)\n",
               (unsigned long long)each, (unsigned long long)FILE_TARGET, each <= FILE_TARGET ? "met" : "MISSED");

    rtnl_lock();
    fib6_sweep_all_tables_quiet(&init_net, remove_bench_entry, tb);
    rtnl_unlock();
    kfree(keys);
    kfree(prefixes);
    kfree(lens);
}

// /proc/net/ipv6_route read whole with 100 routes in the bench table, per line: the base of the
// 10,000 routes' figure, which must be no more per line.
void route_file_small_cost()
{
    if (!ip6_route_ready(&init_net) && !KTEST_EXPECT(ip6_route_init() == 0))
        return;
    fib6_route_table* tb = fib6_new_table(&init_net, BENCH_TABLE);
    if (!KTEST_EXPECT(tb))
        return;
    u32 seed = 0x2026;
    u32 added = fill_table(tb, 100, &seed, nullptr, nullptr);
    if (KTEST_EXPECT(added == 100))
        if (u64 each = proc_net_read_cost(PROC_DIR, "ipv6_route", 150, 0, added))
            printk(KERN_INFO "bench: /proc/net/ipv6_route read whole among 100 routes, per line: %llu instructions\n",
                   (unsigned long long)each);
    rtnl_lock();
    fib6_sweep_all_tables_quiet(&init_net, remove_bench_entry, tb);
    rtnl_unlock();
}

}  // namespace

extern const test_case fib6_file_bench_cases[] = {
    {"IPv6 route file cost among 100", route_file_small_cost},
};
extern const unsigned fib6_file_bench_case_count = ARRAY_SIZE(fib6_file_bench_cases);

extern const test_case fib6_bench_cases[] = {
    {"IPv6 route lookup cost", route_lookup_hit_cost},
};
extern const unsigned fib6_bench_case_count = ARRAY_SIZE(fib6_bench_cases);

}  // namespace varnu::ktest
