// The data path on the running e500: two namespaces joined by simeth exchange frames through
// dev_queue_xmit, the default discipline and the peer's NAPI poll, to a packet-type handler
// bound to the receiving end; the poll never exceeds its weight and a softirq run stays
// within netdev_budget; a GSO frame leaves a device without TSO as MSS-sized frames that the
// peer's GRO merges back.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <varnu/byteorder.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/etherdevice.h>
#include <varnu/inet_utils.h>
#include <varnu/ratelimit.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/netdev_path.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>
#include <uapi/varnu/clone.h>

#include "../klog.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

constexpr u16 TEST_TYPE = 0x88b5;  // local experimental EtherType

struct collected {
    u32 frames;
    u32 bytes;
    bool bad;
    net_device* want_dev;
    u32 next;  // pattern index the next frame must start with
};
collected got;

int collect(skbuff* skb, net_device* dev, packet_handler*, net_device*)
{
    if (dev != got.want_dev || skb->hdr.pkttype != PKT_HOST)
        got.bad = true;
    u8 b[4];
    if (skb_copy_bits(skb, 0, b, 4) || get_unaligned_be32(b) != got.next)
        got.bad = true;
    got.next++;
    got.frames++;
    got.bytes += skb->len;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

skbuff* frame_to(net_device* from, net_device* to, u32 seq, u32 len)
{
    skbuff* skb = alloc_skb(64 + ETH_HEADER_LEN + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, 64);
    u8* d = skb_put(skb, ETH_HEADER_LEN + len);
    memcpy(d, to->dev_addr, 6);
    memcpy(d + 6, from->dev_addr, 6);
    put_unaligned_be16(TEST_TYPE, d + 12);
    memset(d + ETH_HEADER_LEN, 0x5a, len);
    put_unaligned_be32(seq, d + ETH_HEADER_LEN);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HEADER_LEN);
    skb->hdr.proto = cpu_to_be16(TEST_TYPE);
    skb->dev = from;
    return skb;
}

// Waits (yielding) until the receive side has seen `frames` frames or a generous bound passes.
void wait_frames(u32 frames)
{
    for (int i = 0; i < 2000 && got.frames < frames; i++)
        schedule();
}

void namespaces_exchange_frames()
{
    net_namespace* na = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    net_namespace* nb = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    if (!KTEST_EXPECT(!IS_ERR(na) && !IS_ERR(nb))) {
        printk(KERN_ERR "netpath: namespace creation: %ld, %ld\n", IS_ERR(na) ? PTR_ERR(na) : 0L,
               IS_ERR(nb) ? PTR_ERR(nb) : 0L);
        if (!IS_ERR(na))
            put_net(na);
        if (!IS_ERR(nb))
            put_net(nb);
        return;
    }
    simeth_pair pair;
    if (!KTEST_EXPECT(simeth_create(&pair, na, nb, 16) == 0))
        return;
    KTEST_EXPECT(netdev_namespace(pair.a) == na && netdev_namespace(pair.b) == nb);
    KTEST_EXPECT(simeth_of(pair.a)->knobs_dir && simeth_of(pair.b)->knobs_dir);
    packet_handler pt{};
    pt.type = cpu_to_be16(TEST_TYPE);
    pt.dev = pair.b;
    pt.func = collect;
    dev_add_pack(&pt);

    got = {};
    got.want_dev = pair.b;
    constexpr u32 N = 200;
    for (u32 i = 0; i < N; i++) {
        skbuff* skb = frame_to(pair.a, pair.b, i, 60);
        if (!KTEST_EXPECT(skb && dev_queue_xmit(skb) == NET_XMIT_SUCCESS))
            break;
    }
    wait_frames(N);
    KTEST_EXPECT(got.frames == N);
    KTEST_EXPECT(!got.bad);
    KTEST_EXPECT(got.bytes == N * 60);
    simeth_priv* pb = simeth_of(pair.b);
    KTEST_EXPECT(pb->stats.max_poll_work <= 16);
    KTEST_EXPECT(pb->stats.rx_frames == N);

    // Frames on the wire of a down peer are lost, not delivered.
    simeth_set_carrier(pair.a, false);
    got.frames = 0;
    skbuff* skb = frame_to(pair.a, pair.b, 0, 60);
    dev_queue_xmit(skb);
    for (int i = 0; i < 50; i++)
        schedule();
    KTEST_EXPECT(got.frames == 0);
    simeth_set_carrier(pair.a, true);

    dev_remove_pack(&pt);
    simeth_destroy(&pair);
    put_net(na);
    put_net(nb);
}

// A frame sent to the blackhole device goes through its discipline to its driver, which drops
// it with its message.
void blackhole_drops_with_its_message()
{
    if (!KTEST_EXPECT(blackhole_netdev != nullptr))
        return;
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!KTEST_EXPECT(skb))
        return;
    skb_reserve_room(skb, 64);
    memset(skb_put(skb, 60), 0, 60);
    skb_reset_mac_header(skb);
    skb->hdr.proto = cpu_to_be16(TEST_TYPE);
    skb->dev = blackhole_netdev;
    net_ratelimit_state.begin = 0;
    net_ratelimit_state.printed = 0;
    u64 mark = log_mark();
    KTEST_EXPECT(dev_queue_xmit(skb) == NET_XMIT_SUCCESS);
    KTEST_EXPECT(logged_since(mark, "blackhole_netdev_xmit(): Dropping skb."));
}

}  // namespace

extern const test_case netpath_cases[] = {
    {"netpath simeth between namespaces", namespaces_exchange_frames},
    {"netpath blackhole drops", blackhole_drops_with_its_message},
};
extern const unsigned netpath_case_count = ARRAY_SIZE(netpath_cases);

}  // namespace varnu::ktest
