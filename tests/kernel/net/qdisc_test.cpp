// Queueing disciplines on the running e500: a device that comes up gets its default
// discipline (fq_codel on a device with a queue, noqueue on one without), a frame sent
// through it reaches the driver, and closing the device puts the noop discipline back.
#include <net/sch_generic.h>
#include <varnu/bottom_half.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

unsigned frames_sent;

int count_xmit(skbuff* skb, net_device*)
{
    frames_sent++;
    consume_skb(skb);
    return NETDEV_TX_OK;
}

const netdev_driver_ops counting_ops = {
    .start_xmit = count_xmit,
};

void queue_setup(net_device* dev)
{
    dev->mtu = 1500;
    dev->hard_header_len = 14;
    dev->ops = &counting_ops;
}

void noqueue_setup(net_device* dev)
{
    queue_setup(dev);
    dev->tx_queue_len = 0;  // a device without a queue
}

void default_discipline_attaches_when_the_device_comes_up()
{
    struct {
        void (*setup)(net_device*);
        const Qdisc_ops* want;
    } rows[] = {{queue_setup, &fq_codel_qdisc_ops}, {noqueue_setup, &noqueue_qdisc_ops}};
    for (auto& r : rows) {
        net_device* dev = alloc_netdev(0, "qdt%d", 0, r.setup);
        if (!KTEST_EXPECT(dev))
            return;
        rtnl_lock();
        int err = register_netdevice(dev);
        KTEST_EXPECT(err == 0);
        if (err) {
            rtnl_unlock();
            free_netdev(dev);
            return;
        }
        KTEST_EXPECT(dev->qdisc == &noop_qdisc);
        KTEST_EXPECT(dev_open(dev, nullptr) == 0);
        netdev_tx_queue* txq = &dev->tx_queues[0];
        KTEST_EXPECT(dev->qdisc->ops == r.want);
        KTEST_EXPECT(txq->qdisc_saved->ops == r.want);
        rtnl_unlock();

        if (r.want == &fq_codel_qdisc_ops) {
            KTEST_EXPECT(txq->qdisc == txq->qdisc_saved);
            KTEST_EXPECT(txq->qdisc->flags & QDISC_F_ONE_TXQ);
            frames_sent = 0;
            skbuff* skb = alloc_skb(128, GFP_KERNEL);
            if (KTEST_EXPECT(skb)) {
                memset(skb_put(skb, 64), 0, 64);
                skb->dev = dev;
                qdisc_cb(skb)->pkt_len = skb->len;
                local_bh_disable();
                KTEST_EXPECT(qdisc_xmit_skb(skb, txq->qdisc, dev, txq) == XMIT_SUCCESS);
                local_bh_enable();
                KTEST_EXPECT(frames_sent == 1);
                KTEST_EXPECT(txq->qdisc->bstats.packets == 1);
            }
        } else {
            KTEST_EXPECT(txq->qdisc->enqueue == nullptr);
        }

        rtnl_lock();
        dev_close(dev);
        KTEST_EXPECT(txq->qdisc == &noop_qdisc);
        unregister_netdevice(dev);
        rtnl_unlock();
        netdev_finish_unregister_list();
        free_netdev(dev);
    }
}

}  // namespace

extern const test_case qdisc_cases[] = {
    {"default qdisc on device up", default_discipline_attaches_when_the_device_comes_up},
};
extern const unsigned qdisc_case_count = ARRAY_SIZE(qdisc_cases);

}  // namespace varnu::ktest
