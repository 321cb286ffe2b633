// Reassembly's figure of `make bench` (test image, "ktest.bench"): a 9,000-byte datagram in
// 1480-byte fragments through local delivery up to a transport handler of this case's own
// (protocol 253, which counts and frees what reaches it), against the target of 25,000 guest
// instructions. Under the emulator's `-icount shift=0` a nanosecond of the clock is one guest
// instruction; many datagrams are timed as one so that the clock's own cost drops out. The
// fragments are made before the clock starts: the figure is the reassembly and delivery alone.
#include "../ktest.h"

#include <net/inet_frag.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/kernel.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

namespace {

constexpr unsigned DATAGRAMS = 32;
constexpr unsigned PAYLOAD = 9000 - 20;
constexpr unsigned FRAG_DATA = 1480;
constexpr unsigned FRAGS = (PAYLOAD + FRAG_DATA - 1) / FRAG_DATA;  // 7
constexpr u64 TARGET = 25000;
constexpr u8 BENCH_PROTO = 253;

unsigned delivered;
unsigned delivered_bytes;

int bench_handler(skbuff* skb)
{
    delivered++;
    delivered_bytes += skb->len;
    kfree_skb(skb);
    return 0;
}

const inet_protocol bench_protocol = {
    .handler = bench_handler,
    .no_policy = 1,
    .netns_ok = 1,
};

// Fragment `k` of datagram `id` as the receive path hands it to local delivery: data and
// network header at the IPv4 header, transport header after it, the local route borrowed.
skbuff* make_fragment(net_device* lo, ipv4_route* rt, u16 id, unsigned k)
{
    unsigned off = k * FRAG_DATA;
    unsigned len = PAYLOAD - off < FRAG_DATA ? PAYLOAD - off : FRAG_DATA;
    skbuff* skb = alloc_skb(64 + 20 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, 64);
    u8* p = static_cast<u8*>(skb_put(skb, 20 + len));
    __builtin_memset(p, 0, 20 + len);
    p[0] = 0x45;
    put_unaligned_be16(u16(20 + len), p + 2);
    put_unaligned_be16(id, p + 4);
    put_unaligned_be16(u16((off / 8) | (k + 1 < FRAGS ? IP_MF : 0)), p + 6);
    p[8] = 64;
    p[9] = BENCH_PROTO;
    put_unaligned_be32(0x7f000002, p + 12);
    put_unaligned_be32(0x7f000001, p + 16);
    ip_send_check(p);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    skb->dev = lo;
    skb->hdr.pkttype = PKT_HOST;
    skb->hdr.proto = cpu_to_be16(u16(0x0800));
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst) | 1;
    __builtin_memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
    ipv4_cb(skb)->iif = lo->ifindex;
    return skb;
}

void reassembly_cost()
{
    net_device* lo = init_net.loopback_dev;
    if (!KTEST_EXPECT(lo != nullptr))
        return;
    // Reassembly is part of IPv4's start-up; a test image started without it gets it here.
    if (!init_net.ipv4.frags_dir)
        ipfrag_init();
    if (!KTEST_EXPECT(init_net.ipv4.frags_dir && inet_add_protocol(&bench_protocol, BENCH_PROTO) == 0))
        return;
    static ipv4_route rt;
    rt = ipv4_route{};
    rt.dst.netdev = lo;
    atomic_set(&rt.dst.refcnt, 1);
    rt.route_type = RTN_LOCAL;
    rt.is_input = true;

    auto* frags = static_cast<skbuff**>(kcalloc(DATAGRAMS * FRAGS, sizeof(skbuff*), GFP_KERNEL));
    bool made = frags != nullptr;
    for (unsigned d = 0; made && d < DATAGRAMS; d++)
        for (unsigned k = 0; k < FRAGS; k++)
            made &= (frags[d * FRAGS + k] = make_fragment(lo, &rt, u16(0x5000 + d), k)) != nullptr;
    if (KTEST_EXPECT(made)) {
        delivered = delivered_bytes = 0;
        // The first datagram warms the caches and the queue cache; the rest are timed.
        for (unsigned k = 0; k < FRAGS; k++)
            (void)ip_deliver_local(frags[k]);
        u64 start = ktime_get_ns();
        local_bh_disable();
        for (unsigned i = FRAGS; i < DATAGRAMS * FRAGS; i++)
            (void)ip_deliver_local(frags[i]);
        local_bh_enable();
        u64 total = ktime_get_ns() - start;
        for (unsigned i = 0; i < DATAGRAMS * FRAGS; i++)
            frags[i] = nullptr;
        KTEST_EXPECT(delivered == DATAGRAMS);
        KTEST_EXPECT(delivered_bytes == DATAGRAMS * PAYLOAD);
        KTEST_EXPECT(ipv4_frag_queue_count(&init_net) == 0);
        if (delivered == DATAGRAMS) {
            u64 each = total / (DATAGRAMS - 1);
            printk(KERN_INFO "bench: reassembly of a 9,000-byte datagram from 1480-byte fragments through local "
                             "delivery: %llu instructions (target %llu: %s)\n",
                   (unsigned long long)each, (unsigned long long)TARGET, each <= TARGET ? "met" : "MISSED");
        }
    }
    if (frags)
        for (unsigned i = 0; i < DATAGRAMS * FRAGS; i++)
            if (frags[i])
                kfree_skb(frags[i]);
    kfree(frags);
    (void)inet_del_protocol(&bench_protocol, BENCH_PROTO);
}

}  // namespace

extern const test_case ipfrag_bench_cases[] = {
    {"reassembly cost", reassembly_cost},
};
extern const unsigned ipfrag_bench_case_count = ARRAY_SIZE(ipfrag_bench_cases);

}  // namespace varnu::ktest
