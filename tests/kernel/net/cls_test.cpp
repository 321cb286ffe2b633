// Classifier filters on the running e500: a testmark filter on simeth's default discipline
// (fq_codel) passes frames of one mark to the peer and drops those of another, counted as the
// discipline's drops; a shared block bound by two disciplines carries one filter list to both.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/string.h>

#include "cls_testmark.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

constexpr u16 TEST_TYPE = 0x88b6;  // local experimental EtherType

u32 frames_seen;
u32 marks_seen;  // OR of the marks of the frames the peer received

int count_frame(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    frames_seen++;
    u8 b[4];
    if (!skb_copy_bits(skb, 0, b, 4))
        marks_seen |= get_unaligned_be32(b);
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

skbuff* marked_frame(net_device* from, net_device* to, u32 mark)
{
    skbuff* skb = alloc_skb(64 + ETH_HEADER_LEN + 60, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve_room(skb, 64);
    u8* d = skb_put(skb, ETH_HEADER_LEN + 60);
    memcpy(d, to->dev_addr, 6);
    memcpy(d + 6, from->dev_addr, 6);
    put_unaligned_be16(TEST_TYPE, d + 12);
    memset(d + ETH_HEADER_LEN, 0, 60);
    put_unaligned_be32(mark, d + ETH_HEADER_LEN);  // the receiver reads the mark from the payload
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HEADER_LEN);
    skb->hdr.proto = cpu_to_be16(TEST_TYPE);
    skb->hdr.mark = mark;
    skb->dev = from;
    return skb;
}

// The kind is registered by the test image's runner at start.
// A testmark filter on chain 0 of the block, answering `result` for `mark` (flow 1).
bool add_mark_filter(tcf_block* block, u32 prio, u32 mark, int result)
{
    tcf_chain* chain = tcf_chain_acquire(block, 0, true, false);
    if (!chain)
        return false;
    tcf_proto* tp = tcf_proto_new("testmark", cpu_to_be16(TEST_TYPE), prio << 16, chain, true, nullptr);
    if (IS_ERR(tp)) {
        tcf_chain_release(chain, false, false);
        return false;
    }
    tcf_proto* used = tcf_chain_insert_unique(chain, tp, tp->protocol, tp->prio, true);
    if (IS_ERR(used))
        return false;
    struct {
        nla_header nest;
        nla_header mark_h;
        u32 mark;
        nla_header result_h;
        u32 result;
        nla_header classid_h;
        u32 classid;
    } opt = {{sizeof(opt), TCA_OPTIONS | NLA_F_NESTED},
             {8, TCA_TESTMARK_MARK},
             mark,
             {8, TCA_TESTMARK_RESULT},
             u32(result),
             {8, TCA_TESTMARK_CLASSID},
             0x10001};
    nla_header* tca[TCA_MAX + 1] = {};
    tca[TCA_OPTIONS] = &opt.nest;
    void* f = nullptr;
    int err = used->ops->change(block->net, nullptr, used, 0, 0, tca, &f, false, true, nullptr);
    tcf_proto_release(used, true, nullptr);
    return err == 0;
}

void wait_frames(u32 frames)
{
    for (int i = 0; i < 2000 && frames_seen < frames; i++)
        schedule();
}

void filter_drops_and_passes_by_mark_on_simeth()
{
    simeth_pair pair;
    if (!KTEST_EXPECT(simeth_create(&pair, &init_net, &init_net, 16) == 0))
        return;
    packet_handler pt{};
    pt.type = cpu_to_be16(TEST_TYPE);
    pt.dev = pair.b;
    pt.func = count_frame;
    dev_add_pack(&pt);

    rtnl_lock();
    Qdisc* root = pair.a->tx_queues[0].qdisc;
    bool fq = root && root->ops == &fq_codel_qdisc_ops;
    KTEST_EXPECT(fq);
    tcf_block* block = fq ? root->ops->cl_ops->tcf_block(root, 0, nullptr) : nullptr;
    bool added = block && add_mark_filter(block, 1, 1, TC_ACT_DROP) && add_mark_filter(block, 2, 2, TC_ACT_OK);
    // As a new-filter request does: an empty idle discipline must no longer hand packets
    // straight to the driver, past its filters.
    if (added)
        root->flags &= ~QDISC_F_CAN_BYPASS;
    rtnl_unlock();
    KTEST_EXPECT(added);

    if (added) {
        u32 drops_before = root->qstats.drops;
        frames_seen = marks_seen = 0;
        constexpr u32 N = 8;
        for (u32 i = 0; i < N; i++) {
            skbuff* skb = marked_frame(pair.a, pair.b, i % 2 ? 2 : 1);
            if (skb)
                dev_queue_xmit(skb);
        }
        wait_frames(N / 2);
        for (int i = 0; i < 50; i++)
            schedule();
        if (!KTEST_EXPECT(frames_seen == N / 2))
            printk(KERN_ERR "cls: %u frames of marks %#x reached the peer, %u dropped\n", frames_seen, marks_seen,
                   root->qstats.drops - drops_before);
        KTEST_EXPECT(marks_seen == 2);
        KTEST_EXPECT(root->qstats.drops - drops_before == N / 2);

        // Without a filter for it, a mark goes nowhere: fq_codel drops what no filter claims.
        skbuff* skb = marked_frame(pair.a, pair.b, 9);
        if (skb)
            dev_queue_xmit(skb);
        for (int i = 0; i < 50; i++)
            schedule();
        KTEST_EXPECT(frames_seen == N / 2);
        KTEST_EXPECT(root->qstats.drops - drops_before == N / 2 + 1);
    }

    dev_remove_pack(&pt);
    simeth_destroy(&pair);
}

// Two fq_codel instances on the two ends bound to one shared block see one filter list;
// putting the last binding frees the block, so its index can be used afresh.
void shared_block_serves_two_disciplines()
{
    simeth_pair pair;
    if (!KTEST_EXPECT(simeth_create(&pair, &init_net, &init_net, 16) == 0))
        return;
    rtnl_lock();
    Qdisc* qa = pair.a->tx_queues[0].qdisc;
    Qdisc* qb = pair.b->tx_queues[0].qdisc;
    tcf_proto* head_a = nullptr;
    tcf_proto* head_b = nullptr;
    tcf_block_bind_info ea = {TCF_BINDER_UNSPEC, tcf_head_change_default, &head_a, 41};
    tcf_block_bind_info eb = {TCF_BINDER_UNSPEC, tcf_head_change_default, &head_b, 41};
    tcf_block* ba = nullptr;
    tcf_block* bb = nullptr;
    bool bound = KTEST_EXPECT(tcf_block_get_ext(&ba, qa, &ea, nullptr) == 0);
    bound &= KTEST_EXPECT(tcf_block_get_ext(&bb, qb, &eb, nullptr) == 0);
    KTEST_EXPECT(ba && ba == bb);
    if (bound && ba == bb) {
        KTEST_EXPECT(add_mark_filter(ba, 1, 7, TC_ACT_OK));
        KTEST_EXPECT(head_a && head_a == head_b);
    }
    if (bb)
        tcf_block_put_ext(bb, qb, &eb);
    if (ba)
        tcf_block_put_ext(ba, qa, &ea);
    KTEST_EXPECT(tcf_block_lookup_index(&init_net, 41) == nullptr);
    rtnl_unlock();
    simeth_destroy(&pair);
}

}  // namespace

extern const test_case cls_cases[] = {
    {"testmark filter drops and passes by mark on simeth", filter_drops_and_passes_by_mark_on_simeth},
    {"shared classifier block serves two disciplines", shared_block_serves_two_disciplines},
};
extern const unsigned cls_case_count = ARRAY_SIZE(cls_cases);

}  // namespace varnu::ktest
