// Queueing disciplines on the running e500: a device that comes up (activation, as opening
// it does) gets its default discipline (fq_codel on a device with a queue, noqueue on one
// without), a frame sent through it reaches the driver, and deactivation puts the noop
// discipline back.
#include <net/sch_generic.h>
#include <varnu/bottom_half.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

unsigned frames_sent;

int count_xmit(skbuff* skb, net_device*)
{
    frames_sent++;
    consume_skb(skb);
    return DEV_XMIT_SENT;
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
    dev->private_flags |= DEV_PRIV_NO_QUEUE;
}

// The record as allocation leaves it, with one transmit queue.
struct test_device {
    net_device dev;
    netdev_tx_queue txq;
    int refs;
};

void default_discipline_attaches_when_the_device_comes_up()
{
    struct {
        void (*setup)(net_device*);
        const Qdisc_ops* want;
    } rows[] = {{queue_setup, &fq_codel_qdisc_ops}, {noqueue_setup, &noqueue_qdisc_ops}};
    for (auto& r : rows) {
        auto* t = static_cast<test_device*>(kzalloc(sizeof(test_device), GFP_KERNEL));
        if (!KTEST_EXPECT(t))
            return;
        net_device* dev = &t->dev;
        memcpy(dev->name, "qdt0", 5);
        dev->tx_queues = &t->txq;
        dev->num_tx_queues = dev->real_num_tx_queues = 1;
        t->txq.dev = dev;
        t->txq.lock_owner_cpu = -1;
        dev->ref_count = &t->refs;
        for (list_head* l : {&dev->napi_contexts, &dev->all_taps, &dev->type_handlers, &dev->close_link})
            list_init(l);
        dev->gso_segs_limit = 65535;
        r.setup(dev);
        rtnl_lock();
        netdev_init_qdiscs(dev);
        KTEST_EXPECT(dev->qdisc == &noop_qdisc);
        set_bit(DEV_STATE_PRESENT, &dev->state);
        set_bit(DEV_STATE_START, &dev->state);
        dev->flags |= IFACE_UP;
        dev_activate(dev);
        netdev_tx_queue* txq = &dev->tx_queues[0];
        KTEST_EXPECT(dev->qdisc->ops == r.want);
        KTEST_EXPECT(txq->qdisc_saved->ops == r.want);
        KTEST_EXPECT(txq->qdisc == txq->qdisc_saved);
        rtnl_unlock();

        if (r.want == &fq_codel_qdisc_ops) {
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
        dev_deactivate(dev);
        KTEST_EXPECT(txq->qdisc == &noop_qdisc);
        netdev_release_qdiscs(dev);
        rtnl_unlock();
        rcu_barrier();
        KTEST_EXPECT(t->refs == 0);
        kfree(t);
    }
}

// The figure of `make bench`: one 64-byte frame into fq_codel and out again (the discipline's
// part of a transmission), averaged over a run of frames. Under `-icount shift=0` a nanosecond
// of the clock is one guest instruction.
void fq_codel_frame_cost()
{
    auto* t = static_cast<test_device*>(kzalloc(sizeof(test_device), GFP_KERNEL));
    if (!KTEST_EXPECT(t))
        return;
    net_device* dev = &t->dev;
    dev->tx_queues = &t->txq;
    dev->num_tx_queues = dev->real_num_tx_queues = 1;
    t->txq.dev = dev;
    dev->ref_count = &t->refs;
    queue_setup(dev);
    Qdisc* q = qdisc_create_dflt(&t->txq, &fq_codel_qdisc_ops, TC_HANDLE_ROOT, nullptr);
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!KTEST_EXPECT(q && skb)) {
        kfree_skb(skb);
        qdisc_put(q);
        kfree(t);
        return;
    }
    memset(skb_put(skb, 64), 0, 64);
    skb->hdr.hash = 0x12345678;
    skb->hdr.hash_l4 = 1;
    qdisc_cb(skb)->pkt_len = skb->len;
    constexpr unsigned FRAMES = 1000;
    bool ok = true;
    local_bh_disable();
    u64 start = ktime_get_ns();
    for (unsigned i = 0; i < FRAMES; i++) {
        skbuff* to_free = nullptr;
        ok &= q->enqueue(skb, q, &to_free) == XMIT_SUCCESS;
        ok &= q->dequeue(q) == skb;
    }
    u64 ns = ktime_get_ns() - start;
    local_bh_enable();
    KTEST_EXPECT(ok);
    printk(KERN_INFO "bench: fq_codel enqueue and dequeue of a 64-byte frame: %llu instructions\n", ns / FRAMES);
    kfree_skb(skb);
    qdisc_put(q);
    rcu_barrier();
    kfree(t);
}

}  // namespace

extern const test_case qdisc_bench_cases[] = {
    {"fq_codel frame cost", fq_codel_frame_cost},
};
extern const unsigned qdisc_bench_case_count = ARRAY_SIZE(qdisc_bench_cases);

extern const test_case qdisc_cases[] = {
    {"default qdisc on device up", default_discipline_attaches_when_the_device_comes_up},
};
extern const unsigned qdisc_case_count = ARRAY_SIZE(qdisc_cases);

}  // namespace varnu::ktest
