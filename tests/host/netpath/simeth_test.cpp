// Round trips over simeth: generated TCP and UDP flows leave one end through dev_queue_xmit as
// GSO buffers, are segmented in software or carried whole as the offloads say, cross the wire
// (with its losses, duplicates and reordering) and reach the peer's handler through NAPI and
// GRO: the bytes that arrive are the bytes sent, with checksums that verify.
#include "netpath_fixture.h"
#include "test_inet.h"

#include <memory>
#include <new>

#include <host_hooks.h>
#include <net/sch_generic.h>
#include <varnu/etherdevice.h>
#include <varnu/hrtimer.h>
#include <varnu/rcupdate.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>

#include "../../kernel/net/simeth.h"

namespace varnu::nettest {

namespace {

// A record with room for simeth's private area after it, as allocation lays it out.
struct sim_end {
    alignas(32) unsigned char storage[((sizeof(net_device) + 31) & ~size_t(31)) + sizeof(simeth_priv)];
    netdev_tx_queue txq{};
    net_device* dev;

    explicit sim_end(const char* name)
    {
        memset(storage, 0, sizeof(storage));
        dev = new (storage) net_device{};
        for (list_head* l : {&dev->napi_contexts, &dev->all_taps, &dev->type_handlers, &dev->dev_addrs.list})
            list_init(l);
        (void)strscpy(dev->name, name, sizeof(dev->name));
        dev->ifindex = 3;
        dev->type = HWTYPE_ETHER;
        dev->hard_header_len = ETH_HEADER_LEN;
        dev->addr_len = ETH_ADDR_LEN;
        dev->mtu = 1500;
        dev->flags = IFACE_UP | IFACE_BROADCAST;
        dev->gso_segs_limit = GSO_MAX_SEGS_DEV;
        dev->dev_addr = addr;
        memset(dev->broadcast, 0xff, ETH_ADDR_LEN);
        set_bit(DEV_STATE_START, &dev->state);
        set_bit(DEV_STATE_PRESENT, &dev->state);
        txq.dev = dev;
        txq.lock_owner_cpu = -1;
        dev->tx_queues = &txq;
        dev->ref_count = &refs;
        dev->num_tx_queues = dev->real_num_tx_queues = 1;
        dev->num_rx_queues = dev->real_num_rx_queues = 1;
    }
    u8 addr[ETH_ADDR_LEN]{};
    int refs = 0;  // the record's reference count (one CPU)
};

struct SimethTest : NetpathTest {
    std::unique_ptr<sim_end> a, b;
    std::unique_ptr<inet_stack> stack;

    void SetUp() override
    {
        NetpathTest::SetUp();
        a = std::make_unique<sim_end>("sim0");
        b = std::make_unique<sim_end>("sim1");
        simeth_attach(a->dev, b->dev, 64);
        napi_enable(&simeth_of(a->dev)->napi);
        napi_enable(&simeth_of(b->dev)->napi);
        stack = std::make_unique<inet_stack>();
    }
    void TearDown() override
    {
        stack.reset();
        for (sim_end* e : {a.get(), b.get()}) {
            simeth_priv* p = simeth_of(e->dev);
            napi_disable(&p->napi);
            netif_napi_del(&p->napi);
            skb_queue_purge(&p->rx_queue);
            skb_queue_purge(&p->wire);
            if (p->held)
                kfree_skb(p->held);
        }
        NetpathTest::TearDown();
    }

    flow flow_to_b(u8 proto)
    {
        flow f;
        f.proto = proto;
        memcpy(f.dst_mac, b->dev->dev_addr, 6);
        memcpy(f.src_mac, a->dev->dev_addr, 6);
        return f;
    }

    int send(skbuff* skb)
    {
        skb->dev = a->dev;
        int rc = dev_queue_xmit(skb);
        run_softirqs();
        return rc;
    }
};

// The table of round trips: TCP and UDP, TSO and checksum offload on or off, payload in one
// GSO buffer. What arrives is the flow's bytes in order, in as few frames as GRO merged them.
TEST_F(SimethTest, GsoAndGroRoundTrips)
{
    constexpr u32 MSS = 1400;
    struct {
        const char* name;
        u8 proto;
        bool csum, tso;
        u32 len;
        size_t want_wire;  // frames the driver carried
    } cases[] = {
        {"tcp tso", IPPROTO_TCP_, true, true, 10 * MSS, 1},
        {"tcp sw gso", IPPROTO_TCP_, true, false, 10 * MSS, 10},
        {"tcp sw gso sw csum", IPPROTO_TCP_, false, false, 10 * MSS + 77, 11},
        {"udp sw gso", IPPROTO_UDP_, true, false, 6 * MSS, 6},
        {"udp sw gso sw csum", IPPROTO_UDP_, false, false, 5 * MSS + 9, 6},
    };
    for (auto& c : cases) {
        simeth_set_offloads(a->dev, c.csum, c.tso, true);
        simeth_priv* pa = simeth_of(a->dev);
        u32 before = pa->stats.tx_frames;
        flow f = flow_to_b(c.proto);
        ASSERT_EQ(send(make_frame(f, 0, c.len, TCP_ACK, MSS)), NET_XMIT_SUCCESS) << c.name;
        EXPECT_EQ(pa->stats.tx_frames - before, c.want_wire) << c.name;
        ASSERT_FALSE(stack->frames.empty()) << c.name;
        EXPECT_EQ(stack->payload(c.proto), expected(0, c.len)) << c.name;
        for (skbuff* s : stack->frames) {
            EXPECT_EQ(s->dev, b->dev) << c.name;
            EXPECT_EQ(s->hdr.pkttype, PKT_HOST) << c.name;
            // Merged frames had their checksums rewritten by completion; single partial ones
            // need no check on receive.
            EXPECT_TRUE(skb_csum_unnecessary(s) || l4_csum_ok(s)) << c.name;
            kfree_skb(s);
        }
        // A wire frame whose segments GRO merged arrives as fewer frames.
        if (c.want_wire > 1)
            EXPECT_LT(stack->frames.size(), c.want_wire) << c.name;
        stack->frames.clear();
    }
}

// The wire's knobs: every third frame lost, every second duplicated, pairs swapped. GRO keeps
// what arrives in order and never merges across a gap.
TEST_F(SimethTest, WireKnobs)
{
    simeth_set_offloads(a->dev, true, false, true);
    simeth_priv* pa = simeth_of(a->dev);
    struct {
        const char* name;
        simeth_knobs knobs;
        u32 want_rx;  // frames the peer's poll took
    } cases[] = {
        {"loss", {3, 0, false, 0, false}, 4},
        {"dup", {0, 2, false, 0, false}, 9},
        {"reorder", {0, 0, true, 0, false}, 6},
    };
    for (auto& c : cases) {
        pa->knobs = c.knobs;
        u32 rx_before = simeth_of(b->dev)->stats.rx_frames;
        flow f = flow_to_b(IPPROTO_TCP_);
        ASSERT_EQ(send(make_frame(f, 0, 6 * 1000, TCP_ACK, 1000)), NET_XMIT_SUCCESS) << c.name;
        simeth_flush_wire(a->dev);
        run_softirqs();
        EXPECT_EQ(simeth_of(b->dev)->stats.rx_frames - rx_before, c.want_rx) << c.name;
        u32 bytes = 0;
        for (skbuff* s : stack->frames) {
            EXPECT_TRUE(skb_csum_unnecessary(s) || l4_csum_ok(s)) << c.name;
            bytes += s->len - IP_HLEN - TCP_HLEN;
            kfree_skb(s);
        }
        EXPECT_EQ(bytes, c.name == std::string("loss") ? 4000u : c.name == std::string("dup") ? 9000u : 6000u) << c.name;
        stack->frames.clear();
    }
    pa->knobs = {};
}

// NAPI weight bounds each poll of the receiving end; the softirq keeps polling until the
// queue is empty.
TEST_F(SimethTest, PollsStayWithinTheWeight)
{
    simeth_set_offloads(a->dev, true, false, true);
    simeth_priv* pb = simeth_of(b->dev);
    napi_disable(&pb->napi);
    netif_napi_del(&pb->napi);
    netif_napi_add(b->dev, &pb->napi, pb->napi.poll, 8);
    napi_enable(&pb->napi);
    flow f = flow_to_b(IPPROTO_UDP_);
    // The receive softirq waits until all 50 are on the wire, as when a burst arrives.
    local_bh_disable();
    for (u32 i = 0; i < 50; i++) {
        f.sport = u16(5000 + i);  // one flow each: nothing merges
        skbuff* skb = make_frame(f, i * 100, 100);
        skb->dev = a->dev;
        ASSERT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    }
    EXPECT_EQ(pb->rx_queue.qlen, 50u);
    local_bh_enable();
    run_softirqs();
    EXPECT_EQ(pb->stats.max_poll_work, 8u);
    EXPECT_EQ(pb->stats.rx_frames, 50u);
    EXPECT_EQ(stack->frames.size(), 50u);
}

// Without carrier the wire loses everything; down, the peer takes nothing.
TEST_F(SimethTest, CarrierAndDownPeer)
{
    flow f = flow_to_b(IPPROTO_UDP_);
    set_bit(DEV_STATE_NOCARRIER, &a->dev->state);
    ASSERT_EQ(send(make_frame(f, 0, 100)), NET_XMIT_SUCCESS);
    EXPECT_TRUE(stack->frames.empty());
    EXPECT_EQ(simeth_of(a->dev)->stats.wire_drops, 1u);
    clear_bit(DEV_STATE_NOCARRIER, &a->dev->state);
    clear_bit(DEV_STATE_START, &b->dev->state);
    ASSERT_EQ(send(make_frame(f, 0, 100)), NET_XMIT_SUCCESS);
    EXPECT_TRUE(stack->frames.empty());
    set_bit(DEV_STATE_START, &b->dev->state);
    ASSERT_EQ(send(make_frame(f, 0, 100)), NET_XMIT_SUCCESS);
    EXPECT_EQ(stack->frames.size(), 1u);
}

// The pair as allocation makes it, each end with its default discipline (fq_codel) attached
// and active, and the transmit watchdog armed.
struct SimethQdiscTest : NetpathTest {
    std::unique_ptr<sim_end> ea, eb;
    net_device* a = nullptr;
    net_device* b = nullptr;
    std::unique_ptr<inet_stack> stack;

    void SetUp() override
    {
        NetpathTest::SetUp();
        timer_wheel_boot_init();
        timekeeping_boot_init();
        hrtimer_boot_init();
        qdisc_registry_reset_for_test();
        qdisc_attach_reset_for_test();
        ea = std::make_unique<sim_end>("sim0");
        eb = std::make_unique<sim_end>("sim1");
        a = ea->dev;
        b = eb->dev;
        simeth_attach(a, b, 64);
        for (net_device* d : {a, b}) {
            d->tx_queue_len = 1000;
            netdev_init_qdiscs(d);
            set_bit(DEV_STATE_START, &d->state);
            set_bit(DEV_STATE_PRESENT, &d->state);
            clear_bit(DEV_STATE_NOCARRIER, &d->state);
            d->flags |= IFACE_UP;
            napi_enable(&simeth_of(d)->napi);
            rtnl_lock();
            dev_activate(d);
            rtnl_unlock();
        }
        stack = std::make_unique<inet_stack>();
    }
    void TearDown() override
    {
        stack.reset();
        for (net_device* d : {a, b}) {
            if (!d)
                continue;
            rtnl_lock();
            dev_deactivate(d);
            rtnl_unlock();
            simeth_priv* p = simeth_of(d);
            napi_disable(&p->napi);
            netif_napi_del(&p->napi);
            skb_queue_purge(&p->rx_queue);
            netdev_release_qdiscs(d);
        }
        rcu_barrier();
        NetpathTest::TearDown();
    }


    // The virtual clock moves on a tick, running the timer wheel as its softirq would.
    static void tick()
    {
        jiffies++;
        preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
        timer_wheel_softirq(nullptr);
        preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
    }
};

// Through the discipline: GSO buffers leave as the offloads say and arrive as sent.
TEST_F(SimethQdiscTest, FramesCrossThroughFqCodel)
{
    ASSERT_EQ(a->tx_queues[0].qdisc->ops, &fq_codel_qdisc_ops);
    simeth_set_offloads(a, true, false, true);
    flow f;
    memcpy(f.dst_mac, b->dev_addr, 6);
    memcpy(f.src_mac, a->dev_addr, 6);
    skbuff* skb = make_frame(f, 0, 8 * 1000, TCP_ACK, 1000);
    skb->dev = a;
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    run_softirqs();
    EXPECT_EQ(simeth_of(a)->stats.tx_frames, 8u);
    EXPECT_EQ(stack->payload(IPPROTO_TCP_), expected(0, 8000));
    EXPECT_EQ(a->tx_queues[0].qdisc->q.qlen, 0u);
}

// A stalled transmitter: the queue stops with the frame requeued in the discipline, and the
// watchdog reports the queue once and tells the driver.
TEST_F(SimethQdiscTest, AStalledQueueFiresTheWatchdog)
{
    simeth_of(a)->knobs.stall = true;
    flow f;
    memcpy(f.dst_mac, b->dev_addr, 6);
    skbuff* skb = make_frame(f, 0, 100);
    skb->dev = a;
    EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    run_softirqs();
    EXPECT_TRUE(test_bit(TXQ_STATE_DRV_XOFF, &a->tx_queues[0].state));
    EXPECT_TRUE(stack->frames.empty());
    a->tx_queues[0].last_tx_jiffies = jiffies;
    for (int i = 0; i < 3000 && !simeth_of(a)->stats.tx_timeouts; i++)
        tick();
    EXPECT_EQ(simeth_of(a)->stats.tx_timeouts, 1u);
    EXPECT_NE(log.find("NETDEV WATCHDOG: sim0 (): transmit queue 0 timed out"), std::string::npos) << log;
    // The driver recovers: waking the queue lets the discipline send what it held.
    simeth_of(a)->knobs.stall = false;
    netif_tx_wake_queue(&a->tx_queues[0]);
    run_softirqs();
    EXPECT_EQ(stack->frames.size(), 1u);
}

}  // namespace

}  // namespace varnu::nettest
