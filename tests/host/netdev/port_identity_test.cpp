// Port and switch identities through a stack of devices (the shared id of every device below
// a master, a mismatch or a failure below it), the carrier and protocol-down switches with
// their refusals, the operating state a stacked device takes from its root, the iterators
// over the devices below, and the features a master combines from its lower devices.
#include "netdev_fixture.h"

#include <algorithm>

#include <net/sch_generic.h>

namespace varnu::netdevtest {
namespace {

class PortIdentityTest : public NetdevTest {
protected:
    // The driver reports a one-byte switch id: the device's group; group 0 has none, group
    // 255 fails.
    static int parent_id(net_device* d, void* out)
    {
        if (!d->group)
            return -EOPNOTSUPP;
        if (d->group == 255)
            return -EIO;
        auto* id = static_cast<netdev_phys_item_id*>(out);
        id->id_len = 1;
        id->id[0] = u8(d->group);
        return 0;
    }
    static void link(net_device* lower, net_device* upper)
    {
        rtnl_lock();
        EXPECT_EQ(netdev_upper_dev_link(lower, upper, nullptr), 0);
        rtnl_unlock();
    }
    static void unlink(net_device* lower, net_device* upper)
    {
        rtnl_lock();
        netdev_upper_dev_unlink(lower, upper);
        rtnl_unlock();
    }
};

TEST_F(PortIdentityTest, SwitchIdOfAStack)
{
    drv.ops.get_port_parent_id = parent_id;
    net_device* master = registered("master0");
    net_device* a = registered("porta");
    net_device* b = registered("portb");
    netdev_phys_item_id id = {};
    EXPECT_EQ(dev_get_port_parent_id(master, &id, true), -EOPNOTSUPP) << "nothing below yet";
    link(a, master);
    link(b, master);

    const struct {
        int a, b;
        int want;
        u8 id;
    } cases[] = {
        {7, 7, 0, 7},
        {7, 8, -EOPNOTSUPP, 0},  // the ports disagree
        {7, 255, -EIO, 0},       // a failure below is the answer
        {0, 7, -EOPNOTSUPP, 0},  // a port without one
    };
    for (const auto& c : cases) {
        a->group = c.a;
        b->group = c.b;
        id = {};
        EXPECT_EQ(dev_get_port_parent_id(master, &id, true), c.want) << c.a << " and " << c.b;
        if (!c.want) {
            EXPECT_EQ(id.id_len, 1);
            EXPECT_EQ(id.id[0], c.id);
        }
        EXPECT_EQ(dev_get_port_parent_id(master, &id, false), -EOPNOTSUPP) << "without recursion";
        EXPECT_EQ(netdev_port_same_parent_id(a, b), c.a == c.b && c.a && c.a != 255);
    }
    // A master with an identity of its own answers for itself.
    master->group = 9;
    EXPECT_EQ(dev_get_port_parent_id(master, &id, true), 0);
    EXPECT_EQ(id.id[0], 9);

    // The iterators see both ports, once each, then the end.
    list_head* iter = &master->lower_links;
    std::vector<net_device*> seen;
    while (net_device* d = netdev_lower_get_next(master, &iter))
        seen.push_back(d);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), a), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), b), seen.end());
    iter = &a->upper_links;
    EXPECT_EQ(netdev_upper_get_next_dev_rcu(a, &iter), master);
    EXPECT_EQ(netdev_upper_get_next_dev_rcu(a, &iter), nullptr);
    EXPECT_TRUE(netdev_has_upper_dev_all_rcu(a, master));
    EXPECT_EQ(netdev_master_upper_dev_get_rcu(a), nullptr) << "a plain upper link is no master";

    unlink(a, master);
    unlink(b, master);
    drop(b);
    drop(a);
    drop(master);
}

TEST_F(PortIdentityTest, SwitchesAndStackedState)
{
    net_device* dev = registered("sw0");
    EXPECT_EQ(dev_change_carrier(dev, false), -EOPNOTSUPP);
    EXPECT_EQ(dev_change_proto_down(dev, true), -EOPNOTSUPP);
    netdev_phys_item_id id = {};
    EXPECT_EQ(dev_get_phys_port_id(dev, &id), -EOPNOTSUPP);
    char name[16];
    rtnl_lock();
    EXPECT_EQ(dev_get_phys_port_name(dev, name, sizeof(name)), -EOPNOTSUPP) << "no driver name, no devlink port";
    rtnl_unlock();

    static int carrier_calls;
    carrier_calls = 0;
    drv.ops.change_carrier = [](net_device*, bool) { return ++carrier_calls, 0; };
    EXPECT_EQ(dev_change_carrier(dev, false), 0);
    EXPECT_EQ(carrier_calls, 1);
    clear_bit(DEV_STATE_PRESENT, &dev->state);
    EXPECT_EQ(dev_change_carrier(dev, true), -ENODEV) << "a detached device";
    EXPECT_EQ(carrier_calls, 1);
    set_bit(DEV_STATE_PRESENT, &dev->state);

    // The generic protocol-down switch drops the carrier with the flag.
    EXPECT_EQ(dev_change_proto_down_generic(dev, true), 0);
    EXPECT_TRUE(dev->proto_down);
    EXPECT_FALSE(netdev_has_carrier(dev));
    EXPECT_EQ(dev_change_proto_down_generic(dev, false), 0);
    EXPECT_FALSE(dev->proto_down);
    EXPECT_TRUE(netdev_has_carrier(dev));

    // A stacked device follows its root's carrier and dormancy.
    net_device* root = registered("root0");
    root->operstate = OPER_DORMANT;
    netif_carrier_off(root);
    netif_stacked_transfer_operstate(root, dev);
    EXPECT_TRUE(netdev_is_dormant(dev));
    EXPECT_FALSE(netdev_has_carrier(dev));
    root->operstate = OPER_UP;
    netif_carrier_on(root);
    netif_stacked_transfer_operstate(root, dev);
    EXPECT_FALSE(netdev_is_dormant(dev));
    EXPECT_TRUE(netdev_has_carrier(dev));
    drop(root);
    drop(dev);
}

TEST(MasterFeatures, IncrementTable)
{
    const u64 every = ~0ull;
    const struct {
        u64 all, one, mask, want;
        const char* what;
    } cases[] = {
        {0, DEV_FEAT_SG | DEV_FEAT_TSO | DEV_FEAT_FSO, every, DEV_FEAT_SG | DEV_FEAT_TSO, "offloads any port has"},
        {0, DEV_FEAT_SG | DEV_FEAT_TSO, DEV_FEAT_SG, DEV_FEAT_SG, "limited by the mask"},
        {DEV_FEAT_FSO | DEV_FEAT_NOCACHE_COPY, DEV_FEAT_NOCACHE_COPY, every, DEV_FEAT_NOCACHE_COPY,
         "kept only when every port has them"},
        {0, DEV_FEAT_IP_CSUM, DEV_FEAT_HW_CSUM, DEV_FEAT_IP_CSUM, "a generic checksum mask admits the specific ones"},
        {0, DEV_FEAT_HW_CSUM | DEV_FEAT_IP_CSUM | DEV_FEAT_IPV6_CSUM, every, DEV_FEAT_HW_CSUM,
         "the generic checksum replaces the specific ones"},
        {0, DEV_FEAT_VLAN_CHALLENGED, 0, DEV_FEAT_VLAN_CHALLENGED, "a VLAN-challenged port always counts"},
        {0, DEV_FEAT_GRO | DEV_FEAT_LRO, every, 0, "receive offloads stay with the port"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(netdev_increment_features(c.all, c.one, c.mask), c.want) << c.what;
}

}  // namespace
}  // namespace varnu::netdevtest
