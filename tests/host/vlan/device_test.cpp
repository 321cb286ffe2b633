// The VLAN device's own behaviour: priority maps, flags, the MTU limit, transmit with the
// tag and the egress priority, and the header operation that writes the tag into the data.
#include "vlan_fixture.h"

#include <varnu/netdev_path.h>
#include <varnu/phy.h>

namespace varnu::vlantest {
namespace {

class VlanDevice : public VlanOnLower {
protected:
    vlan_dev_state* vs() const { return vlan_dev_state_of(vdev); }
    // Counts the entries of one bucket by walking its list. A duplicate entry could stay hidden
    // behind a correct lookup result, so the tests look at the chain itself.
    unsigned chain_length(u32 bucket) const
    {
        unsigned n = 0;
        for (vlan_egress_map_entry* e = vs()->egress_map[bucket]; e; e = e->next)
            n++;
        return n;
    }

    // An IPv4-typed frame sent on the VLAN device with the given priority.
    skbuff* tx_frame(u32 priority, bool build_header)
    {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        // The headers are pushed in front of the payload, so room is kept for them: 14 bytes of
        // Ethernet header and 4 more for a tag fit well within 64.
        skb_reserve_room(skb, 64);
        u8* payload = skb_put(skb, 20);
        memset(payload, 0xab, 20);
        // Taken before the header is built, so it marks the start of the payload.
        skb_reset_network_header(skb);
        skb->dev = vdev;
        // The priority is set before the header is created, because a header that includes the tag
        // already needs the mapped priority bits.
        skb->hdr.priority = priority;
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
        const u8 dst[6] = {0x02, 0, 0, 0, 0, 0x99};
        // The null source address leaves the choice to the device, which fills in its own.
        if (build_header)
            EXPECT_GT(vdev->header_ops->create(skb, vdev, ETH_TYPE_IPV4, dst, nullptr, skb->len), 0);
        // Creating the header moves the start of the data, so the MAC header can only be marked
        // afterwards.
        skb_reset_mac_header(skb);
        return skb;
    }
};

TEST_F(VlanDevice, TheEgressMapKeepsOneEntryPerPriorityAndCountsNonZeroOnes)
{
    rtnl_lock();
    ASSERT_EQ(vlan_egress_map_set(vdev, 7, 3), 0);
    EXPECT_EQ(vs()->egress_map_count, 1u);
    ASSERT_EQ(vlan_egress_map_set(vdev, 7, 5), 0);
    EXPECT_EQ(vs()->egress_map_count, 1u);
    EXPECT_EQ(chain_length(7), 1u) << "setting a priority again replaces its bits";
    // The tag priority sits in the top three bits of the 16-bit tag field, so 5 becomes 0xa000.
    EXPECT_EQ(vlan_egress_tag_bits(vdev, 7), 5 << 13);
    ASSERT_EQ(vlan_egress_map_set(vdev, 23, 1), 0);  // same bucket as 7
    EXPECT_EQ(chain_length(7), 2u);
    EXPECT_EQ(vlan_egress_tag_bits(vdev, 23), 1 << 13);
    // 39 is 7 plus 32, so it falls into the same bucket as 7 and 23; the search passes both
    // entries without a match.
    EXPECT_EQ(vlan_egress_tag_bits(vdev, 39), 0) << "a priority without an entry maps to 0";
    ASSERT_EQ(vlan_egress_map_set(vdev, 7, 0), 0);
    // The count went 1, 1, 2 over the earlier calls and drops back to 1 here, since only priority
    // 23 still maps to something other than 0.
    EXPECT_EQ(vs()->egress_map_count, 1u);
    EXPECT_EQ(chain_length(7), 2u) << "a zero mapping keeps its entry";
    EXPECT_EQ(vlan_egress_tag_bits(vdev, 7), 0);
    ASSERT_EQ(vlan_egress_map_set(vdev, 8, 9), 0);
    EXPECT_EQ(vlan_egress_tag_bits(vdev, 8), 1 << 13) << "only three tag priority bits are kept";
    rtnl_unlock();
}

TEST_F(VlanDevice, TheIngressMapCountsNonZeroEntries)
{
    rtnl_lock();
    // The last argument picks the slot and the one before it is the value stored: slot 2 receives
    // 4, then 6 from the next call, so one slot is in use, not two.
    vlan_ingress_map_set(vdev, 4, 2);
    vlan_ingress_map_set(vdev, 6, 2);
    EXPECT_EQ(vs()->ingress_map_count, 1u);
    EXPECT_EQ(vs()->ingress_map[2], 6u);
    vlan_ingress_map_set(vdev, 1, 10);  // tag priority 10 & 7 = 2
    EXPECT_EQ(vs()->ingress_map[2], 1u);
    // Storing 0 empties slot 2 again, which takes the count from 1 to 0.
    vlan_ingress_map_set(vdev, 0, 2);
    EXPECT_EQ(vs()->ingress_map_count, 0u);
    rtnl_unlock();
}

TEST_F(VlanDevice, FlagsOutsideTheKnownFiveAreRefused)
{
    rtnl_lock();
    // The known flags fill 0x1f, so 0x20 is the first bit beyond them. A refused change must leave
    // the flags as they were.
    EXPECT_EQ(vlan_flags_change(vdev, 0x20, 0x20), -EINVAL);
    EXPECT_EQ(vs()->flags, VLAN_FLAG_REORDER_HDR);
    // The mask covers all five flags, so REORDER_HDR, which is missing from the new value, is
    // cleared while the two named flags are set.
    EXPECT_EQ(vlan_flags_change(vdev, VLAN_FLAG_LOOSE_BINDING | VLAN_FLAG_GVRP, 0x1f), 0);
    EXPECT_EQ(vs()->flags, VLAN_FLAG_LOOSE_BINDING | VLAN_FLAG_GVRP);
    EXPECT_EQ(vlan_flags_change(vdev, 0, VLAN_FLAG_GVRP), 0);
    EXPECT_EQ(vs()->flags, VLAN_FLAG_LOOSE_BINDING) << "bits outside the mask stay";
    rtnl_unlock();
}

TEST_F(VlanDevice, TheMtuIsLimitedByTheLowerDevice)
{
    // The limit is the lower device's MTU of 1500. With the reduced flag the 4 tag bytes come out
    // of it, which leaves 1496; each limit is tried exactly and one byte above.
    struct {
        bool reduced;
        int mtu;
        int want;
    } cases[] = {
        {false, 1500, 0}, {false, 1501, -ERANGE}, {true, 1496, 0}, {true, 1497, -ERANGE},
    };
    for (auto& c : cases) {
        if (c.reduced)
            low->private_flags |= DEV_PRIV_VLAN_MTU_REDUCED;
        else
            low->private_flags &= ~DEV_PRIV_VLAN_MTU_REDUCED;
        EXPECT_EQ(vdev->ops->change_mtu(vdev, c.mtu), c.want) << c.mtu << (c.reduced ? " reduced" : "");
    }
    low->private_flags &= ~DEV_PRIV_VLAN_MTU_REDUCED;
}

TEST_F(VlanDevice, ATransmittedFrameLeavesTheLowerDeviceTaggedWithItsPriority)
{
    rtnl_lock();
    ASSERT_EQ(vlan_egress_map_set(vdev, 7, 5), 0);
    rtnl_unlock();
    open(vdev);
    ASSERT_EQ(dev_queue_xmit(tx_frame(7, true)), NET_XMIT_SUCCESS);
    ASSERT_EQ(lower_seen.frames.size(), 1u);
    const std::vector<u8>& f = lower_seen.frames[0];
    // 14 bytes of Ethernet header and 4 of tag make 18, followed by the 20 payload bytes.
    ASSERT_EQ(f.size(), 18u + 20u);
    EXPECT_EQ(f[5], 0x99);
    EXPECT_EQ(f[11], 1) << "the source is the VLAN device's (the lower device's) address";
    EXPECT_EQ(get_unaligned_be16(&f[12]), 0x8100);
    // The first 5 is the mapped priority and the second is the VLAN id, together 0xa005.
    EXPECT_EQ(get_unaligned_be16(&f[14]), 5 << 13 | 5);
    EXPECT_EQ(get_unaligned_be16(&f[16]), ETH_TYPE_IPV4);
    EXPECT_EQ(f[18], 0xab);
    vlan_dev_counters c = *per_cpu_ptr(vs()->counters, 0);
    EXPECT_EQ(c.tx_packets, 1u);
    // This is 34 bytes, while the lower device sent 38: the 4 tag bytes are not counted.
    EXPECT_EQ(c.tx_bytes, 14u + 20u) << "the frame as given to the VLAN device";
}

TEST_F(VlanDevice, AHeaderBuiltWithTheTagIsNotTaggedTwice)
{
    rtnl_lock();
    // Without this flag the header operation writes the tag into the frame itself, so transmit
    // must notice that the tag is already there.
    ASSERT_EQ(vlan_flags_change(vdev, 0, VLAN_FLAG_REORDER_HDR), 0);
    ASSERT_EQ(vlan_egress_map_set(vdev, 2, 6), 0);
    rtnl_unlock();
    open(vdev);
    ASSERT_EQ(dev_queue_xmit(tx_frame(2, true)), NET_XMIT_SUCCESS);
    ASSERT_EQ(lower_seen.frames.size(), 1u);
    const std::vector<u8>& f = lower_seen.frames[0];
    // A second tag would make the frame 42 bytes long and put 0x8100 at offset 16, where the IPv4
    // type is expected.
    ASSERT_EQ(f.size(), 18u + 20u);
    EXPECT_EQ(get_unaligned_be16(&f[12]), 0x8100);
    EXPECT_EQ(get_unaligned_be16(&f[14]), 6 << 13 | 5);
    EXPECT_EQ(get_unaligned_be16(&f[16]), ETH_TYPE_IPV4) << "one tag only";
}

TEST_F(VlanDevice, An8023FrameCarriesItsLengthUnderTheTag)
{
    rtnl_lock();
    ASSERT_EQ(vlan_flags_change(vdev, 0, VLAN_FLAG_REORDER_HDR), 0);
    rtnl_unlock();
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve_room(skb, 64);
    (void)skb_put(skb, 40);
    const u8 dst[6] = {0x02, 0, 0, 0, 0, 0x99};
    // The header is built directly and never sent, so the VLAN device need not be open. The last
    // argument, 40, is the length that must appear in the type field.
    int len = vdev->header_ops->create(skb, vdev, ETH_TYPE_8023, dst, nullptr, 40);
    EXPECT_EQ(len, 18);
    EXPECT_EQ(get_unaligned_be16(skb->data + 12), 0x8100);
    EXPECT_EQ(get_unaligned_be16(skb->data + 16), 40) << "the length, not the pseudo type";
    // The buffer was not handed to transmit, so the test still owns it and frees it.
    kfree_skb(skb);
}

TEST_F(VlanDevice, OpeningNeedsTheLowerDeviceUpUnlessLooselyBound)
{
    rtnl_lock();
    dev_close(low);
    EXPECT_EQ(dev_open(vdev, nullptr), -ENETDOWN);
    // Only the binding flag changes between the two attempts; the lower device stays down, so the
    // flag alone makes the second open succeed.
    ASSERT_EQ(vlan_flags_change(vdev, VLAN_FLAG_LOOSE_BINDING, VLAN_FLAG_LOOSE_BINDING), 0);
    EXPECT_EQ(dev_open(vdev, nullptr), 0);
    dev_close(vdev);
    rtnl_unlock();
}

// Time-stamping: a PHY that stamps frames answers first, then the lower device's driver, else
// software stamping without a hardware clock.
TEST_F(VlanDevice, TimeStampingIsThePhysOrTheLowerDevicesOrSoftware)
{
    static ethtool_device_ops lower_ops{};
    // The two stubs report different values, so each result shows which of them answered.
    lower_ops.query_timestamping = [](net_device*, ethtool_ts_info_rec* ts) {
        ts->capabilities = 0x45;
        ts->clock_index = 2;
        return 0;
    };
    phy_driver stamping{};
    stamping.timestamp_info = [](phy_device* phy, ethtool_ts_info_rec* ts) {
        ts->capabilities = 0x55;
        // The index comes from the device attached to the PHY, which shows that the callback was
        // given the lower device's own PHY; -7 would mean that nothing was attached.
        ts->clock_index = phy->attached_dev ? int(phy->attached_dev->ifindex) : -7;
        return -EIO;  // a PHY's error is the answer too
    };
    // This driver has no time-stamping callback, so the query must pass it by and go on to the
    // lower device's operation or to software.
    phy_driver plain{};
    phy_device phy;
    phy.attached_dev = low;
    const struct {
        const char* what;
        const phy_driver* phy_drv;  // null: no PHY
        bool lower_op;
        int want_rc;
        u32 want_caps;
        int want_clock;
    } cases[] = {
        {"nothing below", nullptr, false, 0, ETHTOOL_TS_SOFTWARE_RX | ETHTOOL_TS_SOFTWARE_REPORT, -1},
        {"the lower driver's", nullptr, true, 0, 0x45, 2},
        {"a PHY that does not stamp", &plain, true, 0, 0x45, 2},
        {"a PHY that does not stamp, no lower op", &plain, false, 0, 0x18, -1},
        {"the stamping PHY's", &stamping, true, -EIO, 0x55, int(low->ifindex)},
    };
    const ethtool_device_ops* saved = low->ethtool_ops;
    for (const auto& c : cases) {
        phy.drv = c.phy_drv;
        low->phydev = c.phy_drv ? &phy : nullptr;
        low->ethtool_ops = c.lower_op ? &lower_ops : nullptr;
        // A fresh result for each case keeps the previous answer from passing for the current one.
        ethtool_ts_info_rec ts{};
        EXPECT_EQ(vdev->ethtool_ops->query_timestamping(vdev, &ts), c.want_rc) << c.what;
        EXPECT_EQ(ts.capabilities, c.want_caps) << c.what;
        EXPECT_EQ(ts.clock_index, c.want_clock) << c.what;
    }
    // The PHY is a local of this test, so the lower device must not keep pointing at it after the
    // return.
    low->phydev = nullptr;
    low->ethtool_ops = saved;
}

TEST_F(VlanDevice, ItsUeventNamesTheDeviceTypeVlan)
{
    kernfs_node* kn = sysfs_lookup(nullptr, "devices/virtual/net/low0.5/uevent");
    ASSERT_NE(kn, nullptr);
    alignas(4096) static char buf[PAGE_SIZE_SYSFS];
    ssize_t n = sysfs_read(kn, buf);
    ASSERT_GT(n, 0);
    const std::string text(buf, size_t(n));
    EXPECT_NE(text.find("DEVTYPE=vlan\n"), std::string::npos) << text;
    // The lower device is a plain one.
    kn = sysfs_lookup(nullptr, "devices/virtual/net/low0/uevent");
    ASSERT_NE(kn, nullptr);
    n = sysfs_read(kn, buf);
    ASSERT_GT(n, 0);
    // The buffer may still hold the end of the VLAN device's text, so only the n bytes just read
    // are searched.
    EXPECT_EQ(std::string(buf, size_t(n)).find("DEVTYPE="), std::string::npos);
}

}  // namespace
}  // namespace varnu::vlantest
