// The data path's figures of `make bench` (test image, "ktest.bench"): a 64-byte frame from
// dev_queue_xmit on one simeth end through the end's default discipline (fq_codel) and the
// peer's NAPI poll to a packet-type handler. The receive softirq runs when dev_queue_xmit
// enables bottom halves again, so one call carries the frame the whole way. Under the
// emulator's `-icount shift=0` a nanosecond of the clock is one guest instruction; building
// the frame is outside the figure. Also the PTP classifier on one frame and a buffer's
// allocation and release; and the same frame through a VLAN device on the sending end.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/if_vlan.h>
#include <varnu/kernel.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/ptp_classify.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "simeth.h"
#include "../../../net/bridge/br_private.h"
#include "../../../net/8021q/vlan.h"

namespace varnu::ktest {

namespace {

constexpr u16 BENCH_TYPE = 0x88b6;
u32 bench_received;

int bench_rcv(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    bench_received++;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

// The average instructions of dev_queue_xmit for `frames` 64-byte frames given to `dev`, whose
// frames leave on simeth end `a` for the packet handler on the peer; 0 when fewer than half
// took the whole path inside their own call.
u64 frames_to_handler(net_device* dev, net_device* a, net_device* b, u32 frames)
{
    // Let the softirq thread finish what earlier cases left, so that the frames' softirqs run
    // when dev_queue_xmit enables bottom halves, not later in that thread.
    for (int i = 0; i < 100; i++)
        schedule();
    bench_received = 0;
    u64 total = 0;
    u32 whole = 0;
    for (u32 i = 0; i < frames; i++) {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        if (!KTEST_EXPECT(skb))
            break;
        skb_reserve_room(skb, 64);
        u8* d = skb_put(skb, 64);
        memset(d, 0, 64);
        memcpy(d, b->dev_addr, 6);
        memcpy(d + 6, a->dev_addr, 6);
        put_unaligned_be16(BENCH_TYPE, d + 12);
        skb_reset_mac_header(skb);
        skb->hdr.proto = cpu_to_be16(BENCH_TYPE);
        skb->dev = dev;
        u32 before = bench_received;
        u64 start = ktime_get_ns();
        int rc = dev_queue_xmit(skb);
        u64 spent = ktime_get_ns() - start;
        KTEST_EXPECT(rc == NET_XMIT_SUCCESS);
        // A frame counts only when it reached the handler inside its own call: one whose
        // softirq was left to ksoftirqd (a timer tick's softirqs ran long) did not take the
        // whole path.
        if (bench_received == before + 1) {
            total += spent;
            whole++;
        } else {
            // The thread has the softirqs now, and the kernel does not preempt: until it runs,
            // every later frame's would wait for it too.
            for (int k = 0; k < 100 && bench_received != before + 1; k++)
                schedule();
        }
    }
    for (int i = 0; i < 1000 && bench_received < frames; i++)
        schedule();
    KTEST_EXPECT(bench_received == frames);
    KTEST_EXPECT(whole >= frames / 2);
    return whole >= frames / 2 ? total / whole : 0;
}

void frame_through_simeth_cost()
{
    simeth_pair pair;
    if (!KTEST_EXPECT(simeth_create(&pair, nullptr, nullptr, 64) == 0))
        return;
    packet_handler pt{};
    pt.type = cpu_to_be16(BENCH_TYPE);
    pt.dev = pair.b;
    pt.func = bench_rcv;
    dev_add_pack(&pt);
    if (u64 n = frames_to_handler(pair.a, pair.a, pair.b, 256))
        printk(KERN_INFO "bench: 64-byte frame from dev_queue_xmit through fq_codel and simeth to a packet handler: "
                         "%llu instructions\n",
               (unsigned long long)n);
    dev_remove_pack(&pt);
    simeth_destroy(&pair);
}

// What leaves the wire of the VLAN figures: counted and dropped at the sending end's wire, so
// that the figures are the send path alone.
u32 wire_frames;
u16 wire_tci;
void count_on_wire(net_device*, skbuff* skb)
{
    wire_frames++;
    wire_tci = skb->len >= 16 && get_unaligned_be16(skb->data + 12) == ETH_TYPE_8021Q ? get_unaligned_be16(skb->data + 14)
                                                                                      : 0;
    consume_skb(skb);
}

// The instructions of dev_queue_xmit of a 64-byte frame given to `dev` until simeth end `a`
// puts it on its wire, averaged over `frames` frames.
u64 frames_to_wire(net_device* dev, net_device* a, u32 frames)
{
    for (int i = 0; i < 100; i++)
        schedule();
    wire_frames = 0;
    u64 total = 0;
    for (u32 i = 0; i < frames; i++) {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        if (!KTEST_EXPECT(skb))
            return 0;
        skb_reserve_room(skb, 64);
        u8* d = skb_put(skb, 64);
        memset(d, 0, 64);
        memset(d, 0x02, 6);
        memcpy(d + 6, a->dev_addr, 6);
        put_unaligned_be16(BENCH_TYPE, d + 12);
        skb_reset_mac_header(skb);
        skb->hdr.proto = cpu_to_be16(BENCH_TYPE);
        skb->dev = dev;
        u64 start = ktime_get_ns();
        int rc = dev_queue_xmit(skb);
        total += ktime_get_ns() - start;
        KTEST_EXPECT(rc == NET_XMIT_SUCCESS);
    }
    KTEST_EXPECT(wire_frames == frames);
    return wire_frames == frames ? total / frames : 0;
}

// A 64-byte frame given to a VLAN device (id 5) on a simeth end, its tag pushed into the frame
// on the way out, against the same frame given to that end itself, each up to the wire.
void frame_through_vlan_cost()
{
    simeth_pair pair;
    if (!KTEST_EXPECT(simeth_create(&pair, nullptr, nullptr, 64) == 0))
        return;
    net_device* vdev = alloc_netdev(sizeof(vlan_dev_state), "simv%d", NAME_ASSIGN_ENUM, vlan_ndev_setup);
    if (!KTEST_EXPECT(vdev)) {
        simeth_destroy(&pair);
        return;
    }
    vdev->namespace_ = netdev_namespace(pair.a);
    vdev->mtu = pair.a->mtu;
    vlan_dev_state_init(vdev, pair.a, cpu_to_be16(ETH_TYPE_8021Q), 5);
    rtnl_lock();
    int err = vlan_dev_attach(vdev, nullptr);
    if (err)
        free_netdev(vdev);
    else
        err = dev_open(vdev, nullptr);
    rtnl_unlock();
    if (KTEST_EXPECT(err == 0)) {
        simeth_of(pair.a)->wire_tap = count_on_wire;
        u64 plain = frames_to_wire(pair.a, pair.a, 256);
        KTEST_EXPECT(wire_tci == 0);
        u64 tagged = frames_to_wire(vdev, pair.a, 256);
        KTEST_EXPECT(wire_tci == 5);
        simeth_of(pair.a)->wire_tap = nullptr;
        if (plain && tagged) {
            printk(KERN_INFO "bench: 64-byte frame from dev_queue_xmit on a simeth end to its wire: %llu instructions\n",
                   (unsigned long long)plain);
            printk(KERN_INFO "bench: 64-byte frame from dev_queue_xmit on a VLAN device to the simeth wire: "
                             "%llu instructions\n",
                   (unsigned long long)tagged);
            printk(KERN_INFO "bench: a VLAN device's extra cost per 64-byte frame: %lld instructions\n",
                   (long long)(tagged - plain));
        }
        rtnl_lock();
        vlan_dev_detach(vdev, nullptr);
        rtnl_unlock();
    }
    simeth_destroy(&pair);
}

// A PTP event message (version 2) over UDP/IPv4 to port 319: 90 bytes on the wire.
void ptp_over_udp_frame(u8* d)
{
    memset(d, 0, 90);
    d[12] = 0x08;
    d[14] = 0x45;
    put_unaligned_be16(76, d + 16);
    d[14 + 9] = 17;
    put_unaligned_be16(319, d + 34 + 2);
    put_unaligned_be16(56, d + 34 + 4);
    d[42 + 1] = 0x02;
}

// The classifier in the interpreter, many runs timed as one so the clock's own cost drops out.
void ptp_classifier_cost()
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!KTEST_EXPECT(skb))
        return;
    ptp_over_udp_frame(skb_put(skb, 90));
    constexpr u32 RUNS = 1024;
    unsigned wrong = 0;
    u64 start = ktime_get_ns();
    for (u32 i = 0; i < RUNS; i++)
        wrong += ptp_classify_raw(skb) != 0x12;
    u64 total = ktime_get_ns() - start;
    KTEST_EXPECT(wrong == 0);
    kfree_skb(skb);
    if (!wrong)
        printk(KERN_INFO "bench: PTP classifier on a 90-byte PTP-over-UDP frame: %llu instructions\n",
               (unsigned long long)(total / RUNS));
}

// A 256-byte buffer allocated and freed again, the caches warm.
void alloc_and_free_cost()
{
    constexpr u32 RUNS = 1024;
    unsigned failed = 0;
    kfree_skb(alloc_skb(256, GFP_KERNEL));
    u64 start = ktime_get_ns();
    for (u32 i = 0; i < RUNS; i++) {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        failed += !skb;
        kfree_skb(skb);
    }
    u64 total = ktime_get_ns() - start;
    KTEST_EXPECT(failed == 0);
    if (!failed)
        printk(KERN_INFO "bench: alloc_skb and kfree_skb of 256 bytes: %llu instructions\n",
               (unsigned long long)(total / RUNS));
}

// Bridge ports without a queue: the driver's transmit call is the figure's end.
u32 bridge_port_sent;
u64 bridge_port_sent_at;

int bench_port_xmit(skbuff* skb, net_device*)
{
    bridge_port_sent_at = ktime_get_ns();
    bridge_port_sent++;
    consume_skb(skb);
    return DEV_XMIT_SENT;
}

const netdev_driver_ops bench_port_ops = {
    .start_xmit = bench_port_xmit,
};

net_device* bench_port(const char* name, u8 last)
{
    net_device* dev = alloc_etherdev(0);
    if (!dev)
        return nullptr;
    (void)strscpy(dev->name, name, sizeof(dev->name));
    dev->ops = &bench_port_ops;
    dev->private_flags |= DEV_PRIV_NO_QUEUE;
    const u8 addr[6] = {0x02, 0, 0, 0, 0x42, last};
    rtnl_lock();
    int err = register_netdevice(dev);
    if (!err) {
        memcpy(dev->dev_addr, addr, 6);
        err = dev_open(dev, nullptr);
    }
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// A 64-byte frame as the receive core has it when a port device's driver hands it up.
skbuff* bench_frame(net_device* dev, const u8* dst, const u8* src)
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, 64);
    u8* d = skb_put(skb, 64);
    memset(d, 0, 64);
    memcpy(d, dst, 6);
    memcpy(d + 6, src, 6);
    put_unaligned_be16(BENCH_TYPE, d + 12);
    skb->dev = dev;
    skb->hdr.proto = eth_type_trans(skb, dev);
    return skb;
}

// A 64-byte frame from one bridge port to a station learned behind the other: from the call
// of the port's receive handler (as the receive core makes it) through learning, the
// forwarding-database hit and the output through the bridge's hook points to the other port
// driver's transmit call. The receive core before the handler and the driver's own work are
// outside the figure.
void bridge_forward_cost()
{
    net_device* pa = bench_port("brb0", 1);
    net_device* pb = bench_port("brb1", 2);
    if (!KTEST_EXPECT(pa && pb))
        return;
    net_device* brdev = nullptr;
    if (KTEST_EXPECT(br_bridge_create(&init_net, "brbench") == 0)) {
        rtnl_lock();
        brdev = __dev_get_by_name(&init_net, "brbench");
        bool ok = brdev && br_port_enslave(brdev, pa, nullptr) == 0 && br_port_enslave(brdev, pb, nullptr) == 0 &&
                  dev_open(brdev, nullptr) == 0;
        rtnl_unlock();
        KTEST_EXPECT(ok);
        if (!ok)
            brdev = nullptr;
    }
    if (brdev) {
        // Spanning tree is off: both ports forward.
        br_port_get_rtnl(pa)->state = BR_STATE_FORWARDING;
        br_port_get_rtnl(pb)->state = BR_STATE_FORWARDING;
        const u8 station_a[6] = {0x02, 0, 0, 0, 0x43, 0xa};
        const u8 station_b[6] = {0x02, 0, 0, 0, 0x43, 0xb};
        // B speaks first, from behind brb1.
        local_bh_disable();
        netif_receive_skb(bench_frame(pb, station_a, station_b));
        local_bh_enable();
        constexpr u32 FRAMES = 256;
        bridge_port_sent = 0;
        u64 total = 0;
        u32 timed = 0;
        for (u32 i = 0; i < FRAMES; i++) {
            skbuff* skb = bench_frame(pa, station_b, station_a);
            if (!KTEST_EXPECT(skb))
                break;
            u32 before = bridge_port_sent;
            local_bh_disable();
            rcu_read_lock();
            u64 start = ktime_get_ns();
            int rc = pa->rx_handler(&skb);
            rcu_read_unlock();
            local_bh_enable();
            if (rc != RX_HANDLER_CONSUMED)
                kfree_skb(skb);
            // The first frames warm the caches and the database entry.
            if (i >= 16 && bridge_port_sent == before + 1) {
                total += bridge_port_sent_at - start;
                timed++;
            }
        }
        KTEST_EXPECT(timed == FRAMES - 16);
        if (timed)
            printk(KERN_INFO "bench: 64-byte frame forwarded by the bridge to a learned port (receive handler, "
                             "database hit, transmit): %llu instructions\n",
                   (unsigned long long)(total / timed));
        KTEST_EXPECT(br_bridge_remove_by_name(&init_net, "brbench") == -EBUSY);
        rtnl_lock();
        dev_close(brdev);
        rtnl_unlock();
        KTEST_EXPECT(br_bridge_remove_by_name(&init_net, "brbench") == 0);
    }
    net_device* ports[] = {pa, pb};
    for (net_device* d : ports) {
        if (!d)
            continue;
        unregister_netdev(d);
        free_netdev(d);
    }
}

}  // namespace

extern const test_case netpath_bench_cases[] = {
    {"netpath frame cost", frame_through_simeth_cost},
    {"vlan frame cost", frame_through_vlan_cost},
    {"PTP classifier cost", ptp_classifier_cost},
    {"buffer allocation cost", alloc_and_free_cost},
    {"bridge forwarding cost", bridge_forward_cost},
};
extern const unsigned netpath_bench_case_count = ARRAY_SIZE(netpath_bench_cases);

}  // namespace varnu::ktest
