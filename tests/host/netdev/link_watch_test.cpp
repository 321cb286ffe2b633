// The link watch on a virtual clock: carrier changes reach the operational state and the
// queueing disciplines through the work item, ordinary events at most once a second, urgent
// ones (a queue switching on) at once; a device is queued once however often it fires.
#include <net/sch_generic.h>

#include "netdev_fixture.h"

namespace varnu::netdevtest {
namespace {

class LinkWatchTest : public NetdevTest {
protected:
    unsigned long start = 0;
    void SetUp() override
    {
        NetdevTest::SetUp();
        // A run now: the next ordinary one may come one second later.
        rtnl_lock();
        linkwatch_flush();
        rtnl_unlock();
        start = jiffies;
    }
    // The clock moves to `at` ticks after the start, the timer softirq runs, then the work.
    void advance_to(unsigned long at)
    {
        while (jiffies < start + at) {
            jiffies++;
            preempt_count_set(preempt_count() + SOFTIRQ_OFFSET);
            timer_wheel_softirq(nullptr);
            preempt_count_set(preempt_count() - SOFTIRQ_OFFSET);
        }
        workqueue_host_run_pending();
    }
    net_device* up_dev()
    {
        net_device* dev = registered("eth%d");
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        EXPECT_NE(dev->tx_queues[0].qdisc, &noop_qdisc) << "the queue is active";
        return dev;
    }
};

TEST_F(LinkWatchTest, CarrierLossWaitsForTheSecondAndGainWithIdleQueuesIsUrgent)
{
    net_device* dev = up_dev();
    recorder r;
    ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
    r.seen.clear();

    advance_to(10);
    netif_carrier_off(dev);
    EXPECT_TRUE(test_bit(DEV_STATE_LINKWATCH_PENDING, &dev->state));
    advance_to(200);
    EXPECT_EQ(dev->operstate, OPER_UNKNOWN) << "not urgent: waits for the one-second window";
    advance_to(270);  // one second after the last run, and the wheel's slack of a few ticks
    EXPECT_EQ(dev->operstate, OPER_DOWN);
    EXPECT_FALSE(test_bit(DEV_STATE_LINKWATCH_PENDING, &dev->state));
    EXPECT_EQ(dev->tx_queues[0].qdisc, &noop_qdisc) << "the queues were switched off";
    EXPECT_EQ(r.count(NETDEV_CHANGE), 1) << "the change is announced";
    EXPECT_FALSE(dev_get_flags(dev) & IFACE_LOWER_UP);

    // Within the next window, carrier comes back while the queues are still off: urgent.
    advance_to(280);
    netif_carrier_on(dev);
    workqueue_host_run_pending();
    EXPECT_EQ(dev->operstate, OPER_UP);
    EXPECT_NE(dev->tx_queues[0].qdisc, &noop_qdisc);
    EXPECT_TRUE(dev_get_flags(dev) & IFACE_RUNNING);
    EXPECT_EQ(atomic_read(&dev->carrier_down_count), 1);
    EXPECT_EQ(atomic_read(&dev->carrier_up_count), 1);
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    drop(dev);
}

TEST_F(LinkWatchTest, FiringTwiceQueuesOnceWithOneReference)
{
    net_device* dev = up_dev();
    advance_to(10);
    int refs = netdev_refcnt_read(dev);
    netif_carrier_off(dev);
    linkwatch_fire_event(dev);
    EXPECT_EQ(netdev_refcnt_read(dev), refs + 1);
    advance_to(270);
    EXPECT_EQ(netdev_refcnt_read(dev), refs) << "the reference went with the processing";
    EXPECT_EQ(dev->operstate, OPER_DOWN);
    drop(dev);
}

TEST_F(LinkWatchTest, OperationalStatePolicy)
{
    struct row {
        const char* what;
        bool carrier;
        bool dormant;
        u8 link_mode;
        bool stacked;  // the link index differs from the device's own
        u8 expect;
    } rows[] = {
        {"no carrier", false, false, LINK_MODE_DEFAULT, false, OPER_DOWN},
        {"no carrier below a stacked device", false, false, LINK_MODE_DEFAULT, true, OPER_LOWERLAYERDOWN},
        {"carrier and dormant", true, true, LINK_MODE_DEFAULT, false, OPER_DORMANT},
        {"dormant link mode", true, false, LINK_MODE_DORMANT, false, OPER_DORMANT},
        {"carrier", true, false, LINK_MODE_DEFAULT, false, OPER_UP},
    };
    for (const row& x : rows) {
        net_device* dev = registered("eth%d");
        if (x.stacked)
            drv.ops.get_iflink = [](const net_device*) { return 99; };
        dev->link_mode = x.link_mode;
        dev->operstate = OPER_UNKNOWN;
        if (x.dormant)
            set_bit(DEV_STATE_DORMANT, &dev->state);
        if (!x.carrier)
            set_bit(DEV_STATE_NOCARRIER, &dev->state);
        linkwatch_fire_event(dev);
        rtnl_lock();
        linkwatch_flush();
        rtnl_unlock();
        EXPECT_EQ(dev->operstate, x.expect) << x.what;
        drv.ops.get_iflink = nullptr;
        drop(dev);
    }
}

}  // namespace
}  // namespace varnu::netdevtest
