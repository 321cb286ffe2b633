// The transmit run: batches to the driver, the requeue list when the driver is busy or the
// queue is stopped, the quota, parked packets of another queue, and the built-in noop and
// noqueue disciplines.
#include "qdisc_fixture.h"

namespace varnu::qdisctest {
namespace {

class RunTest : public QdiscTest {
protected:
    // Runs the discipline as the transmit softirq does.
    static void run(Qdisc* q) { qdisc_run(q); }
    static void stop(netdev_tx_queue* txq) { set_bit(TXQ_STATE_DRV_XOFF, &txq->state); }
    static void wake(netdev_tx_queue* txq) { clear_bit(TXQ_STATE_DRV_XOFF, &txq->state); }
    // Takes the discipline off the softirq's list again (the test plays the softirq).
    static void unschedule(Qdisc* q)
    {
        clear_bit(QDISC_STATE_SCHED, &q->state);
        set_softirq_pending(0);
        net_dev_path_init();
    }
};

std::vector<u32> seq(u32 from, u32 n)
{
    std::vector<u32> v;
    for (u32 i = 0; i < n; i++)
        v.push_back(from + i);
    return v;
}

// A busy driver: the batch lands on the requeue list in order, the requeue counter grows by
// the batch, qlen and backlog include it, and the next run sends the requeued packets first.
TEST_F(RunTest, BusyDriverRequeuesTheBatchInOrder)
{
    net_device* dev = make_dev(2);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    for (u32 i = 0; i < 5; i++)
        ASSERT_EQ(enqueue(q, pkt(i)), XMIT_SUCCESS);
    drv.codes = {DEV_XMIT_SENT, DEV_XMIT_BUSY};
    run(q);
    EXPECT_EQ(drv.sent, seq(0, 1));
    EXPECT_EQ(q->qstats.requeues, 4u);
    EXPECT_EQ(q->q.qlen, 4u);
    EXPECT_EQ(q->qstats.backlog, 400u);
    EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
    unschedule(q);

    run(q);
    EXPECT_EQ(drv.sent, seq(0, 5));
    EXPECT_EQ(q->q.qlen, 0u);
    EXPECT_EQ(q->qstats.backlog, 0u);
    qdisc_put(q);
}

// A code that is neither completion nor busy is reported (rate-limited) and treated as busy.
TEST_F(RunTest, UnknownDriverCodeIsReportedAndRequeued)
{
    net_device* dev = make_dev(2);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    ASSERT_EQ(enqueue(q, pkt(7)), XMIT_SUCCESS);
    drv.codes = {17};
    run(q);
    EXPECT_NE(log.find("BUG sim0 code 17 qlen 0"), std::string::npos) << log;
    EXPECT_EQ(q->q.qlen, 1u);
    EXPECT_EQ(q->qstats.requeues, 1u);
    unschedule(q);
    run(q);
    EXPECT_EQ(drv.sent, seq(7, 1));
    qdisc_put(q);
}

// A queue stopped before the driver call: no driver call, the packets requeued silently, and
// nothing is sent until the queue wakes.
TEST_F(RunTest, StoppedQueueKeepsPacketsUntilWoken)
{
    net_device* dev = make_dev(2);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(enqueue(q, pkt(i)), XMIT_SUCCESS);
    stop(&dev->tx_queues[0]);
    run(q);
    EXPECT_TRUE(drv.sent.empty());
    EXPECT_EQ(q->q.qlen, 3u);
    EXPECT_EQ(log.find("BUG"), std::string::npos);
    unschedule(q);
    run(q);  // the requeued head's queue is still stopped: nothing moves
    EXPECT_TRUE(drv.sent.empty());
    EXPECT_FALSE(test_bit(QDISC_STATE_SCHED, &q->state));
    wake(&dev->tx_queues[0]);
    run(q);
    EXPECT_EQ(drv.sent, seq(0, 3));
    qdisc_put(q);
}

// A single-queue discipline whose queue is stopped ends the run without dequeuing.
TEST_F(RunTest, OneQueueDisciplineOnStoppedQueueDequeuesNothing)
{
    net_device* dev = make_dev(1);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    q->flags |= QDISC_F_ONE_TXQ;
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(enqueue(q, pkt(i)), XMIT_SUCCESS);
    stop(&dev->tx_queues[0]);
    run(q);
    EXPECT_EQ(q->q.qlen, 3u);
    EXPECT_EQ(q->bstats.packets, 0u);
    EXPECT_EQ(q->qstats.requeues, 0u);
    qdisc_put(q);
}

// More packets than the quota of 64: the run stops after the batch that uses the quota up and
// reschedules itself rather than looping on.
TEST_F(RunTest, QuotaEndsTheRunAfterWholeBatches)
{
    net_device* dev = make_dev(2);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    for (u32 i = 0; i < 100; i++)
        ASSERT_EQ(enqueue(q, pkt(i)), XMIT_SUCCESS);
    run(q);
    // Batches of nine: seven of them (63) leave one packet of quota, the eighth ends the run.
    EXPECT_EQ(drv.sent.size(), 72u);
    EXPECT_TRUE(test_bit(QDISC_STATE_SCHED, &q->state));
    unschedule(q);
    run(q);
    EXPECT_EQ(drv.sent, seq(0, 100));
    qdisc_put(q);
}

// Count-limited bulk: a packet of another queue ends the batch and is parked; it goes first
// on the next run.
TEST_F(RunTest, PacketOfAnotherQueueIsParkedAndSentNext)
{
    net_device* dev = make_dev(2);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    for (u32 i = 0; i < 4; i++)
        ASSERT_EQ(enqueue(q, pkt(i, 86, i == 2 ? 1 : 0)), XMIT_SUCCESS);
    stop(&dev->tx_queues[1]);
    run(q);
    EXPECT_EQ(drv.sent, seq(0, 2));
    EXPECT_EQ(q->skb_bad_txq.qlen, 1u);
    EXPECT_EQ(q->q.qlen, 2u);  // the parked packet and packet 3
    wake(&dev->tx_queues[1]);
    run(q);
    EXPECT_EQ(drv.sent, (std::vector<u32>{0, 1, 2, 3}));
    qdisc_put(q);
}

// The enqueue entry: a bypassable empty discipline sends at once, counting the packet; a
// deactivated one drops; noop drops with congestion; noqueue has no enqueue at all.
TEST_F(RunTest, TransmitEntryBypassesDropsAndQueues)
{
    net_device* dev = make_dev(2);
    netdev_tx_queue* txq = &dev->tx_queues[0];
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    ASSERT_TRUE(q->flags & QDISC_F_CAN_BYPASS);
    local_bh_disable();
    EXPECT_EQ(qdisc_xmit_skb(pkt(1), q, dev, txq), XMIT_SUCCESS);
    EXPECT_EQ(drv.sent, seq(1, 1));
    EXPECT_EQ(q->bstats.packets, 1u);

    stop(txq);
    EXPECT_EQ(qdisc_xmit_skb(pkt(2), q, dev, txq), XMIT_SUCCESS);
    EXPECT_EQ(q->q.qlen, 1u);
    unschedule(q);
    set_bit(QDISC_STATE_DEACTIVATED, &q->state);
    EXPECT_EQ(qdisc_xmit_skb(pkt(3), q, dev, txq), XMIT_DROP);
    EXPECT_EQ(q->q.qlen, 1u);
    local_bh_enable();

    skbuff* to_free = nullptr;
    skbuff* skb = pkt(4);
    EXPECT_EQ(noop_qdisc.enqueue(skb, &noop_qdisc, &to_free), XMIT_CN);
    EXPECT_EQ(to_free, skb);
    kfree_skb_list(to_free);
    qdisc_put(&noop_qdisc);  // built in: nothing happens
    EXPECT_EQ(noop_qdisc.ops, &noop_qdisc_ops);
    EXPECT_EQ(noop_qdisc.dev_queue->qdisc, &noop_qdisc);
    EXPECT_EQ(noop_qdisc.dev_queue->qdisc_saved, &noop_qdisc);
    EXPECT_EQ(qdisc_dev(&noop_qdisc), nullptr);

    Qdisc* nq = make_qdisc(dev, &noqueue_qdisc_ops, nullptr, 1);
    EXPECT_EQ(nq->enqueue, nullptr);
    qdisc_put(nq);
    qdisc_put(q);
}

// Packets queued while the driver takes a bypassed one (the root lock is dropped for it) leave
// in the same call, after it.
Qdisc* meanwhile_q;
TEST_F(RunTest, PacketsQueuedDuringABypassedTransmitLeaveAfterIt)
{
    net_device* dev = make_dev(1);
    netdev_tx_queue* txq = &dev->tx_queues[0];
    meanwhile_q = make_qdisc(dev, &pfifo_qdisc_ops);
    ASSERT_TRUE(meanwhile_q->flags & QDISC_F_CAN_BYPASS);
    drv.meanwhile = [] {
        EXPECT_EQ(enqueue(meanwhile_q, pkt(2)), XMIT_SUCCESS);
        EXPECT_EQ(enqueue(meanwhile_q, pkt(3)), XMIT_SUCCESS);
    };
    local_bh_disable();
    EXPECT_EQ(qdisc_xmit_skb(pkt(1), meanwhile_q, dev, txq), XMIT_SUCCESS);
    local_bh_enable();
    EXPECT_EQ(drv.sent, seq(1, 3));
    EXPECT_EQ(meanwhile_q->q.qlen, 0u);
    EXPECT_EQ(meanwhile_q->qstats.backlog, 0u);
    qdisc_put(meanwhile_q);
}

// Reset frees what waits, requeued packets included, and keeps the drop and requeue counters.
TEST_F(RunTest, ResetKeepsDropAndRequeueCounters)
{
    net_device* dev = make_dev(2);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(enqueue(q, pkt(i)), XMIT_SUCCESS);
    drv.codes = {DEV_XMIT_BUSY};
    run(q);
    unschedule(q);
    q->qstats.drops = 5;
    rtnl_lock();
    qdisc_reset(q);
    rtnl_unlock();
    EXPECT_EQ(q->q.qlen, 0u);
    EXPECT_EQ(q->qstats.backlog, 0u);
    EXPECT_EQ(q->gso_skb.qlen, 0u);
    EXPECT_EQ(q->qstats.requeues, 3u);
    EXPECT_EQ(q->qstats.drops, 5u);
    qdisc_put(q);
}

// Instances are 64-byte aligned with the private area after the rounded-up record; a
// missing queue is refused.
TEST_F(RunTest, InstancesAreAlignedAndNeedAQueue)
{
    net_device* dev = make_dev(1);
    Qdisc* q = qdisc_alloc_instance(&dev->tx_queues[0], &fq_codel_qdisc_ops, nullptr);
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(reinterpret_cast<unsigned long>(q) % 64, 0u);
    EXPECT_EQ(refcount_read(&q->refcnt), 1u);
    EXPECT_TRUE(q->empty);
    qdisc_put(q);
    nl_ext_ack ack = {};
    EXPECT_EQ(PTR_ERR(qdisc_alloc_instance(nullptr, &pfifo_qdisc_ops, &ack)), -EINVAL);
    EXPECT_STREQ(ack.msg, "No device queue given");
}

// Swapping filter lists alternates between the two slots; null publishes none.
TEST_F(RunTest, MiniQdiscSwapAlternatesSlots)
{
    net_device* dev = make_dev(1);
    Qdisc* q = make_qdisc(dev, &pfifo_qdisc_ops);
    mini_qdisc_pair pair = {};
    mini_qdisc* published = nullptr;
    mini_qdisc_pair_init(&pair, q, &published);
    auto* a = reinterpret_cast<tcf_proto*>(0x1000);
    auto* b = reinterpret_cast<tcf_proto*>(0x2000);
    mini_qdisc_pair_swap(&pair, a);
    EXPECT_EQ(published, &pair.miniq1);
    EXPECT_EQ(published->filter_list, a);
    mini_qdisc_pair_swap(&pair, b);
    EXPECT_EQ(published, &pair.miniq2);
    EXPECT_EQ(published->filter_list, b);
    mini_qdisc_pair_swap(&pair, a);
    EXPECT_EQ(published, &pair.miniq1);
    mini_qdisc_pair_swap(&pair, nullptr);
    EXPECT_EQ(published, nullptr);
    qdisc_put(q);
}

}  // namespace
}  // namespace varnu::qdisctest
