// NAPI: ownership through the scheduled bit, the missed request, the softirq's packet and time
// budgets, the weight message; GRO: flows merged and split, the per-bucket limit, flushes at
// completion, and the receive checksum state it hands to the protocols.
#include "netpath_fixture.h"
#include "test_inet.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/napi.h>

namespace varnu::nettest {

namespace {

// A driver whose poll does `work` units each call (or returns the whole budget), advancing
// the clock by `tick` per call, and completes when it did less than its budget.
struct fake_driver {
    napi_context napi{};
    int work = -1;  // -1: always the whole budget
    unsigned tick = 0;
    int polls = 0;
    int total = 0;

    static int poll(napi_context* n, int budget)
    {
        fake_driver* d = container_of(n, &fake_driver::napi);
        d->polls++;
        jiffies += d->tick;
        int done = d->work < 0 ? budget : (d->work < budget ? d->work : budget);
        d->total += done;
        if (done < budget)
            napi_complete_done(n, done);
        return done;
    }
};

struct NapiTest : NetpathTest {
    bare_dev d0{"eth0"};
};

TEST_F(NapiTest, ScheduleOwnershipMissedAndDisable)
{
    fake_driver drv;
    netif_napi_add(&d0.dev, &drv.napi, fake_driver::poll, 64);
    EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &drv.napi.state)) << "a new context starts disabled";
    EXPECT_FALSE(napi_schedule_prep(&drv.napi));
    napi_enable(&drv.napi);
    EXPECT_EQ(drv.napi.napi_id >= 2, true);
    EXPECT_EQ(dev_get_by_napi_id(drv.napi.napi_id), &d0.dev);
    EXPECT_EQ(dev_get_by_napi_id(1), nullptr);

    EXPECT_TRUE(napi_schedule_prep(&drv.napi));
    EXPECT_FALSE(napi_schedule_prep(&drv.napi)) << "second request while scheduled";
    EXPECT_TRUE(test_bit(NAPI_STATE_MISSED, &drv.napi.state));
    // Completion with a missed request keeps the context and queues it again.
    EXPECT_FALSE(napi_complete_done(&drv.napi, 0));
    EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &drv.napi.state));
    EXPECT_FALSE(list_empty(&softnet.napi_poll_list));
    drv.work = 1;
    run_softirqs();
    EXPECT_EQ(drv.polls, 1);
    EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &drv.napi.state));

    set_bit(NAPI_STATE_DISABLE, &drv.napi.state);
    EXPECT_FALSE(napi_schedule_prep(&drv.napi)) << "disable pending refuses scheduling";
    clear_bit(NAPI_STATE_DISABLE, &drv.napi.state);
    napi_disable(&drv.napi);
    EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &drv.napi.state));
    netif_napi_del(&drv.napi);
    EXPECT_EQ(dev_get_by_napi_id(drv.napi.napi_id), nullptr);
}

// One softirq run polls each queued context once and stops early at netdev_budget packets or
// 2 jiffies, whichever comes first: it counts a squeeze and raises itself again, and the
// contexts it did not reach keep their place ahead of those it polled.
TEST_F(NapiTest, SoftirqRunIsBoundedByPacketsAndTime)
{
    struct {
        int weight;
        unsigned tick;
        int contexts;
        int want_polls;
    } cases[] = {
        {64, 0, 8, 5},    // 5 x 64 = 320 >= 300
        {16, 0, 24, 19},  // 19 x 16 = 304
        {64, 1, 4, 2},    // the second poll reaches the 2-jiffy limit
        {64, 0, 3, 3},    // 192 packets: no squeeze
    };
    for (auto& c : cases) {
        std::vector<fake_driver> drv(size_t(c.contexts));
        for (fake_driver& d : drv) {
            d.tick = c.tick;
            netif_napi_add(&d0.dev, &d.napi, fake_driver::poll, c.weight);
            napi_enable(&d.napi);
            ASSERT_TRUE(napi_schedule(&d.napi));
        }
        set_softirq_pending(0);
        u32 squeezed = softnet.squeeze_count;
        net_rx_action();
        int polls = 0;
        for (fake_driver& d : drv)
            polls += d.polls;
        EXPECT_EQ(polls, c.want_polls) << c.weight << "/" << c.tick;
        bool squeeze = c.want_polls < c.contexts;
        EXPECT_EQ(softnet.squeeze_count, squeezed + (squeeze ? 1 : 0));
        EXPECT_TRUE(local_softirq_pending() & (1u << NET_RX_SOFTIRQ)) << "full-budget polls ask for more";
        // Unpolled contexts come first in the next run.
        napi_context* next = list_first_entry(&softnet.napi_poll_list, &napi_context::poll_link);
        EXPECT_EQ(next, squeeze ? &drv[size_t(c.want_polls)].napi : &drv[0].napi);
        for (fake_driver& d : drv) {
            d.work = 0;
            d.tick = 0;
        }
        net_rx_action();
        for (fake_driver& d : drv) {
            EXPECT_TRUE(list_empty(&d.napi.poll_link));
            napi_disable(&d.napi);
            netif_napi_del(&d.napi);
        }
        set_softirq_pending(0);
    }
}

TEST_F(NapiTest, AWeightAbove64IsReportedOnceAndUsed)
{
    fake_driver a, b;
    netif_napi_add(&d0.dev, &a.napi, fake_driver::poll, 65);
    netif_napi_add(&d0.dev, &b.napi, fake_driver::poll, 65);
    EXPECT_EQ(a.napi.weight, 65);
    const std::string msg = "eth0: netif_napi_add() called with weight 65\n";
    size_t first = log.find(msg);
    ASSERT_NE(first, std::string::npos) << log;
    // Once per boot: the second context draws no more.
    EXPECT_EQ(log.find("called with weight", first + msg.size()), std::string::npos);
    netif_napi_del(&a.napi);
    netif_napi_del(&b.napi);
}

struct GroTest : NetpathTest {
    bare_dev d0{"eth0"};
    napi_context napi{};
    std::unique_ptr<inet_stack> stack_owner;
    inet_stack& stack = *(stack_owner = std::make_unique<inet_stack>());

    static int idle_poll(napi_context*, int) { return 0; }

    void SetUp() override
    {
        NetpathTest::SetUp();
        netif_napi_add(&d0.dev, &napi, idle_poll, 64);
        napi_enable(&napi);
        ASSERT_TRUE(napi_schedule_prep(&napi));  // owned, as inside a poll
    }
    void TearDown() override
    {
        netif_napi_del(&napi);
        stack_owner.reset();
        NetpathTest::TearDown();
    }

    // A wire frame after the Ethernet parser: data at the IPv4 header.
    skbuff* rx(const flow& f, u32 first, u32 len, u8 flags = TCP_ACK, bool partial = false)
    {
        skbuff* skb = make_frame(f, first, len, flags, 0, partial);
        skb_pull(skb, ETH_HEADER_LEN);
        skb->dev = &d0.dev;
        return skb;
    }
};

// Consecutive segments of a flow become one buffer whose bytes are the flow's; completion at
// the end of the poll fixes its headers so that its checksum verifies.
TEST_F(GroTest, ConsecutiveSegmentsMergeAndCompleteWithValidHeaders)
{
    constexpr u32 MSS = 1000;
    for (u8 proto : {IPPROTO_TCP_, IPPROTO_UDP_}) {
        flow f;
        f.proto = proto;
        for (u32 i = 0; i < 6; i++)
            napi_gro_receive(&napi, rx(f, i * MSS, MSS));
        EXPECT_TRUE(stack.frames.empty()) << "held until completion";
        EXPECT_TRUE(napi_complete_done(&napi, 6));
        ASSERT_EQ(stack.frames.size(), 1u) << int(proto);
        skbuff* m = stack.frames[0];
        EXPECT_EQ(m->len, IP_HLEN + l4_hlen(proto) + 6 * MSS);
        EXPECT_EQ(skb_shinfo(m)->gso_segs, 6);
        EXPECT_EQ(skb_shinfo(m)->gso_size, MSS);
        EXPECT_EQ(stack.payload(proto), expected(0, 6 * MSS));
        EXPECT_TRUE(l4_csum_ok(m));
        for (skbuff* s : stack.frames)
            kfree_skb(s);
        stack.frames.clear();
        ASSERT_TRUE(napi_schedule_prep(&napi));
    }
}

// What ends a merge: a gap in the sequence, a short segment, a pushed segment, another flow.
TEST_F(GroTest, WhatEndsAMerge)
{
    flow f, g;
    g.sport = 1001;
    g.dport = 2001;
    struct seg {
        const flow* fl;
        u32 first, len;
        u8 flags;
    };
    struct {
        const char* name;
        std::vector<seg> in;
        std::vector<u32> want_lens;  // payload length of each frame delivered, in order
    } cases[] = {
        {"gap", {{&f, 0, 500, TCP_ACK}, {&f, 500, 500, TCP_ACK}, {&f, 2000, 500, TCP_ACK}}, {1000, 500}},
        {"short", {{&f, 0, 500, TCP_ACK}, {&f, 500, 100, TCP_ACK}, {&f, 600, 500, TCP_ACK}}, {600, 500}},
        {"push", {{&f, 0, 500, TCP_ACK | TCP_PSH}, {&f, 500, 500, TCP_ACK}}, {500, 500}},
        {"flows", {{&f, 0, 500, TCP_ACK}, {&g, 0, 500, TCP_ACK}, {&f, 500, 500, TCP_ACK}}, {500, 1000}},
    };
    for (auto& c : cases) {
        for (const seg& s : c.in)
            napi_gro_receive(&napi, rx(*s.fl, s.first, s.len, s.flags));
        napi_complete_done(&napi, 1);
        std::vector<u32> lens;
        for (skbuff* s : stack.frames)
            lens.push_back(s->len - IP_HLEN - TCP_HLEN);
        std::sort(lens.begin(), lens.end(), std::greater<>());
        std::vector<u32> want = c.want_lens;
        std::sort(want.begin(), want.end(), std::greater<>());
        EXPECT_EQ(lens, want) << c.name;
        for (skbuff* s : stack.frames) {
            EXPECT_TRUE(l4_csum_ok(s)) << c.name;
            kfree_skb(s);
        }
        stack.frames.clear();
        ASSERT_TRUE(napi_schedule_prep(&napi));
    }
}

// A bucket holds 8 packets: the ninth flow of one bucket completes the oldest first.
TEST_F(GroTest, NinthHeldPacketInABucketCompletesTheOldest)
{
    for (u16 i = 0; i < 9; i++) {
        flow f;
        f.sport = u16(3000 + i);
        skbuff* skb = rx(f, 0, 300);
        skb->hdr.hash = 8 * i;  // all in bucket 0
        napi_gro_receive(&napi, skb);
        EXPECT_EQ(napi.gro_buckets[0].count, i < 8 ? i + 1u : 8u);
    }
    EXPECT_EQ(napi.gro_busy_buckets, 1u);
    // The oldest went to the batch (not yet delivered: the batch waits for 8 segments).
    EXPECT_EQ(napi.batch_count, 1);
    napi_complete_done(&napi, 9);
    ASSERT_EQ(stack.frames.size(), 9u);
    EXPECT_EQ(get_unaligned_be16(skb_network_header(stack.frames[0]) + IP_HLEN), 3000);
    EXPECT_EQ(napi.gro_busy_buckets, 0u);
}

// A frame whose checksum is partial on receive was looped inside this host before any device
// completed it: its checksum field holds only the pseudo-header sum. GRO must take it as
// needing no check, as the receive path does, or it would find it "corrupt" and stop merging.
TEST_F(GroTest, PartialChecksumOnReceiveNeedsNoCheck)
{
    flow f;
    for (u32 i = 0; i < 3; i++)
        napi_gro_receive(&napi, rx(f, i * 700, 700, TCP_ACK, true));
    napi_complete_done(&napi, 3);
    EXPECT_EQ(gro_sw_csum_checks, 0);
    ASSERT_EQ(stack.frames.size(), 1u);
    // The batch of one left the context's batch empty.
    EXPECT_TRUE(list_empty(&napi.batch_list));
    EXPECT_EQ(napi.batch_count, 0);
    EXPECT_EQ(stack.payload(IPPROTO_TCP_), expected(0, 2100));

    // The same frames with a complete checksum state but no verification are checked.
    for (skbuff* s : stack.frames)
        kfree_skb(s);
    stack.frames.clear();
    ASSERT_TRUE(napi_schedule_prep(&napi));
    for (u32 i = 0; i < 3; i++)
        napi_gro_receive(&napi, rx(f, i * 700, 700));
    napi_complete_done(&napi, 3);
    EXPECT_EQ(gro_sw_csum_checks, 3);
    EXPECT_EQ(stack.frames.size(), 1u);
}

// Page-fragment receive: the driver fills the context's buffer with a fragment; GRO merges
// such frames like any other, and each buffer it no longer needs becomes the next one. A frame
// too short for its link header is dropped and its buffer kept for reuse.
TEST_F(GroTest, PageFragmentReceive)
{
    flow f;
    skbuff* first_buffer = nullptr;
    for (u32 i = 0; i < 3; i++) {
        skbuff* wire = make_frame(f, i * 800, 800);
        skbuff* skb = napi_get_frags(&napi);
        ASSERT_NE(skb, nullptr);
        if (!first_buffer)
            first_buffer = skb;
        page* p = alloc_page(GFP_KERNEL);
        ASSERT_EQ(skb_copy_bits(wire, 0, page_address(p), int(wire->len)), 0);
        skb_add_rx_frag(skb, 0, p, 0, int(wire->len), 4096);
        kfree_skb(wire);
        gro_result r = napi_gro_frags(&napi);
        EXPECT_EQ(r, i ? GRO_MERGED_FREE : GRO_HELD) << i;
    }
    EXPECT_EQ(napi.frags_buffer != nullptr, true) << "a merged frame's buffer is reused";
    napi_complete_done(&napi, 3);
    ASSERT_EQ(stack.frames.size(), 1u);
    EXPECT_EQ(stack.frames[0], first_buffer);
    EXPECT_EQ(stack.frames[0]->hdr.pkttype, PKT_HOST) << "classified by the Ethernet parser";
    EXPECT_EQ(stack.payload(IPPROTO_TCP_), expected(0, 2400));

    ASSERT_TRUE(napi_schedule_prep(&napi));
    skbuff* skb = napi_get_frags(&napi);
    page* p = alloc_page(GFP_KERNEL);
    skb_add_rx_frag(skb, 0, p, 0, 10, 4096);
    EXPECT_EQ(napi_gro_frags(&napi), GRO_DROP);
    EXPECT_NE(log.find("napi_frags_skb: dropping impossible skb from eth0"), std::string::npos);
    EXPECT_EQ(napi.frags_buffer, skb);
    EXPECT_EQ(skb->len, 0u);
}

// With a flush timeout, completion keeps the packets held this tick and arms the timer.
TEST_F(GroTest, FlushTimeoutKeepsThisTicksPackets)
{
    d0.dev.gro_flush_timeout = 20000;
    flow f;
    napi_gro_receive(&napi, rx(f, 0, 400));
    napi_complete_done(&napi, 1);
    EXPECT_TRUE(stack.frames.empty());
    EXPECT_EQ(napi.gro_busy_buckets != 0, true);
    EXPECT_TRUE(hrtimer_is_queued(&napi.timer));
    hrtimer_cancel(&napi.timer);
    jiffies++;
    ASSERT_TRUE(napi_schedule_prep(&napi));
    napi_complete_done(&napi, 0);  // no work: no timeout, everything goes
    EXPECT_EQ(stack.frames.size(), 1u);
}

}  // namespace

}  // namespace varnu::nettest
