// fq_codel choosing flows through the classifier block: the filters' answers map to a flow, a
// drop or a stolen packet, as the enqueue result and the counters show.
#include "tcblock_fixture.h"

namespace varnu::tcblocktest {
namespace {

TEST_F(TcBlockTest, FqCodelTakesItsFlowFromTheFilters)
{
    Qdisc* q = make_q("fq%d", &fq_codel_qdisc_ops);
    ASSERT_EQ(fq_codel_qdisc_ops.init(q, nullptr, nullptr), 0);
    auto* priv = qdisc_priv<fq_codel_priv>(q);
    ASSERT_NE(priv->block, nullptr);
    const Qdisc_class_ops* cops = fq_codel_qdisc_ops.cl_ops;
    EXPECT_EQ(cops->tcf_block(q, 0, nullptr), priv->block);
    EXPECT_EQ(cops->tcf_block(q, 1, nullptr), nullptr) << "flows take no filters";

    add_filter(priv->block, 0, 1, 0x1, TC_ACT_DROP);
    add_filter(priv->block, 0, 2, 0x2, TC_ACT_OK, 0x10007);
    add_filter(priv->block, 0, 3, 0x3, TC_ACT_STOLEN);
    add_filter(priv->block, 0, 4, 0x4, TC_ACT_OK, 0x10000 + 5000);  // beyond the 1024 flows
    ASSERT_NE(priv->filter_list, nullptr);

    struct {
        u32 mark;
        int rc;
        u32 drops;  // the discipline's drop counter afterwards
        u32 qlen;
        u32 flow7;  // packets in flow 7 (index 6)
    } cases[] = {
        {0x1, XMIT_BYPASS, 1, 0, 0},   // dropped by the filter: counted
        {0x2, XMIT_SUCCESS, 1, 1, 1},  // class id minor 7: flow 7
        {0x3, XMIT_STOLEN, 1, 1, 1},   // consumed: not a drop
        {0x4, XMIT_BYPASS, 2, 1, 1},   // no such flow
        {0x9, XMIT_BYPASS, 3, 1, 1},   // no filter answers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        skbuff* skb = marked(c.mark);
        qdisc_cb(skb)->pkt_len = skb->len;
        skbuff* to_free = nullptr;
        rcu_read_lock();
        int rc = q->enqueue(skb, q, &to_free);
        rcu_read_unlock();
        kfree_skb_list(to_free);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(q->qstats.drops, c.drops);
        EXPECT_EQ(q->q.qlen, c.qlen);
        EXPECT_EQ(priv->flows[6].head != nullptr ? 1u : 0u, c.flow7);
    }
    // As the configuration path does: under RTNL, whose release frees the reset's packets.
    rtnl_lock();
    fq_codel_reset(q);
    fq_codel_destroy(q);
    rtnl_unlock();
}

}  // namespace
}  // namespace varnu::tcblocktest
