// IPv4 forwarding through the forward hook point on the running board: a router of two simeth
// ends (as the forwarding figure builds it) hands each forwarded packet to a hook registered at
// NF_INET_FORWARD, whose verdict decides whether the far end sees it; with the hook gone, the
// packets pass without it.
#include "../ktest.h"

#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/kernel.h>
#include <varnu/netdev_path.h>
#include <varnu/netfilter.h>
#include <varnu/sched.h>
#include <varnu/string.h>

#include "net_setup.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

constexpr u32 HOST_A = 0xc0000201;    // 192.0.2.1, behind the router's first end
constexpr u32 ROUTER_A = 0xc00002fe;  // 192.0.2.254
constexpr u32 ROUTER_B = 0xc63364fe;  // 198.51.100.254
constexpr u32 HOST_B = 0xc6336401;    // 198.51.100.1, behind the second end
constexpr u16 IP_LEN = 64;

u32 far_end_got;
u32 hook_saw;
unsigned hook_verdict;

int far_end_count(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    far_end_got++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

unsigned forward_hook(void*, skbuff* skb, const nf_hook_state* state)
{
    if (state->hook == NF_INET_FORWARD && get_unaligned_be32(skb_network_header(skb) + 16) == HOST_B)
        hook_saw++;
    return hook_verdict;
}

// A 64-byte UDP packet from A to B as the router's first end hands it up.
skbuff* packet_to_b(net_device* in, const u8* src_mac)
{
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, 64);
    u8* f = skb_put(skb, ETH_HEADER_LEN + IP_LEN);
    memset(f, 0, ETH_HEADER_LEN + IP_LEN);
    memcpy(f, in->dev_addr, 6);
    memcpy(f + 6, src_mac, 6);
    put_unaligned_be16(0x0800, f + 12);
    u8* ip = f + ETH_HEADER_LEN;
    ip[0] = 0x45;
    put_unaligned_be16(IP_LEN, ip + 2);
    ip[8] = 64;
    ip[9] = 17;
    put_unaligned_be32(HOST_A, ip + 12);
    put_unaligned_be32(HOST_B, ip + 16);
    u16 sum = ip_fast_csum(ip, 5);
    memcpy(ip + 10, &sum, 2);
    put_unaligned_be16(IP_LEN - 20, ip + 24);
    skb->dev = in;
    skb->hdr.proto = eth_type_trans(skb, in);
    return skb;
}

// Sends `n` packets through the router and lets the far end's poll run.
void forward_some(net_device* in, const u8* src_mac, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        skbuff* skb = packet_to_b(in, src_mac);
        if (!KTEST_EXPECT(skb))
            return;
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    }
    for (int i = 0; i < 100; i++)
        schedule();
}

void forward_hook_decides()
{
    simeth_pair left, right;
    if (!KTEST_EXPECT(simeth_create(&left, nullptr, nullptr, 64) == 0))
        return;
    if (!KTEST_EXPECT(simeth_create(&right, nullptr, nullptr, 64) == 0)) {
        simeth_destroy(&left);
        return;
    }
    net_device* in = left.b;
    net_device* out = right.a;
    neighbour* n = nullptr;
    packet_handler pt{};
    pt.type = cpu_to_be16(0x0800);
    pt.dev = right.b;
    pt.func = far_end_count;
    bool ready = KTEST_EXPECT(add_ipv4_address(in, ROUTER_A, 24) == 0) && KTEST_EXPECT(add_ipv4_address(out, ROUTER_B, 24) == 0);
    if (ready) {
        ipv4_conf_set(&in_dev_of(in)->conf, IPV4_CONF_FORWARDING, 1);
        u32 key = cpu_to_be32(HOST_B);
        n = neigh_create(&arp_tbl, &key, out);
        ready = KTEST_EXPECT(!IS_ERR(n)) &&
                KTEST_EXPECT(neigh_update(n, right.b->dev_addr, NUD_PERMANENT,
                                          NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0) == 0);
        if (IS_ERR(n))
            n = nullptr;
    }
    nf_hook_ops ops = {.hook = forward_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = 0};
    if (ready && KTEST_EXPECT(nf_register_net_hook(&init_net, &ops) == 0)) {
        dev_add_pack(&pt);
        far_end_got = hook_saw = 0;
        // Dropped at the hook: seen there, never at the far end.
        hook_verdict = NF_DROP;
        forward_some(in, left.a->dev_addr, 2);
        KTEST_EXPECT(hook_saw == 2);
        KTEST_EXPECT(far_end_got == 0);
        // Accepted: on to the far end.
        hook_verdict = NF_ACCEPT;
        forward_some(in, left.a->dev_addr, 3);
        KTEST_EXPECT(hook_saw == 5);
        KTEST_EXPECT(far_end_got == 3);
        // The hook gone: the packets pass without it.
        nf_unregister_net_hook(&init_net, &ops);
        hook_verdict = NF_DROP;
        forward_some(in, left.a->dev_addr, 2);
        KTEST_EXPECT(hook_saw == 5);
        KTEST_EXPECT(far_end_got == 5);
        dev_remove_pack(&pt);
    }
    if (n)
        neigh_release(n);
    simeth_destroy(&right);
    simeth_destroy(&left);
}

}  // namespace

extern const test_case forward_cases[] = {
    {"forward: a hook at the forward point decides whether a forwarded packet leaves", forward_hook_decides},
};
extern const unsigned forward_case_count = ARRAY_SIZE(forward_cases);

}  // namespace varnu::ktest
