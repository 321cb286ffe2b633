// fq_codel: flows served by deficit round robin with new flows first, CoDel's drops and ECN
// marks on the virtual clock, the packet and memory limits' batch drop from the fattest flow,
// and the options' rules.
#include "qdisc_fixture.h"

#include <map>

#include <uapi/varnu/pkt_sched.h>

namespace varnu::qdisctest {
namespace {

// Flow hashes that land in flows 1 and 513 of 1024 (the flow is the hash's top bits).
constexpr u32 FLOW_A = 0x00000000;
constexpr u32 FLOW_B = 0x80000000;
constexpr u32 FLOW_C = 0x40000000;

enum : u16 { TARGET = 1, LIMIT = 2, INTERVAL = 3, ECN = 4, FLOWS = 5, QUANTUM = 6, CE = 7, BATCH = 8, MEMORY = 9 };

class FqCodelTest : public QdiscTest {
protected:
    net_device* dev = nullptr;
    void SetUp() override
    {
        QdiscTest::SetUp();
        dev = make_dev();
    }
    Qdisc* fq(std::initializer_list<std::pair<u16, u32>> opts = {}, int* err = nullptr)
    {
        if (!opts.size())
            return make_qdisc(dev, &fq_codel_qdisc_ops, nullptr, 0, err);
        std::vector<u8> o = nest(opts);
        return make_qdisc(dev, &fq_codel_qdisc_ops, as_attr(o), 0, err);
    }
    static fq_codel_priv* priv(Qdisc* q) { return qdisc_priv<fq_codel_priv>(q); }
};

// 100-byte packets against a 1514-byte quantum: 16 of a flow per round. A flow that becomes
// active is served before the old flows that wait.
TEST_F(FqCodelTest, FlowsShareByQuantumAndNewFlowsGoFirst)
{
    Qdisc* q = fq();
    EXPECT_EQ(priv(q)->quantum, 1514u);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(enqueue(q, pkt(FLOW_A)), XMIT_SUCCESS);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(enqueue(q, pkt(FLOW_B)), XMIT_SUCCESS);
    EXPECT_EQ(q->q.qlen, 40u);
    EXPECT_EQ(q->qstats.backlog, 4000u);

    std::vector<u32> got = drain(q, 32);
    std::vector<u32> want(16, FLOW_A);
    want.insert(want.end(), 16, FLOW_B);
    EXPECT_EQ(got, want);

    // A and B are old now: a packet of a third flow goes ahead of both.
    ASSERT_EQ(enqueue(q, pkt(FLOW_C)), XMIT_SUCCESS);
    got = drain(q);
    want = {FLOW_C, FLOW_A, FLOW_A, FLOW_A, FLOW_A, FLOW_B, FLOW_B, FLOW_B, FLOW_B};
    EXPECT_EQ(got, want);
    EXPECT_EQ(q->q.qlen, 0u);
    EXPECT_EQ(q->qstats.backlog, 0u);
    EXPECT_EQ(q->bstats.packets, 41u);
    EXPECT_EQ(q->bstats.bytes, 4100u);
    EXPECT_EQ(priv(q)->new_flow_count, 3u);
    EXPECT_EQ(priv(q)->memory_usage, 0u);
    qdisc_put(q);
}

// A packet whose priority names this discipline and a flow goes to that flow; a minor of 0
// or beyond the flow count goes by its hash.
TEST_F(FqCodelTest, PriorityNamesTheFlowOnlyWithinRange)
{
    Qdisc* q = fq({{FLOWS, 4}});
    q->handle = 0x00010000;
    struct row {
        u32 priority;
        u32 hash;
        unsigned flow;  // 1-based
    } rows[] = {
        {0x00010003, 0x00000000, 3},
        {0x00010000, 0xc0000000, 4},
        {0x00010005, 0x40000000, 2},
        {0x00020001, 0x80000000, 3},
    };
    for (const row& r : rows) {
        skbuff* skb = pkt(r.hash);
        skb->hdr.priority = r.priority;
        ASSERT_EQ(enqueue(q, skb), XMIT_SUCCESS);
        EXPECT_EQ(priv(q)->backlogs[r.flow - 1], 100u) << std::hex << r.priority;
        qdisc_reset(q);
    }
    qdisc_put(q);
}

// One flow whose packets wait 120 ms: the first dequeue arms the interval, a dequeue after it
// drops the head and enters the dropping state; the next drop waits for the control law.
TEST_F(FqCodelTest, CodelDropsHeadAfterAnIntervalAboveTarget)
{
    Qdisc* q = fq({{ECN, 0}});
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(enqueue(q, pkt(FLOW_A, 1000)), XMIT_SUCCESS);
    fq_codel_flow_queue* flow = &priv(q)->flows[0];

    tick(30);
    EXPECT_EQ(drain(q, 1).size(), 1u);
    EXPECT_EQ(q->qstats.drops, 0u);
    EXPECT_FALSE(flow->cvars.dropping);
    EXPECT_NE(flow->cvars.first_above_time, 0u);

    tick(26);  // past the 100 ms interval
    EXPECT_EQ(drain(q, 1).size(), 1u);
    EXPECT_EQ(q->qstats.drops, 1u);
    EXPECT_TRUE(flow->cvars.dropping);
    EXPECT_EQ(flow->cvars.count, 1u);
    EXPECT_EQ(q->q.qlen, 7u);

    EXPECT_EQ(drain(q, 1).size(), 1u);  // before the next drop time
    EXPECT_EQ(q->qstats.drops, 1u);

    tick(26);
    EXPECT_EQ(drain(q, 1).size(), 1u);
    EXPECT_EQ(q->qstats.drops, 2u);
    EXPECT_EQ(flow->cvars.count, 2u);
    EXPECT_EQ(flow->cvars.rec_inv_sqrt >> 8, 0x80u);  // one Newton step from 1 towards 1/sqrt(2)
    // Every dequeued and dropped packet is accounted for.
    EXPECT_EQ(q->q.qlen + q->qstats.drops + q->bstats.packets, 10u);
    qdisc_put(q);
}

// With ECN on, an ECN-capable packet over target is marked and sent; a Not-ECT one is
// dropped; an IPv4 packet already marked counts as marked and is not written.
TEST_F(FqCodelTest, EcnMarksCapablePacketsAndDropsOthers)
{
    struct row {
        u8 tos;
        u32 marks, drops;
        u8 tos_after;
    } rows[] = {
        {0x02, 1, 0, 0x03},  // ECT(0)
        {0x01, 1, 0, 0x03},  // ECT(1)
        {0x03, 1, 0, 0x03},  // CE already
        {0x00, 0, 1, 0x00},  // Not-ECT: dropped, the next one goes
    };
    for (const row& r : rows) {
        Qdisc* q = fq();
        for (int i = 0; i < 4; i++) {
            skbuff* skb = ipv4_pkt(FLOW_A, r.tos, 1000);
            // A valid header checksum, to see that marking keeps it valid.
            u8* ip = skb->data + 14;
            u32 sum = 0;
            for (int w = 0; w < 20; w += 2)
                sum += u32(ip[w] << 8 | ip[w + 1]);
            sum = (sum & 0xffff) + (sum >> 16);
            u16 check = u16(~sum);
            ip[10] = u8(check >> 8);
            ip[11] = u8(check);
            ASSERT_EQ(enqueue(q, skb), XMIT_SUCCESS);
        }
        tick(30);
        kfree_skb(q->dequeue(q));
        tick(26);
        skbuff* skb = q->dequeue(q);
        ASSERT_NE(skb, nullptr);
        u8* ip = skb->data + 14;
        EXPECT_EQ(ip[1], r.tos_after) << int(r.tos);
        u32 sum = 0;
        for (int w = 0; w < 20; w += 2)
            sum += u32(ip[w] << 8 | ip[w + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu) << "header checksum, tos " << int(r.tos);
        EXPECT_EQ(priv(q)->cstats.ecn_mark, r.marks) << int(r.tos);
        EXPECT_EQ(q->qstats.drops, r.drops) << int(r.tos);
        kfree_skb(skb);
        qdisc_put(q);
    }
}

// The CE threshold marks ECN-capable packets that waited longer than it even with ECN off,
// counting CE marks.
TEST_F(FqCodelTest, CeThresholdMarksWithEcnOff)
{
    Qdisc* q = fq({{ECN, 0}, {CE, 1000}});
    ASSERT_EQ(enqueue(q, ipv4_pkt(FLOW_A, 0x02)), XMIT_SUCCESS);
    ASSERT_EQ(enqueue(q, ipv4_pkt(FLOW_A, 0x00)), XMIT_SUCCESS);
    tick(1);  // 4 ms: over the threshold, under the target's interval
    skbuff* a = q->dequeue(q);
    skbuff* b = q->dequeue(q);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->data[14 + 1], 0x03);
    EXPECT_EQ(b->data[14 + 1], 0x00);
    EXPECT_EQ(priv(q)->cstats.ce_mark, 1u);
    EXPECT_EQ(priv(q)->cstats.ecn_mark, 0u);
    EXPECT_EQ(q->qstats.drops, 0u);
    kfree_skb(a);
    kfree_skb(b);
    qdisc_put(q);
}

// VLAN-tagged frames are looked through; a tag chain deeper than seven is left alone.
TEST_F(FqCodelTest, EcnLooksThroughVlanTags)
{
    for (int tags : {1, 7, 8}) {
        skbuff* skb = pkt(FLOW_A, 200);
        skb->hdr.proto = cpu_to_be16(0x8100);
        skb_reset_mac_header(skb);
        u8* d = skb->data;
        for (int t = 0; t < tags; t++) {
            d[14 + 4 * t + 2] = t + 1 < tags ? 0x81 : 0x08;
            d[14 + 4 * t + 3] = 0x00;
        }
        skb->link_hdr_len = 18;  // the Ethernet header and the outer tag
        skb_set_network_header(skb, 14 + 4 * tags);
        u8* ip = skb->data + 14 + 4 * tags;
        ip[0] = 0x45;
        ip[1] = 0x02;
        EXPECT_EQ(ecn_set_ce(skb), tags <= 7) << tags;
        EXPECT_EQ(ip[1], tags <= 7 ? 0x03 : 0x02) << tags;
        kfree_skb(skb);
    }
}

// Over the packet limit a batch leaves the head of the fattest flow, at most half its bytes;
// the arriving packet's own flow being the fattest makes the result congestion and tells the
// parent one packet fewer.
TEST_F(FqCodelTest, PacketLimitDropsFromTheFattestFlow)
{
    // A parent that the drops are reported to.
    Qdisc* parent = make_qdisc(dev, &pfifo_qdisc_ops);
    parent->handle = 0x00010000;
    dev->qdisc = parent;
    Qdisc* q = fq({{LIMIT, 4}});
    q->parent = 0x00010001;

    for (int i = 0; i < 4; i++)
        ASSERT_EQ(enqueue(q, pkt(FLOW_A)), XMIT_SUCCESS);
    parent->q.qlen = 5;  // as the parent counts them, the next one included
    EXPECT_EQ(enqueue(q, pkt(FLOW_B)), XMIT_SUCCESS);
    EXPECT_EQ(q->q.qlen, 3u);
    EXPECT_EQ(priv(q)->backlogs[0], 200u);
    EXPECT_EQ(priv(q)->drop_overlimit, 2u);
    EXPECT_EQ(priv(q)->drop_overmemory, 0u);
    EXPECT_EQ(q->qstats.drops, 2u);
    EXPECT_EQ(parent->q.qlen, 3u);

    // A now holds 400 bytes with the arrival: its head pair goes, the arrival stays queued
    // but the caller hears congestion, so the parent is told of one packet only.
    ASSERT_EQ(enqueue(q, pkt(FLOW_A)), XMIT_SUCCESS);
    parent->q.qlen = 5;
    parent->qstats.backlog = 500;
    EXPECT_EQ(enqueue(q, pkt(FLOW_A)), XMIT_CN);
    EXPECT_EQ(q->q.qlen, 3u);
    EXPECT_EQ(priv(q)->drop_overlimit, 4u);
    EXPECT_EQ(parent->q.qlen, 4u);
    EXPECT_EQ(parent->qstats.backlog, 400u);
    dev->qdisc = &noop_qdisc;
    qdisc_put(q);
    qdisc_put(parent);
}

// Packets of queueing length 0 leave every backlog at 0: the batch comes from the arriving
// packet's flow, not from an empty first flow.
TEST_F(FqCodelTest, LimitWithZeroLengthPacketsDropsFromALiveFlow)
{
    Qdisc* q = fq({{LIMIT, 2}});
    for (int i = 0; i < 4; i++) {
        skbuff* skb = pkt(FLOW_B);
        qdisc_cb(skb)->pkt_len = 0;
        enqueue(q, skb);
    }
    EXPECT_EQ(q->q.qlen, 2u);
    EXPECT_EQ(q->qstats.drops, 2u);
    EXPECT_EQ(drain(q).size(), 2u);
    qdisc_put(q);
}

// Over the memory limit the batch is counted as a memory drop too.
TEST_F(FqCodelTest, MemoryLimitDropsCountSeparately)
{
    skbuff* probe = pkt(FLOW_A);
    u32 truesize = probe->true_size;
    kfree_skb(probe);
    Qdisc* q = fq({{MEMORY, 3 * truesize}});
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(enqueue(q, pkt(FLOW_A)), XMIT_SUCCESS);
    EXPECT_EQ(priv(q)->memory_usage, 3 * truesize);
    EXPECT_EQ(enqueue(q, pkt(FLOW_B)), XMIT_SUCCESS);
    EXPECT_EQ(priv(q)->drop_overmemory, priv(q)->drop_overlimit);
    EXPECT_GE(priv(q)->drop_overmemory, 1u);
    EXPECT_LE(priv(q)->memory_usage, 3 * truesize);
    EXPECT_EQ(q->q.qlen, 4u - priv(q)->drop_overlimit);
    qdisc_put(q);
}

// The options' rules at creation and on a running instance.
TEST_F(FqCodelTest, OptionsAreClampedOrRefused)
{
    struct row {
        const char* name;
        std::vector<std::pair<u16, u32>> opts;
        int err;
        u32 batch, quantum, memory, flows;
    } rows[] = {
        {"batch 0 is 1", {{BATCH, 0}}, 0, 1, 1514, 4u << 20, 1024},
        {"quantum 100 is 256", {{QUANTUM, 100}}, 0, 64, 256, 4u << 20, 1024},
        {"memory capped", {{MEMORY, 0xffffffffu}}, 0, 64, 1514, 1u << 31, 1024},
        {"quantum too large", {{QUANTUM, (1u << 20) + 1}}, -EINVAL, 0, 0, 0, 0},
        {"no flows", {{FLOWS, 0}}, -EINVAL, 0, 0, 0, 0},
        {"too many flows", {{FLOWS, 65537}}, -EINVAL, 0, 0, 0, 0},
        {"flows 16", {{FLOWS, 16}}, 0, 64, 1514, 4u << 20, 16},
    };
    for (const row& r : rows) {
        std::vector<u8> o(4);
        for (auto [t, v] : r.opts)
            u32_attr(o, t, v);
        nla_header hdr = {u16(o.size()), 2};
        memcpy(o.data(), &hdr, 4);
        int err = 1;
        Qdisc* q = make_qdisc(dev, &fq_codel_qdisc_ops, as_attr(o), 0, &err);
        EXPECT_EQ(err, r.err) << r.name;
        if (!err) {
            EXPECT_EQ(priv(q)->drop_batch_size, r.batch) << r.name;
            EXPECT_EQ(priv(q)->quantum, r.quantum) << r.name;
            EXPECT_EQ(priv(q)->memory_limit, r.memory) << r.name;
            EXPECT_EQ(priv(q)->flows_cnt, r.flows) << r.name;
        } else {
            EXPECT_EQ(priv(q)->flows_cnt, 0u) << r.name;
        }
        qdisc_put(q);
    }

    Qdisc* q = fq();
    std::vector<u8> flows = nest({{FLOWS, 8}});
    nl_ext_ack ack = {};
    EXPECT_EQ(fq_codel_qdisc_ops.change(q, const_cast<nla_header*>(as_attr(flows)), &ack), -EINVAL);
    EXPECT_EQ(priv(q)->flows_cnt, 1024u);
    std::vector<u8> big = nest({{QUANTUM, 2u << 20}});
    EXPECT_EQ(fq_codel_qdisc_ops.change(q, const_cast<nla_header*>(as_attr(big)), &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid quantum");
    EXPECT_EQ(fq_codel_qdisc_ops.change(q, nullptr, &ack), -EINVAL);
    // The options are parsed liberally: a truncated attribute ends the walk as leftover bytes
    // (warned about) and applies nothing; a short one fails its policy.
    const u32 target = u32(priv(q)->cparams.target);
    std::vector<u8> bad = nest({{TARGET, 1}});
    reinterpret_cast<nla_header*>(&bad[4])->attr_len = 40;
    EXPECT_EQ(fq_codel_qdisc_ops.change(q, const_cast<nla_header*>(as_attr(bad)), &ack), 0);
    EXPECT_EQ(u32(priv(q)->cparams.target), target);
    EXPECT_NE(log.find("bytes leftover after parsing attributes"), std::string::npos);
    std::vector<u8> shrt = nest({{TARGET, 1}});
    reinterpret_cast<nla_header*>(&shrt[4])->attr_len = 6;
    EXPECT_EQ(fq_codel_qdisc_ops.change(q, const_cast<nla_header*>(as_attr(shrt)), &ack), -ERANGE);
    EXPECT_STREQ(ack.msg, "Attribute failed policy validation");
    qdisc_put(q);
}

// Lowering the limit below the packet count drops at once, through the dequeue path, and the
// parent hears of it before the change returns.
TEST_F(FqCodelTest, LoweringTheLimitDropsAtOnce)
{
    Qdisc* parent = make_qdisc(dev, &pfifo_qdisc_ops);
    parent->handle = 0x00010000;
    dev->qdisc = parent;
    Qdisc* q = fq();
    q->parent = 0x00010001;
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(enqueue(q, pkt(i & 1 ? FLOW_A : FLOW_B)), XMIT_SUCCESS);
    parent->q.qlen = 10;
    parent->qstats.backlog = 1000;
    std::vector<u8> o = nest({{LIMIT, 3}});
    rtnl_lock();
    EXPECT_EQ(fq_codel_qdisc_ops.change(q, const_cast<nla_header*>(as_attr(o)), nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(q->q.qlen, 3u);
    EXPECT_EQ(parent->q.qlen, 3u);
    EXPECT_EQ(parent->qstats.backlog, 300u);
    EXPECT_EQ(parent->qstats.drops, 7u);
    dev->qdisc = &noop_qdisc;
    qdisc_put(q);
    qdisc_put(parent);
}

// Per-flow statistics: the packets and bytes of a flow; out-of-range class numbers give zeroes.
TEST_F(FqCodelTest, FlowStatisticsCountTheFlowsPackets)
{
    Qdisc* q = fq();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(enqueue(q, pkt(FLOW_B)), XMIT_SUCCESS);
    gnet_stats_queue qs;
    fq_codel_app_stats xs;
    rtnl_lock();
    fq_codel_flow_stats(q, 513, &qs, &xs);
    EXPECT_EQ(qs.qlen, 3u);
    EXPECT_EQ(qs.backlog, 300u);
    EXPECT_EQ(xs.type, FQ_CODEL_APP_STATS_CLASS);
    EXPECT_EQ(xs.class_stats.deficit, 1514);
    for (unsigned long cl : {0ul, 1025ul}) {
        fq_codel_flow_stats(q, cl, &qs, &xs);
        EXPECT_EQ(qs.qlen, 0u);
        EXPECT_EQ(qs.backlog, 0u);
        EXPECT_EQ(xs.type, 0u);
    }
    fq_codel_qdisc_stats(q, &xs);
    EXPECT_EQ(xs.qdisc_stats.new_flows_len, 1u);
    EXPECT_EQ(xs.qdisc_stats.old_flows_len, 0u);
    EXPECT_EQ(xs.qdisc_stats.new_flow_count, 1u);
    rtnl_unlock();
    qdisc_put(q);
}

// The class messages name the active flows only, each with its packets, backlog and flow
// record; the discipline's own message counts every packet and carries its options.
TEST_F(FqCodelTest, MessagesReportFlowsAndOptions)
{
    Qdisc* q = fq({{LIMIT, 500}});
    q->handle = 0x00010000;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(enqueue(q, pkt(FLOW_A)), XMIT_SUCCESS);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(enqueue(q, pkt(FLOW_B)), XMIT_SUCCESS);

    skbuff* msg = alloc_skb(8192, GFP_KERNEL);
    struct walk_state {
        qdisc_walker w;
        skbuff* msg;
    } ws = {};
    ws.msg = msg;
    ws.w.fn = [](Qdisc* sch, unsigned long cl, qdisc_walker* w) {
        return tc_class_fill(reinterpret_cast<walk_state*>(w)->msg, sch, cl, 0, 0, NLM_F_MULTI, RTM_NEWTCLASS);
    };
    rtnl_lock();
    q->ops->cl_ops->walk(q, &ws.w);
    ASSERT_GT(tc_qdisc_fill(msg, q, TC_HANDLE_ROOT, 0, 0, 0, RTM_NEWQDISC), 0);
    rtnl_unlock();
    EXPECT_EQ(ws.w.count, 1024);

    struct flow_seen {
        u32 handle, qlen, backlog, app_type;
    };
    std::vector<flow_seen> flows;
    std::map<int, std::vector<u8>> qdisc_attrs;
    for (u32 at = 0; at + sizeof(nlmsg_header) <= msg->len;) {
        nlmsg_header h;
        memcpy(&h, msg->data + at, sizeof(h));
        tcmsg t;
        memcpy(&t, msg->data + at + sizeof(h), sizeof(t));
        std::map<int, std::vector<u8>> a;
        for (u32 p = at + sizeof(h) + sizeof(t); p + 4 <= at + h.msg_len;) {
            nla_header n;
            memcpy(&n, msg->data + p, sizeof(n));
            a[n.attr_type & NLA_TYPE_BITS].assign(msg->data + p + 4, msg->data + p + n.attr_len);
            p += u32(nla_round(n.attr_len));
        }
        if (h.msg_type == RTM_NEWTCLASS) {
            std::vector<u8>& st2 = a[TCA_STATS2];
            std::map<int, std::vector<u8>> st;
            for (u32 p = 0; p + 4 <= st2.size();) {
                nla_header n;
                memcpy(&n, st2.data() + p, sizeof(n));
                st[n.attr_type].assign(st2.data() + p + 4, st2.data() + p + n.attr_len);
                p += u32(nla_round(n.attr_len));
            }
            tc_queue_counters qc = {};
            memcpy(&qc, st[TCA_STATS_QUEUE].data(), sizeof(qc));
            u32 type = ~0u;
            memcpy(&type, st[TCA_STATS_APP].data(), 4);
            EXPECT_EQ(a[TCA_XSTATS], st[TCA_STATS_APP]);
            flows.push_back({t.tcm_handle, qc.qlen, qc.backlog, type});
        } else {
            EXPECT_EQ(h.msg_type, RTM_NEWQDISC);
            EXPECT_EQ(t.tcm_handle, 0x00010000u);
            qdisc_attrs = a;
        }
        at += nlmsg_round(h.msg_len);
    }
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].handle, 0x00010001u);
    EXPECT_EQ(flows[0].qlen, 3u);
    EXPECT_EQ(flows[0].backlog, 300u);
    EXPECT_EQ(flows[0].app_type, FQ_CODEL_APP_STATS_CLASS);
    EXPECT_EQ(flows[1].handle, 0x00010201u);
    EXPECT_EQ(flows[1].qlen, 2u);
    EXPECT_EQ(flows[1].backlog, 200u);

    ASSERT_EQ(qdisc_attrs[TCA_STATS].size(), sizeof(tc_compat_stats));
    tc_compat_stats compat;
    memcpy(&compat, qdisc_attrs[TCA_STATS].data(), sizeof(compat));
    EXPECT_EQ(compat.qlen, 5u);
    EXPECT_EQ(compat.backlog, 500u);
    const std::vector<u8>& opts = qdisc_attrs[TCA_OPTIONS];
    ASSERT_GE(opts.size(), 16u);
    nla_header first;
    memcpy(&first, opts.data(), sizeof(first));
    EXPECT_EQ(first.attr_type, TARGET);
    nla_header second;
    memcpy(&second, opts.data() + 8, sizeof(second));
    u32 limit;
    memcpy(&limit, opts.data() + 12, 4);
    EXPECT_EQ(second.attr_type, LIMIT);
    EXPECT_EQ(limit, 500u);
    kfree_skb(msg);
    qdisc_put(q);
}

}  // namespace
}  // namespace varnu::qdisctest
