// The bridge device and its ports: creation and default values, removal by name, the device
// operations (address, MTU, statistics, forwarding path), options, enslaving with its checks
// and its undoing, port numbers, path costs, promiscuity, MTU, segmentation limits, headroom,
// features, backup ports and the port-device events.
#include "../netdev/netdev_fixture.h"

#include "../../../net/bridge/br_private.h"
#include "bridge_settle.h"

#include <net/ip6_route.h>
#include <net/netlink.h>
#include <net/sch_generic.h>
#include <uapi/varnu/ethtool.h>
#include <uapi/varnu/sockios.h>
#include <varnu/ethtool.h>
#include <varnu/etherdevice.h>
#include <varnu/slab.h>

#include <algorithm>
#include <map>
#include <memory>

namespace varnu::netdevtest {
namespace {

using bridgetest::settle_bridges;

// A first byte of 0x02 sets the locally administered bit and leaves the group bit clear, so each
// passes as a port address. They differ in the last byte only, which lets a case tell whose
// address it was asked about.
constexpr u8 MAC_A[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr u8 MAC_B[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
constexpr u8 MAC_C[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};

// A hardware address as drivers and the device layer take it: the device type, then the bytes.
netif_hwaddr hw(const u8* mac)
{
    // The value-initialisation zeroes the bytes of data past the six copied below, so no stack
    // contents reach the code that gets the record.
    netif_hwaddr sa{};
    sa.family = HWTYPE_ETHER;
    memcpy(sa.data, mac, 6);
    return sa;
}

// Link settings that report the speed the current case sets.
u32 speed;
// A lambda without captures converts to the plain function pointer the table wants, so the value
// travels through the file-level speed. A case has to set speed before whatever makes the bridge
// ask for it, such as enslaving.
const ethtool_device_ops with_speed = {
    .query_link_settings = [](net_device*, ethtool_link_settings_record* ls) {
        ls->base.speed = speed;
        return 0;
    },
};

// set_rx_headroom calls of the current case, by device name.
std::map<std::string, int>* headroom_calls;

// Cases make bridges with bridge() and devices with port_dev(), then join and part them with
// enslave() and release(). All four take and drop the rtnl lock themselves, so cases call them
// outside their own locked stretches and lock by hand only around direct calls into the device
// layer or the bridge. TearDown takes down whatever a case leaves, bridges first.
class BridgeCoreTest : public NetdevTest {
protected:
    // A case that unregisters and frees a device itself must also take it out of this list, as
    // PortEventsReachTheBridge does, or TearDown would drop it a second time.
    std::vector<net_device*> ports;  // registered by the case, dropped at its end
    // Set only once registration has succeeded, so TearDown never unregisters a notifier that was
    // not registered.
    bool notifier_on = false;
    // Each call overwrites the entry of its device, so a case sees the last headroom a device was
    // told, not the history.
    std::map<std::string, int> calls;

    // The forwarding-entry cache has to exist before a case makes its first bridge, and the
    // headroom hook has to be in the driver table before the first port joins.
    void SetUp() override
    {
        NetdevTest::SetUp();
        // The cache br_module_init makes: bridges keep their local addresses in it.
        br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(bridge_fdb_entry), 0, 0, nullptr);
        ASSERT_NE(br_fdb_cache, nullptr);
        // The pointer is set before the hook that uses it. The hook is a plain function without
        // access to the fixture, and this is its way to the map.
        headroom_calls = &calls;
        drv.ops.set_rx_headroom = [](net_device* d, int h) {
            // The pointer is null outside the stretch from SetUp to TearDown; a call arriving then
            // is dropped instead of writing to the map of a fixture that is gone.
            if (headroom_calls)
                (*headroom_calls)[d->name] = h;
        };
    }


    // The order matters: bridges go first and let go of their ports, then the port devices, then
    // the notifier that both may still send events to, and the cache only when no forwarding entry
    // is left in it.
    void TearDown() override
    {
        // The fixture keeps no list of bridges, unlike ports: the ones to destroy are those
        // returned here. The call is made before the lock is taken, as in the cases that use it.
        std::vector<net_device*> bridges = settle_bridges();
        rtnl_lock();
        for (net_device* b : bridges)
            br_bridge_destroy(b, nullptr);
        rtnl_unlock();
        // By now no bridge is left to hold these devices, so each is dropped as a plain device.
        for (net_device* p : ports)
            drop(p);
        ports.clear();
        if (notifier_on)
            unregister_netdevice_notifier(&br_device_notifier);
        // Cleared after the bridges are destroyed, because removing a port still calls the
        // headroom hook with -1.
        headroom_calls = nullptr;
        rcu_barrier();  // deleted forwarding entries go back to the cache first
        kmem_cache_destroy(br_fdb_cache);
        // The pointer is a global shared by all cases; the next SetUp stores its own cache in it.
        br_fdb_cache = nullptr;
        NetdevTest::TearDown();
    }

    // Registers the bridge's handler for device events. Without it a bridge does not hear of what
    // happens to its port devices, such as opening, a new MTU or a new address, so cases about
    // those call this first.
    void listen()
    {
        // A failed ASSERT leaves only this helper, not the calling case; notifier_on then stays
        // false.
        ASSERT_EQ(register_netdevice_notifier(&br_device_notifier), 0);
        notifier_on = true;
    }

    // Creation returns just an error code, so the device is looked up by name afterwards. The
    // checks are EXPECT because ASSERT needs a function returning void; a failed creation
    // therefore gives the caller null.
    net_device* bridge(const char* name = "br0")
    {
        EXPECT_EQ(br_bridge_create(&init_net, name), 0);
        rtnl_lock();
        net_device* dev = __dev_get_by_name(&init_net, name);
        rtnl_unlock();
        EXPECT_NE(dev, nullptr);
        return dev;
    }

    // Makes and registers a device that can become a port. The optional function shapes it before
    // registration, so its changes are in place by the time anything else sees the device.
    net_device* port_dev(const char* name, const u8* mac, void (*more)(net_device*) = nullptr)
    {
        net_device* dev = make_dev(name);
        memcpy(dev->dev_addr, mac, 6);
        // Runs after the address is copied, so it can also spoil the address; the zero and
        // multicast cases of the enslaving test depend on that order.
        if (more)
            more(dev);
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        ports.push_back(dev);
        return dev;
    }

    // Enslaves through the bridge's own entry point and returns its error code. A case that does
    // not look at the message still passes a real record, the local one, so the callee never sees
    // null.
    int enslave(net_device* br, net_device* dev, nl_ext_ack* ack = nullptr)
    {
        nl_ext_ack local{};
        rtnl_lock();
        int err = br_port_enslave(br, dev, ack ? ack : &local);
        rtnl_unlock();
        return err;
    }

    int release(net_device* br, net_device* dev)
    {
        rtnl_lock();
        int err = br_port_release(br, dev);
        rtnl_unlock();
        // Waits for the RCU callbacks the release queued, after the lock is dropped. Cases can
        // then compare the device's reference count straight after the call.
        rcu_barrier();
        return err;
    }

    // The record lasts only as long as the membership: after a release and a new enslave, ask
    // again instead of keeping the old pointer.
    static bridge_port* port_of(net_device* dev) { return br_port_get_rtnl(dev); }

    // Lists the numbers in list order, head first, not sorted; the port-number case relies on this
    // to see where new ports are put.
    static std::vector<u16> port_numbers(net_device* br)
    {
        std::vector<u16> out;
        for (bridge_port* p : list_entries(&br_from_dev(br)->port_list, &bridge_port::list))
            out.push_back(p->port_no);
        return out;
    }
};

// Reads the state straight after creation, before anything is opened or enslaved, so each value
// comes from the set-up code alone.
TEST_F(BridgeCoreTest, NewBridgeHasTheDefaultsOfADownBridgeWithoutPorts)
{
    net_device* dev = bridge();
    br_bridge* br = br_from_dev(dev);

    // The id keeps a zero address although the device address is random.
    const u8 id[8] = {0x80, 0x00, 0, 0, 0, 0, 0, 0};
    // The first two bytes are the priority, 0x8000 or 32768, and the other six the address.
    EXPECT_EQ(memcmp(&br->bridge_id, id, 8), 0);
    // The root is the bridge's own id: with no ports it has heard of no better one and takes
    // itself as root.
    EXPECT_EQ(memcmp(&br->root_id, id, 8), 0);
    EXPECT_FALSE(is_zero_ether_addr(dev->dev_addr));
    EXPECT_EQ(dev->dev_addr[0] & 0x03, 0x02) << "locally administered, not multicast";
    EXPECT_EQ(dev->addr_assign_type, ADDR_ASSIGN_RANDOM);

    // The times are in ticks. At 250 ticks a second they are the usual spanning tree values: 5000
    // is 20 s, 500 is 2 s, 3750 is 15 s and the ageing time of 75000 is 300 s. Each is checked
    // twice, as the value in use and as the bridge's own setting, which agree while it is its own
    // root.
    EXPECT_EQ(br->max_age, 5000u);
    EXPECT_EQ(br->bridge_max_age, 5000u);
    EXPECT_EQ(br->hello_time, 500u);
    EXPECT_EQ(br->bridge_hello_time, 500u);
    EXPECT_EQ(br->forward_delay, 3750u);
    EXPECT_EQ(br->bridge_forward_delay, 3750u);
    EXPECT_EQ(br->ageing_time, 75000u);
    EXPECT_EQ(br->bridge_ageing_time, 75000u);
    // 01:80:c2:00:00:00 is the group address that the bridging standard gives to spanning tree
    // frames.
    const u8 group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
    EXPECT_EQ(memcmp(br->group_addr, group, 6), 0);
    EXPECT_EQ(br->group_fwd_mask, 0);
    EXPECT_EQ(br->root_path_cost, 0u);
    EXPECT_EQ(br->dev, dev);
    EXPECT_TRUE(list_empty(&br->port_list));

    EXPECT_EQ(dev->private_flags & (DEV_PRIV_EBRIDGE | DEV_PRIV_NO_QUEUE), DEV_PRIV_EBRIDGE | DEV_PRIV_NO_QUEUE);
    EXPECT_EQ(dev->max_mtu, 65535u);
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_STREQ(dev->device.type->name, "bridge");
    EXPECT_EQ(dev->link_type_ops, &br_link_type_ops);

    const u64 base = DEV_FEAT_SG | DEV_FEAT_HW_CSUM | DEV_FEAT_HIGHDMA | DEV_FEAT_FRAGLIST | DEV_FEAT_GSO_MASK;
    EXPECT_EQ(dev->vlan_inherited_features, base);
    // This local hides the helper hw() for the rest of the case.
    const u64 hw = base | DEV_FEAT_HW_VLAN_CTAG_TX | DEV_FEAT_HW_VLAN_STAG_TX;
    EXPECT_EQ(dev->changeable_features & hw, hw);
    // The two flags are set in features, checked below, but absent from the changeable ones, so a
    // user cannot switch them off.
    EXPECT_EQ(dev->changeable_features & (DEV_FEAT_LLTX | DEV_FEAT_NETNS_LOCAL), 0u);
    EXPECT_EQ(dev->features & hw, hw);
    EXPECT_EQ(dev->features & (DEV_FEAT_LLTX | DEV_FEAT_NETNS_LOCAL), DEV_FEAT_LLTX | DEV_FEAT_NETNS_LOCAL);

    // The fake route: one reference, the bridge device, read-only metrics with MTU 1500.
    dst* fake = &br->fake_rtable.dst;
    EXPECT_EQ(atomic_read(&fake->refcnt), 1);
    EXPECT_EQ(fake->netdev, dev);
    EXPECT_EQ(fake->flags, DST_NO_TRANSFORM | DST_FAKE_ROUTE);
    EXPECT_TRUE(dst_metrics_read_only(fake));
    // Metric numbers start at 1 and the array at 0, hence the subtraction.
    EXPECT_EQ(dst_metrics_ptr(fake)[RTAX_MTU - 1], 1500u);
    EXPECT_EQ(fake->family_ops->family, 2);
    // Null means that no writable copy of the metrics is ever made, so the 1500 above stays; a
    // changed device MTU shows through br_fake_route_mtu instead.
    EXPECT_EQ(fake->family_ops->cow_metrics(fake, fake->metrics_word), nullptr);
    EXPECT_EQ(fake->family_ops->next_hop_lookup(fake, nullptr, nullptr), nullptr);
}

// Refuses creation at three points: a failed allocation, a taken name and a name with a slash in
// it. None may leave a device under the refused name or disturb the bridge that already has it.
TEST_F(BridgeCoreTest, FailedCreationLeavesNothingBehind)
{
    // 0 makes the very next allocation fail and -1 turns the failing off again; it has to be off
    // before the bridge below is made.
    host::alloc_fail_after = 0;
    EXPECT_EQ(br_bridge_create(&init_net, "br0"), -ENOMEM);
    host::alloc_fail_after = -1;

    net_device* first = bridge("br0");
    EXPECT_EQ(br_bridge_create(&init_net, "br0"), -EEXIST) << "registration refuses a taken name";
    EXPECT_EQ(br_bridge_create(&init_net, "a/b"), -EINVAL);
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "br0"), first);
    EXPECT_EQ(__dev_get_by_name(&init_net, "a/b"), nullptr);
    rtnl_unlock();
    // The fixture's end checks that the refused devices were freed.
}

TEST_F(BridgeCoreTest, DriverInformationNamesTheBridge)
{
    net_device* dev = bridge();
    ethtool_driver_info_rec info{};
    dev->ethtool_ops->query_driver_info(dev, &info);
    EXPECT_STREQ(info.driver, "bridge");
    EXPECT_STREQ(info.version, "2.3");
    EXPECT_STREQ(info.firmware_version, "N/A");
    EXPECT_STREQ(info.bus_name, "N/A");
    // Compares the function pointer itself: the link state comes from the generic helper, not from
    // code of the bridge's own.
    EXPECT_EQ(dev->ethtool_ops->query_link_up, ethtool_op_get_link);
}

// One device for each answer: no such name, a device that is no bridge, a bridge that is up, and a
// bridge that is down and can go.
TEST_F(BridgeCoreTest, RemovalByNameRefusesMissingForeignAndUpDevices)
{
    net_device* up = bridge("brup");
    bridge("brdown");
    port_dev("eth0", MAC_A);
    rtnl_lock();
    ASSERT_EQ(dev_open(up, nullptr), 0);
    rtnl_unlock();

    struct {
        const char* name;
        int result;
    } cases[] = {
        {"nosuch", -ENXIO},
        {"eth0", -EPERM},
        {"brup", -EBUSY},
        {"brdown", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(br_bridge_remove_by_name(&init_net, c.name), c.result) << c.name;

    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "brdown"), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "brup"), up) << "a refused removal changes nothing";
    dev_close(up);
    rtnl_unlock();
}

// The bit means that the driver has stopped the queue, so it must be clear while the bridge is
// open and set once it is closed.
TEST_F(BridgeCoreTest, OpenStartsAndStopStopsTheTransmitQueue)
{
    net_device* dev = bridge();
    rtnl_lock();
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    EXPECT_FALSE(test_bit(TXQ_STATE_DRV_XOFF, &dev->tx_queues[0].state));
    dev_close(dev);
    EXPECT_TRUE(test_bit(TXQ_STATE_DRV_XOFF, &dev->tx_queues[0].state));
    rtnl_unlock();
}

TEST_F(BridgeCoreTest, AddressChangeRefusesGroupAndZeroAddressesAndUnregisteredBridges)
{
    net_device* dev = bridge();
    u8 before[6];
    memcpy(before, dev->dev_addr, 6);
    const u8 multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const u8 zero[6] = {};
    // The bridge's own operation is called directly, so the refusal seen is the bridge's and not
    // one from the device layer's checks.
    for (const u8* bad : {multicast, zero}) {
        netif_hwaddr sa = hw(bad);
        EXPECT_EQ(dev->ops->set_mac_address(dev, &sa), -EADDRNOTAVAIL);
    }
    EXPECT_EQ(memcmp(dev->dev_addr, before, 6), 0);

    const u8 good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    netif_hwaddr sa = hw(good);
    rtnl_lock();
    // The parameter is typed as bytes but takes the whole record, type first, hence the cast.
    // Passing the six address bytes alone would be wrong.
    EXPECT_EQ(dev_set_mac_address(dev, reinterpret_cast<const u8*>(&sa), nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(memcmp(dev->dev_addr, good, 6), 0);
    // The bridge id takes the new address too, and the assignment type below records that a user
    // chose it, which stops the bridge from adopting addresses of its ports.
    EXPECT_EQ(memcmp(br_from_dev(dev)->bridge_id.addr, good, 6), 0);
    EXPECT_EQ(dev->addr_assign_type, ADDR_ASSIGN_SET);

    // Not registered yet: no forwarding database to move the address in.
    net_device* loose = alloc_netdev(sizeof(br_bridge), "brx", NAME_ASSIGN_USER, br_setup_netdev);
    ASSERT_NE(loose, nullptr);
    // The address is the one accepted above, so the error can only come from the device's state.
    // Never having been registered, the device is released with free_netdev alone.
    EXPECT_EQ(loose->ops->set_mac_address(loose, &sa), -EBUSY);
    free_netdev(loose);
}

TEST_F(BridgeCoreTest, MtuSetThroughTheDeviceNoLongerFollowsThePorts)
{
    net_device* dev = bridge();
    br_bridge* br = br_from_dev(dev);
    net_device* a = port_dev("eth0", MAC_A, [](net_device* d) { d->mtu = 1400; });
    net_device* b = port_dev("eth1", MAC_B, [](net_device* d) { d->mtu = 1200; });

    ASSERT_EQ(enslave(dev, a), 0);
    EXPECT_EQ(dev->mtu, 1400u) << "follows the smallest port";
    EXPECT_FALSE(br_opt_get(br, BROPT_MTU_SET_BY_USER));

    rtnl_lock();
    // Above both port MTUs on purpose: if the bridge still followed its ports, the second one
    // would pull it down to 1200.
    ASSERT_EQ(dev_set_mtu(dev, 9000), 0);
    rtnl_unlock();
    EXPECT_TRUE(br_opt_get(br, BROPT_MTU_SET_BY_USER));
    EXPECT_EQ(dst_metrics_ptr(&br->fake_rtable.dst)[RTAX_MTU - 1], 1500u) << "read-only metrics stay";
    // The two views of the route's MTU part here: the stored metric remains 1500 while the
    // function reports the device's 9000.
    EXPECT_EQ(br_fake_route_mtu(&br->fake_rtable.dst), 9000u);

    ASSERT_EQ(enslave(dev, b), 0);
    EXPECT_EQ(dev->mtu, 9000u);
}

// The bridge takes the minimum again at each change: min(1400, 1300) is 1300, then 1400 with the
// second port gone, then the default 1500 with none.
TEST_F(BridgeCoreTest, MtuFollowsThePortsAndReturnsTo1500WhenTheLastGoes)
{
    net_device* dev = bridge();
    net_device* a = port_dev("eth0", MAC_A, [](net_device* d) { d->mtu = 1400; });
    net_device* b = port_dev("eth1", MAC_B, [](net_device* d) { d->mtu = 1300; });
    ASSERT_EQ(enslave(dev, a), 0);
    ASSERT_EQ(enslave(dev, b), 0);
    EXPECT_EQ(dev->mtu, 1300u);
    ASSERT_EQ(release(dev, b), 0);
    EXPECT_EQ(dev->mtu, 1400u);
    ASSERT_EQ(release(dev, a), 0);
    EXPECT_EQ(dev->mtu, 1500u);
}

TEST_F(BridgeCoreTest, OptionSetChangesOnlyItsBit)
{
    br_bridge* br = br_from_dev(bridge());
    u32 before = br->options;
    br_option_set(br, BROPT_VLAN_STATS_PER_PORT, true);
    // The option's number is its bit position, 13 here. Setting it twice shows that the bit is
    // ored in, not added or toggled.
    EXPECT_EQ(br->options, before | (1u << 13));
    br_option_set(br, BROPT_VLAN_STATS_PER_PORT, true);
    EXPECT_EQ(br->options, before | (1u << 13));
    br_option_set(br, BROPT_VLAN_STATS_PER_PORT, false);
    EXPECT_EQ(br->options, before);
}

// Each row goes in through the call for several options at once and is read back in three ways:
// the option bit, the combined record and the single read.
TEST_F(BridgeCoreTest, BooleanOptionsKnowOnlyLinkLocalLearning)
{
    br_bridge* br = br_from_dev(bridge());
    struct {
        const char* what;
        u32 start;  // options bit 14 before
        // The mask picks the options to change and values gives their new state. In the second row
        // the mask 0x2 leaves out bit 0, so the option stays set although its value bit is 0.
        u32 values, mask;
        bool after;
    } cases[] = {
        {"mask bit 0 clear changes nothing", 0, 1, 0, false},
        {"mask bit 0 clear keeps a set option", 1, 0, 0x2, true},
        {"value bit 0 sets", 0, 1, 1, true},
        {"value bit 0 clear clears", 1, 0, 1, false},
        {"further mask bits are ignored", 0, 0x3, 0x3, true},
    };
    for (auto& c : cases) {
        br_option_set(br, BROPT_NO_LINKLOCAL_LEARN, c.start);
        br_boolopt_multi bm{c.values, c.mask};
        EXPECT_EQ(br_boolopt_write_all(br, &bm, nullptr), 0) << c.what;
        EXPECT_EQ(br_opt_get(br, BROPT_NO_LINKLOCAL_LEARN), c.after) << c.what;
        br_boolopt_multi got{};
        br_boolopt_read_all(br, &got);
        EXPECT_EQ(got.optval, u32(c.after)) << c.what;
        // The mask read back names the options the bridge knows, bit 0 alone, whatever mask was
        // written.
        EXPECT_EQ(got.optmask, 1u) << c.what;
        EXPECT_EQ(br_boolopt_read(br, BR_BOOLOPT_NO_LL_LEARN), c.after) << c.what;
    }
    // Unknown bits in a combined write pass silently, in contrast to the single calls below.
    EXPECT_EQ(count_in(log, "WARNING"), 0);

    u32 before = br->options;
    EXPECT_EQ(br_boolopt_write(br, br_boolopt_id(3), true, nullptr), 0);
    EXPECT_EQ(br->options, before);
    EXPECT_FALSE(br_boolopt_read(br, br_boolopt_id(3)));
    // One warning from the write and one from the read. Both still return normally, with 0 and
    // false.
    EXPECT_EQ(count_in(log, "WARNING"), 2) << log;
}

TEST_F(BridgeCoreTest, StatisticsAreTheSumsOfTheCounters)
{
    net_device* dev = bridge();
    br_bridge* br = br_from_dev(dev);
    // Errors are kept in the device's legacy statistics and packets in the bridge's per-CPU ones;
    // the result has to join both.
    dev->stats.rx_errors = 7;
    br_count_rx(br, 100);
    br_count_rx(br, 200);
    // A length of 0 still counts as a packet: three packets, but 100 + 200 + 0 = 300 bytes.
    br_count_rx(br, 0);
    br_count_tx(br, 5);
    this_cpu_ptr(br->stats)->tx_packets += 1ull << 33;  // wider than the legacy counters
    device_stats64 s{};
    dev->ops->get_stats64(dev, &s);
    EXPECT_EQ(s.rx_packets, 3u);
    EXPECT_EQ(s.rx_bytes, 300u);
    // Cut to 32 bits this sum would be 1, so the check fails if any step on the way is narrower
    // than 64 bits.
    EXPECT_EQ(s.tx_packets, (1ull << 33) + 1);
    EXPECT_EQ(s.tx_bytes, 5u);
    EXPECT_EQ(s.rx_errors, 7u);
}

// The flag that marks the addresses as filled in is checked before the lookup: without it the
// answer is -EINVAL, with it the empty forwarding database gives -ENOENT. A failure leaves the
// context's device in place.
TEST_F(BridgeCoreTest, ForwardingPathNeedsAddressesAndAnEntry)
{
    net_device* dev = bridge();
    netdev_path_ctx ctx{};
    ctx.dev = dev;
    memcpy(ctx.daddr, MAC_A, 6);
    EXPECT_EQ(dev->ops->flow_offload_check(&ctx, nullptr), -EINVAL);
    ctx.flags = BR_PATH_ADDRS_VALID;
    EXPECT_EQ(dev->ops->flow_offload_check(&ctx, nullptr), -ENOENT);
    EXPECT_EQ(ctx.dev, dev);
}

// ---- enslaving ----

TEST_F(BridgeCoreTest, EnslaveRefusesUnfitDevicesAndLeavesThemAsTheyWere)
{
    net_device* br0 = bridge("br0");
    net_device* br1 = bridge("br1");
    net_device* owned = port_dev("eth9", MAC_C);
    ASSERT_EQ(enslave(br1, owned), 0);

    // Each shape spoils one property of an otherwise fit device, so the result can be put down to
    // that property. A null message means that the text is not checked.
    struct {
        const char* name;
        void (*shape)(net_device*);
        int result;
        const char* message;
    } cases[] = {
        {"lo1", [](net_device* d) { d->flags |= IFACE_LOOPBACK; }, -EINVAL, nullptr},
        {"ppp0", [](net_device* d) { d->type = 512; }, -EINVAL, nullptr},
        {"short0", [](net_device* d) { d->addr_len = 4; }, -EINVAL, nullptr},
        {"zero0", [](net_device* d) { memset(d->dev_addr, 0, 6); }, -EINVAL, nullptr},
        {"mcast0", [](net_device* d) { d->dev_addr[0] = 0x01; }, -EINVAL, nullptr},
        {"nobr0", [](net_device* d) { d->private_flags |= DEV_PRIV_DONT_BRIDGE; }, -EOPNOTSUPP,
         "Device does not allow enslaving to a bridge"},
    };
    for (auto& c : cases) {
        net_device* dev = port_dev(c.name, MAC_A, c.shape);
        // A fresh record for each row, so that a message from an earlier refusal cannot satisfy a
        // later check.
        nl_ext_ack ack{};
        EXPECT_EQ(enslave(br0, dev, &ack), c.result) << c.name;
        if (c.message)
            EXPECT_STREQ(ack.msg, c.message) << c.name;
        // The port flag, the receive handler and the all-multicast count are what enslaving
        // changes on the device, so they would show a refusal that came too late or was not
        // undone.
        EXPECT_FALSE(dev->private_flags & DEV_PRIV_BRIDGE_PORT) << c.name;
        EXPECT_EQ(dev->rx_handler, nullptr) << c.name;
        EXPECT_EQ(dev->allmulti, 0u) << c.name;
    }

    nl_ext_ack ack{};
    EXPECT_EQ(enslave(br0, br1, &ack), -ELOOP);
    EXPECT_STREQ(ack.msg, "Can not enslave a bridge to a bridge");
    EXPECT_EQ(enslave(br0, owned), -EBUSY) << "already has a master";
    // The refused attempt must not have moved the port: it still belongs to br1.
    EXPECT_EQ(port_of(owned)->br, br_from_dev(br1));
    EXPECT_TRUE(list_empty(&br_from_dev(br0)->port_list));
}

TEST_F(BridgeCoreTest, EnslavedPortIsLinkedAndReleasedPortLeavesNothingBehind)
{
    net_device* dev = bridge();
    br_bridge* br = br_from_dev(dev);
    net_device* eth = port_dev("eth0", MAC_A);
    // Taken before enslaving, so that the count after the release can be compared with it exactly.
    int refs = netdev_refcnt_read(eth);

    ASSERT_EQ(enslave(dev, eth), 0);
    bridge_port* p = port_of(eth);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->br, br);
    EXPECT_EQ(p->dev, eth);
    EXPECT_EQ(p->port_no, 1);
    EXPECT_EQ(p->priority, 32);
    // Promiscuity is left out here because it depends on the bridge's VLAN filtering and is
    // checked by itself further down.
    EXPECT_EQ(p->flags & ~BR_PROMISC, 0x4860u);
    // The priority sits above the ten bits of the port number: 32 << 10 is 32768, and with port 1
    // the id is 32769.
    EXPECT_EQ(p->port_id, (32 << 10) | 1);
    // The device reports no link speed and its name has no cost of its own, so the general default
    // applies; see DefaultPathCostFollowsTheLinkSpeedElseTheName.
    EXPECT_EQ(p->path_cost, 100u);
    EXPECT_EQ(p->state, BR_STATE_DISABLED) << "the bridge is down";
    EXPECT_EQ(eth->rx_handler, br_rx_handler);
    EXPECT_EQ(eth->rx_handler_data, p);
    EXPECT_TRUE(netif_is_bridge_port(eth));
    EXPECT_EQ(netdev_master_upper_dev_get(eth), dev);
    EXPECT_EQ(eth->allmulti, 1u);
    EXPECT_GT(netdev_refcnt_read(eth), refs) << "the port holds the device";
    EXPECT_EQ(br->auto_cnt, 1u);
    EXPECT_TRUE(p->flags & BR_PROMISC) << "VLAN filtering is off";
    EXPECT_EQ(eth->promiscuity, 1u);
    EXPECT_TRUE(br_port_flag_is_set(eth, BR_LEARNING));
    EXPECT_FALSE(br_port_flag_is_set(eth, BR_HAIRPIN_MODE));
    // The bridge device is no port itself, so the question is answered with false and not with a
    // flag.
    EXPECT_FALSE(br_port_flag_is_set(dev, BR_LEARNING));

    EXPECT_EQ(release(dev, eth), 0);
    EXPECT_FALSE(netif_is_bridge_port(eth));
    EXPECT_EQ(eth->rx_handler, nullptr);
    EXPECT_EQ(netdev_master_upper_dev_get(eth), nullptr);
    EXPECT_EQ(eth->allmulti, 0u);
    EXPECT_EQ(eth->promiscuity, 0u);
    // Exact equality holds because release() has already waited for the deferred part of the
    // removal.
    EXPECT_EQ(netdev_refcnt_read(eth), refs);
    EXPECT_EQ(br->auto_cnt, 0u);
    EXPECT_TRUE(list_empty(&br->port_list));
    EXPECT_EQ(release(dev, eth), -EINVAL) << "no longer a port";
}

// Refuses the pre-change-address check of one device only, and keeps the address asked about.
net_device* veto_target;
u8 veto_asked[6];
// Answers for veto_target alone and lets other devices and events pass, so it can stay registered
// while a case makes further changes. With a null target it refuses nothing.
int veto_addr_change(notifier_block*, unsigned long event, void* ptr)
{
    if (event == NETDEV_PRE_CHANGEADDR && netdev_event_dev(ptr) == veto_target) {
        // Copied before refusing, since the event's record belongs to the caller and is not kept
        // beyond the call.
        memcpy(veto_asked, static_cast<netdev_addr_info*>(ptr)->dev_addr, 6);
        // Packs the error into a notifier result; the caller unpacks it, so the cases see
        // -EADDRINUSE itself.
        return notifier_from_errno(-EADDRINUSE);
    }
    return NOTIFY_DONE;
}

TEST_F(BridgeCoreTest, EnslaveRefusedByTheBridgeAddressCheckLeavesDeviceAndBridgeAsTheyWere)
{
    net_device* dev = bridge();
    br_bridge* br = br_from_dev(dev);
    net_device* eth = port_dev("eth0", MAC_A);
    int refs = netdev_refcnt_read(eth);
    notifier_block veto{veto_addr_change};
    // The bridge is the target, not the port: enslaving asks whether the bridge may change its own
    // address.
    veto_target = dev;
    ASSERT_EQ(register_netdevice_notifier(&veto), 0);

    EXPECT_EQ(enslave(dev, eth), -EADDRINUSE);
    EXPECT_EQ(memcmp(veto_asked, MAC_A, 6), 0) << "the bridge may take the port's address";
    // The enslave helper does not wait for RCU callbacks as release() does, so the wait is made
    // here before the counts are compared.
    rcu_barrier();
    EXPECT_FALSE(eth->private_flags & DEV_PRIV_BRIDGE_PORT);
    EXPECT_EQ(eth->rx_handler, nullptr);
    EXPECT_EQ(netdev_master_upper_dev_get(eth), nullptr);
    EXPECT_EQ(eth->allmulti, 0u);
    EXPECT_EQ(eth->promiscuity, 0u);
    EXPECT_EQ(netdev_refcnt_read(eth), refs);
    EXPECT_TRUE(list_empty(&br->port_list));
    EXPECT_EQ(br->auto_cnt, 0u);

    // With an address the user set, the bridge does not ask.
    dev->addr_assign_type = ADDR_ASSIGN_SET;
    // The veto is still registered, so success shows that the question was not asked. It also
    // shows that the device is fit to enslave after the failed attempt.
    EXPECT_EQ(enslave(dev, eth), 0);
    unregister_netdevice_notifier(&veto);
    veto_target = nullptr;
}

TEST_F(BridgeCoreTest, PortAddressChangeNeedsTheBridgesConsent)
{
    // The bridge learns of a port's coming address change through its device notifier, so without
    // this there would be nobody to pass the question on.
    listen();
    net_device* dev = bridge();
    net_device* eth = port_dev("eth0", MAC_A);
    ASSERT_EQ(enslave(dev, eth), 0);
    notifier_block veto{veto_addr_change};
    veto_target = dev;
    ASSERT_EQ(register_netdevice_notifier(&veto), 0);

    // The driver's part of an address change: it stores the bytes from the record. A refused
    // change must not get this far, which the unchanged address below shows.
    drv.ops.set_mac_address = [](net_device* d, void* p) {
        memcpy(d->dev_addr, static_cast<netif_hwaddr*>(p)->data, 6);
        return 0;
    };
    netif_hwaddr sa = hw(MAC_B);
    const u8* raw = reinterpret_cast<const u8*>(&sa);
    rtnl_lock();
    EXPECT_EQ(dev_set_mac_address(eth, raw, nullptr), -EADDRINUSE);
    EXPECT_EQ(memcmp(veto_asked, MAC_B, 6), 0) << "the bridge is asked about the port's new address";
    EXPECT_EQ(memcmp(eth->dev_addr, MAC_A, 6), 0);
    // With the bridge's address fixed by the user, the port's change no longer affects it and goes
    // through although the veto is still there.
    dev->addr_assign_type = ADDR_ASSIGN_SET;
    EXPECT_EQ(dev_set_mac_address(eth, raw, nullptr), 0);
    EXPECT_EQ(memcmp(eth->dev_addr, MAC_B, 6), 0);
    rtnl_unlock();
    unregister_netdevice_notifier(&veto);
    veto_target = nullptr;
}

TEST_F(BridgeCoreTest, ReleaseRefusesAPortOfAnotherBridge)
{
    net_device* br0 = bridge("br0");
    net_device* br1 = bridge("br1");
    net_device* eth = port_dev("eth0", MAC_A);
    ASSERT_EQ(enslave(br1, eth), 0);
    EXPECT_EQ(release(br0, eth), -EINVAL);
    EXPECT_EQ(port_of(eth)->br, br_from_dev(br1));
}

TEST_F(BridgeCoreTest, PortNumbersAreTheLowestFreeAndRunOutAt1023)
{
    net_device* dev = bridge();
    net_device* a = port_dev("eth0", MAC_A);
    net_device* b = port_dev("eth1", MAC_B);
    net_device* c = port_dev("eth2", MAC_C);
    ASSERT_EQ(enslave(dev, a), 0);
    ASSERT_EQ(enslave(dev, b), 0);
    ASSERT_EQ(enslave(dev, c), 0);
    // Numbers were given in the order 1, 2, 3 and the list reads backwards, so each port was put
    // in at the head.
    EXPECT_EQ(port_numbers(dev), (std::vector<u16>{3, 2, 1})) << "new ports at the head";
    ASSERT_EQ(release(dev, b), 0);
    ASSERT_EQ(enslave(dev, b), 0);
    // Number 2 is reused as the lowest free one; counting on would have given 4.
    EXPECT_EQ(port_of(b)->port_no, 2);

    // Numbers 4 to 1023 taken by placeholder records: the next port has none left.
    br_bridge* br = br_from_dev(dev);
    // 1023 - 4 + 1 = 1020 records, which with the three real ports take up every number from 1 to
    // 1023.
    constexpr unsigned n = 1020;
    // Zeroed raw memory stands in for ports that were never built; only the number and the list
    // link are filled in.
    std::unique_ptr<unsigned char[]> mem(new unsigned char[n * sizeof(bridge_port)]());
    auto* fill = reinterpret_cast<bridge_port*>(mem.get());
    for (unsigned i = 0; i < n; i++) {
        fill[i].port_no = u16(4 + i);
        list_push_back(&fill[i].list, &br->port_list);
    }
    net_device* d = port_dev("eth3", MAC_A);
    EXPECT_EQ(enslave(dev, d), -EXFULL);
    EXPECT_FALSE(netif_is_bridge_port(d));
    // The records have to leave the list before their memory is freed and before TearDown destroys
    // the bridge, which would otherwise treat them as real ports.
    for (unsigned i = 0; i < n; i++)
        list_unlink(&fill[i].list);
}

// Known speeds decide first. 2500 is not among them, so eth4 and lec0 fall back to the name, as do
// the devices without link settings: 7 for lec, 2500 for plip and 100 for the rest.
TEST_F(BridgeCoreTest, DefaultPathCostFollowsTheLinkSpeedElseTheName)
{
    struct {
        const char* name;
        bool settings;
        u32 speed;
        u32 cost;
    } cases[] = {
        {"eth0", true, 10000, 2}, {"eth1", true, 1000, 4},  {"eth2", true, 100, 19},
        {"eth3", true, 10, 100},  {"eth4", true, 2500, 100}, {"lec0", true, 2500, 7},
        {"plip0", false, 0, 2500}, {"lec1", false, 0, 7},    {"eth5", false, 0, 100},
    };
    for (auto& c : cases) {
        net_device* dev = port_dev(c.name, MAC_A);
        if (c.settings)
            dev->ethtool_ops = &with_speed;
        speed = c.speed;
        rtnl_lock();
        EXPECT_EQ(br_port_cost_default(dev), c.cost) << c.name << " at " << c.speed;
        rtnl_unlock();
    }
}

TEST_F(BridgeCoreTest, CarrierChangeRecomputesTheCostUnlessTheUserSetIt)
{
    // Set before enslaving, because the port's first cost is worked out then: 1000 gives 4.
    speed = 1000;
    net_device* dev = bridge();
    net_device* eth = port_dev("eth0", MAC_A, [](net_device* d) { d->ethtool_ops = &with_speed; });
    ASSERT_EQ(enslave(dev, eth), 0);
    bridge_port* p = port_of(eth);
    EXPECT_EQ(p->path_cost, 4u);
    rtnl_lock();
    ASSERT_EQ(dev_open(eth, nullptr), 0);
    speed = 100;
    br_port_carrier_update(p);
    EXPECT_EQ(p->path_cost, 19u);
    // This flag marks the cost as the user's. Without it the second update would put back 19, the
    // cost for the speed of 100 still in force.
    p->flags |= BR_ADMIN_COST;
    p->path_cost = 55;
    br_port_carrier_update(p);
    EXPECT_EQ(p->path_cost, 55u);
    dev_close(eth);
    rtnl_unlock();
}

// A bridge has carrier exactly while one of its ports forwards: not when new, not when up
// without ports, and no longer once its last port goes.
TEST_F(BridgeCoreTest, CarrierFollowsTheForwardingPorts)
{
    // The port is opened after it has joined, and the bridge hears of that through the notifier;
    // without it the port would not start to forward.
    listen();
    net_device* dev = bridge();
    EXPECT_FALSE(netdev_has_carrier(dev)) << "new";
    net_device* eth = port_dev("eth0", MAC_A);
    rtnl_lock();
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    EXPECT_FALSE(netdev_has_carrier(dev)) << "up without ports";
    ASSERT_EQ(enslave(dev, eth), 0);
    rtnl_lock();
    ASSERT_EQ(dev_open(eth, nullptr), 0);
    rtnl_unlock();
    ASSERT_EQ(port_of(eth)->state, BR_STATE_FORWARDING) << "spanning tree is off";
    EXPECT_TRUE(netdev_has_carrier(dev)) << "a port forwards";
    EXPECT_EQ(release(dev, eth), 0);
    EXPECT_FALSE(netdev_has_carrier(dev)) << "its last port left";
    rtnl_lock();
    dev_close(eth);
    dev_close(dev);
    rtnl_unlock();
}

// ---- promiscuity ----

TEST_F(BridgeCoreTest, WithVlanFilteringALoneAutoPortLeavesPromiscuousMode)
{
    net_device* dev = bridge();
    br_bridge* br = br_from_dev(dev);
    // Marks a device that can filter unicast addresses. Only such a device can leave promiscuous
    // mode, since any other would miss frames for addresses that are not its own.
    auto uc = [](net_device* d) { d->private_flags |= DEV_PRIV_UNICAST_FLT; };
    net_device* a = port_dev("eth0", MAC_A, uc);
    net_device* b = port_dev("eth1", MAC_B);  // no unicast filter
    ASSERT_EQ(enslave(dev, a), 0);
    bridge_port* pa = port_of(a);
    EXPECT_TRUE(pa->flags & BR_PROMISC);

    rtnl_lock();
    br_option_set(br, BROPT_VLAN_FILTERING, true);
    // Setting the option bit by itself has no effect on the ports, so the recomputation is called
    // by hand.
    br_promisc_recompute(br);
    EXPECT_FALSE(pa->flags & BR_PROMISC) << "the only auto port";
    EXPECT_EQ(a->promiscuity, 0u);
    rtnl_unlock();

    // A second auto port: each needs what the other learns.
    ASSERT_EQ(enslave(dev, b), 0);
    bridge_port* pb = port_of(b);
    EXPECT_TRUE(pa->flags & BR_PROMISC);
    EXPECT_TRUE(pb->flags & BR_PROMISC);

    // The second stops learning and flooding: the first is alone again; the second cannot
    // filter unicast and stays promiscuous.
    rtnl_lock();
    // The flags are changed directly, so the bridge must be told which bits may differ; that call
    // brings auto_cnt from 2 down to 1 and reconsiders every port.
    pb->flags &= ~BR_AUTO_MASK;
    br_port_flags_changed(pb, BR_AUTO_MASK);
    EXPECT_EQ(br->auto_cnt, 1u);
    EXPECT_FALSE(pa->flags & BR_PROMISC);
    EXPECT_TRUE(pb->flags & BR_PROMISC);

    // The user makes the bridge promiscuous: every port follows.
    ASSERT_EQ(dev_set_promiscuity(dev, 1), 0);
    EXPECT_TRUE(pa->flags & BR_PROMISC);
    EXPECT_EQ(a->promiscuity, 1u);
    ASSERT_EQ(dev_set_promiscuity(dev, -1), 0);
    EXPECT_FALSE(pa->flags & BR_PROMISC);
    rtnl_unlock();
}

// ---- what the bridge takes from its ports ----

TEST_F(BridgeCoreTest, SegmentationLimitsAreTheSmallestOfThePorts)
{
    net_device* dev = bridge();
    net_device* a = port_dev("eth0", MAC_A, [](net_device* d) {
        d->gso_size_limit = 30000;
        d->gso_segs_limit = 65535;
    });
    net_device* b = port_dev("eth1", MAC_B, [](net_device* d) {
        d->gso_size_limit = 65536;
        d->gso_segs_limit = 100;
    });
    ASSERT_EQ(enslave(dev, a), 0);
    ASSERT_EQ(enslave(dev, b), 0);
    // Each limit is a minimum of its own: the size comes from eth0 and the segment count from
    // eth1. Once eth0 leaves, both come from eth1, so the size rises to 65536.
    EXPECT_EQ(dev->gso_size_limit, 30000u);
    EXPECT_EQ(dev->gso_segs_limit, 100);
    ASSERT_EQ(release(dev, a), 0);
    EXPECT_EQ(dev->gso_size_limit, 65536u);
    EXPECT_EQ(dev->gso_segs_limit, 100);
}

TEST_F(BridgeCoreTest, HeadroomIsTheLargestRealNeedOfThePorts)
{
    net_device* dev = bridge();
    net_device* a = port_dev("eth0", MAC_A, [](net_device* d) { d->extra_headroom = 16; });
    net_device* b = port_dev("eth1", MAC_B, [](net_device* d) { d->extra_headroom = 64; });
    // The largest number of the three but flagged as phony: were it counted, the bridge would go
    // to 128.
    net_device* c = port_dev("eth2", MAC_C, [](net_device* d) {
        d->extra_headroom = 128;
        d->private_flags |= DEV_PRIV_PHONY_HEADROOM;
    });

    ASSERT_EQ(enslave(dev, a), 0);
    EXPECT_EQ(dev->extra_headroom, 16);
    ASSERT_EQ(enslave(dev, b), 0);
    EXPECT_EQ(dev->extra_headroom, 64);
    // The new maximum is sent to the ports already there and not just to the one that joined.
    EXPECT_EQ(calls["eth0"], 64) << "every port is told the new headroom";
    ASSERT_EQ(enslave(dev, c), 0);
    EXPECT_EQ(dev->extra_headroom, 64) << "a phony headroom counts as none";
    EXPECT_EQ(calls["eth2"], 64);

    ASSERT_EQ(release(dev, b), 0);
    // The maximum is worked out afresh on release: eth0 needs 16 and eth2 counts as 0, which
    // leaves 16.
    EXPECT_EQ(dev->extra_headroom, 16);
    EXPECT_EQ(calls["eth1"], -1) << "the removed device's headroom is reset";
    EXPECT_EQ(calls["eth0"], 16);
}

// Three rules show here: some features need one port that has them, some need every port, and
// segmentation is given though no port offers it. The result stays within what was asked for.
TEST_F(BridgeCoreTest, FeaturesComeFromThePorts)
{
    net_device* dev = bridge();
    const u64 want = DEV_FEAT_SG | DEV_FEAT_HIGHDMA | DEV_FEAT_HW_CSUM | DEV_FEAT_TSO | DEV_FEAT_NOCACHE_COPY;
    EXPECT_EQ(br_features_fold(dev, want), want) << "without ports the request stands";

    net_device* a = port_dev("eth0", MAC_A, [](net_device* d) { d->features = DEV_FEAT_SG | DEV_FEAT_HW_CSUM; });
    net_device* b = port_dev("eth1", MAC_B, [](net_device* d) {
        d->features = DEV_FEAT_HW_CSUM | DEV_FEAT_HIGHDMA | DEV_FEAT_NOCACHE_COPY;
    });
    ASSERT_EQ(enslave(dev, a), 0);
    u64 one = br_features_fold(dev, want);
    EXPECT_TRUE(one & DEV_FEAT_SG);
    EXPECT_FALSE(one & DEV_FEAT_HIGHDMA) << "no port offers it";
    EXPECT_FALSE(one & DEV_FEAT_NOCACHE_COPY) << "a port lacks a feature every port must have";
    EXPECT_TRUE(one & DEV_FEAT_TSO) << "segmentation is folded back in";
    EXPECT_TRUE(one & DEV_FEAT_HW_CSUM);

    ASSERT_EQ(enslave(dev, b), 0);
    u64 two = br_features_fold(dev, want);
    EXPECT_TRUE(two & DEV_FEAT_SG) << "one port with it is enough";
    EXPECT_TRUE(two & DEV_FEAT_HIGHDMA);
    // eth1 has this feature and eth0 does not, so one port with it is not enough.
    EXPECT_FALSE(two & DEV_FEAT_NOCACHE_COPY);
    EXPECT_FALSE(br_features_fold(dev, DEV_FEAT_HW_CSUM) & DEV_FEAT_SG) << "only what was asked for";
}

// ---- backup ports ----

TEST_F(BridgeCoreTest, BackupPortMustBeAnotherPortOfTheSameBridge)
{
    net_device* br0 = bridge("br0");
    net_device* br1 = bridge("br1");
    net_device* a = port_dev("eth0", MAC_A);
    net_device* b = port_dev("eth1", MAC_B);
    net_device* other = port_dev("eth2", MAC_C);
    net_device* loose = port_dev("eth3", MAC_C);
    ASSERT_EQ(enslave(br0, a), 0);
    ASSERT_EQ(enslave(br0, b), 0);
    ASSERT_EQ(enslave(br1, other), 0);
    bridge_port* pa = port_of(a);
    bridge_port* pb = port_of(b);

    rtnl_lock();
    // The errors tell two mistakes apart: -ENOENT for a device that is no port at all, -EINVAL for
    // a port of another bridge or the port itself.
    EXPECT_EQ(br_port_backup_set(pa, loose), -ENOENT);
    EXPECT_EQ(br_port_backup_set(pa, other), -EINVAL);
    EXPECT_EQ(br_port_backup_set(pa, a), -EINVAL);
    EXPECT_EQ(pa->backup_port, nullptr);

    EXPECT_EQ(br_port_backup_set(pa, b), 0);
    EXPECT_EQ(pa->backup_port, pb);
    // Counts the ports that use this one as their backup. It has to return to 0 when the last of
    // them lets go.
    EXPECT_EQ(pb->backup_redirected_cnt, 1);
    EXPECT_EQ(br_port_backup_set(pa, b), 0);
    EXPECT_EQ(pb->backup_redirected_cnt, 1) << "setting the same backup again changes nothing";
    EXPECT_EQ(br_port_backup_set(pa, nullptr), 0);
    EXPECT_EQ(pa->backup_port, nullptr);
    EXPECT_EQ(pb->backup_redirected_cnt, 0);

    // Set once more so that the release below has a reference to clear; otherwise the pointer
    // would be null whatever the release did.
    EXPECT_EQ(br_port_backup_set(pa, b), 0);
    rtnl_unlock();
    // Removing the backup clears the pointer of the port that used it.
    ASSERT_EQ(release(br0, b), 0);
    EXPECT_EQ(pa->backup_port, nullptr);
    EXPECT_EQ(count_in(log, "WARNING"), 0);
}

// ---- port-device events ----

TEST_F(BridgeCoreTest, PortEventsReachTheBridge)
{
    listen();
    recorder events;
    ASSERT_EQ(register_netdevice_notifier(&events.nb), 0);
    net_device* dev = bridge();
    net_device* eth = port_dev("eth0", MAC_A);
    ASSERT_EQ(enslave(dev, eth), 0);
    bridge_port* p = port_of(eth);
    EXPECT_EQ(events.names_of(NETDEV_JOIN), std::vector<std::string>{"eth0"});

    rtnl_lock();
    // A request to resend memberships goes on to the bridge.
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, eth);
    auto resent = events.names_of(NETDEV_RESEND_IGMP);
    // The request for the bridge is sent from within the handling of the port's own, so the order
    // of recording depends on the notifiers; sorting takes it out of the comparison.
    std::sort(resent.begin(), resent.end());
    EXPECT_EQ(resent, (std::vector<std::string>{"br0", "eth0"}));
    // The bridge is opened before the port, because a port is enabled only on a running bridge.
    ASSERT_EQ(dev_open(dev, nullptr), 0);
    ASSERT_EQ(dev_open(eth, nullptr), 0);
    EXPECT_NE(p->state, BR_STATE_DISABLED) << "up on a running bridge: enabled";
    dev_close(eth);
    EXPECT_EQ(p->state, BR_STATE_DISABLED);

    // The port may not change its type while enslaved.
    EXPECT_NE(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, eth), 0);

    ASSERT_EQ(dev_set_mtu(eth, 1000), 0);
    // The bridge follows its port through the notifier; no bridge function is called here
    // directly.
    EXPECT_EQ(dev->mtu, 1000u);

    // Unregistering the port device releases the port.
    unregister_netdevice(eth);
    rtnl_unlock();
    rcu_barrier();
    EXPECT_TRUE(list_empty(&br_from_dev(dev)->port_list));
    EXPECT_EQ(dev->mtu, 1500u);
    settle_bridges();
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    // The case unregistered the device itself, so it also frees it, after the lock is dropped and
    // the callbacks have run, and empties the list so that TearDown leaves it alone.
    free_netdev(eth);
    ports.clear();
    // The recorder is a local object, so its block has to leave the notifier chain before the case
    // returns.
    unregister_netdevice_notifier(&events.nb);
}

TEST_F(BridgeCoreTest, NamespaceExitDestroysItsBridgesOnly)
{
    bridge("br0");
    bridge("br1");
    net_device* eth = port_dev("eth0", MAC_A);
    ASSERT_EQ(enslave(__dev_get_by_name(&init_net, "br0"), eth), 0);
    settle_bridges();
    br_netns_exit(&init_net);
    rcu_barrier();
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "br0"), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "br1"), nullptr);
    // The port device outlives its bridge as a plain device and is still in ports, so TearDown
    // drops it as usual.
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0"), eth);
    EXPECT_FALSE(netif_is_bridge_port(eth));
    rtnl_unlock();
}

}  // namespace
}  // namespace varnu::netdevtest
