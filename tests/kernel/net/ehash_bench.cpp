// The established table's figure of `make bench` (test image, "ktest.bench"): the lookup that
// an arriving IPv4 TCP segment makes for its socket (__inet_lookup_established on TCP's own
// table, the found entry referenced and let go), with one established entry and with 10,000,
// each of a peer of its own. The second must stay within 1.2 times the first
// (scripts/bench.sh prints the ratio). The entries are bare socket records with the fields
// the table and the lookup read, hashed through the table's own insertion; they leave the
// table before the case ends. Many lookups are timed as one so that the clock's own cost
// drops out; the two figures are cases of their own, so that hashing the 10,000 is no part of
// a timed window (scripts/bench-marks.py).
#include "../ktest.h"

#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>
#include <varnu/vmalloc.h>

namespace varnu::ktest {

namespace {

constexpr u32 CONNECTIONS = 10000;
constexpr u32 TARGETS = 64;
constexpr u32 LOOKUPS = 4096;
constexpr u32 LOCAL = 0x0a000001;  // 10.0.0.1, host order
constexpr u16 LOCAL_PORT = 80;

u32 next_random(u32* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// Entry i: the peer 10.64.0.0 + i on a port from the random sequence.
sock* make_entry(u32 i, u32* seed)
{
    auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
    if (!sk)
        return nullptr;
    sk->sk_family = AF_INET;
    sk->sk_state = TCP_ST_ESTABLISHED;
    sk->sk_rcv_saddr = cpu_to_be32(LOCAL);
    sk->sk_num = LOCAL_PORT;
    sk->sk_daddr = cpu_to_be32(0x0a400000 + i);
    sk->sk_dport = cpu_to_be16(u16(1024 + next_random(seed) % 60000));
    sk->sk_net = &init_net;
    sk->sk_prot = &tcp_prot;
    sk->sk_prot_creator = &tcp_prot;
    refcount_set(&sk->sk_refcnt, 1);
    if (!inet_ehash_add(sk, nullptr)) {
        kfree(sk);
        return nullptr;
    }
    return sk;
}

// Instructions per lookup of the first `targets` entries in turn, 0 when one was not found.
u64 lookup_cost(sock* const* entries, u32 targets)
{
    unsigned wrong = 0;
    u64 start = 0;
    for (int pass = 0; pass < 2; pass++) {
        start = ktime_get_ns();
        for (u32 i = 0; i < LOOKUPS; i++) {
            const sock* want = entries[i % targets];
            sock* sk = __inet_lookup_established(&init_net, &tcp_hashinfo, want->sk_daddr, want->sk_dport,
                                                 want->sk_rcv_saddr, LOCAL_PORT, 1, 0);
            wrong += sk != want;
            if (sk)
                refcount_dec(&sk->sk_refcnt);
        }
    }
    u64 total = ktime_get_ns() - start;
    return KTEST_EXPECT(wrong == 0) ? total / LOOKUPS : 0;
}

// Instructions per lookup with `count` entries in the table, targets spread over them (the
// first among them); 0 when an entry could not be made or a lookup failed. The entries leave
// the table again.
u64 established_cost(u32 count)
{
    auto* entries = static_cast<sock**>(vzalloc(count * sizeof(sock*)));
    if (!KTEST_EXPECT(entries))
        return 0;
    u32 seed = 0x7c9;
    u32 made = 0;
    for (; made < count; made++) {
        entries[made] = make_entry(made, &seed);
        if (!entries[made])
            break;
    }
    u32 targets = count < TARGETS ? count : TARGETS;
    sock* chosen[TARGETS];
    for (u32 i = 0; i < targets; i++)
        chosen[i] = entries[u64(i) * made / targets];
    u64 each = KTEST_EXPECT(made == count) ? lookup_cost(chosen, targets) : 0;
    local_bh_disable();
    for (u32 i = 0; i < made; i++)
        hlist_nulls_del_init_rcu(&entries[i]->sk_node);
    local_bh_enable();
    synchronize_rcu();
    for (u32 i = 0; i < made; i++)
        kfree(entries[i]);
    vfree(entries);
    return each;
}

void established_alone_cost()
{
    if (u64 each = established_cost(1))
        printk(KERN_INFO "bench: established TCP socket lookup with 1 connection: %llu instructions\n",
               (unsigned long long)each);
}

void established_among_many_cost()
{
    if (u64 each = established_cost(CONNECTIONS))
        printk(KERN_INFO "bench: established TCP socket lookup among 10,000 connections: %llu instructions\n",
               (unsigned long long)each);
}

}  // namespace

extern const test_case ehash_bench_cases[] = {
    {"established lookup cost", established_alone_cost},
    {"established lookup cost among 10,000", established_among_many_cost},
};
extern const unsigned ehash_bench_case_count = ARRAY_SIZE(ehash_bench_cases);

}  // namespace varnu::ktest
