// The transmit path of a device without a queue (straight to the driver): what the driver is
// given for each set of offloads (segments, completed checksums, tags in the frame), the
// messages and counts of a driver that refuses or re-enters, queue selection, taps, and the
// deferred free of the transmit softirq.
#include "netpath_fixture.h"
#include "test_inet.h"

#include <memory>
#include <vector>

#include <varnu/err.h>

namespace varnu::nettest {

namespace {

struct TransmitTest : NetpathTest {
    bare_dev d0{"veth0", 4};
    static inline std::vector<skbuff*>* sent = nullptr;
    static inline int driver_rc = DEV_XMIT_SENT;
    static inline bool reenter = false;
    static inline bool reenter_always = false;
    std::vector<skbuff*> frames;
    std::unique_ptr<inet_stack> stack;  // the IPv4 offload for software segmentation

    static int xmit(skbuff* skb, net_device*)
    {
        if (driver_rc != DEV_XMIT_SENT)
            return driver_rc;
        if (reenter) {
            reenter = false;
            // A driver that sends on its own queue from its transmit: a dead loop.
            skbuff* again = skb_clone(skb, GFP_ATOMIC);
            EXPECT_EQ(dev_queue_xmit(again), -ENETDOWN);
        }
        if (reenter_always) {
            // The same on a lock-free driver, which sends every frame it is given again.
            skbuff* again = skb_clone(skb, GFP_ATOMIC);
            (void)dev_queue_xmit(again);
        }
        sent->push_back(skb);
        return DEV_XMIT_SENT;
    }

    void SetUp() override
    {
        NetpathTest::SetUp();
        sent = &frames;
        driver_rc = DEV_XMIT_SENT;
        reenter = false;
        reenter_always = false;
        d0.ops.start_xmit = xmit;
        d0.dev.real_num_tx_queues = 1;
        stack = std::make_unique<inet_stack>();
    }
    void TearDown() override
    {
        for (skbuff* s : frames)
            kfree_skb(s);
        frames.clear();
        stack.reset();
        NetpathTest::TearDown();
    }

    int send(skbuff* skb)
    {
        skb->dev = &d0.dev;
        return dev_queue_xmit(skb);
    }
};

// A GSO buffer goes out as the device can take it: whole when it segments TCP itself, cut in
// software otherwise; checksums are completed in software exactly when the device cannot.
TEST_F(TransmitTest, OffloadsDecideWhatTheDriverGets)
{
    constexpr u32 MSS = 1000, LEN = 4500;
    struct {
        const char* name;
        u64 features;
        size_t want_frames;
        unsigned want_summed;
    } cases[] = {
        {"tso", DEV_FEAT_SG | DEV_FEAT_HW_CSUM | DEV_FEAT_TSO, 1, CSUM_PARTIAL},
        {"csum only", DEV_FEAT_SG | DEV_FEAT_HW_CSUM, 5, CSUM_PARTIAL},
        {"no offloads", 0, 5, CSUM_NONE},
        {"tso without csum", DEV_FEAT_TSO, 5, CSUM_NONE},
    };
    for (auto& c : cases) {
        d0.dev.features = c.features;
        flow f;
        ASSERT_EQ(send(make_frame(f, 0, LEN, TCP_ACK | TCP_PSH, MSS)), DEV_XMIT_SENT) << c.name;
        ASSERT_EQ(frames.size(), c.want_frames) << c.name;
        std::vector<u8> pay;
        for (size_t i = 0; i < frames.size(); i++) {
            skbuff* s = frames[i];
            EXPECT_EQ(s->hdr.ip_summed, c.want_summed) << c.name;
            const u8* th = s->data + ETH_HEADER_LEN + IP_HLEN;
            if (c.want_frames > 1) {
                EXPECT_EQ(s->len, ETH_HEADER_LEN + IP_HLEN + TCP_HLEN + (i < 4 ? MSS : LEN - 4 * MSS)) << c.name;
                EXPECT_EQ(get_unaligned_be32(th + 4), i * MSS) << c.name;
                EXPECT_EQ(bool(th[13] & TCP_PSH), i == 4) << c.name << " push only on the last segment";
            }
            skb_shinfo(s)->gso_size = 0;  // checked whole, as the device would cut it
            if (s->hdr.ip_summed == CSUM_PARTIAL)
                ASSERT_EQ(skb_checksum_help(s), 0);
            skb_pull(s, ETH_HEADER_LEN);
            EXPECT_TRUE(l4_csum_ok(s)) << c.name << " segment " << i;
            std::vector<u8> b = bytes(s, IP_HLEN + TCP_HLEN, int(s->len - IP_HLEN - TCP_HLEN));
            pay.insert(pay.end(), b.begin(), b.end());
            kfree_skb(s);
        }
        EXPECT_EQ(pay, expected(0, LEN)) << c.name;
        frames.clear();
    }
}

// A lone linear frame with a pending checksum keeps it for the device exactly when the
// device's features, after the driver's own check and the protocol's, still sum it; its
// transport header is then where the sum starts. Otherwise the sum is completed here.
TEST_F(TransmitTest, ALoneFrameKeepsItsPendingChecksumExactlyWhenTheDeviceSumsIt)
{
    struct {
        const char* name;
        u64 features;
        bool strip_in_driver_check;
        u16 proto;
        bool want_partial;
    } cases[] = {
        {"any protocol", DEV_FEAT_HW_CSUM, false, ETH_TYPE_IPV4, true},
        {"IPv4 only", DEV_FEAT_IP_CSUM, false, ETH_TYPE_IPV4, true},
        {"no offload", DEV_FEAT_SG, false, ETH_TYPE_IPV4, false},
        {"the driver's check refuses", DEV_FEAT_HW_CSUM, true, ETH_TYPE_IPV4, false},
        {"MPLS without MPLS offloads", DEV_FEAT_HW_CSUM, false, ETH_TYPE_MPLS_UC, false},
    };
    for (const auto& c : cases) {
        d0.dev.features = c.features;
        d0.ops.features_check = nullptr;
        if (c.strip_in_driver_check)
            d0.ops.features_check = [](skbuff*, net_device*, u64 f) { return f & ~DEV_FEAT_HW_CSUM; };
        flow f;
        f.proto = IPPROTO_UDP_;
        skbuff* skb = make_frame(f, 0, 100, 0, 0, true);
        skb->hdr.proto = cpu_to_be16(c.proto);
        const u16 sum_from = skb->hdr.csum_from;
        skb->hdr.trans_off = skb->hdr.net_off;  // stale: the validation puts it where the sum starts
        ASSERT_EQ(send(skb), DEV_XMIT_SENT) << c.name;
        ASSERT_EQ(frames.size(), 1u) << c.name;
        skbuff* s = frames[0];
        frames.clear();
        EXPECT_EQ(s->hdr.ip_summed, c.want_partial ? CSUM_PARTIAL : CSUM_NONE) << c.name;
        EXPECT_EQ(s->hdr.trans_off, sum_from) << c.name;
        if (s->hdr.ip_summed == CSUM_PARTIAL)
            ASSERT_EQ(skb_checksum_help(s), 0);
        skb_pull(s, ETH_HEADER_LEN);
        EXPECT_TRUE(l4_csum_ok(s)) << c.name;
        kfree_skb(s);
    }
    d0.ops.features_check = nullptr;
}

TEST_F(TransmitTest, MoreSegmentsThanTheDeviceAllowsAreCutInSoftware)
{
    d0.dev.features = DEV_FEAT_SG | DEV_FEAT_HW_CSUM | DEV_FEAT_TSO;
    d0.dev.gso_segs_limit = 4;
    flow f;
    ASSERT_EQ(send(make_frame(f, 0, 5000, TCP_ACK, 1000)), DEV_XMIT_SENT);
    EXPECT_EQ(frames.size(), 5u);
}

// The tag goes into the frame behind the addresses exactly when the device cannot insert it,
// whether the buffer needs nothing else, a checksum completed too, or a private copy of a header
// it shares with a clone.
TEST_F(TransmitTest, AnAcceleratedTagIsWrittenIntoTheFrameWhenTheDeviceCannotInsertIt)
{
    const struct {
        const char* name;
        bool hw, partial, cloned;
    } cases[] = {
        {"plain", false, false, false},
        {"inserted by the device", true, false, false},
        {"partial checksum", false, true, false},
        {"partial checksum, inserted by the device", true, true, false},
        {"shared header", false, false, true},
    };
    for (const auto& c : cases) {
        d0.dev.features = c.hw ? DEV_FEAT_HW_VLAN_CTAG_TX : 0;
        flow f;
        skbuff* skb = make_frame(f, 0, 100, TCP_ACK, 0, c.partial);
        skb->hdr.vlan_tagged = 1;
        skb->hdr.vlan_tpid = cpu_to_be16(ETH_TYPE_8021Q);
        skb->hdr.vlan_tag = 0x0123;
        const std::vector<u8> before(skb->data, skb->data + skb->len);
        skbuff* orig = nullptr;
        if (c.cloned) {
            orig = skb;
            skb = skb_clone(orig, GFP_KERNEL);
            ASSERT_NE(skb, nullptr);
        }
        ASSERT_EQ(send(skb), DEV_XMIT_SENT) << c.name;
        ASSERT_EQ(frames.size(), 1u) << c.name;
        skbuff* s = frames[0];
        frames.clear();
        std::vector<u8> want = before;
        if (c.hw) {
            EXPECT_TRUE(s->hdr.vlan_tagged) << c.name;
        } else {
            EXPECT_FALSE(s->hdr.vlan_tagged) << c.name;
            const u8 tag[4] = {0x81, 0x00, 0x01, 0x23};
            want.insert(want.begin() + 12, tag, tag + 4);
            EXPECT_EQ(s->data, skb_mac_header(s)) << c.name;
            EXPECT_EQ(be16_to_cpu(s->hdr.proto), ETH_TYPE_8021Q) << c.name;
            EXPECT_EQ(s->link_hdr_len, ETH_HEADER_LEN + 4) << c.name;
        }
        if (c.partial) {
            EXPECT_EQ(s->hdr.ip_summed, CSUM_NONE) << c.name << ": the device has no checksum offload";
            const unsigned ip_at = c.hw ? ETH_HEADER_LEN : ETH_HEADER_LEN + 4;
            skb_pull(s, ip_at);
            EXPECT_TRUE(l4_csum_ok(s)) << c.name;
            skb_push(s, ip_at);
            // The completed checksum differs from the partial one; the rest is as asked.
            for (unsigned at : {ip_at + IP_HLEN + 16, ip_at + IP_HLEN + 17})
                want[at] = s->data[at];
        }
        EXPECT_EQ(std::vector<u8>(s->data, s->data + s->len), want) << c.name;
        if (orig) {
            EXPECT_EQ(std::vector<u8>(orig->data, orig->data + orig->len), before)
                << c.name << ": the clone's frame is left alone";
            kfree_skb(orig);
        }
        kfree_skb(s);
    }
}

TEST_F(TransmitTest, ABusyDriverOrADownDeviceDropsWithENETDOWN)
{
    flow f;
    driver_rc = DEV_XMIT_BUSY;
    EXPECT_EQ(send(make_frame(f, 0, 100)), -ENETDOWN);
    EXPECT_NE(log.find("Virtual device veth0 asks to queue packet!"), std::string::npos);
    EXPECT_EQ(atomic_read(&d0.dev.tx_dropped), 1);

    driver_rc = DEV_XMIT_SENT;
    d0.dev.flags &= ~IFACE_UP;
    EXPECT_EQ(send(make_frame(f, 0, 100)), -ENETDOWN);
    EXPECT_EQ(atomic_read(&d0.dev.tx_dropped), 2);
    EXPECT_TRUE(frames.empty());
}

TEST_F(TransmitTest, ADriverSendingOnItsOwnQueueIsADeadLoop)
{
    reenter = true;
    flow f;
    EXPECT_EQ(send(make_frame(f, 0, 100)), DEV_XMIT_SENT);
    EXPECT_NE(log.find("Dead loop on virtual device veth0, fix it urgently!"), std::string::npos);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(atomic_read(&d0.dev.tx_dropped), 1);
}

// A stopped or frozen queue refuses the frame on a driver with a transmit lock and on one
// without (loopback, tunnels); the stack's own stop is a queueing discipline's business and
// does not hold back a device without a queue. A lock-free driver that keeps sending on its
// own device is stopped by the nesting limit.
TEST_F(TransmitTest, AStoppedQueueRefusesWithOrWithoutTheTransmitLock)
{
    struct stop_case {
        const char* name;
        unsigned bit;
        bool refused;
    };
    const stop_case cases[] = {
        {"stopped by the driver", TXQ_STATE_DRV_XOFF, true},
        {"frozen", TXQ_STATE_FROZEN, true},
        {"stopped by the stack", TXQ_STATE_STACK_XOFF, false},
    };
    flow f;
    for (bool lockless : {false, true}) {
        d0.dev.features = lockless ? DEV_FEAT_LLTX : 0;
        for (const stop_case& c : cases) {
            const char* kind = lockless ? "lock-free" : "locked";
            log.clear();
            frames.clear();
            int dropped = atomic_read(&d0.dev.tx_dropped);
            set_bit(c.bit, &d0.dev.tx_queues[0].state);
            int rc = send(make_frame(f, 0, 100));
            clear_bit(c.bit, &d0.dev.tx_queues[0].state);
            if (c.refused) {
                EXPECT_EQ(rc, -ENETDOWN) << kind << ", " << c.name;
                EXPECT_NE(log.find("Virtual device veth0 asks to queue packet!"), std::string::npos)
                    << kind << ", " << c.name;
                EXPECT_EQ(atomic_read(&d0.dev.tx_dropped), dropped + 1) << kind << ", " << c.name;
                EXPECT_TRUE(frames.empty()) << kind << ", " << c.name;
            } else {
                EXPECT_EQ(rc, DEV_XMIT_SENT) << kind << ", " << c.name;
                EXPECT_EQ(frames.size(), 1u) << kind << ", " << c.name;
                EXPECT_EQ(atomic_read(&d0.dev.tx_dropped), dropped) << kind << ", " << c.name;
            }
            for (skbuff* s : frames)
                kfree_skb(s);
            frames.clear();
        }
        // The locked queue is free again, and its owner mark cleared, after every case.
        EXPECT_EQ(d0.dev.tx_queues[0].lock_owner_cpu, -1) << (lockless ? "lock-free" : "locked");
    }

    // Without the lock there is no owner to catch a driver sending on its own queue: the
    // nesting limit ends it, the innermost frame dropped.
    d0.dev.features = DEV_FEAT_LLTX;
    log.clear();
    int dropped = atomic_read(&d0.dev.tx_dropped);
    reenter_always = true;
    EXPECT_EQ(send(make_frame(f, 0, 100)), DEV_XMIT_SENT);
    reenter_always = false;
    EXPECT_NE(log.find("Dead loop on virtual device veth0, fix it urgently!"), std::string::npos);
    EXPECT_EQ(atomic_read(&d0.dev.tx_dropped), dropped + 1);
    EXPECT_EQ(frames.size(), 9u);  // the first and eight nested transmissions
    EXPECT_EQ(softnet.xmit_depth, 0u);
}

TEST_F(TransmitTest, QueueSelection)
{
    d0.dev.real_num_tx_queues = 4;
    static u16 pick;
    d0.ops.select_queue = [](net_device*, skbuff*, net_device*) { return pick; };
    flow f;
    pick = 2;
    ASSERT_EQ(send(make_frame(f, 0, 10)), DEV_XMIT_SENT);
    EXPECT_EQ(frames.back()->queue_index, 2);
    pick = 9;
    ASSERT_EQ(send(make_frame(f, 0, 10)), DEV_XMIT_SENT);
    EXPECT_EQ(frames.back()->queue_index, 0);
    EXPECT_NE(log.find("veth0 selects TX queue 9, but real number of TX queues is 4"), std::string::npos);

    // Without the driver's choice: a recorded receive queue, then the flow hash over a class.
    d0.ops.select_queue = nullptr;
    skbuff* skb = make_frame(f, 0, 10);
    skb->queue_index = 7;  // received on queue 6: 6 mod 4
    skb->dev = &d0.dev;
    EXPECT_EQ(netdev_pick_tx(&d0.dev, skb, nullptr), 2);
    skb->queue_index = 0;
    skb->hdr.hash = 0xc0000000;  // three quarters up the hash space
    EXPECT_EQ(netdev_pick_tx(&d0.dev, skb, nullptr), 3);
    ASSERT_EQ(netdev_set_num_tc(&d0.dev, 2), 0);
    ASSERT_EQ(netdev_set_tc_queue(&d0.dev, 1, 2, 2), 0);
    d0.dev.priority_to_tc[5] = 1;
    skb->hdr.priority = 5;
    skb->hdr.hash = 0x10000000;
    EXPECT_EQ(netdev_pick_tx(&d0.dev, skb, nullptr), 2);
    EXPECT_EQ(netdev_txq_to_tc(&d0.dev, 3), 1);
    EXPECT_EQ(netdev_txq_to_tc(&d0.dev, 1), -1);
    EXPECT_EQ(netdev_set_tc_queue(&d0.dev, 2, 1, 0), -EINVAL);
    EXPECT_EQ(netdev_set_num_tc(&d0.dev, 17), -EINVAL);
    skb->hdr.priority = 0;  // class 0 has no queues: the whole range, with a warning
    EXPECT_LT(netdev_pick_tx(&d0.dev, skb, nullptr), 4);
    EXPECT_NE(log.find("veth0: invalid qcount, qoffset 0 for tc 0"), std::string::npos);
    netdev_reset_tc(&d0.dev);
    kfree_skb(skb);
}

// Taps see a clone of what goes out, as outgoing, except those that ignore outgoing frames.
TEST_F(TransmitTest, TapsSeeOutgoingClones)
{
    static int tapped;
    static unsigned tap_type;
    tapped = 0;
    packet_handler tap{}, quiet{};
    tap.type = quiet.type = cpu_to_be16(ETH_TYPE_ALL);
    tap.func = quiet.func = [](skbuff* skb, net_device*, packet_handler*, net_device*) {
        tapped++;
        tap_type = skb->hdr.pkttype;
        consume_skb(skb);
        return 0;
    };
    quiet.ignore_outgoing = true;
    dev_add_pack(&tap);
    dev_add_pack(&quiet);
    EXPECT_TRUE(dev_nit_active(&d0.dev));
    flow f;
    ASSERT_EQ(send(make_frame(f, 0, 10)), DEV_XMIT_SENT);
    EXPECT_EQ(tapped, 1);
    EXPECT_EQ(tap_type, PKT_OUTGOING);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->hdr.pkttype, PKT_HOST);
    dev_remove_pack(&tap);
    dev_remove_pack(&quiet);
    EXPECT_FALSE(dev_nit_active(&d0.dev));
}

// Buffers freed with interrupts off wait for the transmit softirq.
TEST_F(TransmitTest, FreesFromInterruptContextWaitForTheSoftirq)
{
    skbuff* a = alloc_skb(100, GFP_KERNEL);
    skbuff* b = alloc_skb(100, GFP_KERNEL);
    skb_get(b);  // a second user: only the reference goes
    local_irq_disable();
    dev_kfree_skb_any(a);
    __dev_kfree_skb_irq(b, skb_free_reason::consumed);
    local_irq_enable();
    EXPECT_EQ(softnet.irq_free_list, a);
    EXPECT_EQ(atomic_read(&b->refs), 1);
    EXPECT_TRUE(local_softirq_pending() & (1u << NET_TX_SOFTIRQ));
    run_softirqs();
    EXPECT_EQ(softnet.irq_free_list, nullptr);
    kfree_skb(b);
}

TEST_F(TransmitTest, ChecksumHelpers)
{
    flow f;
    // A partial checksum completed in software verifies; complete becomes none.
    skbuff* skb = make_frame(f, 0, 333, TCP_ACK, 0, true);
    ASSERT_EQ(skb_checksum_help(skb), 0);
    EXPECT_EQ(skb->hdr.ip_summed, CSUM_NONE);
    skb_pull(skb, ETH_HEADER_LEN);
    EXPECT_TRUE(l4_csum_ok(skb));
    kfree_skb(skb);
    skb = make_frame(f, 0, 10);
    skb->hdr.ip_summed = CSUM_COMPLETE;
    EXPECT_EQ(skb_checksum_help(skb), 0);
    EXPECT_EQ(skb->hdr.ip_summed, CSUM_NONE);
    kfree_skb(skb);
    // A GSO buffer is refused.
    skb = make_frame(f, 0, 3000, TCP_ACK, 1000);
    EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
    kfree_skb(skb);
    // A protocol without segmentation callback.
    skb = make_frame(f, 0, 3000, TCP_ACK, 1000);
    skb->hdr.proto = cpu_to_be16(0x88b5);
    skb->dev = &d0.dev;
    skbuff* segs = __skb_gso_segment(skb, 0, true);
    EXPECT_EQ(PTR_ERR(segs), -EPROTONOSUPPORT);
    kfree_skb(skb);
}

}  // namespace

}  // namespace varnu::nettest
