// Disciplines on devices: the defaults at the first activation (fq_codel, noqueue, mq with
// per-queue children), activation waiting for the carrier, deactivation, the default by
// name, and the transmit watchdog on the virtual clock.
#include "qdisc_fixture.h"

#include <varnu/if_vlan.h>

#include <vector>

namespace varnu::qdisctest {
namespace {

using AttachTest = QdiscTest;

// A single-queue device gets one fq_codel instance marked as feeding one queue, parent root,
// handle 0; the root is that instance with a second reference.
TEST_F(AttachTest, SingleQueueDeviceGetsFqCodel)
{
    net_device* dev = make_dev(1);
    rtnl_lock();
    dev_activate(dev);
    Qdisc* q = dev->tx_queues[0].qdisc_saved;
    EXPECT_EQ(q->ops, &fq_codel_qdisc_ops);
    EXPECT_EQ(q->flags & (QDISC_F_ONE_TXQ | QDISC_F_NO_PARENT), QDISC_F_ONE_TXQ | QDISC_F_NO_PARENT);
    EXPECT_EQ(q->parent, TC_HANDLE_ROOT);
    EXPECT_EQ(q->handle, 0u);
    EXPECT_EQ(dev->qdisc, q);
    EXPECT_EQ(refcount_read(&q->refcnt), 2u);
    EXPECT_EQ(dev->tx_queues[0].qdisc, q);
    EXPECT_FALSE(test_bit(QDISC_STATE_DEACTIVATED, &q->state));

    dev_deactivate(dev);
    EXPECT_EQ(dev->tx_queues[0].qdisc, &noop_qdisc);
    EXPECT_TRUE(test_bit(QDISC_STATE_DEACTIVATED, &q->state));
    // A configured root survives close and open.
    dev_activate(dev);
    EXPECT_EQ(dev->qdisc, q);
    EXPECT_EQ(dev->tx_queues[0].qdisc, q);
    rtnl_unlock();
}

// The no-queue flag gives noqueue on every queue, even with several queues.
TEST_F(AttachTest, NoQueueDeviceGetsNoqueueEverywhere)
{
    net_device* dev = make_dev(3, DEV_PRIV_NO_QUEUE);
    rtnl_lock();
    dev_activate(dev);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(dev->tx_queues[i].qdisc_saved->ops, &noqueue_qdisc_ops) << i;
        EXPECT_EQ(dev->tx_queues[i].qdisc->enqueue, nullptr) << i;
    }
    rtnl_unlock();
}

// Without carrier the defaults are attached but noop stays active and no watchdog runs.
TEST_F(AttachTest, ActivationWaitsForCarrier)
{
    net_device* dev = make_dev(1);
    set_bit(DEV_STATE_NOCARRIER, &dev->state);
    rtnl_lock();
    dev_activate(dev);
    EXPECT_EQ(dev->tx_queues[0].qdisc_saved->ops, &fq_codel_qdisc_ops);
    EXPECT_EQ(dev->tx_queues[0].qdisc, &noop_qdisc);
    EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
    rtnl_unlock();
}

// mq on a device of 4 queues of which 2 are real: children 1 and 2 of the default kind in the
// device's table, 3 and 4 fq_codel outside it, parents 0:1 to 0:4; raising the real count to 3
// enters child 3.
TEST_F(AttachTest, MultiQueueDeviceGetsMqWithChildren)
{
    net_device* dev = make_dev(4);
    dev->real_num_tx_queues = 2;
    rtnl_lock();
    ASSERT_EQ(qdisc_set_default_by_name("pfifo"), 0);
    dev_activate(dev);
    Qdisc* root = dev->qdisc;
    EXPECT_EQ(root->ops, &mq_qdisc_ops);
    EXPECT_TRUE(root->flags & QDISC_F_MQ_ROOT);
    auto in_table = [&](Qdisc* c) {
        for (Qdisc* q : hlist_entries(&dev->qdisc_by_handle[0], &Qdisc::hash))
            if (q == c)
                return true;
        return false;
    };
    for (unsigned n = 0; n < 4; n++) {
        Qdisc* c = dev->tx_queues[n].qdisc_saved;
        EXPECT_EQ(c->ops, n < 2 ? &pfifo_qdisc_ops : &fq_codel_qdisc_ops) << n;
        EXPECT_EQ(c->parent, n + 1) << n;
        EXPECT_TRUE(c->flags & QDISC_F_ONE_TXQ) << n;
        EXPECT_EQ(in_table(c), n < 2) << n;
        EXPECT_EQ(dev->tx_queues[n].qdisc, c) << n;
    }
    netdev_qdisc_real_num_tx_changed(dev, 3);
    dev->real_num_tx_queues = 3;
    EXPECT_TRUE(in_table(dev->tx_queues[2].qdisc_saved));
    EXPECT_FALSE(in_table(dev->tx_queues[3].qdisc_saved));

    // The class view: class n is queue n - 1; minor 0 and beyond the count are not classes.
    EXPECT_EQ(mq_qdisc_ops.cl_ops->find(root, 0x00000003), 3ul);
    EXPECT_EQ(mq_qdisc_ops.cl_ops->find(root, 0x00000000), 0ul);
    EXPECT_EQ(mq_qdisc_ops.cl_ops->find(root, 0x00000005), 0ul);
    EXPECT_EQ(mq_qdisc_ops.cl_ops->leaf(root, 2), dev->tx_queues[1].qdisc_saved);
    EXPECT_EQ(mq_qdisc_ops.cl_ops->leaf(root, 5), nullptr);

    // The mq's counters are the sum of its children's.
    local_bh_disable();
    EXPECT_EQ(qdisc_xmit_skb(pkt(1), dev->tx_queues[1].qdisc, dev, &dev->tx_queues[1]), XMIT_SUCCESS);
    local_bh_enable();
    EXPECT_EQ(mq_qdisc_ops.dump(root, nullptr), 0);
    EXPECT_EQ(root->bstats.packets, 1u);
    rtnl_unlock();
}

// mq refuses a single-queue device and a parent other than the root.
TEST_F(AttachTest, MqNeedsSeveralQueuesAndTheRoot)
{
    net_device* one = make_dev(1);
    int err = 0;
    Qdisc* q = qdisc_alloc_instance(&one->tx_queues[0], &mq_qdisc_ops, nullptr);
    q->parent = TC_HANDLE_ROOT;
    EXPECT_EQ(mq_qdisc_ops.init(q, nullptr, nullptr), -EOPNOTSUPP);
    qdisc_put(q);
    net_device* four = make_dev(4);
    q = qdisc_alloc_instance(&four->tx_queues[0], &mq_qdisc_ops, nullptr);
    q->parent = 0x00010001;
    EXPECT_EQ(mq_qdisc_ops.init(q, nullptr, nullptr), -EOPNOTSUPP);
    (void)err;
    qdisc_put(q);
}

// The default by name: "fq_codel" until changed; an unknown name is ENOENT after the module
// request and leaves the default; the single-queue default stays fq_codel regardless.
TEST_F(AttachTest, DefaultDisciplineByName)
{
    char name[16];
    qdisc_get_default_name(name, sizeof(name));
    EXPECT_STREQ(name, "fq_codel");
    EXPECT_EQ(qdisc_set_default_by_name("nosuch"), -ENOENT);
    qdisc_get_default_name(name, sizeof(name));
    EXPECT_STREQ(name, "fq_codel");
    char small[4];
    qdisc_get_default_name(small, sizeof(small));
    EXPECT_STREQ(small, "fq_");
    ASSERT_EQ(qdisc_set_default_by_name("pfifo"), 0);
    net_device* dev = make_dev(1);
    rtnl_lock();
    dev_activate(dev);
    EXPECT_EQ(dev->qdisc->ops, &fq_codel_qdisc_ops);
    rtnl_unlock();
}

// A stopped queue older than the timeout: the report is made once for the system's life, the
// driver's tx-timeout on every expiry. A timeout of 0 becomes 1250 ticks.
TEST_F(AttachTest, WatchdogReportsAStoppedQueueOnce)
{
    net_device* dev = make_dev(2);
    dev->watchdog_timeo = 0;
    rtnl_lock();
    dev_activate(dev);
    rtnl_unlock();
    EXPECT_EQ(dev->watchdog_timeo, 1250);
    ASSERT_TRUE(timer_pending(&dev->watchdog_timer));
    dev->tx_queues[1].last_tx_jiffies = jiffies - 2000;
    set_bit(TXQ_STATE_DRV_XOFF, &dev->tx_queues[1].state);

    for (int i = 0; i < 1600 && drv.timeouts == 0; i++)
        tick();
    ASSERT_EQ(drv.timeouts, 1);
    EXPECT_EQ(drv.last_timeout_queue, 1u);
    // Re-armed a rounded 5 s on: one expiry in each 6 s.
    tick(1500);
    EXPECT_EQ(drv.timeouts, 2);
    tick(1500);
    EXPECT_EQ(drv.timeouts, 3);
    const char* msg = "NETDEV WATCHDOG: sim0 (";
    size_t at = log.find(msg);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("): transmit queue 1 timed out", at), std::string::npos) << log;
    EXPECT_EQ(log.find(msg, at + 1), std::string::npos) << "reported twice";
    EXPECT_EQ(dev->tx_queues[1].trans_timeout, unsigned(drv.timeouts));

    // Each expiry rescheduled the queues' disciplines; the test plays the transmit softirq.
    for (unsigned i = 0; i < 2; i++)
        clear_bit(QDISC_STATE_SCHED, &dev->tx_queues[i].qdisc_saved->state);
    set_softirq_pending(0);
    net_dev_path_init();
    rtnl_lock();
    dev_deactivate(dev);
    rtnl_unlock();
    EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
}

// Carrier changes of a device that is not registered change only the bit.
TEST_F(AttachTest, CarrierOfUnregisteredDeviceChangesOnlyTheBit)
{
    net_device* dev = make_dev(1);
    netif_carrier_off(dev);
    EXPECT_TRUE(test_bit(DEV_STATE_NOCARRIER, &dev->state));
    netif_carrier_on(dev);
    EXPECT_FALSE(test_bit(DEV_STATE_NOCARRIER, &dev->state));
    EXPECT_EQ(atomic_read(&dev->carrier_up_count), 0);
    EXPECT_EQ(atomic_read(&dev->carrier_down_count), 0);
}

// The latest start time among the queues, in the signed tick order.
TEST_F(AttachTest, TransmitStartIsTheLatestQueuesTime)
{
    net_device* dev = make_dev(3);
    dev->tx_queues[0].last_tx_jiffies = 1000;
    dev->tx_queues[1].last_tx_jiffies = 0;
    dev->tx_queues[2].last_tx_jiffies = 1500;
    EXPECT_EQ(dev_trans_start(dev), 1500ul);
    dev->tx_queues[2].last_tx_jiffies = 900;
    EXPECT_EQ(dev_trans_start(dev), 1000ul);
}

// A VLAN device sends through its real device, whose queues' times it reports.
TEST_F(AttachTest, TransmitStartOfAVlanDeviceIsItsRealDevicesTime)
{
    net_device* real = make_dev(1);
    real->tx_queues[0].last_tx_jiffies = 1234;
    constexpr size_t offset = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
    std::vector<u64> store((offset + sizeof(vlan_dev_state)) / sizeof(u64) + 1);
    net_device* vlan = new (store.data()) net_device();
    vlan->private_flags = DEV_PRIV_802_1Q_VLAN;
    vlan_dev_state_of(vlan)->lower = real;
    EXPECT_EQ(dev_trans_start(vlan), 1234ul);
    vlan->~net_device();
}

}  // namespace
}  // namespace varnu::qdisctest
