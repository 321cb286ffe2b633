// Registration and unregistration: the driver's init and uninit, preset indexes, the queue
// length default, listeners that refuse a device (at registration and when they join late),
// and the wait for a device's last reference with its messages on a virtual clock.
#include "netdev_fixture.h"

namespace varnu::netdevtest {
namespace {

using RegisterTest = NetdevTest;

TEST_F(RegisterTest, PresetIndexInUseGivesEBUSYAfterInitAndRunsUninit)
{
    net_device* a = registered("eth0");
    net_device* b = make_dev("eth1");
    b->ifindex = a->ifindex;
    rtnl_lock();
    EXPECT_EQ(register_netdevice(b), -EBUSY);
    rtnl_unlock();
    EXPECT_EQ(drv.inits, 2);
    EXPECT_EQ(drv.uninits, 1) << "uninit of the refused device";
    EXPECT_EQ(b->reg_state, DEV_REG_UNINITIALIZED);
    free_netdev(b);
    drop(a);
}

TEST_F(RegisterTest, DriverInitErrorsAndSetupDefaults)
{
    struct row {
        int init_result;
        int expect;
    } rows[] = {{-ENOMEM, -ENOMEM}, {7, -EIO}};
    for (const row& r : rows) {
        drv.init_result = r.init_result;
        net_device* dev = make_dev("eth%d");
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), r.expect);
        rtnl_unlock();
        free_netdev(dev);
    }
    drv.init_result = 0;
    // A setup that leaves the queue length at 0 gets 1000 and no queue.
    net_device* dev = make_dev("dummy%d", &init_net, [](net_device* d) { d->mtu = 1500; });
    EXPECT_EQ(dev->tx_queue_len, 1000u);
    EXPECT_TRUE(dev->private_flags & DEV_PRIV_NO_QUEUE);
    EXPECT_TRUE(dev->private_flags & DEV_PRIV_XMIT_DST_RELEASE);
    free_netdev(dev);
    net_device* eth = registered("eth%d");
    EXPECT_FALSE(eth->private_flags & DEV_PRIV_NO_QUEUE);
    EXPECT_TRUE(eth->changeable_features & DEV_FEAT_GSO) << "registration adds generic segmentation";
    EXPECT_FALSE(eth->features & DEV_FEAT_GSO) << "which needs scatter-gather";
    EXPECT_TRUE(eth->features & DEV_FEAT_GRO);
    EXPECT_TRUE(eth->changeable_features & DEV_FEAT_NOCACHE_COPY);
    drop(eth);
}

TEST_F(RegisterTest, ZeroQueueCountsAreRefused)
{
    EXPECT_EQ(alloc_netdev_mqs(0, "q%d", NAME_ASSIGN_ENUM, ether_like, 0, 1), nullptr);
    EXPECT_NE(log.find("alloc_netdev: Unable to allocate device with zero queues\n"), std::string::npos);
    EXPECT_EQ(alloc_netdev_mqs(0, "q%d", NAME_ASSIGN_ENUM, ether_like, 1, 0), nullptr);
    EXPECT_NE(log.find("alloc_netdev: Unable to allocate device with zero RX queues\n"), std::string::npos);
    net_device* dev = alloc_netdev_mqs(40, "q%d", NAME_ASSIGN_ENUM, ether_like, 4, 2);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(netdev_private(dev)) % 32, 0u);
    EXPECT_EQ(dev->num_tx_queues, 4u);
    EXPECT_EQ(dev->tx_queues[3].dev, dev);
    EXPECT_EQ(dev->tx_queues[3].lock_owner_cpu, -1);
    EXPECT_EQ(dev->num_rx_queues, 2u);
    free_netdev(dev);
}

TEST_F(RegisterTest, RegisterVetoLeavesTheDeviceUnregistered)
{
    recorder r;
    r.veto_event = NETDEV_REGISTER;
    r.veto_errno = -EPERM;
    r.veto_after = 1;  // lo's replay passes
    ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
    r.seen.clear();
    net_device* dev = make_dev("eth%d");
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dev), -EPERM);
    rtnl_unlock();
    EXPECT_EQ(dev->reg_state, DEV_REG_UNREGISTERED);
    EXPECT_EQ(__dev_get_by_name(&init_net, dev->name), nullptr);
    EXPECT_EQ(r.count(NETDEV_UNREGISTER), 1) << "the refused device is taken back";
    EXPECT_EQ(netdev_refcnt_read(dev), 0);
    EXPECT_EQ(drv.uninits, 1) << "uninit runs once, in the unregistration";
    // Nothing is left for the finishing step: no stray message, no count a teardown waits on.
    EXPECT_EQ(atomic_read(&init_net.dev_unreg_count), 0);
    EXPECT_EQ(log.find("network todo"), std::string::npos) << log;
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    free_netdev(dev);
}

TEST_F(RegisterTest, PostInitVetoIsTheError)
{
    recorder r;
    r.veto_event = NETDEV_POST_INIT;
    r.veto_errno = -EBUSY;
    ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
    net_device* dev = make_dev("eth%d");
    rtnl_lock();
    EXPECT_EQ(register_netdevice(dev), -EBUSY);
    rtnl_unlock();
    EXPECT_EQ(dev->reg_state, DEV_REG_UNINITIALIZED);
    EXPECT_EQ(drv.uninits, 1);
    EXPECT_EQ(r.count(NETDEV_REGISTER), 1) << "only lo, replayed at joining";
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    free_netdev(dev);
}

TEST_F(RegisterTest, LateListenerIsReplayedAndAVetoUnwindsWhatItWasTold)
{
    net_device* a = registered("eth0");
    net_device* b = registered("eth1");
    net_device* c = registered("eth2");
    rtnl_lock();
    ASSERT_EQ(dev_open(b, nullptr), 0);
    rtnl_unlock();

    recorder joins;
    ASSERT_EQ(register_netdevice_notifier(&joins.nb), 0);
    EXPECT_EQ(joins.names_of(NETDEV_REGISTER), (std::vector<std::string>{"lo", "eth0", "eth1", "eth2"}));
    EXPECT_EQ(joins.names_of(NETDEV_UP), (std::vector<std::string>{"eth1"}));
    EXPECT_EQ(unregister_netdevice_notifier(&joins.nb), 0);
    EXPECT_EQ(joins.count(NETDEV_UNREGISTER), 4) << "leaving replays the unregistration";
    EXPECT_EQ(joins.names_of(NETDEV_DOWN), (std::vector<std::string>{"eth1"}));

    recorder refuses;
    refuses.veto_event = NETDEV_REGISTER;
    refuses.veto_errno = -ENOSPC;
    refuses.veto_after = 3;  // lo, eth0 and eth1 pass; eth2 is refused
    EXPECT_EQ(register_netdevice_notifier(&refuses.nb), -ENOSPC);
    EXPECT_EQ(refuses.names_of(NETDEV_UNREGISTER), (std::vector<std::string>{"lo", "eth0", "eth1"}));
    EXPECT_EQ(refuses.names_of(NETDEV_GOING_DOWN), (std::vector<std::string>{"eth1"}));
    // The refusing listener is no longer on the chain.
    refuses.seen.clear();
    rtnl_lock();
    dev_close(b);
    rtnl_unlock();
    EXPECT_TRUE(refuses.seen.empty());
    drop(c);
    drop(b);
    drop(a);
}

TEST_F(RegisterTest, LeakedReferenceIsReportedEveryTenSecondsAndRebroadcastEverySecond)
{
    net_device* dev = make_dev("eth%d");
    dev->free_on_unregister = true;
    rtnl_lock();
    ASSERT_EQ(register_netdevice(dev), 0);
    rtnl_unlock();
    recorder r;
    ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
    r.seen.clear();
    dev_ref_get(dev);  // a holder that lets go only after 25 virtual seconds

    static net_device* held;
    static int sleeps;
    held = dev;
    sleeps = 0;
    host_schedule_timeout = [](long timeout) -> long {
        jiffies += static_cast<unsigned long>(timeout);
        if (++sleeps == 100)  // 100 sleeps of 250 ms
            dev_ref_put(held);
        return 0;
    };
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();  // finishes the unregistration: waits, then frees the device

    EXPECT_EQ(sleeps, 100);
    const std::string msg = "unregister_netdevice: waiting for eth0 to become free. Usage count = 1\n";
    EXPECT_EQ(count_in(log, msg), 2) << log;  // after about 10 s and 20 s
    int rebroadcasts = r.count(NETDEV_UNREGISTER) - 1;
    EXPECT_GE(rebroadcasts, 20);
    EXPECT_LE(rebroadcasts, 25);
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
}

TEST_F(RegisterTest, BatchUnregistersSeveralDevicesAtOnce)
{
    net_device* a = registered("eth0");
    net_device* b = registered("eth1");
    a->free_on_unregister = b->free_on_unregister = true;
    rtnl_lock();
    ASSERT_EQ(dev_open(a, nullptr), 0);
    list_head batch = list_head_init(batch);
    unregister_netdevice_queue(a, &batch);
    unregister_netdevice_queue(b, &batch);
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), a) << "queuing alone unregisters nothing";
    unregister_netdevice_many(&batch);
    EXPECT_TRUE(list_empty(&batch));
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), nullptr);
    EXPECT_EQ(atomic_read(&init_net.dev_unreg_count), 2);
    rtnl_unlock();
    EXPECT_EQ(atomic_read(&init_net.dev_unreg_count), 0);
    EXPECT_EQ(drv.stops, 1) << "the open one was closed";
    EXPECT_EQ(drv.uninits, 2);
}

TEST_F(RegisterTest, AllocationFailuresDuringRegistrationLeaveNothingBehind)
{
    // Every allocation of the registration fails in turn; each refusal is an error the driver
    // sees, and freeing the refused device gives back its name, class device and queues.
    int refused = 0;
    for (long n = 0;; ++n) {
        net_device* dev = make_dev("eth%d");
        rtnl_lock();
        host::alloc_fail_after = n;
        int err = register_netdevice(dev);
        host::alloc_fail_after = -1;
        rtnl_unlock();
        if (err == 0) {
            drop(dev);
            break;
        }
        EXPECT_EQ(err, -ENOMEM) << "allocation " << n;
        EXPECT_EQ(dev->reg_state, DEV_REG_UNINITIALIZED);
        rtnl_lock();
        EXPECT_EQ(__dev_get_by_name(&init_net, dev->name), nullptr) << "allocation " << n;
        rtnl_unlock();
        free_netdev(dev);
        ++refused;
        ASSERT_LT(n, 200) << "registration never succeeded";
    }
    EXPECT_GT(refused, 2) << "the class device's name and queue objects are allocated";
}

}  // namespace
}  // namespace varnu::netdevtest
