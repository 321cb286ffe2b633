// The fifo family's limits and the blackhole discipline.
#include "qdisc_fixture.h"

namespace varnu::qdisctest {
namespace {

using FifoTest = QdiscTest;

// Builds one attribute of type 2: a 4-byte header whose length of 8 includes itself, then the
// limit in host byte order. as_attr only points into the returned vector, so the caller has to
// keep it alive while the discipline's init reads it.
std::vector<u8> limit_opt(u32 limit)
{
    std::vector<u8> b(8);
    nla_header hdr = {8, 2};
    memcpy(b.data(), &hdr, 4);
    memcpy(b.data() + 4, &limit, 4);
    return b;
}

// Limits with and without options, the bypass flag, and what each kind does once full.
TEST_F(FifoTest, LimitsBypassAndOverflow)
{
    net_device* dev = make_dev(1);
    struct row {
        const char* name;
        const Qdisc_ops* ops;
        int limit;  // -1: no options
        u32 want_limit;
        bool bypass;
        int sends;  // 100-byte packets offered
        u32 qlen, drops;
        int last_rc;
        u32 first_left;  // the flow of the packet at the head afterwards, ~0 when empty
    } rows[] = {
        {"pfifo default", &pfifo_qdisc_ops, -1, 1000, true, 3, 3, 0, XMIT_SUCCESS, 0},
        {"pfifo 2", &pfifo_qdisc_ops, 2, 2, true, 3, 2, 1, XMIT_DROP, 0},
        {"pfifo 0", &pfifo_qdisc_ops, 0, 0, false, 2, 0, 2, XMIT_DROP, ~0u},
        {"head drop 2", &pfifo_head_drop_qdisc_ops, 2, 2, true, 3, 2, 1, XMIT_CN, 1},
        {"head drop 0", &pfifo_head_drop_qdisc_ops, 0, 0, false, 2, 1, 2, XMIT_CN, 1},
        {"bfifo default", &bfifo_qdisc_ops, -1, 1514000, true, 3, 3, 0, XMIT_SUCCESS, 0},
        {"bfifo 250", &bfifo_qdisc_ops, 250, 250, false, 3, 2, 1, XMIT_DROP, 0},
    };
    for (const row& r : rows) {
        // For the rows with -1 this encodes 0xffffffff, which is never read because a null option
        // is passed instead. The default limits then come from the device: 1000 packets for pfifo,
        // and 1000 * (1500 + 14) = 1514000 bytes for bfifo.
        std::vector<u8> opt = limit_opt(u32(r.limit));
        Qdisc* q = make_qdisc(dev, r.ops, r.limit < 0 ? nullptr : as_attr(opt));
        EXPECT_EQ(q->limit, r.want_limit) << r.name;
        EXPECT_EQ(bool(q->flags & QDISC_F_CAN_BYPASS), r.bypass) << r.name;
        int rc = -1;
        // Each packet carries its send order as its hash, so the head left behind shows which end
        // lost one: with a limit of 2 and three sends, pfifo keeps 0 and 1, head drop keeps 1 and
        // 2. With 250 bytes, two packets make 200 and a third would make 300.
        for (int i = 0; i < r.sends; i++)
            rc = enqueue(q, pkt(u32(i)));
        EXPECT_EQ(rc, r.last_rc) << r.name;
        EXPECT_EQ(q->q.qlen, r.qlen) << r.name;
        // pkt's default frame is 14 + 86 = 100 bytes.
        EXPECT_EQ(q->qstats.backlog, r.qlen * 100) << r.name;
        EXPECT_EQ(q->qstats.drops, r.drops) << r.name;
        // Peeking leaves the packet queued, so the drain below still has to return qlen packets.
        skbuff* head = q->ops->peek(q);
        EXPECT_EQ(head ? head->hdr.hash : ~0u, r.first_left) << r.name;
        std::vector<u32> out = drain(q);
        EXPECT_EQ(out.size(), r.qlen) << r.name;
        // Checked after the drain because sent packets are counted at dequeue; dropped ones do not
        // appear here.
        EXPECT_EQ(q->bstats.packets, r.qlen) << r.name;
        qdisc_put(q);
    }
}

// Short options are refused; fifo_set_limit changes only the fifo kinds.
TEST_F(FifoTest, OptionsAndSetLimit)
{
    net_device* dev = make_dev(1);
    // The 4-byte header leaves 2 bytes of payload, too few for the u32 limit.
    std::vector<u8> shortopt(6);
    nla_header hdr = {6, 2};
    memcpy(shortopt.data(), &hdr, 4);
    int err = 0;
    // make_qdisc returns the instance even when init fails, so it can still be used below and must
    // be put.
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops, as_attr(shortopt), 0, &err);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(fifo_set_limit(q, 7), 0);
    EXPECT_EQ(q->limit, 7u);
    qdisc_put(q);

    Qdisc* fq = make_qdisc(dev, &fq_codel_qdisc_ops);
    u32 before = fq->limit;
    // A discipline of another kind is no error: the call returns 0 and leaves the limit alone.
    EXPECT_EQ(fifo_set_limit(fq, 7), 0);
    EXPECT_EQ(fq->limit, before);
    qdisc_put(fq);

    Qdisc* parent = make_qdisc(dev, &pfifo_qdisc_ops);
    parent->handle = 0x00050000;
    Qdisc* child = fifo_create_dflt(parent, &bfifo_qdisc_ops, 3000, nullptr);
    ASSERT_FALSE(IS_ERR(child));
    // The parent's major number 5 with minor 1.
    EXPECT_EQ(child->parent, 0x00050001u);
    EXPECT_EQ(child->limit, 3000u);
    qdisc_put(child);
    qdisc_put(parent);
}

// blackhole frees every packet and counts it, yet reports success without a counted drop.
TEST_F(FifoTest, BlackholeSwallowsEverything)
{
    net_device* dev = make_dev(1);
    Qdisc* q = make_qdisc(dev, &blackhole_qdisc_ops);
    for (int i = 0; i < 3; i++) {
        int rc = enqueue(q, pkt(u32(i)));
        EXPECT_EQ(rc, XMIT_SUCCESS | XMIT_BYPASS);
        // The bypass flag lies outside XMIT_MASK, so a caller that masks the code sees plain
        // success.
        EXPECT_EQ(rc & XMIT_MASK, XMIT_SUCCESS);
    }
    EXPECT_EQ(q->qstats.drops, 3u);
    EXPECT_EQ(q->dequeue(q), nullptr);
    qdisc_put(q);
}

}  // namespace
}  // namespace varnu::qdisctest
