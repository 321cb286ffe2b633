// The forwarding figure of `make bench` (test image, "ktest.bench"): a 64-byte IPv4 packet
// forwarded by a router made of two simeth ends, against the target of 3,000 guest
// instructions. The packet enters at the receive path of the router's first end (as its NAPI
// poll hands it up), is checked, given its input route, forwarded, resolved through a
// permanent neighbour entry and transmitted through the second end's discipline (fq_codel)
// and driver. Bottom halves stay disabled for the timed part, as in the receive softirq, so
// the far end's poll of the forwarded frames runs afterwards and outside the figure. Under
// the emulator's `-icount shift=0` a nanosecond of the clock is one guest instruction;
// building the packets is outside the figure.
#include "../ktest.h"

#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <net/ip.h>
#include <uapi/varnu/if_addr.h>
#include <varnu/if_ether.h>
#include <varnu/etherdevice.h>
#include <varnu/kernel.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "net_setup.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

constexpr u64 TARGET = 1800;
constexpr u32 BATCH = 16;
constexpr u32 BATCHES = 16;
constexpr u32 HOST_A = 0xc0000201;    // 192.0.2.1, behind the router's first end
constexpr u32 ROUTER_A = 0xc00002fe;  // 192.0.2.254
constexpr u32 ROUTER_B = 0xc63364fe;  // 198.51.100.254
constexpr u32 HOST_B = 0xc6336401;    // 198.51.100.1, behind the second end
constexpr u16 IP_LEN = 64;

u32 forwarded_frames;
u32 forwarded_bad;

// What reaches the far end: the packet one hop older, with a header checksum that verifies.
int far_end_rcv(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    const u8* ip = skb->data;
    if (skb->len < IP_LEN || ip[8] != 63 || ip_fast_csum(ip, 5) != 0 || get_unaligned_be32(ip + 16) != HOST_B)
        forwarded_bad++;
    forwarded_frames++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// A 64-byte UDP packet from A to B in a frame to the router's first end, as that end's
// driver would hand it up.
skbuff* packet_for(net_device* in, const u8* src_mac)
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
    put_unaligned_be16(1024, ip + 20);
    put_unaligned_be16(2048, ip + 22);
    put_unaligned_be16(IP_LEN - 20, ip + 24);
    skb->dev = in;
    skb->hdr.proto = eth_type_trans(skb, in);
    return skb;
}

void forwarded_packet_cost()
{
    simeth_pair left, right;
    if (!KTEST_EXPECT(simeth_create(&left, nullptr, nullptr, 64) == 0))
        return;
    if (!KTEST_EXPECT(simeth_create(&right, nullptr, nullptr, 64) == 0)) {
        simeth_destroy(&left);
        return;
    }
    // The router: left.b towards A, right.a towards B; only left.b forwards, so that what
    // the far ends receive goes nowhere.
    net_device* in = left.b;
    net_device* out = right.a;
    neighbour* n = nullptr;
    packet_handler pt{};
    pt.type = cpu_to_be16(0x0800);
    pt.dev = right.b;
    pt.func = far_end_rcv;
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
    if (ready) {
        dev_add_pack(&pt);
        // Let the softirq thread finish what earlier cases left.
        for (int i = 0; i < 100; i++)
            schedule();
        forwarded_frames = forwarded_bad = 0;
        u64 total = 0;
        u32 timed = 0;
        skbuff* batch[BATCH];
        // The first batch warms the caches and the input route cached on the next hop.
        for (u32 round = 0; round <= BATCHES; round++) {
            u32 made = 0;
            for (; made < BATCH; made++)
                if (!(batch[made] = packet_for(in, left.a->dev_addr)))
                    break;
            if (!KTEST_EXPECT(made == BATCH)) {
                for (u32 i = 0; i < made; i++)
                    kfree_skb(batch[i]);
                break;
            }
            local_bh_disable();
            u64 start = ktime_get_ns();
            for (u32 i = 0; i < BATCH; i++)
                netif_receive_skb(batch[i]);
            u64 spent = ktime_get_ns() - start;
            local_bh_enable();
            if (round) {
                total += spent;
                timed += BATCH;
            }
            for (int i = 0; i < 1000 && forwarded_frames < (round + 1) * BATCH; i++)
                schedule();
        }
        KTEST_EXPECT(forwarded_frames == (BATCHES + 1) * BATCH);
        KTEST_EXPECT(forwarded_bad == 0);
        if (timed && forwarded_frames == (BATCHES + 1) * BATCH && !forwarded_bad) {
            u64 each = total / timed;
            printk(KERN_INFO "bench: a 64-byte IPv4 packet forwarded by R (receive, input route, forward, neighbour, "
                             "transmit): %llu instructions (target %llu: %s)\n",
                   (unsigned long long)each, (unsigned long long)TARGET, each <= TARGET ? "met" : "MISSED");
        }
        dev_remove_pack(&pt);
    }
    if (n)
        neigh_release(n);
    simeth_destroy(&right);
    simeth_destroy(&left);
}

}  // namespace

extern const test_case forward_bench_cases[] = {
    {"forwarded packet cost", forwarded_packet_cost},
};
extern const unsigned forward_bench_case_count = ARRAY_SIZE(forward_bench_cases);

}  // namespace varnu::ktest
