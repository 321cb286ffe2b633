// Configuration changes: up and down with their events, promiscuity counted with its
// messages, MTU changes undone when a listener refuses them, renames and their rollback.
#include "netdev_fixture.h"

namespace varnu::netdevtest {
namespace {

using ChangesTest = NetdevTest;

TEST_F(ChangesTest, FlagsUpAndDown)
{
    net_device* dev = registered("eth0");
    recorder r;
    ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
    r.seen.clear();
    rtnl_lock();
    ASSERT_EQ(dev_change_flags(dev, dev->flags | IFACE_UP, nullptr), 0);
    EXPECT_EQ(r.count(NETDEV_PRE_UP), 1);
    EXPECT_EQ(r.count(NETDEV_UP), 1);
    EXPECT_TRUE(netdev_started(dev));
    EXPECT_EQ(drv.opens, 1);
    r.seen.clear();
    ASSERT_EQ(dev_change_flags(dev, dev->flags | IFACE_UP, nullptr), 0);
    EXPECT_TRUE(r.seen.empty()) << "up again changes nothing";
    ASSERT_EQ(dev_change_flags(dev, dev->flags & ~IFACE_UP, nullptr), 0);
    EXPECT_EQ(r.count(NETDEV_GOING_DOWN), 1);
    EXPECT_EQ(r.count(NETDEV_DOWN), 1);
    EXPECT_FALSE(netdev_started(dev));
    EXPECT_EQ(drv.stops, 1);
    // A refused open leaves the device down.
    r.veto_event = NETDEV_PRE_UP;
    r.veto_errno = -EACCES;
    EXPECT_EQ(dev_open(dev, nullptr), -EACCES);
    EXPECT_FALSE(dev->flags & IFACE_UP);
    EXPECT_EQ(drv.opens, 1);
    rtnl_unlock();
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    drop(dev);
}

TEST_F(ChangesTest, PromiscuityIsCountedAndAnnouncedAtTheEdges)
{
    net_device* dev = registered("eth0");
    rtnl_lock();
    EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
    EXPECT_EQ(dev_set_promiscuity(dev, 1), 0);
    EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
    EXPECT_TRUE(dev->flags & IFACE_PROMISC) << "one user is left";
    EXPECT_EQ(count_in(log, "device eth0 entered promiscuous mode\n"), 1);
    EXPECT_EQ(count_in(log, "device eth0 left promiscuous mode\n"), 0);
    EXPECT_EQ(dev_set_promiscuity(dev, -1), 0);
    EXPECT_FALSE(dev->flags & IFACE_PROMISC);
    EXPECT_EQ(count_in(log, "device eth0 left promiscuous mode\n"), 1);
    // A counter at its roof is refused and left as it was.
    dev->promiscuity = ~0u;
    EXPECT_EQ(dev_set_promiscuity(dev, 1), -EOVERFLOW);
    EXPECT_EQ(dev->promiscuity, ~0u);
    EXPECT_NE(log.find("eth0: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n"),
              std::string::npos);
    dev->promiscuity = 0;
    dev->flags &= ~IFACE_PROMISC;
    // User-space promiscuity is its own request beside the count.
    ASSERT_EQ(dev_change_flags(dev, dev->flags | IFACE_PROMISC, nullptr), 0);
    EXPECT_EQ(dev->promiscuity, 1u);
    EXPECT_TRUE(dev_get_flags(dev) & IFACE_PROMISC);
    ASSERT_EQ(dev_change_flags(dev, dev->flags & ~IFACE_PROMISC, nullptr), 0);
    EXPECT_EQ(dev->promiscuity, 0u);
    rtnl_unlock();
    drop(dev);
}

TEST_F(ChangesTest, MtuChecksAndRollback)
{
    net_device* dev = registered("eth0");
    recorder r;
    ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
    rtnl_lock();
    struct row {
        int mtu;
        int result;
        const char* text;
    } rows[] = {
        {0, -EINVAL, "mtu less than device minimum"},
        {9001, -EINVAL, "mtu greater than device maximum"},
        {1500, 0, nullptr},
        {9000, 0, nullptr},
    };
    for (const row& x : rows) {
        const char* text;
        EXPECT_EQ(dev_set_mtu_checked(dev, x.mtu, &text), x.result) << x.mtu;
        EXPECT_STREQ(text ? text : "", x.text ? x.text : "") << x.mtu;
    }
    EXPECT_EQ(dev->mtu, 9000u);
    r.veto_event = NETDEV_CHANGEMTU;
    r.veto_errno = -ERANGE;
    r.seen.clear();
    EXPECT_EQ(dev_set_mtu(dev, 1400), -ERANGE);
    EXPECT_EQ(dev->mtu, 9000u) << "the old MTU is back";
    EXPECT_EQ(r.count(NETDEV_CHANGEMTU), 2) << "the change and its undoing";
    rtnl_unlock();
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    drop(dev);
}

TEST_F(ChangesTest, RenameWithTemplateAndRollback)
{
    net_device* dev = registered("eth0");
    net_device* other = registered("wan0");
    recorder r;
    ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
    rtnl_lock();
    EXPECT_EQ(dev_rename(dev, "wan%d"), 1) << "the unit is the result";
    EXPECT_STREQ(dev->name, "wan1");
    EXPECT_EQ(__dev_get_by_name(&init_net, "wan1"), dev);
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), nullptr);
    EXPECT_NE(log.find("wan1: renamed from eth0\n"), std::string::npos) << log;
    EXPECT_EQ(dev_rename(dev, "wan0"), -EEXIST);
    r.veto_event = NETDEV_CHANGENAME;
    r.veto_errno = -EPERM;
    r.veto_after = 0;
    EXPECT_EQ(dev_rename(dev, "lan0"), -EPERM);
    EXPECT_STREQ(dev->name, "wan1") << "the old name is back";
    EXPECT_EQ(__dev_get_by_name(&init_net, "lan0"), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "wan1"), dev);
    r.veto_errno = 0;
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    EXPECT_EQ(dev_rename(dev, "lan0"), -EBUSY) << "an up device keeps its name";
    rtnl_unlock();
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    drop(other);
    drop(dev);
}

TEST_F(ChangesTest, StatisticsAddTheCoreDrops)
{
    net_device* dev = make_dev("eth%d");
    dev->stats.rx_packets = 5;
    dev->stats.tx_compressed = 3;
    atomic_set(&dev->rx_dropped, 2);
    atomic_set(&dev->rx_nohandler, 1);
    device_stats64 s;
    dev_get_stats(dev, &s);
    EXPECT_EQ(s.rx_packets, 5u);
    EXPECT_EQ(s.tx_compressed, 3u);
    EXPECT_EQ(s.rx_dropped, 2u);
    EXPECT_EQ(s.rx_nohandler, 1u);
    drv.ops.get_stats64 = [](net_device*, device_stats64* st) { st->rx_dropped = 10; };
    dev_get_stats(dev, &s);
    EXPECT_EQ(s.rx_dropped, 12u);
    EXPECT_EQ(s.rx_packets, 0u);
    free_netdev(dev);
}

TEST(EventNames, Table)
{
    EXPECT_STREQ(netdev_cmd_to_name(NETDEV_UP), "NETDEV_UP");
    EXPECT_STREQ(netdev_cmd_to_name(NETDEV_POST_INIT), "NETDEV_POST_INIT");
    EXPECT_STREQ(netdev_cmd_to_name(34), "NETDEV_SVLAN_FILTER_DROP_INFO");
    EXPECT_STREQ(netdev_cmd_to_name(0), "UNKNOWN_NETDEV_EVENT");
    EXPECT_STREQ(netdev_cmd_to_name(35), "UNKNOWN_NETDEV_EVENT");
}

}  // namespace
}  // namespace varnu::netdevtest
