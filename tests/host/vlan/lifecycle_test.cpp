// Creating and deleting VLAN devices through the configuration ioctl, and the lower device's
// events that its VLAN devices follow: up, down, MTU, unregistration and type changes.
#include "vlan_fixture.h"

#include <host_uaccess.h>

namespace varnu::vlantest {
namespace {

using VlanLifecycle = VlanTest;

// Each row sets the name type, adds a device, finds it by the expected name and deletes it by that
// same name. A wrong name would therefore fail both the lookup and the delete.
TEST_F(VlanLifecycle, TheNameTypeNamesTheDevicesTheIoctlMakes)
{
    struct {
        unsigned type;
        const char* lower;
        int vid;
        const char* name;
    } cases[] = {
        {3, "eth0", 5, "eth0.5"},
        {0, "eth0", 5, "vlan0005"},
        {1, "eth0", 5, "eth0.0005"},
        {2, "eth0", 5, "vlan5"},
        {3, "abcdefghijklmn", 4000, "abcdefghijklmn."},  // cut at 15 characters
    };
    for (auto& c : cases) {
        // Four rows share the name eth0, so the lower device is made and dropped within the row to
        // free its name for the next one.
        net_device* low = lower(c.lower, 1);
        // The name type is kept by the namespace and not carried by the add request, so it has to
        // be set first. The fixture's SetUp puts it back for the next case.
        vlan_ioctl_request r = request(VLAN_CMD_SET_NAME_TYPE, "");
        r.u.name_type = c.type;
        ASSERT_EQ(vlan_ioctl(&r), 0);
        r = request(VLAN_CMD_ADD, c.lower);
        r.u.vid = c.vid;
        ASSERT_EQ(vlan_ioctl(&r), 0) << c.name;
        // In the last row the lower name has 14 characters and the dot is the 15th, so nothing of
        // 4000 is left in the name. The id is therefore checked on the device itself.
        net_device* vdev = __dev_get_by_name(&init_net, c.name);
        ASSERT_NE(vdev, nullptr) << c.name;
        EXPECT_EQ(vlan_dev_vlan_id(vdev), c.vid);
        r = request(VLAN_CMD_DEL, c.name);
        EXPECT_EQ(vlan_ioctl(&r), 0);
        EXPECT_EQ(__dev_get_by_name(&init_net, c.name), nullptr);
        drop(low);
    }
    vlan_ioctl_request r = request(VLAN_CMD_SET_NAME_TYPE, "");
    // The rows above use types 0 to 3, so 4 is the first value out of range.
    r.u.name_type = 4;
    EXPECT_EQ(vlan_ioctl(&r), -EINVAL);
}

TEST_F(VlanLifecycle, TheIoctlRefusesBadRequests)
{
    net_device* low = lower("eth0", 1);
    net_device* vdev = ioctl_add("eth0", 5);
    ASSERT_NE(vdev, nullptr);
    int err = 0;
    EXPECT_EQ(ioctl_add("eth0", 4095, &err), nullptr);
    EXPECT_EQ(err, -ERANGE);
    // eth0.5 was made above and still exists, so asking for id 5 again on the same lower device is
    // a duplicate.
    EXPECT_EQ(ioctl_add("eth0", 5, &err), nullptr);
    EXPECT_EQ(err, -EEXIST);
    EXPECT_EQ(ioctl_add("nosuch", 5, &err), nullptr);
    EXPECT_EQ(err, -ENODEV);

    struct {
        int cmd;
        const char* dev;
        int want;
    } cases[] = {
        {VLAN_CMD_DEL, "eth0", -EINVAL},           // not a VLAN device
        {VLAN_CMD_SET_EGRESS_MAP, "eth0", -EINVAL},
        {VLAN_CMD_GET_VID, "nosuch", -ENODEV},
        {VLAN_CMD_GET_INGRESS_MAP, "eth0.5", -EOPNOTSUPP},
        {VLAN_CMD_GET_EGRESS_MAP, "eth0.5", -EOPNOTSUPP},
        {10, "eth0.5", -EOPNOTSUPP},
        {-1, "eth0.5", -EOPNOTSUPP},
    };
    // Both devices exist while the rows run, so each error comes from the command or from the kind
    // of device named. Only "nosuch" fails on the lookup.
    for (auto& c : cases) {
        vlan_ioctl_request r = request(c.cmd, c.dev);
        EXPECT_EQ(vlan_ioctl(&r), c.want) << "command " << c.cmd << " on " << c.dev;
    }
    vlan_ioctl_request r = request(VLAN_CMD_ADD, "eth0");
    r.u.vid = 6;
    {
        // The request itself is valid, as id 6 is free on eth0, which leaves the faulting user
        // memory as the only cause of the error. The inner scope ends the fault window so that the
        // same request can be used again below.
        host::fault_window fault(&r, sizeof(r));
        EXPECT_EQ(vlan_ioctl(&r), -EFAULT);
    }

    // eth0 already carries eth0.5 when the flag is set, so this shows that a new VLAN device is
    // refused whatever the lower device has already.
    low->features |= DEV_FEAT_VLAN_CHALLENGED;
    EXPECT_EQ(vlan_ioctl(&r), -EOPNOTSUPP);
    EXPECT_NE(log.find("8021q: VLANs not supported on eth0"), std::string::npos);
    low->features &= ~DEV_FEAT_VLAN_CHALLENGED;
    detach(vdev);
    drop(low);
}

TEST_F(VlanLifecycle, TheIoctlReadsAndSetsAVlanDevice)
{
    net_device* low = lower("eth0", 1);
    net_device* vdev = ioctl_add("eth0", 42);
    ASSERT_NE(vdev, nullptr);
    // request() zeroes the structure, so the 42 read back can only have been written by the ioctl.
    vlan_ioctl_request r = request(VLAN_CMD_GET_VID, "eth0.42");
    ASSERT_EQ(vlan_ioctl(&r), 0);
    EXPECT_EQ(r.u.vid, 42);
    r = request(VLAN_CMD_GET_LOWER_NAME, "eth0.42");
    ASSERT_EQ(vlan_ioctl(&r), 0);
    EXPECT_STREQ(r.u.device2, "eth0");

    r = request(VLAN_CMD_SET_EGRESS_MAP, "eth0.42");
    r.u.skb_priority = 3;
    r.vlan_qos = 6;
    ASSERT_EQ(vlan_ioctl(&r), 0);
    // Priority 6 sits in the top three bits of the tag control field: 6 << 13 is 0xc000.
    EXPECT_EQ(vlan_egress_tag_bits(vdev, 3), 6 << 13);
    r = request(VLAN_CMD_SET_INGRESS_MAP, "eth0.42");
    // For ingress the two fields swap roles: vlan_qos is the tag priority that indexes the map,
    // and skb_priority is the value stored there. That value may exceed 7, as the 9 shows.
    r.u.skb_priority = 9;
    r.vlan_qos = 4;
    ASSERT_EQ(vlan_ioctl(&r), 0);
    EXPECT_EQ(vlan_dev_state_of(vdev)->ingress_map[4], 9u);
    r = request(VLAN_CMD_SET_FLAG, "eth0.42");
    r.u.flag = VLAN_FLAG_REORDER_HDR;
    // For this command vlan_qos is the switch: 0 clears the named flag. Nothing remains set
    // afterwards, so the header reordering flag was the only one a new device had.
    r.vlan_qos = 0;
    ASSERT_EQ(vlan_ioctl(&r), 0);
    EXPECT_EQ(vlan_dev_state_of(vdev)->flags, 0);
    r.u.flag = 0x20;
    r.vlan_qos = 1;
    EXPECT_EQ(vlan_ioctl(&r), -EINVAL);
    detach(vdev);
    drop(low);
}

TEST_F(VlanLifecycle, VlanDevicesFollowTheirLowerDeviceUpAndDownExceptLooseOnes)
{
    net_device* low = lower("eth0", 1);
    net_device* bound = ioctl_add("eth0", 1);
    net_device* loose = ioctl_add("eth0", 2);
    ASSERT_TRUE(bound && loose);
    // open() and detach() take the RTNL lock themselves, so it is released before each of them is
    // called.
    rtnl_lock();
    ASSERT_EQ(vlan_flags_change(loose, VLAN_FLAG_LOOSE_BINDING, VLAN_FLAG_LOOSE_BINDING), 0);
    rtnl_unlock();
    open(bound);
    open(loose);
    rtnl_lock();
    dev_close(low);
    EXPECT_FALSE(bound->flags & IFACE_UP);
    EXPECT_TRUE(loose->flags & IFACE_UP);
    // The loose device is closed by hand first. Otherwise it would still be up after the lower
    // device reopens, and the last check could not tell whether the event had opened it.
    dev_close(loose);
    ASSERT_EQ(dev_open(low, nullptr), 0);
    EXPECT_TRUE(bound->flags & IFACE_UP) << "the lower device coming up opens its VLAN devices";
    EXPECT_FALSE(loose->flags & IFACE_UP) << "but not loosely bound ones";
    rtnl_unlock();
    detach(loose);
    detach(bound);
    drop(low);
}

TEST_F(VlanLifecycle, ALowerMtuLowersLargerVlanMtusAndARaiseChangesNone)
{
    net_device* low = lower("eth0", 1);
    net_device* big = ioctl_add("eth0", 1);
    net_device* small = ioctl_add("eth0", 2);
    ASSERT_TRUE(big && small);
    rtnl_lock();
    ASSERT_EQ(dev_set_mtu(small, 1000), 0);
    // The new limit of 1200 lies between the two VLAN MTUs, so only the larger one has to give
    // way.
    ASSERT_EQ(dev_set_mtu(low, 1200), 0);
    EXPECT_EQ(big->mtu, 1200u);
    EXPECT_EQ(small->mtu, 1000u);
    // The old MTU of the larger device is not restored: it stays at 1200 although 9000 would now
    // allow more.
    ASSERT_EQ(dev_set_mtu(low, 9000), 0);
    EXPECT_EQ(big->mtu, 1200u);
    rtnl_unlock();
    detach(small);
    detach(big);
    drop(low);
}

TEST_F(VlanLifecycle, UnregisteringTheLowerDeviceRemovesEveryVlanDevice)
{
    net_device* low = lower("eth0", 1, DEV_FEAT_HW_VLAN_CTAG_FILTER);
    EXPECT_NE(log.find("8021q: adding VLAN 0 to HW filter on device eth0"), std::string::npos);
    ASSERT_NE(ioctl_add("eth0", 1), nullptr);
    ASSERT_NE(ioctl_add("eth0", 3000), nullptr);
    // Id 1 is used a second time under the other protocol, so removal has to cover both protocols
    // as well as ids that lie far apart.
    ASSERT_NE(attach(low, STAG, 1), nullptr);
    rtnl_lock();
    EXPECT_EQ(call_netdevice_notifiers(NETDEV_PRE_TYPE_CHANGE, low), NOTIFY_BAD)
        << "a device with VLAN devices keeps its type";
    rtnl_unlock();
    drop(low);  // the fixture checks that only lo is left and nothing leaked
    // The vdev pointers are dead by now, so the lookup goes by name. The device made by attach()
    // has a "vl%d" name and is covered only by the fixture's check at teardown.
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0.1"), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "eth0.3000"), nullptr);
}

TEST_F(VlanLifecycle, AFailedRegistrationLeavesNoIdBehind)
{
    net_device* low = lower("eth0", 1);
    // An ordinary device holds the name that the ioctl will build for id 7. No VLAN device with
    // that id exists, so the -EEXIST below comes from the name.
    net_device* taken = make_dev("eth0.7");
    rtnl_lock();
    ASSERT_EQ(register_netdevice(taken), 0);
    rtnl_unlock();
    int err = 0;
    EXPECT_EQ(ioctl_add("eth0", 7, &err), nullptr);
    EXPECT_EQ(err, -EEXIST);
    // The first VLAN device on a lower device brings the VLAN information with it, so a failed
    // first add has to take that away again and not just the id.
    EXPECT_EQ(info_of(low), nullptr);
    drop(taken);
    drop(low);
}

}  // namespace
}  // namespace varnu::vlantest
